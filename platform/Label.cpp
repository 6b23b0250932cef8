/*
 * Keeps a text with its font size and line limit and works out from them how large a view the text
 * needs. The setters here store a value and invalidate the intrinsic content size; the size itself
 * is not stored but measured afresh from the current fields at each request. Both measuring
 * functions are static and work without a label.
 */
#include "platform/Label.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "platform/TextFont.h"

namespace platform {

Label::Label() { setUserInteractionEnabled(false); }

Label::Label(Rect frame) : View(frame) { setUserInteractionEnabled(false); }

void Label::setText(std::string text) {
    // An equal text returns early, so setting it again invalidates nothing.
    if (text == text_) return;
    text_ = std::move(text);
    invalidateIntrinsicContentSize();
}

void Label::setFontSize(double size) {
    fontSize_ = size;
    invalidateIntrinsicContentSize();
}

void Label::setNumberOfLines(std::int64_t lines) {
    numberOfLines_ = lines;
    invalidateIntrinsicContentSize();
}

Size Label::intrinsicContentSize() const { return measureText(text_, fontSize_, numberOfLines_); }

Size Label::measureText(const std::string& text, double fontSize, std::int64_t numberOfLines) {
    if (text.empty()) return {0, 0};
    double widest = 0;
    std::int64_t lines = 0;
    std::string_view rest(text);
    while (true) {
        // For the last line the search gives npos and substr takes the rest. "a\n" counts two
        // lines, the second one empty.
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        ++lines;
        const auto width = TextFont::sharedLineWidth(line, fontSize);
        widest = std::max(widest, width ? *width : gridWidth(line, fontSize));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    // The limit lowers only the height: lines beyond it still count for the width.
    if (numberOfLines > 0) lines = std::min(lines, numberOfLines);
    // Two lines at size 17: 17 x 1.2 = 20.4, rounded up to 21, gives a height of 42.
    return {std::ceil(widest), static_cast<double>(lines) * std::ceil(fontSize * 1.2)};
}

double Label::gridWidth(std::string_view line, double fontSize) {
    double width = 0;
    // The text is read as UTF-8 bytes and continuation bytes add nothing. "aé" at size 10 is 5 +
    // 10 = 15.
    for (unsigned char c : line) {
        if (c < 0x80) {
            width += fontSize / 2;
        } else if ((c & 0xc0) != 0x80) {  // the first byte of a longer character
            width += fontSize;
        }
    }
    return width;
}

std::string Label::details() const { return " " + quoteText(text_); }

}  // namespace platform
