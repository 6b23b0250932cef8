#include "platform/Label.h"

#include <algorithm>
#include <cmath>

namespace platform {

Label::Label() { setUserInteractionEnabled(false); }

Label::Label(Rect frame) : View(frame) { setUserInteractionEnabled(false); }

void Label::setText(std::string text) {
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
    double widest = 0, width = 0;
    std::int64_t lines = 1;
    for (unsigned char c : text) {
        if (c == '\n') {
            widest = std::max(widest, width);
            width = 0;
            ++lines;
        } else if (c < 0x80) {
            width += fontSize / 2;
        } else if ((c & 0xc0) != 0x80) {  // the first byte of a longer character
            width += fontSize;
        }
    }
    widest = std::max(widest, width);
    if (numberOfLines > 0) lines = std::min(lines, numberOfLines);
    return {std::ceil(widest), static_cast<double>(lines) * std::ceil(fontSize * 1.2)};
}

std::string Label::details() const { return " " + quoteText(text_); }

}  // namespace platform
