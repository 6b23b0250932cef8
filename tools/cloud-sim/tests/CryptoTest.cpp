// The simulator's own coding against fixed vectors.
#include <gtest/gtest.h>

#include "cloud-sim/Crypto.h"

namespace cloudsim {
namespace {

// Checks the simulator's ciphers, base64, nonces and request signatures against fixed expected
// values, so a change in byte order, stream offset or text form shows up as a mismatch. Binary
// inputs come in through a hex helper and results mostly go back to hex or base64, which keeps
// failures readable. The stream ciphers hold a position that moves with the bytes they process, so
// the tests build a new coder wherever a known offset matters. The remaining tests call functions
// that depend on their arguments, apart from the random part of a new nonce.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    // Comparing k + 1 with the size keeps empty input from underflowing and drops an unpaired last
    // digit: "abc" gives the single byte ab.
    for (std::size_t k = 0; k + 1 < hex.size(); k += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(k, 2), nullptr, 16)));
    }
    return out;
}

// RC4 XORs its key stream into the data, so applying it to zero bytes exposes the stream itself.
// The cipher passed in ends up skip + count bytes further on.
Bytes keyStream(Rc4& rc4, std::size_t skip, std::size_t count) {
    for (std::size_t k = 0; k < skip; ++k) rc4.next();
    Bytes out(count, 0);
    rc4.apply(out.data(), out.size());
    return out;
}

TEST(Rc4, PublishedKeyStreamAtOffsets0And1024) {
    struct Case {
        std::string key;
        std::string at0;
        std::string at1024;
    };
    // RFC 6229: the 40-bit and the 256-bit key.
    const Case cases[] = {
        {"0102030405", "b2396305f03dc027ccc3524a0a1118a8", "30abbcc7c20b01609f23ee2d5f6bb7df"},
        {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20",
         "eaa6bd25880bf93d3f5d1e4ca2611d91", "7fec5bfd9f9b89ce6548309092d7e958"},
    };
    for (const auto& c : cases) {
        Rc4 first(fromHex(c.key));
        EXPECT_EQ(hexLower(keyStream(first, 0, 16)), c.at0) << c.key;
        // A second cipher is needed because the first has already moved on by 16 bytes; skipping
        // 1024 on it would compare offset 1040.
        Rc4 later(fromHex(c.key));
        EXPECT_EQ(hexLower(keyStream(later, 1024, 16)), c.at1024) << c.key;
    }
}

TEST(Rc4, ClassicPlainTextVectors) {
    const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
        {"Key", {"Plaintext", "bbf316e8d940af0ad3"}},
        {"Wiki", {"pedia", "1021bf0420"}},
        {"Secret", {"Attack at dawn", "4543cb48deea40ac797757fb1333"}},
    };
    for (const auto& [key, texts] : cases) {
        Rc4 rc4(toBytes(key));
        Bytes data = toBytes(texts.first);
        rc4.apply(data.data(), data.size());
        EXPECT_EQ(hexLower(data), texts.second) << key;
    }
}

TEST(Rc4DropCoder, StartsAtKeyStreamOffset1024AndRunsOnAcrossCalls) {
    Bytes key = fromHex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
    Rc4DropCoder coder(key);
    // These two calls together must give the 16 bytes listed for offset 1024 above, which shows
    // that the coder drops 1024 bytes once and not before each call.
    EXPECT_EQ(hexLower(coder.apply(Bytes(8, 0))), "7fec5bfd9f9b89ce");
    EXPECT_EQ(hexLower(coder.apply(Bytes(8, 0))), "6548309092d7e958");

    // One coder for two values differs from a fresh coder for the second one.
    auto base64Key = base64Encode(key);
    auto running = Rc4DropCoder::fromBase64Key(base64Key);
    // The result is thrown away; the call only moves this coder on by four bytes. "hash" then
    // meets stream bytes 9f9b89ce here, but 7fec5bfd in the fresh coder.
    running->encryptToBase64("data");
    auto fresh = Rc4DropCoder::fromBase64Key(base64Key);
    EXPECT_NE(running->encryptToBase64("hash"), fresh->encryptToBase64("hash"));
}

TEST(Rc4DropCoder, NeedsExactly32KeyBytes) {
    EXPECT_FALSE(Rc4DropCoder::fromBase64Key(base64Encode(Bytes(16, 1))));
    EXPECT_FALSE(Rc4DropCoder::fromBase64Key(base64Encode(Bytes(33, 1))));
    EXPECT_FALSE(Rc4DropCoder::fromBase64Key("not base64!"));
    EXPECT_TRUE(Rc4DropCoder::fromBase64Key(base64Encode(Bytes(32, 1))));
}

TEST(Rc4DropCoder, DecryptsWhatItEncrypts) {
    auto key = base64Encode(Bytes(32, 7));
    auto enc = Rc4DropCoder::fromBase64Key(key);
    // Decrypting needs its own coder at the starting offset. The one that encrypted these 10 bytes
    // now stands at offset 1034 and would produce other text.
    auto dec = Rc4DropCoder::fromBase64Key(key);
    std::string cipher = enc->encryptToBase64("{\"code\":0}");
    EXPECT_EQ(toString(*dec->decryptBase64(cipher)), "{\"code\":0}");
}

TEST(Base64, EncodesAndDecodesStrictly) {
    EXPECT_EQ(base64Encode(toBytes("")), "");
    EXPECT_EQ(base64Encode(toBytes("f")), "Zg==");
    EXPECT_EQ(base64Encode(toBytes("fo")), "Zm8=");
    EXPECT_EQ(base64Encode(toBytes("foobar")), "Zm9vYmFy");
    EXPECT_EQ(toString(*base64Decode("Zm9vYg==")), "foob");
    EXPECT_EQ(toString(*base64Decode("")), "");
    // In turn: one padding sign short, none at all, too many, a space inside, data after the
    // padding, a foreign character, and padding in front.
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v YmFy", "Zg==Zg==", "Zm9%", "=Zm9"}) {
        EXPECT_FALSE(base64Decode(bad)) << bad;
    }
}

TEST(Nonce, LayoutAndMinuteField) {
    // 1,700,000,000 s is 28,333,333 whole minutes: 01 B0 55 15.
    Nonce nonce = Nonce::make(1700000000.9);
    ASSERT_EQ(nonce.raw.size(), 12u);
    EXPECT_EQ(hexLower(Bytes(nonce.raw.begin() + 8, nonce.raw.end())), "01b05515");
    EXPECT_EQ(nonce.minutes(), 28333333);
    // Twelve bytes are four groups of three, so the text has 16 characters and no padding.
    EXPECT_EQ(nonce.base64().size(), 16u);
    EXPECT_NE(Nonce::make(1700000000).raw, Nonce::make(1700000000).raw);  // random head

    // Division truncates toward zero: -61 s gives -1, where rounding down would give -2.
    EXPECT_EQ(Nonce::minuteCount(-61), -1);
    EXPECT_EQ(Nonce::minuteCount(59.99), 0);
    // The seconds are capped at the largest 32-bit value before the division, so the result is
    // 35791394.
    EXPECT_EQ(Nonce::minuteCount(1e12), 2147483647 / 60);  // saturated seconds

    auto parsed = Nonce::fromBase64("AAECAwQFBgcBsFUV");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->minutes(), 28333333);
    EXPECT_FALSE(Nonce::fromBase64("AAECAwQFBgc="));  // 8 bytes
}

TEST(SessionSecurity, IsBase64OfSha256OverSecretAndNonce) {
    Bytes nonce = fromHex("000102030405060701b05515");
    EXPECT_EQ(sessionSecurity(*base64Decode("4F6idl71Y5k7pkge3QfitQ=="), nonce),
              "G/j9uV8EcAz5mIdqHw/d+cJimMZ/rDNisJa7yFqr1q8=");
    EXPECT_EQ(sessionSecurity({}, nonce), "lyQFhjcPssjSBqfxUe9Vw8Bk4Y4wkw0TCtLJvV4rbSI=");
}

TEST(RequestSignature, SignsTheJoinedParts) {
    struct Case {
        const char* what;
        std::string method;
        std::string url;
        std::map<std::string, std::string> params;
        std::string expected;
    };
    // The second and third rows share one signature: the method's case, the host, port, query and
    // fragment make no difference. std::map orders the keys by character code, so "A" comes before
    // "a" and "b" however the row lists them.
    const Case cases[] = {
        {"method and security only", "get", "", {}, "3h9ap8oSuhlAUQbiljdEk3wx5+Q="},
        {"keys in code-unit order", "POST", "/a/b", {{"b", "3"}, {"A", "1"}, {"a", "2"}},
         "TsTiZsEAhe0q57I9At1oze5/i60="},
        {"query and host left out", "post", "https://h.test:8443/a/b?x=1#f",
         {{"a", "2"}, {"A", "1"}, {"b", "3"}}, "TsTiZsEAhe0q57I9At1oze5/i60="},
        {"a number's text", "POST", "/x", {{"k", "5"}}, "iotIzVGBAJ0BWS+9V+OtJRXM5N0="},
        {"the lone slash stays", "POST", "https://h.test/", {}, "Ypi3kMmcORUpvPpx9F9fpZpkJGw="},
        {"a URL without path adds an empty part", "POST", "https://h.test", {{"d", "1"}},
         "wvD0d4AxS8tMtZ3ThvmFfI1UI30="},
    };
    for (const auto& c : cases) {
        auto sign = requestSignature(c.method, c.url, c.params, "sec");
        ASSERT_TRUE(sign) << c.what;
        EXPECT_EQ(*sign, c.expected) << c.what;
        // A SHA-1 digest has 20 bytes, six groups of three plus two, which base64 writes as 28
        // characters ending in one padding sign.
        EXPECT_EQ(sign->size(), 28u);
        EXPECT_EQ(sign->back(), '=');
    }
    // A trailing slash goes and percent escapes are decoded before signing, while the /app prefix
    // stays.
    EXPECT_EQ(signaturePath("/a/b/"), "/a/b");
    EXPECT_EQ(signaturePath("/app/home/rpc/a%20b"), "/app/home/rpc/a b");
    EXPECT_FALSE(requestSignature("POST", "/x", {}, ""));
}

TEST(ClientSign, SignsTheNonceWithTheSessionSecurity) {
    EXPECT_EQ(clientSign(5925716019363577306LL, "4F6idl71Y5k7pkge3QfitQ=="),
              "TweQQNIsPKnJ3IvKeLjKzsdEiv8=");
    // The nonce is a signed 64-bit number, so negative values must be signed as well.
    EXPECT_EQ(clientSign(-42, "c2VjcmV0"), "5xiKJdhSYypT2eaBbf33+nV5OFU=");
}

TEST(Digests, Md5AndHexForms) {
    EXPECT_EQ(md5HexUpper("abc"), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(hexLower(sha1(toBytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace cloudsim
