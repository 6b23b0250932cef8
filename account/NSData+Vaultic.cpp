/*
 * Wraps the platform's AES-CBC and Base64 functions for the account kit. The AES calls without an
 * IV take it from the settings and pass on to the overloads that are given one, where a failure
 * becomes none and its cause is dropped. URL-safe text is first rewritten to the standard alphabet
 * and then goes through the same lenient decoder.
 */
#include "account/NSData+Vaultic.h"

#include <algorithm>

#include "account/RYPassportSettings.h"
#include "platform/Crypto.h"
#include "platform/Encoding.h"

namespace Vaultic {

AESIV builtInIV() {
    // Starts as zeros and takes at most 16 bytes, so the copy cannot run past the array.
    AESIV iv{};
    const std::string text = RYPassportSettings::current()->aesBuiltInIV;
    // The setting is checked to be 16 characters when it is read.
    std::copy_n(text.begin(), std::min<std::size_t>(text.size(), iv.size()), iv.begin());
    return iv;
}

std::optional<Bytes> encryptAESWithKey(const Bytes& data, const Bytes& key) {
    return encryptAESWithKey(data, key, builtInIV());
}

// Needs the IV setting that was used to encrypt: in CBC another IV garbles the first 16 bytes of
// the plain text.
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
    // A lone symbol before "=" cannot carry a byte: it is dropped.
    return platform::base64DecodeIgnoringJunk(text, platform::Base64Alphabet::Standard,
                                              platform::Base64LoneSymbol::Dropped);
}

Bytes initWithBase64UrlSafeEncodedString(std::string_view text) {
    // The padding matters because the decoder drops an unfinished last group without "=". For
    // example, 22 symbols get "==" and decode to 16 bytes; unpadded, the last 2 would be lost.
    std::string standard(text);
    for (char& c : standard) {
        if (c == '_') c = '/';
        else if (c == '-') c = '+';
    }
    while (standard.size() % 4 != 0) standard += '=';
    return initWithBase64EncodedString(standard);
}

std::string base64Encoding(const Bytes& data) { return platform::base64Encode(platform::ByteView(data)); }

std::string base64Encoding(std::string_view bytes) { return platform::base64Encode(bytes); }

std::string base64EncodingWithLineLength(const Bytes& data, unsigned lineLength) {
    return platform::base64Encode(platform::ByteView(data), {platform::Base64Alphabet::Standard, true, lineLength});
}

std::string base64UrlSafeEncoding(const Bytes& data) { return platform::base64UrlEncode(data); }

}  // namespace Vaultic
