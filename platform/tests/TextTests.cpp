/*
 * Checks the text helpers that change or compare letter case: A to Z are folded, and other
 * characters, such as accented letters, are left as they are.
 */
#include "platform/Text.h"

#include <gtest/gtest.h>

namespace {

TEST(TextTest, FoldsOnlyAsciiLetters) {
    EXPECT_EQ(platform::asciiLower("Set-Cookie: ÄB9z"), "set-cookie: Äb9z");
    EXPECT_EQ(platform::asciiUpper("zh_cn-é"), "ZH_CN-é");
    EXPECT_EQ(platform::asciiLower(""), "");
}

TEST(TextTest, ComparesIgnoringCase) {
    // A pair that differs only in a letter outside ASCII, like é and É, counts as different.
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"Content-Type", "content-type", true}, {"HOST", "host", true}, {"", "", true},
        {"host", "hosts", false},               {"é", "É", false},      {"a1", "A2", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_TRUE(platform::startsWithIgnoringCase("HTTPS://x", "https"));
    EXPECT_FALSE(platform::startsWithIgnoringCase("http", "https"));
}

}  // namespace
