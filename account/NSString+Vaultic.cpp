/*
 * Encrypts and decrypts text with keys given as Base64, in two forms that cannot be mixed. One
 * gives bare Base64 cipher text under the built-in IV; the other draws a random IV and packs it
 * with a version and the cipher text into one string.
 */
#include "account/NSString+Vaultic.h"

#include <algorithm>

#include "account/NSData+Vaultic.h"
#include "account/RYAESStringDef.h"
#include "platform/Crypto.h"
#include "platform/Url.h"

namespace Vaultic {

namespace {

platform::Bytes bytesOf(std::string_view text) { return platform::Bytes(text.begin(), text.end()); }

std::optional<std::string> utf8Text(const std::optional<platform::Bytes>& plain) {
    if (!plain) return std::nullopt;
    std::string text(plain->begin(), plain->end());
    // A wrong key can leave valid padding by chance; this check turns down results that are not
    // text.
    if (!platform::url::isValidUtf8(text)) return std::nullopt;
    return text;
}

}  // namespace

std::optional<std::string> AES128EncryptWithKey(std::string_view text, std::string_view key) {
    // The decoded key must have 16, 24 or 32 bytes, otherwise the result is none.
    auto cipher = encryptAESWithKey(bytesOf(text), initWithBase64EncodedString(key));
    if (!cipher) return std::nullopt;
    return base64Encoding(*cipher);
}

std::optional<std::string> AES128DecryptWithKey(std::string_view text, std::string_view key) {
    return utf8Text(decryptAESWithKey(initWithBase64EncodedString(text), initWithBase64EncodedString(key)));
}

std::optional<std::string> AES128RandomIVEncryptWithKey(std::string_view text, std::string_view key) {
    AESIV iv{};
    platform::fillRandom(iv);
    auto cipher = encryptAESWithKey(bytesOf(text), initWithBase64EncodedString(key), iv);
    if (!cipher) return std::nullopt;
    // The IV is written URL-safe and the data in standard Base64, and decrypting has to match: the
    // standard decoder skips "-" and "_" and would lose bytes of the IV.
    auto def = RYAESStringDef::initWithVersion(RYAESStringDef::kVersion1,
                                               base64UrlSafeEncoding(platform::Bytes(iv.begin(), iv.end())),
                                               base64Encoding(*cipher));
    if (!def) return std::nullopt;
    return def->description();
}

std::optional<std::string> AES128RandomIVDecryptWithKey(std::string_view text, std::string_view key) {
    auto def = RYAESStringDef::initWithAESString(text);
    if (!def || def->asd_version() != RYAESStringDef::kVersion1) return std::nullopt;
    platform::Bytes ivBytes = initWithBase64UrlSafeEncodedString(def->asd_iv());
    // Checked before the copy below, which would overrun the 16-byte array with a longer IV.
    if (ivBytes.size() != AESIV().size()) return std::nullopt;
    AESIV iv{};
    std::copy(ivBytes.begin(), ivBytes.end(), iv.begin());
    return utf8Text(decryptAESWithKey(initWithBase64EncodedString(def->asd_data()),
                                      initWithBase64EncodedString(key), iv));
}

}  // namespace Vaultic
