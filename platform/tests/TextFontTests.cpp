#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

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

TEST(TextFont, AWidthMeasuredAgainIsTheSameAsAFreshMeasurement) {
    auto font = TextFont::shared();
    ASSERT_TRUE(font);
    // Texts and sizes that lie close together: a shared prefix, a size in
    // hundredths, a size whose bytes could read as text, text with a zero byte.
    const std::vector<std::pair<std::string, double>> cases = {
        {"Device 0001", 15},   {"Device 0001", 15.01}, {"Device 00010", 15}, {"Device 000", 15},
        {"Offline", 13},       {"On", 13},             {"O", 13},            {std::string("a\0b", 3), 13},
        {"MMMM", 1e-3},        {"Свет", 15},
    };
    std::vector<double> first;
    for (const auto& [text, size] : cases) first.push_back(font->lineWidth(text, size));
    // Measured again, in the other order, by the same font and by one just
    // loaded from the same file.
    auto fresh = TextFont::load(TextFont::sharedFontFile());
    ASSERT_TRUE(fresh);
    for (std::size_t i = cases.size(); i-- > 0;) {
        const auto& [text, size] = cases[i];
        EXPECT_EQ(font->lineWidth(text, size), first[i]) << text << " at " << size;
        EXPECT_EQ(fresh->lineWidth(text, size), first[i]) << text << " at " << size;
    }
    EXPECT_LT(first[6], first[4]);  // "O" is narrower than "Offline"
    EXPECT_NE(first[0], first[2]);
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
