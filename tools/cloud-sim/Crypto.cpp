// Codes and decodes what the simulator exchanges with its clients, on top of Crypto++ primitives
// and a hand-written RC4 and Base64 decoder. Text input goes through the strict base64Decode
// first, and failures mostly come back as an empty optional, so callers test results instead of
// catching exceptions; the RC4 constructors are the ones that throw on a bad key. Signatures and
// session secrets are built by joining parts in a fixed order and hashing them. The RC4 coders
// carry stream state between calls, while the AES helpers start anew each time. The define must
// precede md5.h, or CryptoPP::Weak is not there for the MD5 digest.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include "cloud-sim/Crypto.h"

#include <cryptopp/aes.h>
#include <cryptopp/base64.h>
#include <cryptopp/modes.h>
#include <cryptopp/filters.h>
#include <cryptopp/md5.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace cloudsim {

Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string toString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

namespace {

template <typename Hash>
Bytes digest(const Bytes& data) {
    Hash hash;
    Bytes out(Hash::DIGESTSIZE);
    hash.CalculateDigest(out.data(), data.data(), data.size());
    return out;
}

// Answers -1 for anything outside the standard alphabet, including '=' and the URL-safe '-' and
// '_'; the decoder deals with padding before it asks.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in a single pass: "%41b" gives "Ab", and "%2541" gives "%41", not "A". An incomplete or
// non-hex escape is copied as it stands, and '+' remains a plus sign.
std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '%' && k + 2 < text.size()) {
            int hi = hexValue(text[k + 1]);
            int lo = hexValue(text[k + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                k += 2;
                continue;
            }
        }
        out.push_back(text[k]);
    }
    return out;
}

}  // namespace

Bytes sha1(const Bytes& data) { return digest<CryptoPP::SHA1>(data); }

Bytes sha256(const Bytes& data) { return digest<CryptoPP::SHA256>(data); }

std::string hexLower(const Bytes& data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (auto b : data) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

std::string md5HexUpper(std::string_view text) {
    std::string hex = hexLower(digest<CryptoPP::Weak::MD5>(toBytes(text)));
    // The cast to unsigned char keeps toupper within its defined range of arguments.
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return hex;
}

std::string base64Encode(const Bytes& data) {
    std::string out;
    // With true as the third argument the source pumps all data through the chain inside its
    // constructor, so out is complete by the next statement. Each filter owns the one attached to
    // it, hence the bare new.
    CryptoPP::StringSource source(data.data(), data.size(), true,
                                  new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out),
                                                              /*insertLineBreaks=*/false));
    return out;
}

// Works on groups of four characters. Empty text is valid and gives zero bytes, so callers that
// need a certain length must check it themselves.
std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t k = 0; k < text.size(); k += 4) {
        const bool last = k + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int m = 0; m < 4; ++m) {
            char c = text[k + m];
            // '=' is accepted only as the third or fourth character of the final group. It counts
            // as six zero bits, and the padding count decides below how many bytes are dropped.
            if (c == '=' && last && m >= 2) {
                v[m] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) return std::nullopt;  // data after padding
            v[m] = base64Value(c);
            if (v[m] < 0) return std::nullopt;
        }
        // Four 6-bit values make 24 bits. For "TQ==" they are 19, 16, 0 and 0, the group is
        // 0x4D0000, and with two paddings only the byte 0x4D ("M") is written.
        std::uint32_t group = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
    }
    return out;
}

Rc4::Rc4(const Bytes& key) {
    // An empty key would make the modulo below divide by zero, and bytes past the 256th would
    // never be used.
    if (key.empty() || key.size() > 256) throw std::invalid_argument("RC4 key length");
    for (int k = 0; k < 256; ++k) s_[k] = static_cast<std::uint8_t>(k);
    std::uint8_t j = 0;
    for (int k = 0; k < 256; ++k) {
        // The casts to eight bits here and in next() are the modulo 256 of the algorithm.
        j = static_cast<std::uint8_t>(j + s_[k] + key[k % key.size()]);
        std::swap(s_[k], s_[j]);
    }
}

std::uint8_t Rc4::next() {
    i_ = static_cast<std::uint8_t>(i_ + 1);
    j_ = static_cast<std::uint8_t>(j_ + s_[i_]);
    std::swap(s_[i_], s_[j_]);
    return s_[static_cast<std::uint8_t>(s_[i_] + s_[j_])];
}

// Works in place by XOR, so the same call encrypts and decrypts. Each byte uses up one byte of the
// stream.
void Rc4::apply(std::uint8_t* data, std::size_t length) {
    for (std::size_t k = 0; k < length; ++k) data[k] ^= next();
}

// The member rc4_ is built before the length check, so an empty key is refused by Rc4's own
// exception. The loop then discards the start of the stream, once per coder.
Rc4DropCoder::Rc4DropCoder(const Bytes& key32) : rc4_(key32) {
    if (key32.size() != kKeyLength) throw std::invalid_argument("drop coder key length");
    for (std::size_t k = 0; k < kDropped; ++k) rc4_.next();
}

std::optional<Rc4DropCoder> Rc4DropCoder::fromBase64Key(std::string_view key) {
    auto raw = base64Decode(key);
    // Checked here so that a key of the wrong length gives an empty result and the throwing
    // constructor is not reached.
    if (!raw || raw->size() != kKeyLength) return std::nullopt;
    return Rc4DropCoder(*raw);
}

// Continues from where the last call stopped. To read several messages, the other side needs a
// coder with the same key and must process them in the same order and with the same lengths.
Bytes Rc4DropCoder::apply(Bytes data) {
    rc4_.apply(data.data(), data.size());
    return data;
}

std::string Rc4DropCoder::encryptToBase64(std::string_view plain) {
    return base64Encode(apply(toBytes(plain)));
}

std::optional<Bytes> Rc4DropCoder::decryptBase64(std::string_view cipher) {
    auto raw = base64Decode(cipher);
    // Bad Base64 returns before the stream is touched, so the coder keeps its place.
    if (!raw) return std::nullopt;
    return apply(std::move(*raw));
}

// Reads the last four bytes, highest first: 01 C9 C3 80 gives 30000000. A nonce of the wrong
// length gives 0, the same as a true count of zero.
std::int32_t Nonce::minutes() const {
    if (raw.size() != kLength) return 0;
    std::uint32_t v = (std::uint32_t(raw[8]) << 24) | (std::uint32_t(raw[9]) << 16) |
                      (std::uint32_t(raw[10]) << 8) | std::uint32_t(raw[11]);
    return static_cast<std::int32_t>(v);
}

std::optional<Nonce> Nonce::fromBase64(std::string_view text) {
    auto raw = base64Decode(text);
    if (!raw || raw->size() != kLength) return std::nullopt;
    return Nonce{std::move(*raw)};
}

// Converting a double that is out of range to an integer is undefined, so NaN becomes 0 and large
// values are clamped first. 119.9 is cut to 119 and gives 1; -90 gives -1, and anything from
// 2147483647 up gives 35791394.
std::int32_t Nonce::minuteCount(double secondsSince1970) {
    double cut = std::trunc(secondsSince1970);
    std::int32_t seconds;
    if (std::isnan(cut)) {
        seconds = 0;
    } else if (cut >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        seconds = std::numeric_limits<std::int32_t>::max();
    } else if (cut <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        seconds = std::numeric_limits<std::int32_t>::min();
    } else {
        seconds = static_cast<std::int32_t>(cut);
    }
    return seconds / 60;
}

Nonce Nonce::make(double secondsSince1970) {
    Nonce nonce{randomBytes(8)};
    // Unsigned, so that the shifts are plain bit moves for negative counts too; minutes() turns
    // the bits back into a signed number.
    auto m = static_cast<std::uint32_t>(minuteCount(secondsSince1970));
    nonce.raw.push_back(static_cast<std::uint8_t>(m >> 24));
    nonce.raw.push_back(static_cast<std::uint8_t>(m >> 16));
    nonce.raw.push_back(static_cast<std::uint8_t>(m >> 8));
    nonce.raw.push_back(static_cast<std::uint8_t>(m));
    return nonce;
}

std::string sessionSecurity(const Bytes& rawSecurity, const Bytes& rawNonce) {
    Bytes joined = rawSecurity;
    joined.insert(joined.end(), rawNonce.begin(), rawNonce.end());
    return base64Encode(sha256(joined));
}

std::string signaturePath(std::string_view url) {
    std::string_view rest = url;
    auto scheme = rest.find("://");
    if (scheme != std::string_view::npos) {
        rest.remove_prefix(scheme + 3);
        auto pathStart = rest.find_first_of("/?#");
        if (pathStart == std::string_view::npos) return "";
        rest.remove_prefix(pathStart);
    }
    // The cut comes before decoding, so an escaped %3F or %23 stays part of the path.
    auto end = rest.find_first_of("?#");
    if (end != std::string_view::npos) rest = rest.substr(0, end);
    std::string path = percentDecode(rest);
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::optional<std::string> requestSignature(std::string_view method, std::string_view url,
                                            const std::map<std::string, std::string>& params,
                                            std::string_view security) {
    if (security.empty()) return std::nullopt;
    std::vector<std::string> parts;
    if (!method.empty()) {
        std::string upper(method);
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        parts.push_back(std::move(upper));
    }
    // A URL without a path still adds an empty part, which shows as two '&' in a row.
    if (!url.empty()) parts.push_back(signaturePath(url));
    for (const auto& [key, value] : params) parts.push_back(key + "=" + value);
    parts.emplace_back(security);
    std::string joined;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) joined.push_back('&');
        joined += parts[k];
    }
    return base64Encode(sha1(toBytes(joined)));
}

// For nonce 5 and security "s" the signed text is "nonce=5&s". An empty security yields an empty
// string.
std::string clientSign(std::int64_t nonce, std::string_view security) {
    auto sign = requestSignature("", "", {{"nonce", std::to_string(nonce)}}, security);
    return sign.value_or("");
}

Bytes randomBytes(std::size_t count) {
    // One generator per thread: it is seeded once on first use, and threads do not share its
    // state, which is not protected against concurrent use.
    thread_local CryptoPP::AutoSeededRandomPool pool;
    Bytes out(count);
    pool.GenerateBlock(out.data(), out.size());
    return out;
}

std::int64_t randomPositiveInt64() {
    Bytes raw = randomBytes(8);
    std::uint64_t v = 0;
    for (auto b : raw) v = (v << 8) | b;
    // Clearing the top bit keeps the number within the signed range, and zero is moved to 1 to
    // stay positive.
    v &= 0x7fffffffffffffffULL;
    return v == 0 ? 1 : static_cast<std::int64_t>(v);
}

namespace {

std::optional<Bytes> aesKey(std::string_view keyBase64) {
    auto key = base64Decode(keyBase64);
    // These are the three key lengths of AES; the check spares the cipher constructors a key they
    // would throw on.
    if (!key || (key->size() != 16 && key->size() != 24 && key->size() != 32)) return std::nullopt;
    return key;
}

// AES-CBC with PKCS#7 padding one way or the other; nothing when Crypto++
// refuses the text (bad padding, a cipher text not a whole number of blocks).
std::optional<std::string> aesCbc(bool encrypt, const Bytes& key, const CryptoPP::byte* iv, const std::string& text) {
    std::string out;
    // The whole text is pumped within the source's constructor, so padding and length errors are
    // thrown there and caught below. Whatever had reached out by then is discarded.
    try {
        if (encrypt) {
            CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption enc(key.data(), key.size(), iv);
            CryptoPP::StringSource source(text, true,
                                          new CryptoPP::StreamTransformationFilter(enc, new CryptoPP::StringSink(out)));
        } else {
            CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption dec(key.data(), key.size(), iv);
            CryptoPP::StringSource source(text, true,
                                          new CryptoPP::StreamTransformationFilter(dec, new CryptoPP::StringSink(out)));
        }
    } catch (const CryptoPP::Exception&) {
        return std::nullopt;
    }
    return out;
}

// Carries no length, so both callers test for 16 bytes before the cipher reads through the
// pointer, which is valid only as long as the caller's text.
const CryptoPP::byte* ivBytes(std::string_view iv16) { return reinterpret_cast<const CryptoPP::byte*>(iv16.data()); }

std::string toUrlSafe(std::string text) {
    for (char& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return text;
}

// Puts back padding that was left off, because base64Decode insists on a multiple of four: a
// 16-byte IV sent as 22 characters becomes 24.
std::string fromUrlSafe(std::string text) {
    for (char& c : text) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (text.size() % 4 != 0) text.push_back('=');
    return text;
}

}  // namespace

std::optional<std::string> randomIvEncrypt(std::string_view plain, std::string_view keyBase64) {
    auto key = aesKey(keyBase64);
    if (!key) return std::nullopt;
    // A fresh IV for each call makes the same plain text give a different form every time.
    Bytes iv = randomBytes(16);
    auto cipher = aesCbc(true, *key, iv.data(), std::string(plain));
    if (!cipher) return std::nullopt;
    return "1:" + toUrlSafe(base64Encode(iv)) + ":" + base64Encode(toBytes(*cipher));
}

std::optional<std::string> randomIvDecrypt(std::string_view form, std::string_view keyBase64) {
    auto key = aesKey(keyBase64);
    if (!key || form.substr(0, 2) != "1:") return std::nullopt;
    // The search starts behind "1:". Neither Base64 alphabet contains a colon, so the next one
    // ends the IV.
    const std::size_t colon = form.find(':', 2);
    if (colon == std::string_view::npos) return std::nullopt;
    auto iv = base64Decode(fromUrlSafe(std::string(form.substr(2, colon - 2))));
    auto cipher = base64Decode(form.substr(colon + 1));
    // PKCS#7 always adds at least one byte, so a genuine cipher text holds at least one block and
    // an empty one is refused.
    if (!iv || iv->size() != 16 || !cipher || cipher->empty()) return std::nullopt;
    return aesCbc(false, *key, iv->data(), toString(*cipher));
}

std::optional<std::string> fixedIvEncrypt(std::string_view plain, std::string_view keyBase64, std::string_view iv16) {
    auto key = aesKey(keyBase64);
    if (!key || iv16.size() != 16) return std::nullopt;
    auto cipher = aesCbc(true, *key, ivBytes(iv16), std::string(plain));
    if (!cipher) return std::nullopt;
    return base64Encode(toBytes(*cipher));
}

// Key, IV length and cipher text are all checked before the IV pointer is used; the random-IV form
// differs only in carrying its IV along.
std::optional<std::string> fixedIvDecrypt(std::string_view cipherBase64, std::string_view keyBase64,
                                          std::string_view iv16) {
    auto key = aesKey(keyBase64);
    auto cipher = base64Decode(cipherBase64);
    if (!key || iv16.size() != 16 || !cipher || cipher->empty()) return std::nullopt;
    return aesCbc(false, *key, ivBytes(iv16), toString(*cipher));
}

}  // namespace cloudsim
