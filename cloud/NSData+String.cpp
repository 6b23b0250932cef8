/*
 * Turns bytes into hex text and hex text back into bytes. Reading first copies the text without
 * its blanks and then converts it pair by pair, so a blank between the two digits of a byte does
 * no harm.
 */
#include "cloud/NSData+String.h"

#include <cstdlib>

#include "cloud/NSString+Data.h"

namespace String {

namespace {

// The length of a white-space or line-break character at the start of `s`
// (ASCII and the Unicode spaces and separators), or 0.
std::size_t blankLength(std::string_view s) {
    // Reads the first byte unchecked, so `s` must not be empty. The loop in dataWithHexString
    // ensures this by stopping at the end of the text.
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (s.size() >= 2 && c == 0xC2) {
        unsigned char d = static_cast<unsigned char>(s[1]);
        if (d == 0x85 || d == 0xA0) return 2;
    }
    if (s.size() >= 3) {
        unsigned char d = static_cast<unsigned char>(s[1]);
        unsigned char e = static_cast<unsigned char>(s[2]);
        if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;                // U+1680
        // The third byte of a UTF-8 sequence starts at 0x80, so up to 0x8A covers U+2000 to
        // U+200A.
        if (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) {
            return 3;                                                     // U+2000-200A, 2028, 2029, 202F
        }
        if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;                // U+205F
        if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;                // U+3000
    }
    return 0;
}

}  // namespace

std::string hexString(std::span<const std::uint8_t> data) { return Data::hexStringFromData(data); }

platform::Bytes dataWithHexString(std::string_view text) {
    std::string compact;
    compact.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t n = blankLength(text.substr(i))) {
            i += n;
        } else {
            compact.push_back(text[i++]);
        }
    }
    // The division drops an odd last character: "4 1 4" becomes "414" and gives the single byte
    // 0x41.
    platform::Bytes out(compact.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // strtol needs the closing zero to stop after two characters.
        char pair[3] = {compact[2 * i], compact[2 * i + 1], 0};
        out[i] = static_cast<std::uint8_t>(std::strtol(pair, nullptr, 16) & 0xFF);
    }
    return out;
}

}  // namespace String
