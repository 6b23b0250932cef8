#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/Files.h"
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

// Widths kept across runs in a file of a temporary folder, measured with a
// copy of the system font there; the shared font and the keeping are as
// they were after each test.
class KeptTextWidths : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ombrik-text-widths-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        folder_ = pattern;
        original_ = TextFont::sharedFontFile();
        font_ = folder_ + "/font.ttf";
        auto bytes = files::readFile(original_, 64 << 20);
        ASSERT_TRUE(bytes) << "the font package's file is missing: " << original_;
        fontBytes_ = bytes->bytes;
        ASSERT_TRUE(files::writeFileAtomically(font_, fontBytes_));
        kept_ = folder_ + "/TextWidths";
        TextFont::setSharedFontFile(font_);
        TextFont::keepMeasurementsIn(kept_);
    }
    void TearDown() override {
        TextFont::keepMeasurementsIn("");
        TextFont::setSharedFontFile(original_);
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    // The kept file with the width of `line` changed to `width`, so that a
    // width read from it is told from one measured.
    void alterKeptWidth(const std::string& line, double width) {
        auto contents = files::readFile(kept_, 1 << 20);
        ASSERT_TRUE(contents);
        std::string bytes = contents->bytes;
        const auto at = bytes.find(line);
        ASSERT_NE(at, std::string::npos);
        std::memcpy(bytes.data() + at - sizeof(std::uint32_t) - sizeof width, &width, sizeof width);
        ASSERT_TRUE(files::writeFileAtomically(kept_, bytes));
    }

    std::string folder_, original_, font_, fontBytes_, kept_;
};

TEST_F(KeptTextWidths, AKeptWidthIsAnsweredAsMeasuredUntilTheFontFileChanges) {
    auto font = TextFont::load(font_);
    ASSERT_TRUE(font);
    const double lamp = font->lineWidth("Desk lamp", 15);
    const double plug = font->lineWidth("Kitchen plug", 13);
    ASSERT_EQ(TextFont::sharedLineWidth("Desk lamp", 15), lamp);
    ASSERT_EQ(TextFont::sharedLineWidth("Kitchen plug", 13), plug);
    EXPECT_FALSE(files::exists(kept_));  // written only when asked to
    TextFont::saveMeasurements();
    ASSERT_TRUE(files::exists(kept_));

    // A later run reads the widths back as they were measured (the one
    // altered here shows they come from the file).
    alterKeptWidth("Desk lamp", 321.5);
    TextFont::keepMeasurementsIn(kept_);
    EXPECT_EQ(TextFont::sharedLineWidth("Desk lamp", 15), 321.5);
    EXPECT_EQ(TextFont::sharedLineWidth("Kitchen plug", 13), plug);
    EXPECT_EQ(Label::measureText("Desk lamp", 15, 1).width, std::ceil(321.5));
    // Another size of the same text is measured.
    EXPECT_EQ(TextFont::sharedLineWidth("Desk lamp", 16), font->lineWidth("Desk lamp", 16));

    // The font file replaced (the same bytes, a new file): the kept widths
    // no longer stand, and every width is measured again.
    ASSERT_TRUE(files::writeFileAtomically(font_, fontBytes_));
    TextFont::keepMeasurementsIn(kept_);
    EXPECT_EQ(TextFont::sharedLineWidth("Desk lamp", 15), lamp);
    // Another font file chosen: the same.
    TextFont::saveMeasurements();
    alterKeptWidth("Desk lamp", 321.5);
    TextFont::setSharedFontFile(original_);
    TextFont::keepMeasurementsIn(kept_);
    EXPECT_EQ(TextFont::sharedLineWidth("Desk lamp", 15), lamp);
}

TEST_F(KeptTextWidths, AFileThatIsNotAWholeKeptListIsPassedOverAndWrittenAnew) {
    ASSERT_TRUE(TextFont::sharedLineWidth("Desk lamp", 15));
    TextFont::saveMeasurements();
    auto contents = files::readFile(kept_, 1 << 20);
    ASSERT_TRUE(contents);
    const std::string whole = contents->bytes;
    const double measured = TextFont::load(font_)->lineWidth("Desk lamp", 15);
    // Cut short inside the last width, cut inside the description, not a
    // kept list at all, empty: each read as nothing kept.
    for (const std::string& bytes : {whole.substr(0, whole.size() - 3), whole.substr(0, 40), std::string("{\"a\":1}"),
                                     std::string()}) {
        ASSERT_TRUE(files::writeFileAtomically(kept_, bytes));
        TextFont::keepMeasurementsIn(kept_);
        EXPECT_EQ(TextFont::sharedLineWidth("Desk lamp", 15), measured) << bytes.size() << " bytes";
        // Measured anew, so written anew, whole.
        TextFont::saveMeasurements();
        auto again = files::readFile(kept_, 1 << 20);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->bytes, whole);
    }
    // Without a font, nothing is kept and text is measured on the grid.
    TextFont::setSharedFontFile(folder_ + "/missing.ttf");
    TextFont::keepMeasurementsIn(kept_);
    EXPECT_FALSE(TextFont::sharedLineWidth("Desk lamp", 15));
    EXPECT_EQ(Label::measureText("ab", 10, 1).width, 10);
}

}  // namespace
}  // namespace platform
