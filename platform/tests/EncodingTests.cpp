#include <gtest/gtest.h>

#include <string>

#include "platform/Crypto.h"
#include "platform/Encoding.h"

using platform::Base64Alphabet;
using platform::Bytes;
using platform::EncodingError;

namespace {

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

bool isEncodingError(const platform::Error& e, EncodingError code) {
    return e.domain() == platform::kEncodingErrorDomain && e.code() == static_cast<std::int64_t>(code);
}

// RFC 4648, section 10.
struct Rfc4648Case {
    const char* data;
    const char* base64;
    const char* base16;
};
const Rfc4648Case kRfc4648[] = {
    {"", "", ""},
    {"f", "Zg==", "66"},
    {"fo", "Zm8=", "666F"},
    {"foo", "Zm9v", "666F6F"},
    {"foob", "Zm9vYg==", "666F6F62"},
    {"fooba", "Zm9vYmE=", "666F6F6261"},
    {"foobar", "Zm9vYmFy", "666F6F626172"},
};

}  // namespace

// ---------------------------------------------------------------------------
// Hex

TEST(Hex, Rfc4648VectorsBothCasesAndBack) {
    for (const auto& c : kRfc4648) {
        const Bytes data = bytes(c.data);
        EXPECT_EQ(platform::hexEncode(data, platform::HexCase::Upper), c.base16);
        std::string lower = c.base16;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(platform::hexEncode(data), lower);
        EXPECT_EQ(*platform::hexDecode(c.base16), data);
        EXPECT_EQ(*platform::hexDecode(lower), data);
    }
    EXPECT_EQ(platform::hexEncode(Bytes{0x0A, 0xFF, 0x00}), "0aff00");
    EXPECT_EQ(*platform::hexDecode("0aFf"), (Bytes{0x0A, 0xFF}));
}

TEST(Hex, StrictDecodeRefusesAnythingElse) {
    const std::pair<const char*, EncodingError> cases[] = {
        {"abc", EncodingError::InvalidLength},
        {"0", EncodingError::InvalidLength},
        {"0g", EncodingError::InvalidCharacter},
        {"g0", EncodingError::InvalidCharacter},
        {"0a ff", EncodingError::InvalidLength},
        {"0a f", EncodingError::InvalidCharacter},
        {"0x0a", EncodingError::InvalidCharacter},
        {"0a\n", EncodingError::InvalidLength},
        {"-1", EncodingError::InvalidCharacter},
    };
    for (const auto& [text, code] : cases) {
        auto out = platform::hexDecode(text);
        ASSERT_FALSE(out.ok()) << text;
        EXPECT_TRUE(isEncodingError(out.error(), code)) << text << ": " << out.error().description();
    }
    // A zero byte inside the text is not a digit either.
    EXPECT_FALSE(platform::hexDecode(std::string_view("0\0", 2)).ok());
}

// ---------------------------------------------------------------------------
// Base64: encoding

TEST(Base64, Rfc4648VectorsEncodeAndDecode) {
    for (const auto& c : kRfc4648) {
        EXPECT_EQ(platform::base64Encode(std::string_view(c.data)), c.base64);
        auto decoded = platform::base64Decode(c.base64);
        ASSERT_TRUE(decoded.ok()) << c.base64;
        EXPECT_EQ(*decoded, bytes(c.data));
        // The forgiving decoders agree on well-formed text.
        EXPECT_EQ(platform::base64DecodeIgnoringJunk(c.base64), bytes(c.data));
        EXPECT_EQ(*platform::base64DecodeIgnoringWhitespace(c.base64), bytes(c.data));
    }
}

TEST(Base64, UrlSafeAlphabetAndPaddingChoices) {
    const Bytes data{0xFB, 0xFF};
    EXPECT_EQ(platform::base64Encode(data), "+/8=");
    EXPECT_EQ(platform::base64UrlEncode(data), "-_8=");
    EXPECT_EQ(platform::base64UrlEncode(data, false), "-_8");
    EXPECT_EQ(platform::base64Encode(data, {Base64Alphabet::Standard, false, 0}), "+/8");

    EXPECT_EQ(*platform::base64UrlDecode("-_8="), data);
    EXPECT_EQ(*platform::base64UrlDecode("-_8"), data);
    // Each alphabet refuses the other's two symbols.
    EXPECT_FALSE(platform::base64UrlDecode("+/8=").ok());
    EXPECT_FALSE(platform::base64Decode("-_8=").ok());

    // A 16-byte value in URL-safe form is always 24 characters ending in "==".
    const Bytes iv = platform::randomBytes(16);
    const std::string text = platform::base64UrlEncode(iv);
    EXPECT_EQ(text.size(), 24u);
    EXPECT_EQ(text.substr(22), "==");
    EXPECT_EQ(*platform::base64UrlDecode(text), iv);
}

TEST(Base64, LineLengthBreaksAfterWholeGroups) {
    struct Case {
        std::size_t dataLength;
        std::size_t lineLength;
        const char* expected;
    } cases[] = {
        // A last line that reaches the length is followed by a break too.
        {3, 4, "QUJD\n"},
        {6, 4, "QUJD\nREVG\n"},
        {4, 4, "QUJD\nRA==\n"},
        // Lines are the length rounded up to whole groups.
        {9, 5, "QUJDREVG\nR0hJ"},
        {9, 12, "QUJDREVGR0hJ\n"},
        {9, 13, "QUJDREVGR0hJ"},
        {0, 4, ""},
    };
    const std::string source = "ABCDEFGHIJ";
    for (const auto& c : cases) {
        const auto data = platform::bytesOf(std::string_view(source).substr(0, c.dataLength));
        EXPECT_EQ(platform::base64Encode(data, {Base64Alphabet::Standard, true, c.lineLength}), c.expected)
            << c.dataLength << " bytes, lines of " << c.lineLength;
    }
}

TEST(Base64, RoundTripsEveryLengthInEveryForm) {
    for (std::size_t n = 0; n < 70; ++n) {
        const Bytes data = platform::randomBytes(n);
        for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
            for (bool padding : {true, false}) {
                const std::string text = platform::base64Encode(data, {alphabet, padding, 0});
                EXPECT_EQ(text.size(), padding ? (n + 2) / 3 * 4 : (n * 4 + 2) / 3);
                auto back = platform::base64Decode(text, {alphabet, padding});
                ASSERT_TRUE(back.ok()) << n << " " << text;
                EXPECT_EQ(*back, data);
            }
        }
        const std::string broken = platform::base64Encode(data, {Base64Alphabet::Standard, true, 8});
        EXPECT_EQ(platform::base64DecodeIgnoringJunk(broken), data);
        EXPECT_EQ(*platform::base64DecodeIgnoringWhitespace(broken), data);
    }
}

// ---------------------------------------------------------------------------
// Base64: the strict decoder

TEST(Base64, StrictDecoderRefusesMalformedText) {
    const std::pair<const char*, EncodingError> cases[] = {
        {"Zg=", EncodingError::InvalidLength},        // padding short of the group
        {"Zg", EncodingError::InvalidLength},         // padding required
        {"Zm9vY", EncodingError::InvalidLength},
        {"Z===", EncodingError::InvalidPadding},      // three "=" can't be padding
        {"====", EncodingError::InvalidPadding},
        {"Zm=v", EncodingError::InvalidPadding},      // "=" inside
        {"Zg==Zg==", EncodingError::InvalidPadding},  // "=" before the end
        {"Zh==", EncodingError::InvalidPadding},      // bits left over are not zero
        {"Zm9=", EncodingError::InvalidPadding},
        {"Zm9v\n", EncodingError::InvalidLength},
        {"Zm9v\nZm9v", EncodingError::InvalidLength},
        {"Zm 9", EncodingError::InvalidCharacter},
        {"Zm*v", EncodingError::InvalidCharacter},
        {"Zm\xC3\xA9", EncodingError::InvalidCharacter},
    };
    for (const auto& [text, code] : cases) {
        auto out = platform::base64Decode(text);
        ASSERT_FALSE(out.ok()) << text;
        EXPECT_TRUE(isEncodingError(out.error(), code)) << text << ": " << out.error().description();
    }
    // Without required padding a lone last symbol is still no byte.
    auto lone = platform::base64UrlDecode("Zm9vY");
    ASSERT_FALSE(lone.ok());
    EXPECT_TRUE(isEncodingError(lone.error(), EncodingError::InvalidLength));
    // Padding, when present, must still be right.
    EXPECT_FALSE(platform::base64UrlDecode("Zg=").ok());
    EXPECT_EQ(*platform::base64UrlDecode("Zg"), bytes("f"));
}

// ---------------------------------------------------------------------------
// Base64: the forgiving decoders

TEST(Base64, IgnoringJunkSkipsStrangersAndStopsAtPadding) {
    const std::pair<std::string, Bytes> cases[] = {
        {"QQ==", {0x41}},
        {"QUI=", {0x41, 0x42}},
        {"QUJD", {0x41, 0x42, 0x43}},
        // An unfinished last group without "=" is dropped.
        {"QUJDRA", {0x41, 0x42, 0x43}},
        {"QQ", {}},
        // A lone symbol before "=" gives its six bits and two zero bits.
        {"QUJDR=", {0x41, 0x42, 0x43, 0x44}},
        {"/=", {0xFC}},
        // Everything after the first "=" is ignored.
        {"QQ==QUJD", {0x41}},
        {"=QUJD", {}},
        // Line breaks, blanks, the URL-safe symbols and anything else are skipped.
        {"QU\nJD\r\n", {0x41, 0x42, 0x43}},
        {"Q U*J-D_", {0x41, 0x42, 0x43}},
        {"", {}},
        // A text with non-ASCII bytes decodes as nothing.
        {"QUJD\xC3\xA9", {}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(platform::base64DecodeIgnoringJunk(text), expected) << text;
        // Decoding where the text is gives the same bytes.
        Bytes inPlace(text.begin(), text.end());
        platform::base64DecodeIgnoringJunkInPlace(inPlace);
        EXPECT_EQ(inPlace, expected) << text;
    }
    // The URL-safe alphabet swaps which two symbols count.
    EXPECT_EQ(platform::base64DecodeIgnoringJunk("-_8=", Base64Alphabet::UrlSafe), (Bytes{0xFB, 0xFF}));
    EXPECT_EQ(platform::base64DecodeIgnoringJunk("+/8=", Base64Alphabet::UrlSafe), (Bytes{0xF0}));
}

TEST(Base64, IgnoringJunkFindsTheDataAmongAnyStrangers) {
    // Junk anywhere (inside groups too) is skipped; with padding kept, every
    // length decodes back exactly.
    const std::string junk = " \n\r\t*-_.:;!#$%&()\\\"'~`|{}[]<>?,@^";
    for (std::size_t n = 0; n < 40; ++n) {
        const Bytes data = platform::randomBytes(n);
        const std::string clean = platform::base64Encode(data);
        std::string noisy;
        for (char c : clean) {
            for (std::uint32_t extra = platform::randomUniform(3); extra > 0; --extra) {
                noisy.push_back(junk[platform::randomUniform(static_cast<std::uint32_t>(junk.size()))]);
            }
            noisy.push_back(c);
        }
        EXPECT_EQ(platform::base64DecodeIgnoringJunk(noisy), data) << noisy;
        Bytes inPlace(noisy.begin(), noisy.end());
        platform::base64DecodeIgnoringJunkInPlace(inPlace);
        EXPECT_EQ(inPlace, data) << noisy;
    }
}

TEST(Base64, IgnoringWhitespaceLetsOnlyLayoutThrough) {
    const std::pair<std::string, Bytes> good[] = {
        {"QQ==", {0x41}},
        // Without padding every completed byte is kept.
        {"QQ", {0x41}},
        {"QUJDRA", {0x41, 0x42, 0x43, 0x44}},
        {"QUJD\nREVG", bytes("ABCDEF")},
        {" \tQU\fJD\r\n", bytes("ABC")},
        // Padding does not close a group: what follows goes on with the bits.
        {"QQ==QUJD", {0x41, 0x04, 0x14, 0x24}},
        {"", {}},
    };
    for (const auto& [text, expected] : good) {
        auto out = platform::base64DecodeIgnoringWhitespace(text);
        ASSERT_TRUE(out.ok()) << text;
        EXPECT_EQ(*out, expected) << text;
    }
    const std::pair<std::string, EncodingError> bad[] = {
        {"QU*J", EncodingError::InvalidCharacter},
        {"QUJ-", EncodingError::InvalidCharacter},
        {"QUJD\v", EncodingError::InvalidCharacter},
        {"QUJD\xC3\xA9", EncodingError::InvalidCharacter},
        {std::string("QU\0JD", 5), EncodingError::InvalidCharacter},
        {"Q=A", EncodingError::InvalidPadding},
        {"QUJDQ=", EncodingError::InvalidPadding},
        {"QUJDQ= =", EncodingError::InvalidPadding},
        // Another "=" after it does not help: the last one has none after it.
        {"Q==", EncodingError::InvalidPadding},
        {"QUJDQ==", EncodingError::InvalidPadding},
    };
    for (const auto& [text, code] : bad) {
        auto out = platform::base64DecodeIgnoringWhitespace(text);
        ASSERT_FALSE(out.ok()) << text;
        EXPECT_TRUE(isEncodingError(out.error(), code)) << text << ": " << out.error().description();
    }
}

TEST(Base64, TwoSymbolsShowHowTheForgivingDecodersDiffer) {
    // With padding both give the byte; without it only the whitespace decoder does.
    EXPECT_EQ(platform::base64DecodeIgnoringJunk("QQ=="), (Bytes{0x41}));
    EXPECT_EQ(*platform::base64DecodeIgnoringWhitespace("QQ=="), (Bytes{0x41}));
    EXPECT_TRUE(platform::base64DecodeIgnoringJunk("QQ").empty());
    EXPECT_EQ(*platform::base64DecodeIgnoringWhitespace("QQ"), (Bytes{0x41}));
    // A "*" is skipped by the one and refused by the other.
    EXPECT_EQ(platform::base64DecodeIgnoringJunk("QU*JD"), bytes("ABC"));
    EXPECT_FALSE(platform::base64DecodeIgnoringWhitespace("QU*JD").ok());
}

TEST(Base64, ALoneSymbolBeforePaddingGivesAByteOrNothingAsAsked) {
    using platform::Base64LoneSymbol;
    // "QUJD" is "ABC"; a lone "R" (17) before "=" is 0x44 when it gives a byte.
    EXPECT_EQ(platform::base64DecodeIgnoringJunk("QUJDR="), (Bytes{0x41, 0x42, 0x43, 0x44}));
    EXPECT_EQ(platform::base64DecodeIgnoringJunk("QUJDR=", Base64Alphabet::Standard, Base64LoneSymbol::Dropped),
              bytes("ABC"));
    // Two or three symbols give their bytes either way.
    for (auto lone : {Base64LoneSymbol::GivesByte, Base64LoneSymbol::Dropped}) {
        EXPECT_EQ(platform::base64DecodeIgnoringJunk("QQ=x", Base64Alphabet::Standard, lone), (Bytes{0x41}));
        EXPECT_EQ(platform::base64DecodeIgnoringJunk("QUI=", Base64Alphabet::Standard, lone), bytes("AB"));
    }
}
