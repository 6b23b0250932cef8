// The family's token cipher: RC4 as published, the two mixing functions and
// the whole-data helpers. Expected bytes were computed outside this code.
#include <gtest/gtest.h>

#include <string>

#include "bluetooth/QZDeviceBluetoothKorVanUtil.h"
#include "bluetooth/QZKorVanBleLoginFiniteStateMachine.h"
#include "bluetooth/QZKorVanBleRegisterFiniteStateMachine.h"
#include "platform/Encoding.h"

namespace {

platform::Bytes hex(const std::string& text) { return platform::hexDecode(text).value(); }
platform::Bytes bytes(const std::string& text) { return platform::Bytes(text.begin(), text.end()); }
std::string hexOf(const platform::Bytes& data) { return platform::hexEncode(data); }

}  // namespace

TEST(KorVanCipherTest, Rc4PublishedVectors) {
    struct Case {
        platform::Bytes key, plain;
        std::string cipher;
    };
    const Case cases[] = {
        {bytes("Key"), bytes("Plaintext"), "bbf316e8d940af0ad3"},
        {bytes("Wiki"), bytes("pedia"), "1021bf0420"},
        {bytes("Secret"), bytes("Attack at dawn"), "45a01f645fc35b383552544b9bf5"},
        // RFC 6229, 40-bit key, key stream offset 0.
        {hex("0102030405"), platform::Bytes(16, 0), "b2396305f03dc027ccc3524a0a1118a8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cipher);
        platform::Bytes out(c.plain.size(), 0);
        ASSERT_TRUE(zos_encrypt(c.plain.data(), static_cast<std::int32_t>(c.plain.size()), c.key.data(),
                                static_cast<std::int32_t>(c.key.size()), out.data()));
        EXPECT_EQ(hexOf(out), c.cipher);
        // In place, and the same operation decrypts.
        platform::Bytes inPlace = c.plain;
        ASSERT_TRUE(zos_encrypt(inPlace.data(), static_cast<std::int32_t>(inPlace.size()), c.key.data(),
                                static_cast<std::int32_t>(c.key.size()), inPlace.data()));
        EXPECT_EQ(inPlace, out);
        EXPECT_EQ(QZDeviceBluetoothKorVanUtil::decryptData(out, c.key), c.plain);
    }
}

TEST(KorVanCipherTest, RefusesAnEmptyKeyAndNeverReadsOutside) {
    const platform::Bytes plain = bytes("abcd");
    platform::Bytes out(4, 0x77);
    const std::uint8_t key[1] = {1};
    EXPECT_FALSE(zos_encrypt(plain.data(), 4, key, 0, out.data()));
    EXPECT_FALSE(zos_encrypt(plain.data(), 4, nullptr, 12, out.data()));
    EXPECT_FALSE(zos_encrypt(plain.data(), -1, key, 1, out.data()));
    EXPECT_EQ(out, platform::Bytes(4, 0x77));  // untouched

    // The data helpers: no token or no data give an empty result, never the
    // data in the clear.
    EXPECT_TRUE(QZDeviceBluetoothKorVanUtil::encryptData(plain, std::nullopt).empty());
    EXPECT_TRUE(QZDeviceBluetoothKorVanUtil::encryptData(plain, platform::Bytes{}).empty());
    EXPECT_TRUE(QZDeviceBluetoothKorVanUtil::encryptData(std::nullopt, bytes("k")).empty());
    EXPECT_TRUE(QZDeviceBluetoothKorVanUtil::encryptData(platform::Bytes{}, std::nullopt).empty());

    // A key longer than 256 bytes acts as its first 256 bytes.
    platform::Bytes longKey(300);
    for (std::size_t i = 0; i < longKey.size(); ++i) longKey[i] = static_cast<std::uint8_t>((i * 7) & 0xFF);
    const platform::Bytes zeros(8, 0);
    EXPECT_EQ(hexOf(QZDeviceBluetoothKorVanUtil::encryptData(zeros, longKey)), "1e4c162352860fbf");
    EXPECT_EQ(QZDeviceBluetoothKorVanUtil::encryptData(zeros, platform::Bytes(longKey.begin(), longKey.begin() + 256)),
              QZDeviceBluetoothKorVanUtil::encryptData(zeros, longKey));
}

TEST(KorVanCipherTest, MixingFunctionsUseTheirSelectionsOnTwelveBytes) {
    const platform::Bytes mac = hex("a0b1c2d3e4f5");
    const platform::Bytes pid = {0x98, 0x00};  // product id 152, low byte first
    // 16 input bytes and a guard after the 12 output bytes.
    platform::Bytes input(16);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i);
    platform::Bytes out1(13, 0xEE), out2(13, 0xEE);
    zos_mix_1(input.data(), mac.data(), pid.data(), out1.data());
    zos_mix_2(input.data(), mac.data(), pid.data(), out2.data());
    EXPECT_EQ(hexOf(out1), "c8d9bd80c7865d8dbc74075c" "ee");
    EXPECT_EQ(hexOf(out2), "7ac980833f80c298edd60c96" "ee");

    // The register exchange: t1 from a token, and the token back from the
    // device's t2 = mix2(t1).
    const platform::Bytes token(input.begin(), input.begin() + 12);
    const platform::Bytes t1 = QZKorVanBleRegisterFiniteStateMachine::mixToken(token, mac, pid);
    EXPECT_EQ(hexOf(t1), "c8d9bd80c7865d8dbc74075c");
    platform::Bytes t2(12, 0);
    zos_mix_2(t1.data(), mac.data(), pid.data(), t2.data());
    EXPECT_EQ(QZKorVanBleRegisterFiniteStateMachine::retrieveToken(t2, mac, pid), token);
    // A short t2 is padded with zeros, not over-read; it gives another token.
    EXPECT_NE(QZKorVanBleRegisterFiniteStateMachine::retrieveToken(platform::Bytes(t2.begin(), t2.begin() + 5), mac, pid),
              token);
}

TEST(KorVanCipherTest, LoginAnswerKey) {
    platform::Bytes token(12);
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i);
    const platform::Bytes tick = {1, 2, 3, 4};
    auto key = QZKorVanBleLoginFiniteStateMachine::answerKey(token, tick);
    ASSERT_TRUE(key);
    EXPECT_EQ(hexOf(*key), "62fe868a0405060708090a0b");
    // Only the first 12 token bytes take part; short values give no key.
    platform::Bytes longer = token;
    longer.push_back(0x55);
    EXPECT_EQ(QZKorVanBleLoginFiniteStateMachine::answerKey(longer, tick), key);
    EXPECT_FALSE(QZKorVanBleLoginFiniteStateMachine::answerKey(token, {1, 2, 3}));
    EXPECT_FALSE(QZKorVanBleLoginFiniteStateMachine::answerKey(platform::Bytes(11, 0), tick));
}
