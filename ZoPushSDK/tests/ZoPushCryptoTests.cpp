// Payload cipher routines and text coders against published vectors.
#include <gtest/gtest.h>

#include "ZoPushSDK/ZoPushUrlCoder.h"
#include "ZoPushSDK/ZoPushUrlUtil.h"
#include "ZoPushSDK/ZoPushXmppCategoryNSData.h"
#include "platform/Encoding.h"
#include "testing/Sandbox.h"

namespace {

using Data = ZoPushXmppCategoryNSData;
using platform::Bytes;

// Both ends of the view are copied as they are, with no terminator added, so lengths in the tests
// count only the characters written.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
// The decoded result is taken without a check, so each literal passed here has to be well-formed
// hex with an even number of digits.
Bytes hex(std::string_view text) { return platform::hexDecode(text).value(); }
std::string text(const Bytes& data) { return std::string(data.begin(), data.end()); }

// RC4 XORs the data with a keystream that depends only on the key, so running it twice restores
// the input and the output is as long as the plaintext: "Plaintext", 9 bytes, gives 18 hex digits.
TEST(ZoPushCrypto, Rc4MatchesPublishedVectorsAndIsItsOwnInverse) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Case cases[] = {
        {"Key", "Plaintext", "BBF316E8D940AF0AD3"},
        {"Wiki", "pedia", "1021BF0420"},
        {"Secret", "Attack at dawn", "459448701A190F4FA514250A38D4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto encrypted = Data::RC4EncryptWithDataKey(bytes(c.key), bytes(c.plain));
        // Stops the test before the dereferences below if encryption returned nothing.
        ASSERT_TRUE(encrypted);
        EXPECT_EQ(platform::hexEncode(*encrypted, platform::HexCase::Upper), c.cipher);
        EXPECT_EQ(text(*Data::RC4DecryptWithDataKey(bytes(c.key), *encrypted)), c.plain);
    }
    // The RC4 key schedule cycles through the key bytes, so a zero-length key has nothing to cycle
    // through and must give no result.
    EXPECT_FALSE(Data::RC4EncryptWithDataKey(Bytes{}, bytes("x")));
}

TEST(ZoPushCrypto, AesCbcMatchesTheNistExampleAndTheIvRules) {
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = hex("6bc1bee22e409f96e93d7e117393172a");
    // The plaintext already fills one block, but padding always adds at least one byte, so a whole
    // extra block follows: 16 + 16 = 32.
    auto cipher = Data::encryptAESWithKeyAndIV(key, iv, plain);
    ASSERT_TRUE(cipher);
    ASSERT_EQ(cipher->size(), 32u);  // one block of data, one of padding
    // The published example has no padding, so only the first 16 bytes can be compared with it;
    // the rest is the encrypted padding block.
    EXPECT_EQ(platform::hexEncode(Bytes(cipher->begin(), cipher->begin() + 16)), "7649abac8119b246cee98e9b12e9197d");
    EXPECT_EQ(Data::decryptAESWithKeyAndIV(key, iv, *cipher), plain);

    // No IV: zero bytes to encrypt, the default IV to decrypt.
    auto zeroIv = Data::encryptAESWithKeyAndIV(key, std::nullopt, plain);
    EXPECT_EQ(zeroIv, Data::encryptAESWithKeyAndIV(key, Bytes(16, 0), plain));
    // The two directions read a missing IV differently, so leaving it out on both sides is not a
    // matching pair. Data meant for a decrypt without an IV has to be encrypted with defaultIv()
    // passed explicitly.
    auto withDefault = Data::encryptAESWithKeyAndIV(key, Data::defaultIv(), plain);
    EXPECT_EQ(Data::decryptAESWithKeyAndIV(key, std::nullopt, *withDefault), plain);

    // AES takes keys of 16, 24 or 32 bytes; 5 is none of these, and the call gives no result
    // instead of stretching the key.
    EXPECT_FALSE(Data::encryptAESWithKeyAndIV(Bytes(5, 1), iv, plain));     // bad key length
    EXPECT_FALSE(Data::decryptAESWithKeyAndIV(key, iv, Bytes(15, 0)));     // not whole blocks
    EXPECT_FALSE(Data::encryptAESWithKeyAndIV(key, Bytes(8, 0), plain));   // short IV
    EXPECT_FALSE(Data::AES128DecryptWithDataKey(Bytes(8, 0), *cipher));    // short key data
    EXPECT_EQ(Data::fixedIv(), bytes("0102030405060708"));

    // Derived-key variants round-trip through their partners.
    const Bytes longKey = bytes("0123456789abcdefEXTRA");
    // longKey has 21 bytes. Encrypting with its first 16 and decrypting with all of it shows that
    // AES128DecryptWithDataKey cuts off the excess, although it refuses key data that is too
    // short.
    auto fixed = Data::encryptAESWithKey(Bytes(longKey.begin(), longKey.begin() + 16), plain);
    EXPECT_EQ(Data::AES128DecryptWithDataKey(longKey, *fixed), plain);
    // The hex key is "ab" (61 62) followed by 14 zero bytes, which is how AES128DecryptWithKey
    // fills a short key. The missing IV means zero bytes here, so that method has to start from a
    // zero IV as well.
    auto padded = Data::encryptAESWithKeyAndIV(hex("61620000000000000000000000000000"), std::nullopt, plain);
    EXPECT_EQ(Data::AES128DecryptWithKey(bytes("ab"), *padded), plain);
    // The 256-bit variant accepts a key below 32 bytes, here 9, but refuses one of 33 instead of
    // truncating it.
    EXPECT_TRUE(Data::AES256EncryptWithKey("short key", plain));
    EXPECT_FALSE(Data::AES256EncryptWithKey(std::string(33, 'k'), plain));
}

class ZoPushBuiltInKeyTest : public ombrik::test::SandboxTest {};

TEST_F(ZoPushBuiltInKeyTest, TheBuiltInKeyIsASettingWithoutDefault) {
    // With no ZoPushAESKey entry there is no fallback key, so encryption returns nothing.
    EXPECT_FALSE(Data::AES128Encrypt(bytes("data")));
    sandbox().setInfo("ZoPushAESKey", platform::Value(std::string("fedcba9876543210")));
    auto cipher = Data::AES128Encrypt(bytes("data"));
    ASSERT_TRUE(cipher);
    EXPECT_EQ(Data::AES128Decrypt(*cipher), bytes("data"));
    // Ties AES128Decrypt to the bytes of the setting as key and to the IV used when none is given.
    // As the round trip above also holds, AES128Encrypt must use that same IV.
    EXPECT_EQ(Data::AES128Decrypt(*cipher), Data::decryptAESWithKeyAndIV(bytes("fedcba9876543210"), std::nullopt, *cipher));
}

TEST(ZoPushCrypto, Base64DecodersAndEncoder) {
    struct Case {
        const char* input;
        std::optional<std::string> lenient;
        std::optional<std::string> strict;
    };
    // nullopt in the strict column means the input is refused, while "" means it decodes to no
    // bytes. Both decoders skip a newline, but "*" is skipped only by the lenient one.
    const Case cases[] = {
        {"Zm9vYmFy", "foobar", "foobar"},
        {"Zm9v\nYmFy", "foobar", "foobar"},
        {"Zg==", "f", "f"},
        {"Zg", "", "f"},            // the lenient decoder drops an unpadded last group
        {"Zm9vYg", "foo", "foob"},
        {"Zm9v*YmFy", "foobar", std::nullopt},
        {"Z=", "d", std::nullopt},  // a lone symbol before "="
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const Bytes lenient = Data::dataWithBase64EncodedString(std::string(c.input));
        if (std::string(c.input) == "Z=") {
            ASSERT_EQ(lenient.size(), 1u);
            // One symbol carries six bits, so the low two bits of the byte are not determined and
            // are masked out: 25 << 2 = 100 = 0x64.
            EXPECT_EQ(lenient[0] & 0xFC, 0x64);  // "Z" is 25: its six bits on top
        } else {
            EXPECT_EQ(text(lenient), *c.lenient);
        }
        auto strict = ZoPushUrlCoder::decodeBase64WithString(c.input);
        // Turning only a present result into text keeps a refusal distinct from an empty decode,
        // which the last row relies on.
        EXPECT_EQ(strict ? std::optional<std::string>(text(*strict)) : std::nullopt, c.strict);
    }
    EXPECT_TRUE(Data::dataWithBase64EncodedString(std::nullopt).empty());
    // Bytes outside ASCII void the whole input, even though "Zm9v" alone would decode to "foo";
    // they are not skipped as "*" is.
    EXPECT_TRUE(Data::dataWithBase64EncodedString(std::string("Zm9v\xC3\xA9")).empty());
    EXPECT_EQ(ZoPushUrlCoder::encodeBase64WithString("foobar"), "Zm9vYmFy");
    EXPECT_EQ(ZoPushUrlCoder::encodeBase64WithData(bytes("fo")), "Zm8=");
    // Encoding nothing gives nullopt, whereas decoding an empty string gives an empty result.
    EXPECT_EQ(ZoPushUrlCoder::encodeBase64WithData(Bytes{}), std::nullopt);
}

TEST(ZoPushCrypto, Md5TextsAndPercentEncoding) {
    EXPECT_EQ(ZoPushUrlCoder::md5String("abc"), "900150983CD24FB0D6963F7D28E17F72");
    // The short form is the middle of the 32 digits: drop the first 8, "90015098", and keep the
    // next 16.
    EXPECT_EQ(ZoPushUrlCoder::md5String16("abc"), "3CD24FB0D6963F7D");
    EXPECT_EQ(ZoPushUrlCoder::md5String16("abc"), ZoPushUrlCoder::md5String("abc")->substr(8, 16));
    // Empty text gives no digest, although MD5 itself is defined for empty input.
    EXPECT_EQ(ZoPushUrlCoder::md5String(""), std::nullopt);
    // Letters and "-", ".", "_", "~" stay as they are. A space becomes %20, not "+", and the three
    // UTF-8 bytes of the curly apostrophe are escaped one by one with upper-case digits.
    EXPECT_EQ(ZoPushUrlUtil::urlEncode("a b&c/d~e.f_g-h:?#[]@!$'()*+,;=\xE2\x80\x99"),
              "a%20b%26c%2Fd~e.f_g-h%3A%3F%23%5B%5D%40%21%24%27%28%29%2A%2B%2C%3B%3D%E2%80%99");
    EXPECT_EQ(ZoPushUrlCoder::urlDecode("a%20b%E2%80%99"), "a b\xE2\x80\x99");
    // The byte 0xFF never occurs in UTF-8, so the escape is well formed but the decoded text is
    // not, and the result is nullopt.
    EXPECT_EQ(ZoPushUrlUtil::urlDecode("%FF"), std::nullopt);
}

}  // namespace
