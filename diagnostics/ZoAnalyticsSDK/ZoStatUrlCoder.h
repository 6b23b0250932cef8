#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

// URL percent coding, Base64 and MD5 texts of the analytics kit.
class ZoStatUrlCoder {
  public:
    // Percent-encodes the UTF-8 bytes of every character except the
    // unreserved ones of RFC 3986 (letters, digits, "-", ".", "_", "~"), with
    // upper-case hexadecimal digits.
    static std::string urlEncode(std::string_view text);
    // Replaces every percent escape; none when an escape is malformed or the
    // decoded bytes are not valid UTF-8.
    static std::optional<std::string> urlDecode(std::string_view text);

    // Standard Base64 with "=" padding and no line breaks; none for no bytes.
    static std::optional<std::string> encodeBase64WithData(const platform::Bytes& data);
    static std::optional<std::string> encodeBase64WithString(std::string_view text);
    // Skips blanks and line breaks; any other character outside the alphabet
    // and "=" makes the whole result none; "=" is padding and skipped, except
    // right after a group's first symbol when not followed by another "=".
    static std::optional<platform::Bytes> decodeBase64WithString(std::string_view text);

    // The MD5 of the text's UTF-8 bytes as 32 upper-case hexadecimal digits;
    // none for an empty text.
    static std::optional<std::string> md5String(std::string_view text);
    // Bytes 4 to 11 of the same digest as 16 upper-case hexadecimal digits.
    static std::optional<std::string> md5String16(std::string_view text);
};

// The URL coding of the kit's form encoder: the same as ZoStatUrlCoder's.
class ZoStatUrlUtil {
  public:
    static std::string urlEncode(std::string_view text) { return ZoStatUrlCoder::urlEncode(text); }
    static std::optional<std::string> urlDecode(std::string_view text) {
        return ZoStatUrlCoder::urlDecode(text);
    }
};
