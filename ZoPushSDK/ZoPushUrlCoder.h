#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

// Text coders of the kit: percent-encoding, Base64 and MD5 in hexadecimal.
class ZoPushUrlCoder {
  public:
    static std::string urlEncode(std::string_view text);
    static std::optional<std::string> urlDecode(std::string_view text);
    static std::optional<std::string> encodeBase64WithString(std::string_view text);
    // Standard Base64 with "=" padding on one line; none for empty data.
    static std::optional<std::string> encodeBase64WithData(const platform::Bytes& data);
    // Skips layout characters, refuses any other stranger; "=" does not
    // close a group. None when refused.
    static std::optional<platform::Bytes> decodeBase64WithString(std::string_view text);
    // 32 upper-case hexadecimal digits; none for the empty text.
    static std::optional<std::string> md5String(std::string_view text);
    // Digits 9 to 24 of md5String.
    static std::optional<std::string> md5String16(std::string_view text);
};
