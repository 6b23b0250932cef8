/*
 * Thin wrappers that turn the platform coders' failures, and some empty inputs, into an absent
 * result. The text forms of Base64 and short MD5 build on encodeBase64WithData and md5String, so
 * they inherit their empty-input rule.
 */
#include "ZoPushSDK/ZoPushUrlCoder.h"

#include "ZoPushSDK/ZoPushUrlUtil.h"
#include "platform/Crypto.h"
#include "platform/Encoding.h"

std::string ZoPushUrlCoder::urlEncode(std::string_view text) { return ZoPushUrlUtil::urlEncode(text); }

std::optional<std::string> ZoPushUrlCoder::urlDecode(std::string_view text) { return ZoPushUrlUtil::urlDecode(text); }

std::optional<std::string> ZoPushUrlCoder::encodeBase64WithString(std::string_view text) {
    return encodeBase64WithData(platform::Bytes(text.begin(), text.end()));
}

std::optional<std::string> ZoPushUrlCoder::encodeBase64WithData(const platform::Bytes& data) {
    if (data.empty()) return std::nullopt;
    return platform::base64Encode(data);
}

std::optional<platform::Bytes> ZoPushUrlCoder::decodeBase64WithString(std::string_view text) {
    auto decoded = platform::base64DecodeIgnoringWhitespace(text);
    if (!decoded.ok()) return std::nullopt;
    return decoded.value();
}

std::optional<std::string> ZoPushUrlCoder::md5String(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return platform::hexEncode(platform::md5(text), platform::HexCase::Upper);
}

std::optional<std::string> ZoPushUrlCoder::md5String16(std::string_view text) {
    auto full = md5String(text);
    if (!full) return std::nullopt;
    // Skips 8 digits and takes the middle 16: for "abc", 900150983CD24FB0D6963F7D28E17F72 gives
    // 3CD24FB0D6963F7D. The full text has 32 digits, so the range always fits.
    return full->substr(8, 16);
}
