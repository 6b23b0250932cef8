/*
 * Wraps the platform's percent coding, Base64 and MD5 for text. The methods keep no state; the
 * string form of the Base64 encoder goes through the byte form, and the 16-digit digest is cut
 * from the 32-digit one, so both inherit the empty-input rule of the method they call.
 */
#include "diagnostics/ZoAnalyticsSDK/ZoStatUrlCoder.h"

#include "platform/Crypto.h"
#include "platform/Encoding.h"
#include "platform/Url.h"

std::string ZoStatUrlCoder::urlEncode(std::string_view text) {
    return platform::url::percentEncode(text, platform::url::unreservedCharacters());
}

std::optional<std::string> ZoStatUrlCoder::urlDecode(std::string_view text) {
    return platform::url::percentDecode(text);
}

std::optional<std::string> ZoStatUrlCoder::encodeBase64WithData(const platform::Bytes& data) {
    if (data.empty()) return std::nullopt;
    return platform::base64Encode(platform::ByteView(data));
}

std::optional<std::string> ZoStatUrlCoder::encodeBase64WithString(std::string_view text) {
    return encodeBase64WithData(platform::Bytes(text.begin(), text.end()));
}

std::optional<platform::Bytes> ZoStatUrlCoder::decodeBase64WithString(std::string_view text) {
    auto decoded = platform::base64DecodeIgnoringWhitespace(text);
    if (!decoded.ok()) return std::nullopt;
    return std::move(decoded.value());
}

std::optional<std::string> ZoStatUrlCoder::md5String(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return platform::hexEncode(platform::md5(text), platform::HexCase::Upper);
}

std::optional<std::string> ZoStatUrlCoder::md5String16(std::string_view text) {
    auto full = md5String(text);
    if (!full) return std::nullopt;
    // Two digits stand for one byte, so digit 8 starts byte 4: "abc" gives
    // 900150983CD24FB0D6963F7D28E17F72, and the cut is 3CD24FB0D6963F7D.
    return full->substr(8, 16);
}
