/*
 * Checks the AES text functions of Vaultic and RYAESCoder. The fixed-IV form is compared with
 * known cipher texts, and the random-IV form, written as version, IV and cipher text with colons
 * between them, is taken apart and decrypted. Input that cannot be processed has to give none. The
 * fixed IV comes from the current RYPassportSettings, which the whole process shares, so the test
 * that changes it must set it back.
 */
#include <gtest/gtest.h>

#include <memory>

#include "account/NSData+Vaultic.h"
#include "account/NSString+Vaultic.h"
#include "account/RYAESCoder.h"
#include "account/RYPassportSettings.h"

namespace {

// Keys as the kit receives them: Base64 texts.
constexpr const char* kKey128 = "AAECAwQFBgcICQoLDA0ODw==";
// Decodes to the 32 bytes 00 to 1f, the first 16 of which are the bytes of kKey128. The functions
// with AES128 in their names accept this length too.
constexpr const char* kKey256 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// 10 bytes: no AES key length.
constexpr const char* kKey80 = "AAECAwQFBgcICQ==";

}  // namespace

TEST(VaulticAES, FixedIVFormVectors) {
    // Cipher texts computed independently under the IV "9386152047318529".
    struct Case {
        const char* plain;
        const char* key;
        // Base64 of whole blocks: the 11 bytes of "hello world" are padded to 16, which makes 24
        // characters.
        const char* cipher;
    } cases[] = {
        // The empty text is one block of padding.
        {"", kKey128, "+aAE/i6ngk8z5vdjgRLmIw=="},
        // 16 bytes of text give 32 bytes: a whole block of padding.
        {"0123456789abcdef", kKey128, "nI0CpfrpCEHJqbV4YOmCKK/VnaaCy2Etl2gc9oPk0cc="},
        {"hello world", kKey256, "W8CMZPyvhw7GSfE3xwA9UQ=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Vaultic::AES128EncryptWithKey(c.plain, c.key), c.cipher) << c.plain;
        EXPECT_EQ(Vaultic::AES128DecryptWithKey(c.cipher, c.key), c.plain) << c.plain;
    }
    // The coder keeps the key and must agree with the static functions, fixed IV included. None
    // goes in and comes out as none.
    auto coder = RYAESCoder::initWithKey(kKey128);
    EXPECT_EQ(coder->encryptString(std::string("0123456789abcdef")), cases[1].cipher);
    EXPECT_EQ(coder->decryptString(std::string(cases[1].cipher)), "0123456789abcdef");
    EXPECT_EQ(coder->decryptString(std::nullopt), std::nullopt);
    EXPECT_EQ(coder->encryptString(std::nullopt), std::nullopt);
}

TEST(VaulticAES, FailuresGiveNone) {
    // A well-formed cipher text, so that the row decrypting it with the 10-byte key can fail
    // because of the key alone.
    std::string cipher = *Vaultic::AES128EncryptWithKey("secret text", kKey128);
    struct Case {
        const char* name;
        std::optional<std::string> result;
    } cases[] = {
        {"10-byte key encrypts", Vaultic::AES128EncryptWithKey("x", kKey80)},
        {"10-byte key decrypts", Vaultic::AES128DecryptWithKey(cipher, kKey80)},
        {"undecodable key", Vaultic::AES128EncryptWithKey("x", "")},
        {"cipher text not whole blocks", Vaultic::AES128DecryptWithKey("QUJD", kKey128)},
        {"empty cipher text", Vaultic::AES128DecryptWithKey("", kKey128)},
        {"random-IV form with 10-byte key", Vaultic::AES128RandomIVEncryptWithKey("x", kKey80)},
    };
    // The results were computed while the table was built. In the row with "QUJD" the text decodes
    // to 3 bytes, which is no multiple of the 16-byte block.
    for (const auto& c : cases) EXPECT_EQ(c.result, std::nullopt) << c.name;
    // If only the first 16 bytes of a key were used, kKey256 would act like kKey128 and give the
    // plain text. The check is not for none, because a wrong key can by chance leave valid
    // padding.
    EXPECT_NE(Vaultic::AES128DecryptWithKey(cipher, kKey256), "secret text");

    // Plain bytes that are not UTF-8 give none.
    platform::Bytes key = Vaultic::initWithBase64EncodedString(kKey128);
    // The byte FF never occurs in UTF-8. The call on raw bytes is used because it takes data that
    // is not text.
    auto notUtf8 = Vaultic::encryptAESWithKey(platform::Bytes{0xFF, 0xFE, 0x41}, key);
    ASSERT_TRUE(notUtf8);
    EXPECT_EQ(Vaultic::AES128DecryptWithKey(Vaultic::base64Encoding(*notUtf8), kKey128), std::nullopt);
}

TEST(VaulticAES, RandomIVForm) {
    auto first = Vaultic::AES128RandomIVEncryptWithKey("a parameter value", kKey128);
    auto second = Vaultic::AES128RandomIVEncryptWithKey("a parameter value", kKey128);
    ASSERT_TRUE(first && second);
    // Plain text and key are the same, so the difference comes from the fresh IV.
    EXPECT_NE(*first, *second);
    for (const auto& text : {*first, *second}) {
        ASSERT_EQ(text.substr(0, 2), "1:");
        // The IV part: URL-safe Base64 of 16 bytes.
        std::string iv = text.substr(2, text.find(':', 2) - 2);
        // 16 bytes are five groups of three, giving 20 characters, and one byte left over, giving
        // four more that end in "==".
        EXPECT_EQ(iv.size(), 24u);
        EXPECT_EQ(iv.substr(22), "==");
        EXPECT_EQ(Vaultic::AES128RandomIVDecryptWithKey(text, kKey128), "a parameter value");
    }

    // Computed independently: key 00..0f, IV 0f..00, plain {"code":0}.
    const std::string known = "1:Dw4NDAsKCQgHBgUEAwIBAA==:LSbYWrRrnLTD0+KgfY7H0A==";
    EXPECT_EQ(Vaultic::AES128RandomIVDecryptWithKey(known, kKey128), "{\"code\":0}");

    // Each text departs from `known` in one respect. The 20 characters of the short IV decode to
    // 15 bytes, one less than a block.
    struct Case {
        const char* name;
        std::string text;
    } failures[] = {
        {"version 2", "2" + known.substr(1)},
        {"two parts", "1:Dw4NDAsKCQgHBgUEAwIBAA=="},
        {"four parts", known + ":x"},
        {"empty IV part", "1::LSbYWrRrnLTD0+KgfY7H0A=="},
        {"IV of 15 bytes", "1:Dw4NDAsKCQgHBgUEAwIB:LSbYWrRrnLTD0+KgfY7H0A=="},
        {"fixed-IV text", "LSbYWrRrnLTD0+KgfY7H0A=="},
    };
    for (const auto& c : failures) {
        EXPECT_EQ(Vaultic::AES128RandomIVDecryptWithKey(c.text, kKey128), std::nullopt) << c.name;
    }
}

TEST(VaulticAES, BuiltInIVIsASetting) {
    const std::string cipherUnderDefault = "+aAE/i6ngk8z5vdjgRLmIw==";
    auto settings = std::make_shared<RYPassportSettings>();
    settings->aesBuiltInIV = "0000000000000000";
    RYPassportSettings::setCurrent(settings);
    auto other = Vaultic::AES128EncryptWithKey("", kKey128);
    // A value of the wrong length falls back to the default.
    settings = std::make_shared<RYPassportSettings>();
    settings->aesBuiltInIV = "short";
    RYPassportSettings::setCurrent(settings);
    auto fallback = Vaultic::AES128EncryptWithKey("", kKey128);
    // The settings go back before the first ASSERT, which would leave the test on failure and let
    // a changed IV reach later tests.
    RYPassportSettings::setCurrent(nullptr);

    ASSERT_TRUE(other);
    EXPECT_NE(*other, cipherUnderDefault);
    EXPECT_EQ(fallback, cipherUnderDefault);
    // With the settings gone, the default IV is in force again.
    EXPECT_EQ(Vaultic::AES128EncryptWithKey("", kKey128), cipherUnderDefault);
}
