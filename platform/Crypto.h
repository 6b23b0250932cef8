#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/Error.h"
#include "platform/Value.h"

namespace platform {

// A read-only run of bytes. A Bytes vector, a std::array of bytes or a digest
// converts to it on its own; a text goes through the string_view overloads,
// which hash its bytes as they stand (UTF-8 for our texts).
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, without copying.
inline ByteView bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---------------------------------------------------------------------------
// Digests

using Md5Digest = std::array<std::uint8_t, 16>;
using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

Md5Digest md5(ByteView data);
Md5Digest md5(std::string_view text);
Sha1Digest sha1(ByteView data);
Sha1Digest sha1(std::string_view text);
Sha256Digest sha256(ByteView data);
Sha256Digest sha256(std::string_view text);

// HMAC (RFC 2104) with SHA-1; keys of any length, longer ones hashed first.
Sha1Digest hmacSha1(ByteView key, ByteView data);
Sha1Digest hmacSha1(std::string_view key, std::string_view text);

// A digest as a Bytes vector, for callers that keep or join it.
template <std::size_t N>
Bytes toBytes(const std::array<std::uint8_t, N>& digest) {
    return Bytes(digest.begin(), digest.end());
}

// ---------------------------------------------------------------------------
// Errors of this file: domain kCryptoErrorDomain, codes below. Their texts
// never hold key or data bytes.

inline constexpr const char* kCryptoErrorDomain = "platform.crypto";

enum class CryptoError : std::int64_t {
    InvalidKeyLength = 1,    // AES key not 16, 24 or 32 bytes; RC4 key empty
    InvalidIvLength = 2,     // an IV that is not exactly 16 bytes
    InvalidInputLength = 3,  // a cipher text that is not whole 16-byte blocks (or is empty)
    InvalidPadding = 4,      // a PKCS#7 tail that does not check
    Failed = 5,              // the cipher library refused for another reason
};

// ---------------------------------------------------------------------------
// AES in CBC mode (FIPS-197 with NIST SP 800-38A). A key of 16, 24 or 32
// bytes selects AES-128, -192 or -256; the IV is exactly 16 bytes. Every bad
// input answers an error; nothing throws.

inline constexpr std::size_t kAesBlockSize = 16;

// PKCS#7: encryption always adds 1 to 16 bytes of padding, so the cipher text
// is the next multiple of 16 above the plain length; decryption checks every
// padding byte.
Result<Bytes> aesCbcEncrypt(ByteView key, ByteView iv, ByteView plain);
Result<Bytes> aesCbcDecrypt(ByteView key, ByteView iv, ByteView cipher);

// ---------------------------------------------------------------------------
// RC4 as published: the key schedule over key byte (i mod length) for i from
// 0 to 255, then one key-stream byte per data byte. No key-stream bytes are
// dropped unless the caller skips them. Only the first 256 key bytes can take
// part in the schedule, so longer keys act as their first 256 bytes.
//
// One Rc4 keeps its place in the key stream: buffers processed one after the
// other use consecutive parts of the stream. It lives on the stack and
// allocates nothing; copying it forks the stream.
class Rc4 {
public:
    // An error (InvalidKeyLength) for an empty key.
    static Result<Rc4> withKey(ByteView key);

    // The next key-stream byte.
    std::uint8_t next();
    // Drops the next n key-stream bytes.
    void skip(std::size_t n);
    // Combines every byte with the next key-stream byte, in place.
    void apply(std::span<std::uint8_t> data);
    // The same from `in` into `out` (out.size() must equal in.size(); they may
    // be the same buffer).
    void apply(ByteView in, std::span<std::uint8_t> out);
    // A new buffer holding the combined bytes.
    Bytes process(ByteView data);

    // Room for the key state (the permutation and both counters).
    struct State {
        alignas(8) std::uint8_t bytes[1040];
    };

private:
    Rc4() = default;
    State state_{};
};

// RC4 from the start of a fresh key stream; encryption and decryption are the
// same. An error only for an empty key.
Result<Bytes> rc4(ByteView key, ByteView data);

// ---------------------------------------------------------------------------
// Secure randomness from the operating system's generator (safe from any
// thread).

void fillRandom(std::span<std::uint8_t> out);
Bytes randomBytes(std::size_t count);
// A uniformly distributed 32-bit number.
std::uint32_t random32();
// A uniformly distributed number in [0, upperBound), without modulo bias;
// 0 when upperBound is below 2.
std::uint32_t randomUniform(std::uint32_t upperBound);

}  // namespace platform
