/*
 * Shortens a UTF-8 text in the middle, with positions counted in UTF-16 units. The text is
 * converted to UTF-16, cut there, and the two remaining ends are converted back and joined with
 * "...". Malformed input and surrogates split by the cut become U+FFFD, so the shortened result is
 * always well-formed UTF-8.
 */
#include "widget/NSString+Widget.h"

#include <algorithm>
#include <vector>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// UTF-8 to UTF-16 units; a malformed sequence gives U+FFFD.
std::u16string toUtf16(std::string_view text) {
    std::u16string out;
    // No byte yields more than one unit, so the byte count is enough room.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        // These defaults stand for every malformed case: one U+FFFD, one byte consumed, and
        // decoding resumes at the next byte. A text ending in E2 82 therefore gives two
        // replacements.
        char32_t cp = kReplacement;
        std::size_t length = 1;
        if (byte < 0x80) {
            cp = byte;
        } else {
            // The number of continuation bytes the lead byte asks for. Stray continuation bytes,
            // C0, C1 and anything above F4 get 0 and stay malformed.
            std::size_t need = byte >= 0xF0 && byte <= 0xF4   ? 3
                               : byte >= 0xE0 && byte <= 0xEF ? 2
                               : byte >= 0xC2 && byte <= 0xDF ? 1
                                                              : 0;
            if (need > 0 && i + need < text.size()) {
                // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for one,
                // two or three following bytes.
                char32_t value = byte & (0x3F >> need);
                bool ok = true;
                for (std::size_t k = 1; k <= need; ++k) {
                    auto next = static_cast<unsigned char>(text[i + k]);
                    if ((next & 0xC0) != 0x80) {
                        ok = false;
                        break;
                    }
                    value = (value << 6) | (next & 0x3F);
                }
                // The smallest value each length may encode. E0 80 80 decodes to 0, below 0x800,
                // and is rejected as overlong.
                static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
                if (ok && value >= kMinimum[need] && value <= 0x10FFFF &&
                    !(value >= 0xD800 && value <= 0xDFFF)) {
                    cp = value;
                    length = need + 1;
                }
            }
        }
        i += length;
        // Splits into a surrogate pair: U+1F600 less 0x10000 is 0xF600, which gives D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Expects a value up to 0x10FFFF that is no surrogate; toUtf8 sees to both. U+20AC becomes E2 82
// AC.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// UTF-16 units to UTF-8; an unpaired surrogate gives U+FFFD.
std::string toUtf8(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            // The low surrogate was used with the high one and must not be read again as unpaired.
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

}  // namespace

namespace Widget {

std::string stringRemoveMiddleFrom(std::string_view text, std::int64_t from, std::int64_t end) {
    std::u16string units = toUtf16(text);
    std::uint64_t head = static_cast<std::uint64_t>(std::max<std::int64_t>(from, 0));
    std::uint64_t tail = static_cast<std::uint64_t>(std::max<std::int64_t>(end, 0));
    // Compared without overflow: length > head + tail + 1.
    std::uint64_t length = units.size();
    // The order matters, since each unsigned subtraction relies on the test before it. With 3 and
    // 4 to keep, 8 units leave 1 and the text stays; 9 leave 2 and are cut. The uncut text is
    // returned byte for byte, malformed parts included.
    if (length <= head || length - head <= tail || length - head - tail <= 1) return std::string(text);
    std::u16string_view all(units);
    return toUtf8(all.substr(0, head)) + "..." + toUtf8(all.substr(length - tail));
}

}  // namespace Widget
