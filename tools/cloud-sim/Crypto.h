// The simulator's own coding of the cloud protocol: digests, Base64, the RC4 key
// stream with its first 1024 bytes dropped, request nonces, per-request session
// security and the request signature.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cloudsim {

using Bytes = std::vector<std::uint8_t>;

Bytes toBytes(std::string_view text);
std::string toString(const Bytes& bytes);

Bytes sha1(const Bytes& data);
Bytes sha256(const Bytes& data);
std::string hexLower(const Bytes& data);
std::string md5HexUpper(std::string_view text);

// Standard Base64 with padding and without line breaks.
std::string base64Encode(const Bytes& data);
// Strict decoding: standard alphabet, padding required, nothing else allowed.
// Answers nothing for any other text.
std::optional<Bytes> base64Decode(std::string_view text);

// The published RC4 key schedule and output generator.
class Rc4 {
public:
    explicit Rc4(const Bytes& key);  // key must hold 1 to 256 bytes
    std::uint8_t next();
    void apply(std::uint8_t* data, std::size_t length);

private:
    std::array<std::uint8_t, 256> s_{};
    std::uint8_t i_ = 0;
    std::uint8_t j_ = 0;
};

// RC4 keyed with exactly 32 bytes whose first 1024 key-stream bytes are dropped.
// One coder keeps its place in the stream across calls.
class Rc4DropCoder {
public:
    static constexpr std::size_t kKeyLength = 32;
    static constexpr std::size_t kDropped = 1024;

    // From the Base64 text of the key; nothing unless it decodes to 32 bytes.
    static std::optional<Rc4DropCoder> fromBase64Key(std::string_view key);
    explicit Rc4DropCoder(const Bytes& key32);

    Bytes apply(Bytes data);
    std::string encryptToBase64(std::string_view plain);
    std::optional<Bytes> decryptBase64(std::string_view cipher);

private:
    Rc4 rc4_;
};

// The 12-byte request nonce: 8 random bytes, then the signed 32-bit big-endian
// count of whole minutes since 1970.
struct Nonce {
    static constexpr std::size_t kLength = 12;
    Bytes raw;
    std::int32_t minutes() const;
    std::string base64() const { return base64Encode(raw); }

    static std::optional<Nonce> fromBase64(std::string_view text);
    static Nonce make(double secondsSince1970);
    // The minute field for a time: seconds cut towards zero to a saturated
    // signed 32-bit number, then divided by 60.
    static std::int32_t minuteCount(double secondsSince1970);
};

// Base64 of SHA-256 over the raw session secret followed by the raw nonce.
std::string sessionSecurity(const Bytes& rawSecurity, const Bytes& rawNonce);

// Base64 of SHA-1 over the "&"-joined upper-case method, the path of the URL,
// "key=value" of every parameter in ascending key order, and the security.
// Empty method or URL contribute no part.  Nothing when the security is empty.
std::optional<std::string> requestSignature(std::string_view method, std::string_view url,
                                            const std::map<std::string, std::string>& params,
                                            std::string_view security);

// The path part of a URL as the signature takes it: no scheme, host, query or
// fragment, percent-escapes decoded, a trailing slash removed unless alone.
std::string signaturePath(std::string_view url);

// The client signature of the service-token step: the signature over the single
// parameter "nonce" with no method and no URL.
std::string clientSign(std::int64_t nonce, std::string_view security);

// The encrypted channel's random-IV form: "1:" + URL-safe Base64 (padding kept)
// of a fresh 16-byte IV + ":" + Base64 of the AES-CBC/PKCS#7 cipher text, keyed
// by the Base64-decoded key (16, 24 or 32 bytes). Nothing for a bad key or text.
std::optional<std::string> randomIvEncrypt(std::string_view plain, std::string_view keyBase64);
std::optional<std::string> randomIvDecrypt(std::string_view form, std::string_view keyBase64);

// The fixed-IV form: Base64 of the AES-CBC/PKCS#7 cipher text under the given
// 16-byte IV, keyed as above.
std::optional<std::string> fixedIvEncrypt(std::string_view plain, std::string_view keyBase64, std::string_view iv16);
std::optional<std::string> fixedIvDecrypt(std::string_view cipherBase64, std::string_view keyBase64,
                                          std::string_view iv16);

Bytes randomBytes(std::size_t count);
std::int64_t randomPositiveInt64();

}  // namespace cloudsim
