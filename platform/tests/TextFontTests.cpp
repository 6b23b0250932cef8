#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "platform/Label.h"
#include "platform/TextFont.h"

namespace platform {
namespace {

TEST(TextFont, MeasuresShapedGlyphsOfTheFontFile) {
    auto font = TextFont::shared();
    ASSERT_TRUE(font) << "the font package's file is missing: " << TextFont::sharedFontFile();
    const double narrow = font->lineWidth("iiii", 17);
    const double wide = font->lineWidth("MMMM", 17);
    EXPECT_GT(narrow, 0);
    EXPECT_GT(wide, 2 * narrow);
    // Width grows with the size, and nothing is measured for nothing.
    EXPECT_NEAR(font->lineWidth("Desk lamp", 34), 2 * font->lineWidth("Desk lamp", 17), 2.0);
    EXPECT_EQ(font->lineWidth("", 17), 0);
    EXPECT_EQ(font->lineWidth("abc", 0), 0);
    // Not the old grid's guess of half the size per character.
    EXPECT_NE(font->lineWidth("Desk lamp", 15), Label::gridWidth("Desk lamp", 15));
    // Text that is not Latin is shaped too.
    EXPECT_GT(font->lineWidth("Свет", 15), 0);
}

TEST(TextFont, ALabelIsAsWideAsItsWidestLineRoundedUp) {
    auto font = TextFont::shared();
    ASSERT_TRUE(font);
    const Size size = Label::measureText("Desk lamp\nBedroom light", 15, 0);
    EXPECT_EQ(size.width, std::ceil(std::max(font->lineWidth("Desk lamp", 15), font->lineWidth("Bedroom light", 15))));
    EXPECT_EQ(size.height, 2 * std::ceil(15 * 1.2));
    EXPECT_EQ(Label::measureText("a\nb\nc", 10, 1).height, 12);
}

TEST(TextFont, WithoutTheFileTextIsMeasuredOnTheGrid) {
    EXPECT_FALSE(TextFont::load("/nonexistent/font.ttf"));
    const std::string file = TextFont::sharedFontFile();
    TextFont::setSharedFontFile("/nonexistent/font.ttf");
    EXPECT_FALSE(TextFont::shared());
    EXPECT_EQ(Label::measureText("ab\u00e9", 10, 1).width, 20);
    TextFont::setSharedFontFile(file);
    EXPECT_TRUE(TextFont::shared());
}

}  // namespace
}  // namespace platform
