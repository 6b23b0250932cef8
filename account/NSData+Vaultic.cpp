#include "account/NSData+Vaultic.h"

#include <algorithm>

#include "account/RYPassportSettings.h"
#include "platform/Crypto.h"

namespace Vaultic {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a standard-alphabet character, or -1.
int decodeValue(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string encode(const std::uint8_t* bytes, std::size_t length, unsigned lineLength) {
    std::string out;
    std::size_t groups = (length + 2) / 3;
    out.reserve(groups * 4 + (lineLength ? groups * 4 / lineLength + 1 : 0));
    std::size_t onLine = 0;
    for (std::size_t i = 0; i < length; i += 3) {
        std::uint32_t n = std::uint32_t(bytes[i]) << 16;
        std::size_t left = length - i;
        if (left > 1) n |= std::uint32_t(bytes[i + 1]) << 8;
        if (left > 2) n |= bytes[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += left > 1 ? kAlphabet[(n >> 6) & 63] : '=';
        out += left > 2 ? kAlphabet[n & 63] : '=';
        if (lineLength > 0) {
            onLine += 4;
            if (onLine >= lineLength) {
                out += '\n';
                onLine = 0;
            }
        }
    }
    return out;
}

}  // namespace

AESIV builtInIV() {
    AESIV iv{};
    const std::string text = RYPassportSettings::current()->aesBuiltInIV;
    // The setting is checked to be 16 characters when it is read.
    std::copy_n(text.begin(), std::min<std::size_t>(text.size(), iv.size()), iv.begin());
    return iv;
}

std::optional<Bytes> encryptAESWithKey(const Bytes& data, const Bytes& key) {
    return encryptAESWithKey(data, key, builtInIV());
}

std::optional<Bytes> decryptAESWithKey(const Bytes& data, const Bytes& key) {
    return decryptAESWithKey(data, key, builtInIV());
}

std::optional<Bytes> encryptAESWithKey(const Bytes& data, const Bytes& key, const AESIV& iv) {
    auto result = platform::aesCbcEncrypt(key, iv, data);
    if (!result) return std::nullopt;
    return std::move(result).value();
}

std::optional<Bytes> decryptAESWithKey(const Bytes& data, const Bytes& key, const AESIV& iv) {
    auto result = platform::aesCbcDecrypt(key, iv, data);
    if (!result) return std::nullopt;
    return std::move(result).value();
}

Bytes initWithBase64EncodedString(std::string_view text) {
    Bytes out;
    if (text.empty()) return out;
    for (unsigned char c : text) {
        if (c > 0x7F) return out;
    }
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t accumulator = 0;
    int pending = 0;
    for (unsigned char c : text) {
        if (c == '=') {
            // The pending group ends here, and so does decoding.
            if (pending == 3) {
                out.push_back(std::uint8_t(accumulator >> 10));
                out.push_back(std::uint8_t(accumulator >> 2));
            } else if (pending == 2) {
                out.push_back(std::uint8_t(accumulator >> 4));
            }
            // A single pending character cannot carry a byte: it is dropped.
            return out;
        }
        int v = decodeValue(c);
        if (v < 0) continue;
        accumulator = (accumulator << 6) | std::uint32_t(v);
        if (++pending == 4) {
            out.push_back(std::uint8_t(accumulator >> 16));
            out.push_back(std::uint8_t(accumulator >> 8));
            out.push_back(std::uint8_t(accumulator));
            accumulator = 0;
            pending = 0;
        }
    }
    // A trailing group without its padding is dropped.
    return out;
}

Bytes initWithBase64UrlSafeEncodedString(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '_') c = '/';
        else if (c == '-') c = '+';
    }
    while (standard.size() % 4 != 0) standard += '=';
    return initWithBase64EncodedString(standard);
}

std::string base64Encoding(const Bytes& data) { return encode(data.data(), data.size(), 0); }

std::string base64Encoding(std::string_view bytes) {
    return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), 0);
}

std::string base64EncodingWithLineLength(const Bytes& data, unsigned lineLength) {
    return encode(data.data(), data.size(), lineLength);
}

std::string base64UrlSafeEncoding(const Bytes& data) {
    std::string text = base64Encoding(data);
    for (char& c : text) {
        if (c == '/') c = '_';
        else if (c == '+') c = '-';
    }
    return text;
}

}  // namespace Vaultic
