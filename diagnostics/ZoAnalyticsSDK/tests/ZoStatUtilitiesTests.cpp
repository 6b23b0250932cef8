/*
 * Checks the text helpers against fixed pairs of input and output: MD5 digests, percent-encoding,
 * Base64 and UTC date texts. The helpers are static calls, so the tests need no fixture and can
 * run in any order. Much of the attention goes to the edges, where some helpers return no value
 * instead of an empty text.
 */
#include <gtest/gtest.h>

#include "diagnostics/ZoAnalyticsSDK/ZoStatDateUtil.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatUrlCoder.h"

using platform::Bytes;

TEST(ZoStatUrlCoder, Md5Texts) {
    EXPECT_EQ(ZoStatUrlCoder::md5String("abc"), "900150983CD24FB0D6963F7D28E17F72");
    // The short form is the middle of the full digest: the first 8 and last 8 of its 32 characters
    // are dropped.
    EXPECT_EQ(ZoStatUrlCoder::md5String16("abc"), "3CD24FB0D6963F7D");
    // RFC 1321 and the UTF-8 bytes of a text beyond ASCII.
    EXPECT_EQ(ZoStatUrlCoder::md5String("message digest"), "F96B697D7CB7938D525A2F31AAF161D0");
    EXPECT_EQ(ZoStatUrlCoder::md5String("\xC3\xA9"), "66DDCD97CFDEABB2F6FB8A999B4BC76F");
    // Empty input gives no value, not the digest of zero bytes.
    EXPECT_FALSE(ZoStatUrlCoder::md5String(""));
    EXPECT_FALSE(ZoStatUrlCoder::md5String16(""));
}

TEST(ZoStatUrlCoder, UrlCoding) {
    struct Case {
        const char* plain;
        const char* encoded;
    } cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {":/?#[]@", "%3A%2F%3F%23%5B%5D%40"},
        {"!$&'()*+,;=", "%21%24%26%27%28%29%2A%2B%2C%3B%3D"},
        {"%", "%25"},
        {"\xE4\xB8\xAD", "%E4%B8%AD"},
        {"", ""},
    };
    // Both encoders must agree, and each pair is also decoded back. A space becomes "%20", never
    // "+", and text beyond ASCII is encoded byte by byte in upper-case hex.
    for (const auto& c : cases) {
        EXPECT_EQ(ZoStatUrlCoder::urlEncode(c.plain), c.encoded) << c.plain;
        EXPECT_EQ(ZoStatUrlUtil::urlEncode(c.plain), c.encoded) << c.plain;
        EXPECT_EQ(ZoStatUrlCoder::urlDecode(c.encoded), c.plain) << c.encoded;
    }
    // A plain "+" stays a plus sign and is not read as a space.
    EXPECT_EQ(ZoStatUrlUtil::urlDecode("a+b%2Bc"), "a+b+c");
    EXPECT_FALSE(ZoStatUrlCoder::urlDecode("%FF%FE"));  // not UTF-8
}

TEST(ZoStatUrlCoder, Base64) {
    EXPECT_EQ(ZoStatUrlCoder::encodeBase64WithString("foobar"), "Zm9vYmFy");
    // These bytes yield both "+" and "/", which fixes the standard alphabet and not the URL
    // variant.
    EXPECT_EQ(ZoStatUrlCoder::encodeBase64WithData(Bytes{0xfb, 0xff}), "+/8=");
    EXPECT_FALSE(ZoStatUrlCoder::encodeBase64WithData(Bytes{}));
    EXPECT_FALSE(ZoStatUrlCoder::encodeBase64WithString(""));

    // Decoding skips white space and accepts missing padding, but one foreign symbol refuses the
    // whole text. Empty text decodes to zero bytes, although encoding nothing gives no value.
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"Zm9v\nYmFy", "foobar"},   {" Zm9v\tYg==\r\n", "foob"},
        {"Zm9vYg", "foob"},         {"", ""},
        {"Zm9v*mFy", std::nullopt}, {"Zm9v\xC3\xA9", std::nullopt},
        {"Zm9vY=Fy", std::nullopt},  // "=" where a group's second symbol is due
    };
    for (const auto& c : cases) {
        auto decoded = ZoStatUrlCoder::decodeBase64WithString(c.text);
        if (!c.bytes) {
            EXPECT_FALSE(decoded) << c.text;
        } else {
            ASSERT_TRUE(decoded) << c.text;
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
        }
    }
}

TEST(ZoStatDateUtil, UtcTexts) {
    EXPECT_EQ(ZoStatDateUtil::stringFromTTL(0), "1970-01-01T00:00:00Z");
    // The fraction is cut off, not rounded: .9 still gives second 20.
    EXPECT_EQ(ZoStatDateUtil::stringFromTTL(1700000000.9), "2023-11-14T22:13:20Z");
    // A leap day in a century year, which exists because 2000 is divisible by 400.
    EXPECT_EQ(ZoStatDateUtil::stringFromDate(platform::Date{951782400}), "2000-02-29T00:00:00Z");
    EXPECT_EQ(ZoStatDateUtil::stringFromDate(platform::Value(platform::Date{86399})),
              "1970-01-01T23:59:59Z");
    // A value holding text is refused even when the text looks like a date.
    EXPECT_FALSE(ZoStatDateUtil::stringFromDate(platform::Value("1970-01-01")));
}
