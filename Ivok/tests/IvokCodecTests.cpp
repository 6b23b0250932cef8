// The packet codec against fixed bytes: the hello, a packet made outside the
// code with openssl and md5sum, the smart-config checksum vectors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Ivok/IVOKCrypt.h"
#include "Ivok/IVOKMsg.h"
#include "Ivok/IvokCodec.h"
#include "platform/Crypto.h"
#include "platform/Encoding.h"

namespace {

using platform::Bytes;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes fromHex(std::string_view text) { return platform::hexDecode(text).value(); }
std::string hexOf(const Bytes& b) { return platform::hexEncode(b); }

const std::string kToken = "00112233445566778899aabbccddeeff";
const std::string kBody = R"({"id":1,"method":"get_prop","params":["power"]})";

// Made with (device id 1000, stamp 0x80000001):
//   KEY=$(echo -n $TOKEN | xxd -r -p | md5sum)           6e8311168ee16d6aa1aa48c64145003c
//   IV=$(echo -n $KEY$TOKEN | xxd -r -p | md5sum)        6f434fa9acd75da73e5fb999f641cda2
//   CIPHER=$(echo -n "$BODY" | openssl enc -aes-128-cbc -K $KEY -iv $IV | xxd -p)
//   SUM=$(echo -n 2131005000000000000003e880000001$TOKEN$CIPHER | xxd -r -p | md5sum)
const std::string kGolden =
    "2131005000000000000003e88000000152c28402c4dd4ae538dbb38862f95fcea5516ec6151955dc2bb2d43e7c84c1833ad6abd2"
    "560c09de4318b095b7713e230bbed4ee40764c0304f323716693cc0a";

std::shared_ptr<IVOKMsg> commandMsg(std::int64_t did, std::int32_t stamp, const std::string& token,
                                    const std::string& body) {
    return std::make_shared<IVOKMsg>(did, stamp, bytes(token), bytes(body));
}

}  // namespace

TEST(IvokCodec, HelloIsMagicLengthAndFFs) {
    auto hello = IVOKCrypt::hEncryptWithIVOKMsg(commandMsg(-1, -1, "ffffffffffffffffffffffffffffffff", ""));
    ASSERT_TRUE(hello);
    Bytes expected{0x21, 0x31, 0x00, 0x20};
    expected.resize(32, 0xFF);
    EXPECT_EQ(*hello, expected);
}

TEST(IvokCodec, CommandPacketMatchesTheOneMadeWithOpenssl) {
    Bytes packet = ivok::encrypt(1000, fromHex(kToken), bytes(kBody), 0x80000001u);
    EXPECT_EQ(hexOf(packet), kGolden);
    // Through the message layer, with the token in upper case: the same bytes.
    auto viaMsg = IVOKCrypt::encryptWithIVOKMsg(commandMsg(1000, static_cast<std::int32_t>(0x80000001u),
                                                           "00112233445566778899AABBCCDDEEFF", kBody));
    ASSERT_TRUE(viaMsg);
    EXPECT_EQ(hexOf(*viaMsg), kGolden);
    // And back.
    EXPECT_EQ(ivok::decrypt(fromHex(kGolden), fromHex(kToken)), bytes(kBody));
    auto reply = IVOKCrypt::decryptWithData(fromHex(kGolden), bytes(kToken));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->deviceId(), 1000);
    EXPECT_EQ(static_cast<std::uint32_t>(reply->stamp()), 0x80000001u);
    EXPECT_EQ(reply->messageText(), kBody);
    // The token of a decoded reply is the checksum field, in upper case.
    EXPECT_EQ(reply->tokenText(), "52C28402C4DD4AE538DBB38862F95FCE");
}

TEST(IvokCodec, ThirtyTwoByteBodyGivesFortyEightBytesOfCiphertext) {
    Bytes packet = ivok::encrypt(7, fromHex(kToken), Bytes(32, 'a'), 1);
    ASSERT_EQ(packet.size(), 32u + 48u);
    EXPECT_EQ(packet[2], 0x00);
    EXPECT_EQ(packet[3], 80);
}

TEST(IvokCodec, BodyThatWouldOverflowTheLengthFieldIsRefused) {
    // 65 503 bytes of body pad to 65 504 of ciphertext: 65 536 in all.
    EXPECT_TRUE(ivok::encrypt(1, fromHex(kToken), Bytes(65'503 - 16, 'x'), 1).size() <= 0xFFFF);
    EXPECT_TRUE(ivok::encrypt(1, fromHex(kToken), Bytes(65'503, 'x'), 1).empty());
    EXPECT_FALSE(IVOKCrypt::encryptWithIVOKMsg(commandMsg(1, 1, kToken, std::string(70'000, 'x'))));
}

TEST(IvokCodec, DecryptRejections) {
    const Bytes token = fromHex(kToken);
    const Bytes good = fromHex(kGolden);
    auto with = [&](auto change) {
        Bytes p = good;
        change(p);
        return p;
    };
    struct Case {
        const char* name;
        Bytes packet;
        Bytes token;
    };
    const Case cases[] = {
        {"empty", {}, token},
        {"header only", Bytes(good.begin(), good.begin() + 32), token},
        {"short", Bytes(good.begin(), good.begin() + 40), token},
        {"wrong magic", with([](Bytes& p) { p[0] = '?'; }), token},
        {"length 32", with([](Bytes& p) { p[2] = 0; p[3] = 32; }), token},
        {"length under 32", with([](Bytes& p) { p[2] = 0; p[3] = 8; }), token},
        {"length beyond the datagram", with([](Bytes& p) { p[3] = static_cast<std::uint8_t>(p[3] + 16); }), token},
        {"long length field", with([](Bytes& p) { p[2] = 0xFF; p[3] = 0xFF; }), token},
        {"bad checksum", with([](Bytes& p) { p[20] ^= 1; }), token},
        {"changed body", with([](Bytes& p) { p.back() ^= 1; }), token},
        {"changed stamp", with([](Bytes& p) { p[15] ^= 1; }), token},
        {"wrong token", good, fromHex("ffeeddccbbaa99887766554433221100")},
        {"short token", good, Bytes(8, 1)},
        {"garbage", Bytes(80, 0xA5), token},
    };
    for (const auto& c : cases) EXPECT_TRUE(ivok::decrypt(c.packet, c.token).empty()) << c.name;

    // Bytes after the declared length are ignored.
    Bytes longer = good;
    longer.insert(longer.end(), {1, 2, 3});
    EXPECT_EQ(ivok::decrypt(longer, token), bytes(kBody));

    // A body that is not whole blocks but checksums right still fails.
    Bytes odd = with([](Bytes& p) { p.resize(p.size() - 1); p[3] = static_cast<std::uint8_t>(p.size()); });
    std::copy(token.begin(), token.end(), odd.begin() + 16);
    Bytes sum = ivok::md5(odd);
    std::copy(sum.begin(), sum.end(), odd.begin() + 16);
    EXPECT_TRUE(ivok::decrypt(odd, token).empty());
}

TEST(IvokCodec, ReplyThatDoesNotCheckKeepsItsHeaderButNoMessage) {
    Bytes bad = fromHex(kGolden);
    bad[20] ^= 1;
    auto msg = IVOKCrypt::decryptWithData(bad, bytes(kToken));
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->deviceId(), 1000);
    EXPECT_FALSE(msg->message());
    EXPECT_TRUE(msg->token());
    // Unreadable header: a message with nothing in it; no data: none.
    auto garbage = IVOKCrypt::decryptWithData(Bytes(40, 7), bytes(kToken));
    ASSERT_TRUE(garbage);
    EXPECT_EQ(garbage->deviceId(), 0);
    EXPECT_FALSE(garbage->token());
    EXPECT_FALSE(garbage->message());
    EXPECT_FALSE(IVOKCrypt::decryptWithData({}, bytes(kToken)));
    // A lower-case token decodes the same.
    auto lower = IVOKCrypt::decryptWithData(fromHex(kGolden), bytes("00112233445566778899AABBCCDDEEFF"));
    EXPECT_EQ(lower->messageText(), kBody);
}

TEST(IvokCodec, HelloReplies) {
    // A 32-byte datagram is a readable hello reply but never a command reply.
    Bytes reply = fromHex("213100200000000000000457000003e8" + kToken);
    auto msg = IVOKCrypt::hDecryptWithData(reply);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->deviceId(), 0x457);
    EXPECT_EQ(msg->stamp(), 1000);
    EXPECT_EQ(msg->tokenText(), "00112233445566778899AABBCCDDEEFF");
    EXPECT_TRUE(ivok::decrypt(reply, fromHex(kToken)).empty());

    Bytes hidden = fromHex("213100200000000000000457000003e8");
    hidden.resize(32, 0xFF);
    EXPECT_EQ(IVOKCrypt::hDecryptWithData(hidden)->tokenText(), std::string(32, 'F'));

    auto unreadable = IVOKCrypt::hDecryptWithData(Bytes(10, 0x21));
    ASSERT_TRUE(unreadable);
    EXPECT_FALSE(unreadable->token());
    EXPECT_FALSE(IVOKCrypt::hDecryptWithData({}));
}

TEST(IvokCodec, HeaderReaderLeavesOutputsAloneOnUnreadableHeaders) {
    std::uint16_t length = 7;
    std::uint64_t did = 8;
    std::uint32_t stamp = 9;
    Bytes field{1};
    for (const Bytes& p : {Bytes(31, 0x21), fromHex("2132" + std::string(60, '0')), fromHex("2131001f" + std::string(56, '0'))}) {
        ivok::parse_msg_head(p, length, did, stamp, field);
        EXPECT_EQ(length, 7);
        EXPECT_EQ(did, 8u);
        EXPECT_EQ(stamp, 9u);
        EXPECT_EQ(field, Bytes{1});
    }
    ivok::parse_msg_head(fromHex(kGolden), length, did, stamp, field);
    EXPECT_EQ(length, 80);
    EXPECT_EQ(did, 1000u);
    EXPECT_EQ(stamp, 0x80000001u);
    EXPECT_EQ(field.size(), 16u);
}

TEST(IvokCodec, HexInEitherCaseOutInUpperCase) {
    EXPECT_EQ(ivok::hex(Bytes{0x00, 0xAB, 0xff}), "00ABFF");
    EXPECT_EQ(ivok::dehex("00abFF"), (Bytes{0x00, 0xAB, 0xFF}));
    EXPECT_TRUE(ivok::dehex("0g").empty());
    EXPECT_TRUE(ivok::dehex("abc").empty());
}

TEST(IvokCodec, TokensThatAreNoKeyGiveNoPacket) {
    for (const char* token : {"", "0011", "zz112233445566778899aabbccddeeff", "00112233445566778899aabbccddeeff00"}) {
        EXPECT_FALSE(IVOKCrypt::encryptWithIVOKMsg(commandMsg(1, 1, token, kBody))) << token;
        EXPECT_FALSE(IVOKCrypt::hEncryptWithIVOKMsg(commandMsg(1, 1, token, ""))) << token;
    }
    EXPECT_FALSE(IVOKCrypt::encryptWithIVOKMsg(nullptr));
    EXPECT_FALSE(IVOKCrypt::encryptWithIVOKMsg(std::make_shared<IVOKMsg>(1, 1, bytes(kToken), std::nullopt)));
    // The body ends at its first zero byte.
    auto withZero = IVOKCrypt::encryptWithIVOKMsg(commandMsg(1000, static_cast<std::int32_t>(0x80000001u), kToken,
                                                             kBody + std::string(1, '\0') + "tail"));
    ASSERT_TRUE(withZero);
    EXPECT_EQ(hexOf(*withZero), kGolden);
}

TEST(IvokCodec, Crc8Vectors) {
    EXPECT_EQ(ivok::crc8(bytes("abc")), 0x18);
    EXPECT_EQ(ivok::crc8(bytes("123456789")), 0x7C);
    EXPECT_EQ(ivok::crc8({}), 0xFF);
}

TEST(IvokCodec, SmartConfigCipher) {
    const Bytes keyBase = fromHex("0f0e0d0c0b0a09080706050403020100");
    const std::int64_t day = 20'000;  // day mod 16 = 0, day mod 256 = 32
    const std::int64_t t = day * 86'400'000 + 12'345;
    const Bytes message(255, 'm');
    Bytes out = ivok::smencrypt(message, t, keyBase);
    // crc, day byte, then AES of 256 bytes of plaintext: 272 bytes.
    ASSERT_EQ(out.size(), 2u + 272u);
    EXPECT_EQ(out[1], 20'000 % 256);
    EXPECT_EQ(out[0], ivok::crc8(Bytes(out.begin() + 1, out.end())));

    // Decrypted apart: the key base with byte (day mod 16) set to the day byte.
    Bytes base = keyBase;
    base[day % 16] = static_cast<std::uint8_t>(day % 256);
    Bytes key = platform::toBytes(platform::md5(base));
    Bytes joined = key;
    joined.insert(joined.end(), base.begin(), base.end());
    Bytes iv = platform::toBytes(platform::md5(joined));
    auto plain = platform::aesCbcDecrypt(key, iv, Bytes(out.begin() + 2, out.end()));
    ASSERT_TRUE(plain.ok());
    ASSERT_EQ(plain.value().size(), 256u);
    EXPECT_EQ(plain.value()[0], 0x00);  // (255 + 1) mod 256
    EXPECT_EQ(Bytes(plain.value().begin() + 1, plain.value().end()), message);

    // Two times on the same day give the same bytes; the next day does not.
    EXPECT_EQ(ivok::smencrypt(message, day * 86'400'000, keyBase), out);
    Bytes nextDay = ivok::smencrypt(message, (day + 1) * 86'400'000, keyBase);
    EXPECT_EQ(nextDay[1], (day + 1) % 256);
    EXPECT_NE(nextDay, out);
    // A three-byte message: length byte 4, one block.
    Bytes small = ivok::smencrypt(bytes("abc"), t, keyBase);
    EXPECT_EQ(small.size(), 2u + 16u);
    EXPECT_TRUE(ivok::smencrypt(bytes("abc"), t, Bytes(15, 1)).empty());
}
