/*
 * Computes digests, HMAC-SHA1, AES-CBC and RC4, and draws random numbers. Crypto++ does the
 * hashing and AES, OpenSSL the RC4, and the kernel supplies the randomness. The free functions
 * keep nothing between calls; only an Rc4 object carries state, its place in the key stream, so
 * the order of calls on it matters. Bad keys, IVs and cipher texts come back as an Error inside
 * the Result, while a random generator that cannot be read ends the process.
 */
#include "platform/Crypto.h"

// Has to stand before md5.h, which keeps MD5 in the namespace Weak and warns when this is not
// defined.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <crypto++/aes.h>
#include <crypto++/hmac.h>
#include <crypto++/md5.h>
#include <crypto++/modes.h>
#include <crypto++/sha.h>

// RC4 has only the low-level interface (marked deprecated in OpenSSL 3; the
// cipher object of the default provider has no RC4).
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/rc4.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "platform/Log.h"

namespace platform {

namespace {

Error cryptoError(CryptoError code, std::string description) {
    Value info;
    info[Error::kLocalizedDescriptionKey] = std::move(description);
    return Error(kCryptoErrorDomain, static_cast<std::int64_t>(code), std::move(info));
}

template <typename Hash, std::size_t N>
std::array<std::uint8_t, N> digestOf(ByteView data) {
    // The library writes DIGESTSIZE bytes into `out`, so a wrong N must fail to compile instead of
    // overrunning the array.
    static_assert(Hash::DIGESTSIZE == N);
    std::array<std::uint8_t, N> out{};
    Hash hash;
    hash.CalculateDigest(out.data(), data.data(), data.size());
    return out;
}

bool validAesKeyLength(std::size_t n) { return n == 16 || n == 24 || n == 32; }

// Checks key and IV; answers the error to report, if any.
std::optional<Error> checkAesParameters(ByteView key, ByteView iv) {
    // The key is checked first, so when both are wrong the key is what gets reported. The messages
    // hold sizes only.
    if (!validAesKeyLength(key.size())) {
        return cryptoError(CryptoError::InvalidKeyLength,
                           "AES key of " + std::to_string(key.size()) +
                               " bytes; 16, 24 or 32 expected");
    }
    if (iv.size() != kAesBlockSize) {
        return cryptoError(CryptoError::InvalidIvLength,
                           "AES IV of " + std::to_string(iv.size()) + " bytes; 16 expected");
    }
    return std::nullopt;
}

// The fallback for a kernel without getrandom(). The generator does not fail
// on a working system; if it does, handing out predictable bytes would be
// worse than stopping, so the process stops as arc4random would.
void fillFromDevice(std::span<std::uint8_t> out) {
    std::FILE* f = std::fopen("/dev/urandom", "rb");
    // A short read counts as failure, so a partly filled buffer is never handed out.
    const bool ok = f && std::fread(out.data(), 1, out.size(), f) == out.size();
    if (f) std::fclose(f);
    if (!ok) {
        log::error("crypto", "the system's random generator cannot be read");
        std::abort();
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Digests

Md5Digest md5(ByteView data) { return digestOf<CryptoPP::Weak::MD5, 16>(data); }
Md5Digest md5(std::string_view text) { return md5(bytesOf(text)); }
Sha1Digest sha1(ByteView data) { return digestOf<CryptoPP::SHA1, 20>(data); }
Sha1Digest sha1(std::string_view text) { return sha1(bytesOf(text)); }
Sha256Digest sha256(ByteView data) { return digestOf<CryptoPP::SHA256, 32>(data); }
Sha256Digest sha256(std::string_view text) { return sha256(bytesOf(text)); }

Sha1Digest hmacSha1(ByteView key, ByteView data) {
    Sha1Digest out{};
    // HMAC takes keys of any length, the empty key included.
    CryptoPP::HMAC<CryptoPP::SHA1> mac(key.data(), key.size());
    mac.CalculateDigest(out.data(), data.data(), data.size());
    return out;
}

Sha1Digest hmacSha1(std::string_view key, std::string_view text) {
    return hmacSha1(bytesOf(key), bytesOf(text));
}

// ---------------------------------------------------------------------------
// AES-CBC with PKCS#7

Result<Bytes> aesCbcEncrypt(ByteView key, ByteView iv, ByteView plain) {
    if (auto bad = checkAesParameters(key, iv)) return std::move(*bad);
    // 5 bytes get 11 of padding (16 in all), and 16 bytes get a whole block of 16 (32 in all). The
    // padding is never empty, so decryption can always read its length from the last byte.
    const std::size_t pad = kAesBlockSize - plain.size() % kAesBlockSize;
    Bytes out(plain.size() + pad);
    // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!plain.empty()) std::memcpy(out.data(), plain.data(), plain.size());
    std::memset(out.data() + plain.size(), static_cast<int>(pad), pad);
    try {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(key.data(), key.size(), iv.data());
        // Works in place. CBC takes whole blocks only, which the padding has ensured.
        cipher.ProcessData(out.data(), out.data(), out.size());
    } catch (const CryptoPP::Exception& e) {
        return cryptoError(CryptoError::Failed, std::string("AES encryption failed: ") + e.what());
    }
    return out;
}

Result<Bytes> aesCbcDecrypt(ByteView key, ByteView iv, ByteView cipher) {
    if (auto bad = checkAesParameters(key, iv)) return std::move(*bad);
    // Padded output has at least one block, so empty input cannot be valid, and out.back() below
    // needs a byte to read. 20 bytes are refused because 4 are left over.
    if (cipher.empty() || cipher.size() % kAesBlockSize != 0) {
        return cryptoError(CryptoError::InvalidInputLength,
                           "AES cipher text of " + std::to_string(cipher.size()) +
                               " bytes is not whole 16-byte blocks");
    }
    Bytes out(cipher.size());
    try {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decipher(key.data(), key.size(), iv.data());
        decipher.ProcessData(out.data(), cipher.data(), cipher.size());
    } catch (const CryptoPP::Exception& e) {
        return cryptoError(CryptoError::Failed, std::string("AES decryption failed: ") + e.what());
    }
    const std::uint8_t pad = out.back();
    bool good = pad >= 1 && pad <= kAesBlockSize;
    // Every padding byte is looked at, whatever the first mismatch.
    std::uint8_t diff = 0;
    // Skipped for a length out of range: with 16 bytes and a last byte of 200, the start index
    // would wrap below zero. For a tail of eleven bytes of value 11 the loop covers indexes 5 to
    // 15, and 5 bytes of text remain.
    if (good) {
        for (std::size_t k = out.size() - pad; k < out.size(); ++k) diff |= out[k] ^ pad;
    }
    if (!good || diff != 0) {
        return cryptoError(CryptoError::InvalidPadding, "AES cipher text has bad padding");
    }
    out.resize(out.size() - pad);
    return out;
}

// ---------------------------------------------------------------------------
// RC4

// The cipher runs on OpenSSL's RC4 (machine code tuned per processor, well
// ahead of a portable byte loop); its key state is kept in place inside Rc4.
static_assert(sizeof(RC4_KEY) <= sizeof(Rc4::State), "RC4 state does not fit");
static_assert(alignof(RC4_KEY) <= alignof(Rc4::State), "RC4 state is misaligned");

namespace {
// This cast relies on the two assertions above, for size and for alignment.
RC4_KEY* rc4State(Rc4::State& state) { return reinterpret_cast<RC4_KEY*>(state.bytes); }
}  // namespace

Result<Rc4> Rc4::withKey(ByteView key) {
    if (key.empty()) return cryptoError(CryptoError::InvalidKeyLength, "RC4 key is empty");
    Rc4 rc4;
    // The schedule reads at most the first 256 key bytes.
    const int length = static_cast<int>(std::min<std::size_t>(key.size(), 256));
    RC4_set_key(rc4State(rc4.state_), length, key.data());
    return rc4;
}

std::uint8_t Rc4::next() {
    std::uint8_t byte = 0;
    // RC4 XORs its input with the key stream, so a zero byte comes out as the key-stream byte
    // itself.
    RC4(rc4State(state_), 1, &byte, &byte);
    return byte;
}

void Rc4::skip(std::size_t n) {
    std::array<std::uint8_t, 256> scratch{};
    while (n > 0) {
        const std::size_t run = std::min(n, scratch.size());
        // Only the advance of the key state counts; what lands in `scratch` is dropped. Skipping
        // 600 takes runs of 256, 256 and 88.
        RC4(rc4State(state_), run, scratch.data(), scratch.data());
        n -= run;
    }
}

void Rc4::apply(std::span<std::uint8_t> data) { apply(data, data); }

void Rc4::apply(ByteView in, std::span<std::uint8_t> out) {
    // The shorter length decides: 10 bytes in and room for 6 processes 6, and the key stream
    // advances by 6.
    const std::size_t n = std::min(in.size(), out.size());
    if (n > 0) RC4(rc4State(state_), n, in.data(), out.data());
}

Bytes Rc4::process(ByteView data) {
    // The copy leaves the caller's bytes as they are, while the key stream still moves on by
    // data.size().
    Bytes out(data.begin(), data.end());
    apply(out);
    return out;
}

Result<Bytes> rc4(ByteView key, ByteView data) {
    auto cipher = Rc4::withKey(key);
    if (!cipher) return cipher.error();
    return cipher->process(data);
}

// ---------------------------------------------------------------------------
// Randomness

void fillRandom(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // The kernel may give fewer bytes than asked for, hence the loop. An interrupted call is
        // repeated; after any other error the device fills only the part still missing.
        const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            fillFromDevice(out.subspan(done));
            return;
        }
        done += static_cast<std::size_t>(got);
    }
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    fillRandom(out);
    return out;
}

std::uint32_t random32() {
    std::array<std::uint8_t, 4> b{};
    fillRandom(b);
    // The first byte becomes the highest. The casts come before the shifts because a byte promotes
    // to int, where a value of 128 or more shifted by 24 would not fit.
    return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
           static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

std::uint32_t randomUniform(std::uint32_t upperBound) {
    // A bound of 0 would divide by zero below, and a bound of 1 leaves only the result 0.
    if (upperBound < 2) return 0;
    // Values below 2^32 mod upperBound would make the low results more likely;
    // they are drawn again.
    const std::uint32_t floor = static_cast<std::uint32_t>(-upperBound) % upperBound;
    // For a bound of 10, 2^32 mod 10 is 6, so draws of 0 to 5 are repeated and each result keeps
    // 429,496,729 source values. Fewer than half of all values are ever rejected, so the loop ends
    // soon.
    for (;;) {
        const std::uint32_t r = random32();
        if (r >= floor) return r % upperBound;
    }
}

}  // namespace platform
