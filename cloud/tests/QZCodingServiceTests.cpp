/*
 * Checks request signing and encryption from the nonce up. A nonce and the session's security
 * bytes are hashed into a per-request security text, which keys an RC4 stream; encryptParam signs
 * the plain parameters, encrypts them and that signature with one running stream, signs the result
 * and adds the nonce. Expected values come from published vectors, constants, or the test-side
 * rules in cloudrules, which stand in for the other end. Order matters throughout, because a
 * stream can only be read back in the sequence in which it was written.
 */
#include <gtest/gtest.h>

#include <set>

#include "cloud/KNRC4DropCoder.h"
#include "cloud/tests/CloudCodingRules.h"
#include "cloud/NSData+String.h"
#include "cloud/QZCodingService.h"
#include "cloud/QZNonce.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/Encoding.h"
#include "testing/Sandbox.h"

using platform::Bytes;
using platform::Value;

namespace {

// The shared clock fixed for one test.
class ManualClockScope {
public:
    // Installs the clock for the life of the object. The destructor takes it out again even when a
    // failed ASSERT ends the test early.
    explicit ManualClockScope(double now) : clock_(std::make_shared<platform::ManualClock>(now)) {
        platform::Clock::setShared(clock_);
    }
    ~ManualClockScope() { platform::Clock::setShared(nullptr); }

private:
    std::shared_ptr<platform::ManualClock> clock_;
};

// A raw nonce is 12 bytes: 8 random ones followed by the minute count in 4. This cuts out the part
// that can be predicted.
Bytes minuteBytes(const QZNonce& nonce) {
    return Bytes(nonce.rawNonce().begin() + 8, nonce.rawNonce().end());
}

using RuleStream = cloudrules::Stream;

// Goes through cloudrules and not through QZCodingService, so the service is not compared with its
// own output.
std::string ruleSignature(const std::string& method, const std::string& path,
                          const std::map<std::string, std::string>& params,
                          const std::string& security) {
    return cloudrules::signature(method, path, params, security);
}

std::string ruleSecurity(const Bytes& ssecurity, const Bytes& nonce) {
    return cloudrules::security(ssecurity, nonce);
}

// A key that is missing or not text gives a marker, so a test fails with a readable difference
// instead of dereferencing an empty optional.
std::string text(const platform::Dictionary& d, const char* key) {
    auto it = d.find(key);
    return it != d.end() && it->second.asString() ? *it->second.asString() : std::string("<none>");
}

}  // namespace

TEST(QZNonce, LayoutAndTime) {
    QZNonce nonce(1'700'000'000.0);
    ASSERT_EQ(nonce.rawNonce().size(), 12u);
    EXPECT_EQ(minuteBytes(nonce), (Bytes{0x01, 0xB0, 0x55, 0x15}));  // 28,333,333 minutes
    // 12 bytes fill four Base64 groups exactly, so the text has 16 characters and no padding.
    EXPECT_EQ(nonce.base64Nonce().size(), 16u);
    EXPECT_EQ(*platform::base64Decode(nonce.base64Nonce()), nonce.rawNonce());

    struct Case {
        double seconds;
        std::int32_t minutes;
    } cases[] = {
        {119.9, 1},      // fractional seconds are cut before the division
        {-59.9, 0},      // towards zero
        {-61, -1},       // a negative count is kept, big-endian two's complement
        {1e12, 35791394},     // saturates at the 32-bit limit, then / 60
        {-1e12, -35791394},
    };
    for (const auto& c : cases) {
        auto raw = QZNonce::generateRawNonceWithTI(c.seconds);
        // Puts the last four bytes together with the most significant first. The cast back to a
        // signed type then turns 0xFFFFFFFF into the -1 expected for -61 seconds.
        std::uint32_t be = (std::uint32_t(raw[8]) << 24) | (std::uint32_t(raw[9]) << 16) |
                           (std::uint32_t(raw[10]) << 8) | raw[11];
        EXPECT_EQ(static_cast<std::int32_t>(be), c.minutes) << c.seconds;
    }
}

// The clock stands still, so the two nonces must agree in their minutes and may differ only in the
// random part. With the real clock a minute could turn between the calls.
TEST(QZNonce, FreshRandomBytesAndTheServerTimeDifference) {
    ManualClockScope clock(1'700'000'000.0);
    auto a = QZNonce::generateNonceWithTimeDiff(0);
    auto b = QZNonce::generateNonceWithTimeDiff(0);
    EXPECT_EQ(minuteBytes(*a), minuteBytes(*b));
    EXPECT_NE(Bytes(a->rawNonce().begin(), a->rawNonce().begin() + 8),
              Bytes(b->rawNonce().begin(), b->rawNonce().begin() + 8));
    // A server 2 minutes behind moves the count back by 2.
    auto behind = QZNonce::generateNonceWithTimeDiff(-120);
    EXPECT_EQ(minuteBytes(*behind), (Bytes{0x01, 0xB0, 0x55, 0x13}));
}

TEST(QZCodingService, PerRequestSecurity) {
    Bytes ssecurity;
    for (int i = 1; i <= 32; ++i) ssecurity.push_back(static_cast<std::uint8_t>(i));
    Bytes nonce{0, 1, 2, 3, 4, 5, 6, 7, 0x01, 0xB0, 0x55, 0x15};
    // Computed outside this code base: Base64(SHA-256(ssecurity || nonce)).
    EXPECT_EQ(QZCodingService::sessionSecurityWithNonce(nonce, ssecurity),
              "vRNHMvLumFj3OehInmeH5vOV3Be2DlsipT2wqpoNmCI=");
    // Empty security bytes are not refused; the hash is then taken over the nonce alone.
    EXPECT_EQ(QZCodingService::sessionSecurityWithNonce(nonce, Bytes{}),
              "lyQFhjcPssjSBqfxUe9Vw8Bk4Y4wkw0TCtLJvV4rbSI=");
    // A SHA-256 digest has 32 bytes, which makes 44 Base64 characters including one of padding.
    EXPECT_EQ(QZCodingService::sessionSecurityWithNonce(nonce, ssecurity).size(), 44u);
}

TEST(KNRC4DropCoder, SkipsTheFirst1024KeyStreamBytes) {
    // RFC 6229, the 256-bit key 0102...20 at offset 1024.
    Bytes key = String::dataWithHexString(
        "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
    auto coder = KNRC4DropCoder::withKey(key.data(), key.size());
    ASSERT_TRUE(coder);
    // RC4 combines data with its key stream by exclusive or, so encrypting zeros in place leaves
    // the bare key stream, ready to compare with the published vector.
    Bytes zeros(16, 0);
    coder->encrypt(zeros.data(), 16);
    EXPECT_EQ(String::hexString(zeros), "7fec5bfd9f9b89ce6548309092d7e958");

    // The same key as Base64 text, with junk that decoding skips.
    auto fromText = KNRC4DropCoder::withKey("AQIDBAUGBwgJCgsMDQ4PEBES\nExQVFhcYGRobHB0eHyA=");
    ASSERT_TRUE(fromText);
    // Encrypting and decrypting are the same operation in RC4, so decrypting zeros has to give the
    // same 16 bytes.
    EXPECT_EQ(String::hexString(fromText->decryptData(platform::base64Encode(Bytes(16, 0)))),
              "7fec5bfd9f9b89ce6548309092d7e958");

    struct Refused {
        // None of these yields enough key bytes: the first decodes to 16, the second to nothing,
        // and the 14 usable characters of the third to 10 at most.
        const char* key;
    } refused[] = {{"AAECAwQFBgcICQoLDA0ODw=="}, {""}, {"not base64 at all"}};
    for (const auto& r : refused) EXPECT_FALSE(KNRC4DropCoder::withKey(r.key)) << r.key;
    // The same key one byte short. The length is checked strictly and the key is not padded or
    // used as it is.
    EXPECT_FALSE(KNRC4DropCoder::withKey(key.data(), 31));
}

// The position in the key stream carries over from one value to the next. The first text takes 7
// bytes, so "hash" is coded with bytes 7 to 10 after the skipped part, while the fresh coder uses
// bytes 0 to 3. That is why the same word gives two results.
TEST(KNRC4DropCoder, OneCoderRunsOnAcrossValues) {
    std::string security = "vRNHMvLumFj3OehInmeH5vOV3Be2DlsipT2wqpoNmCI=";
    auto one = KNRC4DropCoder::withKey(security);
    auto fresh = KNRC4DropCoder::withKey(security);
    ASSERT_TRUE(one && fresh);
    std::string data = one->encrypt("{\"a\":1}");
    std::string continued = one->encrypt("hash");
    std::string restarted = fresh->encrypt("hash");
    EXPECT_NE(continued, restarted);
    // The reader has to decode the values in the order in which they were coded, or its stream
    // position would not match.
    RuleStream rule(security);
    EXPECT_EQ(rule.decodeText(data), "{\"a\":1}");
    EXPECT_EQ(rule.decodeText(continued), "hash");
    EXPECT_EQ(KNRC4DropCoder::withKey(security)->decrypt(restarted), "hash");
}

// Takes a request apart the way a receiver would, using only the security text and the rules.
TEST(QZCodingService, EncryptedFormReadsBackByTheRules) {
    Bytes ssecurity;
    for (int i = 0; i < 24; ++i) ssecurity.push_back(static_cast<std::uint8_t>(i * 7));
    QZNonce nonce(1'700'000'000.0);
    std::string security = QZCodingService::sessionSecurityWithNonce(nonce.rawNonce(), ssecurity);
    EXPECT_EQ(security, ruleSecurity(ssecurity, nonce.rawNonce()));

    std::string json = R"({"accessKey":"IOS9d3b1e08f7215a64","id":1,"method":"set_power","params":["on"]})";
    platform::Dictionary params{{"data", Value(json)}};
    // The method is passed in lower case, while the expected signatures use "POST": it is brought
    // to upper case before signing.
    auto coded = QZCodingService::encryptParam(params, "/home/rpc/42", "post", nonce, security);
    ASSERT_TRUE(coded);

    std::set<std::string> keys;
    for (const auto& [k, v] : *coded) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"_nonce", "data", "rc4_hash__", "signature"}));
    EXPECT_EQ(text(*coded, "_nonce"), nonce.base64Nonce());

    // One stream: "data" first, then "rc4_hash__".
    RuleStream stream(security);
    EXPECT_EQ(stream.decodeText(text(*coded, "data")), json);
    std::string firstSignature = ruleSignature("POST", "/home/rpc/42", {{"data", json}}, security);
    EXPECT_EQ(stream.decodeText(text(*coded, "rc4_hash__")), firstSignature);
    // A fresh stream would not give the hash back.
    EXPECT_NE(RuleStream(security).decodeText(text(*coded, "rc4_hash__")), firstSignature);

    // The second signature covers the encrypted values, not "_nonce".
    EXPECT_EQ(text(*coded, "signature"),
              ruleSignature("POST", "/home/rpc/42",
                            {{"data", text(*coded, "data")},
                             {"rc4_hash__", text(*coded, "rc4_hash__")}},
                            security));
}

// Goes the other way: the rules encode a reply and the service decodes it, both as a copy and in
// place.
TEST(QZCodingService, ReplyEncodedByTheRulesDecodes) {
    std::string security = "vRNHMvLumFj3OehInmeH5vOV3Be2DlsipT2wqpoNmCI=";
    std::string reply = R"({"code":0,"message":"ok","result":[{"did":"42"}]})";
    std::string body = RuleStream(security).encodeText(reply);
    // The body was encoded from the security text alone, and this unrelated nonce does not keep it
    // from being decoded.
    QZNonce nonce(0);
    auto plain = QZCodingService::decryptResponseData(platform::bytesOf(body), &nonce, security);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), reply);
    // Not Base64 text: meaningless bytes, no failure here.
    EXPECT_TRUE(QZCodingService::decryptResponseData(platform::bytesOf("%%%"), &nonce, security));
    // A security text too short for a key gives no coder, and this is reported as no value, unlike
    // the meaningless body above.
    EXPECT_FALSE(QZCodingService::decryptResponseData(platform::bytesOf(body), &nonce, "short"));

    // Decoded where it is, the body becomes the same reply; with a security
    // that gives no coder it stays as it came.
    platform::Bytes inPlace(body.begin(), body.end());
    ASSERT_TRUE(QZCodingService::decryptResponseDataInPlace(inPlace, &nonce, security));
    EXPECT_EQ(std::string(inPlace.begin(), inPlace.end()), reply);
    platform::Bytes kept(body.begin(), body.end());
    // On refusal the buffer must be left untouched, so that the caller still has the body as it
    // arrived.
    EXPECT_FALSE(QZCodingService::decryptResponseDataInPlace(kept, &nonce, "short"));
    EXPECT_EQ(std::string(kept.begin(), kept.end()), body);
}

// Encryption fails as a whole if the security text gives no usable key or a value has no text
// form. Nothing is dropped silently, which would send a request other than the one asked for.
TEST(QZCodingService, EncryptionRefusesWhatItCannotCode) {
    QZNonce nonce(0);
    std::string security = "vRNHMvLumFj3OehInmeH5vOV3Be2DlsipT2wqpoNmCI=";
    platform::Dictionary params{{"data", Value("{}")}};
    EXPECT_FALSE(QZCodingService::encryptParam(params, "/home/profile", "POST", nonce, ""));
    EXPECT_FALSE(QZCodingService::encryptParam(params, "/home/profile", "POST", nonce,
                                               "AAECAwQFBgcICQoLDA0ODw=="));  // 16 bytes
    platform::Dictionary nested{{"data", Value::dictionary()}};
    EXPECT_FALSE(QZCodingService::encryptParam(nested, "/home/profile", "POST", nonce, security));
    // Numbers have a plain text form.
    platform::Dictionary number{{"n", Value(5)}};
    auto coded = QZCodingService::encryptParam(number, "/x", "POST", nonce, security);
    ASSERT_TRUE(coded);
    EXPECT_EQ(RuleStream(security).decodeText(text(*coded, "n")), "5");
}

// The stream runs through the keys in sorted order and the hash is coded at its own place among
// them, not at the end. With keys on both sides, a hash coded first or last would make "zeta" or
// the hash itself unreadable.
TEST(QZCodingService, TheHashTakesItsPlaceAmongTheKeysOfOneStream) {
    QZNonce nonce(0);
    std::string security = "vRNHMvLumFj3OehInmeH5vOV3Be2DlsipT2wqpoNmCI=";
    // Keys on both sides of "rc4_hash__", and one of that name, which the
    // signature replaces (it is signed as given).
    Value params = Value::dictionary();
    params.set("a", Value("first"));
    params.set("rc4_hash__", Value("stale"));
    params.set("zeta", Value(7));
    auto coded = QZCodingService::encryptParam(params, "/x", "POST", nonce, security);
    ASSERT_TRUE(coded);
    // The caller's "rc4_hash__" and the computed one share a key, so three parameters grow by two
    // entries, not three.
    EXPECT_EQ(coded->size(), 5u);  // a, rc4_hash__, zeta, signature, _nonce
    RuleStream stream(security);
    EXPECT_EQ(stream.decodeText(text(*coded, "a")), "first");
    EXPECT_EQ(stream.decodeText(text(*coded, "rc4_hash__")),
              ruleSignature("POST", "/x", {{"a", "first"}, {"rc4_hash__", "stale"}, {"zeta", "7"}}, security));
    EXPECT_EQ(stream.decodeText(text(*coded, "zeta")), "7");
    // The dictionary form codes alike.
    EXPECT_EQ(QZCodingService::encryptParam(*params.asDictionary(), "/x", "POST", nonce, security), coded);

    // No parameters: the hash alone, over none; anything but a dictionary is refused.
    auto none = QZCodingService::encryptParam(Value(), "/x", "POST", nonce, security);
    ASSERT_TRUE(none);
    EXPECT_EQ(RuleStream(security).decodeText(text(*none, "rc4_hash__")), ruleSignature("POST", "/x", {}, security));
    EXPECT_FALSE(QZCodingService::encryptParam(Value::list(), "/x", "POST", nonce, security));
}

// The key of an unencrypted request is the upper-case hexadecimal MD5 of a Base64 text, which in
// turn covers the joined parameters and a salt.
TEST(QZCodingService, RequestKeyOfPlainRequests) {
    platform::Dictionary params{{"time", Value("1700000000000")}, {"b", Value(2)}, {"a", Value("x")}};
    // Keys are in sorted order, numbers are written as text, and every pair including the last is
    // followed by "&" before the salt.
    std::string joined = "a=x&b=2&time=1700000000000&" + QZCodingService::requestKeySalt();
    std::string expected =
        platform::hexEncode(platform::md5(platform::base64Encode(joined)), platform::HexCase::Upper);
    EXPECT_EQ(QZCodingService::generateSKeyForParams(params), expected);
    EXPECT_EQ(QZCodingService::requestKeySalt().size(), 36u);
    {
        // The sandbox gets its own block so that the other salt is gone before the last check,
        // which should differ because of the time alone.
        ombrik::test::Sandbox sandbox;
        sandbox.setInfo(QZCodingService::kRequestKeySaltSetting, "00000000-1111-2222-3333-444444444444");
        EXPECT_EQ(QZCodingService::requestKeySalt(), "00000000-1111-2222-3333-444444444444");
        EXPECT_NE(QZCodingService::generateSKeyForParams(params), expected);
    }
    platform::Dictionary later{{"time", Value("1700000000001")}, {"b", Value(2)}, {"a", Value("x")}};
    EXPECT_NE(QZCodingService::generateSKeyForParams(later), expected);
}

// Fixes the output form of each helper, which is easy to mix up: the SHA-1 text is lower-case
// hexadecimal and the MD5 text upper-case. Both give no value for empty input.
TEST(QZCodingService, Digests) {
    EXPECT_EQ(QZCodingService::sha1String("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(QZCodingService::md5String("abc"), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_FALSE(QZCodingService::sha1String(""));
    EXPECT_FALSE(QZCodingService::md5String(""));
    // The same 20-byte digest as in the first check, encoded from its raw bytes and not from its
    // hexadecimal text.
    EXPECT_EQ(QZCodingService::base64WithSHA1("abc"), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
    // RFC 2202, case 2; both texts are taken up to a zero byte.
    EXPECT_EQ(String::hexString(QZCodingService::hmacsha1("what do ya want for nothing?", "Jefe")),
              "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    using namespace std::string_literals;
    // The s suffix makes strings that really contain the zero byte and what follows it. Plain
    // literals would already end there on conversion, and the test would compare equal inputs.
    EXPECT_EQ(QZCodingService::hmacsha1("what do ya want for nothing?\0tail"s, "Jefe\0x"s),
              QZCodingService::hmacsha1("what do ya want for nothing?", "Jefe"));
    EXPECT_EQ(QZCodingService::base64WithHmacSHA1("what do ya want for nothing?", "Jefe"),
              platform::base64Encode(
                  QZCodingService::hmacsha1("what do ya want for nothing?", "Jefe")));
    // These two return raw digests, so the sizes are in bytes: 32 for SHA-256 and 20 for SHA-1,
    // not twice that as for hexadecimal text.
    EXPECT_EQ(QZCodingService::sha256(platform::bytesOf("abc")).size(), 32u);
    EXPECT_EQ(QZCodingService::sha1(platform::bytesOf("abc")).size(), 20u);
}
