#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

// Digest helpers of the account kit. A text's bytes are its UTF-8 bytes up to
// its first NUL character.
class RYKNEnDecryptUtil {
public:
    using Text = std::optional<std::string>;

    // Base64 of the SHA-1 of the text: 28 characters ending in "="; none for
    // none or the empty text.
    static Text buildSHA1AndBase64(const Text& text);
    // MD5 as 32 upper-case hexadecimal digits; none unless the text is non-empty.
    static Text md5String(const Text& text);
    // SHA-1 as 40 lower-case hexadecimal digits; none for none.
    static Text SHA1For(const std::optional<platform::Bytes>& data);
    // SHA-1 of the text as 40 lower-case hexadecimal digits; none unless the
    // text is non-empty.
    static Text SHA1ForString(const Text& text);
};
