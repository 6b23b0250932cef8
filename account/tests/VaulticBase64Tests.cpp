#include <gtest/gtest.h>

#include <string>

#include "account/NSData+Vaultic.h"

using platform::Bytes;

namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(VaulticBase64, EncodesTheRfc4648Vectors) {
    struct Case {
        const char* plain;
        const char* encoded;
    } cases[] = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Vaultic::base64Encoding(bytes(c.plain)), c.encoded) << c.plain;
        EXPECT_EQ(Vaultic::initWithBase64EncodedString(c.encoded), bytes(c.plain)) << c.encoded;
    }
}

TEST(VaulticBase64, DecoderLeniency) {
    struct Case {
        const char* text;
        Bytes expected;
    } cases[] = {
        // Padding finishes the pending group.
        {"QQ==", {0x41}},
        {"QUI=", {0x41, 0x42}},
        {"QUJD", {0x41, 0x42, 0x43}},
        // A trailing group without padding is dropped.
        {"QUJDRA", {0x41, 0x42, 0x43}},
        {"QUJDREU", {0x41, 0x42, 0x43}},
        // The first "=" ends decoding: the rest is ignored.
        {"QQ==QUJD", {0x41}},
        {"QUI=garbage", {0x41, 0x42}},
        // One pending character before "=" carries no byte.
        {"QUJDR=", {0x41, 0x42, 0x43}},
        {"=QUJD", {}},
        // Everything outside the alphabet is skipped, URL-safe characters included.
        {"QU\nJD", {0x41, 0x42, 0x43}},
        {" Q U J D ", {0x41, 0x42, 0x43}},
        {"Q-U_JD", {0x41, 0x42, 0x43}},
        {"QUJD\r\n\tRA==", {0x41, 0x42, 0x43, 0x44}},
        // Text that is not pure ASCII gives empty data.
        {"QUJD\xc3\xa9", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Vaultic::initWithBase64EncodedString(c.text), c.expected) << c.text;
    }
}

TEST(VaulticBase64, LineBreaksAndUrlSafeCharactersAreSkippedNotTranslated) {
    Bytes data;
    for (int i = 0; i < 200; ++i) data.push_back(std::uint8_t(i * 7 + 3));
    std::string plain = Vaultic::base64Encoding(data);
    std::string broken = Vaultic::base64EncodingWithLineLength(data, 64);
    EXPECT_NE(broken, plain);
    EXPECT_EQ(Vaultic::initWithBase64EncodedString(broken), data);

    // The URL-safe form has "-" and "_" where the standard one has "+" and "/".
    // The standard decoder skips them, so it decodes the same text as the
    // standard form with those characters removed.
    std::string urlSafe = Vaultic::base64UrlSafeEncoding(data);
    std::string stripped;
    for (char c : plain) {
        if (c != '+' && c != '/') stripped += c;
    }
    EXPECT_EQ(Vaultic::initWithBase64EncodedString(urlSafe),
              Vaultic::initWithBase64EncodedString(stripped));
    EXPECT_EQ(Vaultic::initWithBase64UrlSafeEncodedString(urlSafe), data);
}

TEST(VaulticBase64, LineLength) {
    struct Case {
        std::string plain;
        unsigned lineLength;
        const char* encoded;
    } cases[] = {
        {"ABC", 4, "QUJD\n"},
        {"ABC", 0, "QUJD"},
        {"ABCDEF", 4, "QUJD\nREVG\n"},
        // Lines run to the line length rounded up to whole groups.
        {"ABCDEFGHI", 6, "QUJDREVG\nR0hJ"},
        {"ABCDEFGHI", 8, "QUJDREVG\nR0hJ"},
        {"AB", 4, "QUI=\n"},
        {"", 4, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Vaultic::base64EncodingWithLineLength(bytes(c.plain), c.lineLength), c.encoded)
            << c.plain << " / " << c.lineLength;
    }
}

TEST(VaulticBase64, UrlSafeForm) {
    EXPECT_EQ(Vaultic::base64Encoding(Bytes{0xFB, 0xFF}), "+/8=");
    EXPECT_EQ(Vaultic::base64UrlSafeEncoding(Bytes{0xFB, 0xFF}), "-_8=");
    struct Case {
        const char* text;
        Bytes expected;
    } decodes[] = {
        {"-_8=", {0xFB, 0xFF}},
        {"-_8", {0xFB, 0xFF}},  // padding is added back
        {"QQ", {0x41}},
        {"QUI", {0x41, 0x42}},
        {"+/8=", {0xFB, 0xFF}},  // standard characters still decode
        {"", {}},
    };
    for (const auto& c : decodes) {
        EXPECT_EQ(Vaultic::initWithBase64UrlSafeEncodedString(c.text), c.expected) << c.text;
    }
    // A 16-byte IV always gives 24 characters ending in "==".
    Bytes iv(16, 0xFE);
    std::string text = Vaultic::base64UrlSafeEncoding(iv);
    EXPECT_EQ(text.size(), 24u);
    EXPECT_EQ(text.substr(22), "==");
    EXPECT_EQ(text.find_first_of("+/"), std::string::npos);
}
