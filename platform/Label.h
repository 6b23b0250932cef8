#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/View.h"

namespace platform {

enum class LineBreakMode { WordWrap, CharWrap, Clip, TruncateHead, TruncateTail, TruncateMiddle };
enum class TextAlignment { Left, Center, Right };

// A text in the system font. Labels take no touches unless told to.
//
// Text is measured with the system font's file (TextFont): a line is as wide
// as its shaped glyphs and ceil(1.2 x font size) high. Without the font file
// it is measured on a fixed grid: each ASCII character half the font size
// wide, every other character the full font size.
class Label : public View {
public:
    static constexpr double kDefaultFontSize = 17;

    Label();
    explicit Label(Rect frame);

    const std::string& text() const { return text_; }
    void setText(std::string text);
    double fontSize() const { return fontSize_; }
    void setFontSize(double size);
    const Color& textColor() const { return textColor_; }
    void setTextColor(Color color) {
        textColor_ = color;
        noteViewChange();
    }
    // 0: as many lines as the text needs.
    std::int64_t numberOfLines() const { return numberOfLines_; }
    void setNumberOfLines(std::int64_t lines);
    LineBreakMode lineBreakMode() const { return lineBreakMode_; }
    void setLineBreakMode(LineBreakMode mode) {
        lineBreakMode_ = mode;
        noteViewChange();
    }
    TextAlignment textAlignment() const { return textAlignment_; }
    void setTextAlignment(TextAlignment alignment) {
        textAlignment_ = alignment;
        noteViewChange();
    }

    // The text's size on one line per line break, limited to numberOfLines.
    Size intrinsicContentSize() const override;
    static Size measureText(const std::string& text, double fontSize, std::int64_t numberOfLines);
    // The grid estimate of one line.
    static double gridWidth(std::string_view line, double fontSize);

    std::string kind() const override { return "Label"; }
    // The quoted text.
    std::string details() const override;

private:
    std::string text_;
    double fontSize_ = kDefaultFontSize;
    Color textColor_ = Color::black();
    std::int64_t numberOfLines_ = 1;
    LineBreakMode lineBreakMode_ = LineBreakMode::TruncateTail;
    TextAlignment textAlignment_ = TextAlignment::Left;
};

}  // namespace platform
