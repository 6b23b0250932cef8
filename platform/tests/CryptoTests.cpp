/*
 * Checks the platform crypto functions against published known answers and against their own
 * inverses, and draws enough random data to make a broken generator show. Expected values are kept
 * as hex text: inputs go through hex() into Bytes, outputs come back through hexOf(), so a failure
 * prints readable digits. Operations that can fail hand back a result whose ok() is asserted, in
 * most places, before the value is read, and failures are matched on both error domain and code.
 * No test leaves state behind for another, but within the stream cipher and thread tests the order
 * of steps matters.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Crypto.h"
#include "platform/Encoding.h"

using platform::Bytes;
using platform::ByteView;
using platform::CryptoError;

namespace {

// A bad literal is recorded as a failure and yields empty Bytes, so the calling test runs on and
// may report follow-on mismatches. EXPECT is needed here because the ASSERT macros return without
// a value and so do not compile in a function that returns Bytes.
Bytes hex(std::string_view text) {
    auto decoded = platform::hexDecode(text);
    EXPECT_TRUE(decoded.ok()) << text;
    return decoded.ok() ? *decoded : Bytes{};
}

std::string hexOf(ByteView data) { return platform::hexEncode(data); }

// The parentheses matter: they ask for n copies of byte, while braces would be read as a list of
// elements, as in Bytes{1, 2, 3}.
Bytes repeat(std::uint8_t byte, std::size_t n) { return Bytes(n, byte); }

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A code number has meaning only inside its domain, so both are compared; an equal number from
// another domain's error does not pass.
bool isCryptoError(const platform::Error& e, CryptoError code) {
    return e.domain() == platform::kCryptoErrorDomain && e.code() == static_cast<std::int64_t>(code);
}

}  // namespace

// ---------------------------------------------------------------------------
// Digests

TEST(Digest, Md5MatchesRfc1321Suite) {
    // The lengths cover the block padding. MD5 appends at least 9 bytes to the message, so the
    // 62-character text needs 71 bytes and spills into a second 64-byte block, and the 80-digit
    // text fills more than one block by itself.
    const std::pair<std::string, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890"
         "1234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : cases) {
        EXPECT_EQ(hexOf(platform::md5(text)), digest) << '"' << text << '"';
        // The text and byte forms hash the same bytes.
        EXPECT_EQ(platform::md5(platform::bytesOf(text)), platform::md5(text));
    }
}

TEST(Digest, ShaFamilyMatchesFips180Examples) {
    // The 56-byte message is the shortest length that no longer fits one block with its padding:
    // 56 + 9 = 65, over 64. The million-byte message is exactly 15625 blocks, so its padding forms
    // a block of its own.
    struct Case {
        std::string message;
        const char* sha1;
        const char* sha256;
    } cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (const auto& c : cases) {
        // The failure note gives the length rather than the message, because one of the messages
        // is a million bytes long.
        EXPECT_EQ(hexOf(platform::sha1(c.message)), c.sha1) << c.message.size() << " bytes";
        EXPECT_EQ(hexOf(platform::sha256(c.message)), c.sha256) << c.message.size() << " bytes";
    }
}

TEST(Digest, TextFormsHashEmbeddedZeroBytes) {
    // A text is hashed whole; cutting at a zero byte is the caller's business.
    const std::string withZero("a\0b", 3);
    // If the text were cut at its zero byte, both sides here would hash just "a" and be equal. The
    // next check pins the exact input: all three bytes, zero included.
    EXPECT_NE(platform::sha1(withZero), platform::sha1(std::string_view("a")));
    EXPECT_EQ(platform::sha1(withZero), platform::sha1(Bytes{'a', 0, 'b'}));
}

TEST(Digest, HmacSha1MatchesRfc2202) {
    // Keys and data are raw bytes here, since values such as 0xaa and 0xdd are not text. The key
    // lengths are 20, 20 and 25 bytes, all below the block size, so none of them is hashed first.
    struct Case {
        Bytes key;
        Bytes data;
        const char* mac;
    } cases[] = {
        {repeat(0x0b, 20), Bytes{'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'},
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {repeat(0xaa, 20), repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeat(0xcd, 50),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hexOf(platform::hmacSha1(c.key, c.data)), c.mac);
    }

    // The text forms, with keys shorter and longer than the 64-byte block.
    const std::string longKey(80, '\xaa');
    // HMAC pads a short key with zeros to 64 bytes but first replaces a longer one by its digest,
    // so the 80-byte key takes a different path from "Jefe". The empty key becomes a block of 64
    // zeros. A text form that stopped at a terminator or widened '\xaa' wrongly would change these
    // values.
    const std::tuple<std::string, std::string, const char*> texts[] = {
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {longKey, "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {longKey, "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
        // The empty key is a valid HMAC key.
        {"", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
    };
    for (const auto& [key, text, mac] : texts) {
        EXPECT_EQ(hexOf(platform::hmacSha1(key, text)), mac) << text;
    }
}

// ---------------------------------------------------------------------------
// AES-CBC

namespace {

// 128 hex digits are 64 bytes, exactly four AES blocks. Because the length is a multiple of 16,
// PKCS#7 must add a whole fifth block.
const char* const kSp800Plain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char* const kSp800Iv = "000102030405060708090a0b0c0d0e0f";

// All fields are lower-case hex, compared as text. The padding block is held apart from cipher
// because the published example ends after four blocks and has no padding.
struct AesVector {
    const char* name;
    const char* key;
    const char* cipher;   // the four CBC blocks of SP 800-38A F.2
    const char* padBlock;  // the block PKCS#7 adds after them
};

// The key length alone selects the AES variant: 32, 48 and 64 hex digits give 16, 24 and 32 bytes.
const AesVector kSp800Vectors[] = {
    {"CBC-AES128", "2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7",
     "8cb82807230e1321d3fae00d18cc2012"},
    {"CBC-AES192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd",
     "612ccd79224b350935d45dd6a98f8176"},
    {"CBC-AES256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b",
     "3f461796d6b0d6b2e0c2a72b4d80e644"},
};

}  // namespace

// Runs each vector both ways. Decryption is fed the output just produced, padding block included,
// and must give back the 64 plain bytes with the padding removed.
TEST(AesCbc, MatchesSp800_38aAndAddsAFullPaddingBlock) {
    const Bytes plain = hex(kSp800Plain);
    const Bytes iv = hex(kSp800Iv);
    for (const auto& v : kSp800Vectors) {
        const Bytes key = hex(v.key);
        auto cipher = platform::aesCbcEncrypt(key, iv, plain);
        // ASSERT leaves the whole test, not just this round of the loop, so the dereferences below
        // are not reached with an error in cipher.
        ASSERT_TRUE(cipher.ok()) << v.name;
        // 64 plain bytes: the four published blocks, then a block of sixteen 0x10.
        EXPECT_EQ(hexOf(*cipher), std::string(v.cipher) + v.padBlock) << v.name;

        auto back = platform::aesCbcDecrypt(key, iv, *cipher);
        ASSERT_TRUE(back.ok()) << v.name;
        EXPECT_EQ(*back, plain) << v.name;
    }
}

TEST(AesCbc, FirstBlockUnderZeroIvMatchesFips197) {
    // With a zero IV the first CBC block is the bare block cipher of FIPS-197
    // appendix C.
    const Bytes plain = hex("00112233445566778899aabbccddeeff");
    // CBC XORs the first plain block with the IV before encrypting it. XOR with zeros changes
    // nothing, which is what makes the comparison with the bare cipher hold.
    const Bytes zeroIv(16, 0);
    const std::pair<const char*, const char*> cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto& [key, block] : cases) {
        auto cipher = platform::aesCbcEncrypt(hex(key), zeroIv, plain);
        ASSERT_TRUE(cipher.ok()) << key;
        // The 16 plain bytes give one data block plus one padding block, hence 32. The size is
        // asserted first so that first(16) stays in range; the padding block is not compared.
        ASSERT_EQ(cipher->size(), 32u);
        EXPECT_EQ(hexOf(ByteView(*cipher).first(16)), block) << key;
    }
}

TEST(AesCbc, Pkcs7PaddingLengths) {
    const Bytes key(16, 0x42);
    const Bytes iv(16, 0x24);
    // Plain length → cipher length: always the next multiple of 16 above.
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}, {1000, 1008},
    };
    // For 1000 bytes, 62 full blocks hold 992, the last 8 bytes share a block with 8 padding
    // bytes, and 63 × 16 = 1008. Length 0 still gives one block, made of padding only.
    for (const auto& [plainLength, cipherLength] : cases) {
        Bytes plain(plainLength);
        // The values wrap modulo 256, for example k = 37 gives 259, stored as 3. As 7 is odd, the
        // pattern repeats only after 256 bytes, so swapped or repeated neighbouring blocks would
        // show in the round trip.
        for (std::size_t k = 0; k < plainLength; ++k) plain[k] = static_cast<std::uint8_t>(k * 7);
        auto cipher = platform::aesCbcEncrypt(key, iv, plain);
        ASSERT_TRUE(cipher.ok());
        EXPECT_EQ(cipher->size(), cipherLength) << plainLength;
        auto back = platform::aesCbcDecrypt(key, iv, *cipher);
        ASSERT_TRUE(back.ok()) << plainLength;
        EXPECT_EQ(*back, plain);
    }
}

// Each loop varies one length and keeps the others acceptable, so the code that comes back can be
// tied to that one argument. A new case should keep to this, or the outcome would depend on the
// order in which the lengths are checked.
TEST(AesCbc, BadKeyIvOrInputLengthsAreErrors) {
    const Bytes iv(16, 0);
    const Bytes block(16, 0);
    // The accepted lengths 16, 24 and 32 are left out. 64 is there because it is a plausible
    // mistake: the number of hex digits in a 32-byte key.
    for (std::size_t keyLength : {0u, 1u, 10u, 15u, 17u, 20u, 31u, 33u, 64u}) {
        const Bytes key(keyLength, 1);
        auto enc = platform::aesCbcEncrypt(key, iv, block);
        ASSERT_FALSE(enc.ok()) << keyLength;
        EXPECT_TRUE(isCryptoError(enc.error(), CryptoError::InvalidKeyLength)) << keyLength;
        auto dec = platform::aesCbcDecrypt(key, iv, block);
        ASSERT_FALSE(dec.ok());
        EXPECT_TRUE(isCryptoError(dec.error(), CryptoError::InvalidKeyLength));
    }
    const Bytes key(16, 1);
    for (std::size_t ivLength : {0u, 8u, 15u, 17u, 32u}) {
        const Bytes badIv(ivLength, 0);
        auto enc = platform::aesCbcEncrypt(key, badIv, block);
        ASSERT_FALSE(enc.ok());
        EXPECT_TRUE(isCryptoError(enc.error(), CryptoError::InvalidIvLength)) << ivLength;
        auto dec = platform::aesCbcDecrypt(key, badIv, block);
        ASSERT_FALSE(dec.ok());
        EXPECT_TRUE(isCryptoError(dec.error(), CryptoError::InvalidIvLength)) << ivLength;
    }
    // Only decryption has this rule. Encryption pads whatever it gets, but padded cipher text is a
    // non-zero multiple of 16, so even empty input is refused here.
    for (std::size_t length : {0u, 1u, 15u, 17u, 33u}) {
        auto dec = platform::aesCbcDecrypt(key, iv, Bytes(length, 0));
        ASSERT_FALSE(dec.ok());
        EXPECT_TRUE(isCryptoError(dec.error(), CryptoError::InvalidInputLength)) << length;
    }
}

TEST(AesCbc, BadPaddingIsAnError) {
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes iv = hex(kSp800Iv);
    // Build the last plain block directly: decrypting E(block) under the same
    // key and IV gives the block back, so its tail is the padding under test.
    const auto encryptRaw = [&](const Bytes& block) {
        // The full padding block is dropped, leaving the raw CBC block.
        auto c = platform::aesCbcEncrypt(key, iv, block);
        // The first CBC block depends only on the key, the IV and this plain block, so it remains
        // valid cipher text when the second is cut off. The block passed in must be exactly 16
        // bytes, or the padding under test would not sit at its end.
        return Bytes(c->begin(), c->begin() + 16);
    };
    // A valid tail of n bytes, each equal to n, leaves 16 - n plain bytes: a final 04 with three
    // more before it leaves 12. Counts 0 and 17 fall outside 1 to 16. The two damaged pad-4 blocks
    // still end in 04, so they are caught only if all four bytes are checked. plainLength is not
    // read for refused blocks.
    struct Case {
        const char* name;
        Bytes block;
        bool ok;
        std::size_t plainLength;
    } cases[] = {
        {"pad 1", hex("000102030405060708090a0b0c0d0e01"), true, 15},
        {"pad 16", repeat(0x10, 16), true, 0},
        {"pad 4", hex("000102030405060708090a0b04040404"), true, 12},
        {"pad 0", hex("000102030405060708090a0b0c0d0e00"), false, 0},
        {"pad 17", repeat(0x11, 16), false, 0},
        {"pad 0xff", hex("000102030405060708090a0b0c0d0eff"), false, 0},
        {"pad 4, one byte wrong", hex("000102030405060708090a0b04030404"), false, 0},
        {"pad 4, first byte wrong", hex("000102030405060708090a0b05040404"), false, 0},
    };
    for (const auto& c : cases) {
        auto out = platform::aesCbcDecrypt(key, iv, encryptRaw(c.block));
        EXPECT_EQ(out.ok(), c.ok) << c.name;
        if (out.ok()) {
            EXPECT_EQ(out->size(), c.plainLength) << c.name;
            // Compares only as many bytes as came back, so the padding at the end of c.block takes
            // no part. For "pad 16" the output is empty and this holds trivially, leaving the size
            // check to do the work.
            EXPECT_TRUE(std::equal(out->begin(), out->end(), c.block.begin())) << c.name;
        } else {
            EXPECT_TRUE(isCryptoError(out.error(), CryptoError::InvalidPadding)) << c.name;
        }
    }

    // A tampered last block never comes back as the original plain text.
    const Bytes message = bytes("attack at dawn");
    auto cipher = platform::aesCbcEncrypt(key, iv, message);
    ASSERT_TRUE(cipher.ok());
    (*cipher)[cipher->size() - 1] ^= 0x01;
    auto tampered = platform::aesCbcDecrypt(key, iv, *cipher);
    // Both outcomes are allowed. The changed byte scrambles the whole block, and a scrambled block
    // can still happen to end in valid padding. It cannot decrypt to the same message, because the
    // block cipher maps different cipher blocks to different plain blocks.
    if (tampered.ok()) {
        EXPECT_NE(*tampered, message);
    }
}

TEST(AesCbc, ErrorTextsCarryNoKeyMaterial) {
    const Bytes key = hex("deadbeefdeadbeefdeadbeef");  // 12 bytes: refused
    auto out = platform::aesCbcEncrypt(key, Bytes(16, 0), Bytes{1, 2, 3});
    ASSERT_FALSE(out.ok());
    // The text must give the key's length, which helps a caller find the mistake, but not its
    // content. The key is deadbeef three times over, so printing its start in lower-case hex would
    // put "dead" in the message.
    const std::string text = out.error().localizedDescription();
    EXPECT_NE(text.find("12 bytes"), std::string::npos) << text;
    EXPECT_EQ(text.find("dead"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------
// RC4

namespace {

// The offset counts bytes from the start of the key stream, and stream is the 16 bytes found
// there, in hex.
struct Rc4Offset {
    std::size_t offset;
    const char* stream;
};

// The offsets are a vector because the number of samples differs from key to key.
struct Rc4Vector {
    const char* key;
    std::vector<Rc4Offset> offsets;
};

// RFC 6229, section 2: key-stream bytes at a few offsets of several keys.
const Rc4Vector kRfc6229[] = {
    {"0102030405",
     {{0, "b2396305f03dc027ccc3524a0a1118a8"},
      {16, "6982944f18fc82d589c403a47a0d0919"},
      {240, "28cb1132c96ce286421dcaadb8b69eae"},
      {256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
      {1008, "45129048e6a0ed0b56b490338f078da5"},
      {1024, "30abbcc7c20b01609f23ee2d5f6bb7df"},
      {4096, "ff25b58995996707e51fbdf08b34d875"}}},
    {"01020304050607",
     {{0, "293f02d47f37c9b633f2af5285feb46b"},
      {16, "e620f1390d19bd84e2e0fd752031afc1"},
      {1024, "8ecb67a9ba1f55a5a067e2b026a3676f"}}},
    {"0102030405060708090a0b0c0d0e0f10",
     {{0, "9ac7cc9a609d1ef7b2932899cde41b97"},
      {240, "065902e4b620f6cc36c8589f66432f2b"},
      {1024, "bdf0324e6083dcc6d3cedd3ca8c53c16"}}},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20",
     {{0, "eaa6bd25880bf93d3f5d1e4ca2611d91"},
      {1024, "7fec5bfd9f9b89ce6548309092d7e958"}}},
    {"833222772a",
     {{0, "80ad97bdc973df8a2e879e92a497efda"},
      {1024, "7828d074119cab5c22b294d7a9bfa0bb"}}},
};

}  // namespace

TEST(Rc4, KeyStreamMatchesRfc6229) {
    for (const auto& v : kRfc6229) {
        // Encrypting zeros yields the key stream itself.
        auto stream = platform::rc4(hex(v.key), Bytes(4112, 0));
        ASSERT_TRUE(stream.ok()) << v.key;
        for (const auto& o : v.offsets) {
            // The stream made above is 4112 bytes long, which is the largest offset in the table,
            // 4096, plus one 16-byte sample. A sample further out needs a longer buffer, or
            // subspan would reach past its end.
            EXPECT_EQ(hexOf(ByteView(*stream).subspan(o.offset, 16)), o.stream)
                << "key " << v.key << " offset " << o.offset;
        }
    }
}

TEST(Rc4, OneCipherContinuesItsStreamAcrossBuffers) {
    const Bytes key = hex("0102030405");
    auto whole = platform::rc4(key, Bytes(1040, 0));
    ASSERT_TRUE(whole.ok());

    // The same stream in uneven pieces, through each way of feeding it.
    auto cipher = platform::Rc4::withKey(key);
    ASSERT_TRUE(cipher.ok());
    // Collects the pieces in stream order. Each call starts where the last one stopped, so they
    // cover bytes 0-6, 7-306, 307 and 308-1039; reordering the calls without reordering the
    // inserts would break the comparison with whole.
    Bytes pieces;
    Bytes a(7, 0);
    cipher->apply(a);  // in place
    pieces.insert(pieces.end(), a.begin(), a.end());
    const Bytes b = cipher->process(Bytes(300, 0));  // into a new buffer
    pieces.insert(pieces.end(), b.begin(), b.end());
    // next() hands out the bare key-stream byte. It fits among the other pieces because those
    // encrypt zeros, which leaves the key stream unchanged.
    pieces.push_back(cipher->next());  // one byte
    Bytes c(732, 0);
    const Bytes zeros(732, 0);
    cipher->apply(zeros, c);  // from one buffer into another
    pieces.insert(pieces.end(), c.begin(), c.end());
    ASSERT_EQ(pieces.size(), 1040u);
    EXPECT_EQ(pieces, *whole);

    // Skipping 1024 bytes lands on the published offset 1024.
    auto dropped = platform::Rc4::withKey(key);
    // Skipping moves the position as if 1024 bytes had been processed, so the next 16 are the ones
    // listed for offset 1024 under this key in the table above.
    dropped->skip(1024);
    EXPECT_EQ(hexOf(dropped->process(Bytes(16, 0))), "30abbcc7c20b01609f23ee2d5f6bb7df");
}

TEST(Rc4, EncryptionIsItsOwnInverseAndCopiesForkTheStream) {
    const Bytes key = bytes("Secret");
    const std::string text = "Attack at dawn";
    auto cipher = platform::rc4(key, platform::bytesOf(text));
    ASSERT_TRUE(cipher.ok());
    // A widely published example: RC4("Secret", "Attack at dawn").
    EXPECT_EQ(hexOf(*cipher), "45a01f645fc35b383552544b9bf5");
    // RC4 XORs data with the key stream, so running it again with the same key restores the text.
    // This works because each rc4() call starts its stream from the beginning.
    auto back = platform::rc4(key, *cipher);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(std::string(back->begin(), back->end()), text);

    auto first = platform::Rc4::withKey(key);
    first->skip(5);
    // The copy takes over the position, so both ciphers must now yield bytes 5-12. If the two
    // shared one state, whichever ran second would yield bytes 13-20 instead. With separate
    // states, the order in which EXPECT_EQ evaluates its arguments does not matter.
    platform::Rc4 second = *first;
    EXPECT_EQ(first->process(Bytes(8, 0)), second.process(Bytes(8, 0)));
}

TEST(Rc4, KeyLengthEdges) {
    // The RC4 key schedule repeats the key to fill 256 steps, which is impossible with no bytes,
    // so an empty key is an error while a single byte is accepted.
    auto empty = platform::Rc4::withKey(Bytes{});
    ASSERT_FALSE(empty.ok());
    EXPECT_TRUE(isCryptoError(empty.error(), CryptoError::InvalidKeyLength));
    EXPECT_FALSE(platform::rc4(Bytes{}, Bytes{1, 2, 3}).ok());

    // Only the first 256 key bytes take part in the key schedule.
    Bytes longKey(300);
    for (std::size_t k = 0; k < longKey.size(); ++k) longKey[k] = static_cast<std::uint8_t>(k * 31 + 5);
    Bytes otherTail = longKey;
    // XOR with 0xFF flips every bit, so all 44 bytes from 256 to 299 are sure to differ from the
    // original.
    for (std::size_t k = 256; k < otherTail.size(); ++k) otherTail[k] ^= 0xFF;
    const Bytes first256(longKey.begin(), longKey.begin() + 256);
    // Two separate claims: the content of the tail has no effect, and neither does its presence,
    // since the 256-byte prefix alone gives the same stream.
    EXPECT_EQ(*platform::rc4(longKey, Bytes(64, 0)), *platform::rc4(otherTail, Bytes(64, 0)));
    EXPECT_EQ(*platform::rc4(longKey, Bytes(64, 0)), *platform::rc4(first256, Bytes(64, 0)));

    // Empty data is fine and gives empty data.
    EXPECT_TRUE(platform::rc4(Bytes{1}, Bytes{})->empty());
}

// ---------------------------------------------------------------------------
// Randomness

TEST(Random, BytesAreFreshAndFillWholeBuffers) {
    // A set drops duplicates, so 32 entries mean 32 different draws. At 128 bits each, a repeat by
    // chance is not a realistic cause of failure.
    std::set<Bytes> seen;
    for (int k = 0; k < 32; ++k) seen.insert(platform::randomBytes(16));
    EXPECT_EQ(seen.size(), 32u);
    EXPECT_TRUE(platform::randomBytes(0).empty());

    // A large buffer is filled to its end: its last 64 bytes are not all zero.
    Bytes big(1 << 20, 0);
    // The buffer starts as zeros so that a fill stopping short of its 1 MiB leaves them visible at
    // the end. True random output giving 64 zero bytes has a chance of 1 in 2^512.
    platform::fillRandom(big);
    EXPECT_NE(Bytes(big.end() - 64, big.end()), Bytes(64, 0));
}

TEST(Random, UniformStaysInRangeAndCoversIt) {
    // No number lies below 0, so the result 0 for a bound of 0 is a convention; it is not a valid
    // index into an empty list.
    EXPECT_EQ(platform::randomUniform(0), 0u);
    EXPECT_EQ(platform::randomUniform(1), 0u);
    // With 5000 draws, a bucket has mean 500 and a standard deviation of about 21, the root of
    // 5000 × 0.1 × 0.9. The limit of 300 is more than nine deviations away, so an even generator
    // does not fail here by bad luck.
    std::vector<int> counts(10, 0);
    for (int k = 0; k < 5000; ++k) {
        const auto r = platform::randomUniform(10);
        // Must stop the test rather than just record a failure, because r is used as an index on
        // the next line.
        ASSERT_LT(r, 10u);
        ++counts[r];
    }
    // Each bucket expects 500; 300 is beyond any plausible chance deviation.
    for (int c : counts) EXPECT_GT(c, 300);
    // A bound above 2^31 exercises the redraw path without leaving the range.
    for (int k = 0; k < 1000; ++k) ASSERT_LT(platform::randomUniform(0x80000001u), 0x80000001u);

    // A given bit stays clear through 64 draws with a chance of 1 in 2^64. A generator that left
    // its top bit zero, as one with a 31-bit range would, fails here.
    std::uint32_t orBits = 0;
    for (int k = 0; k < 64; ++k) orBits |= platform::random32();
    EXPECT_EQ(orBits, 0xFFFFFFFFu);  // every bit shows up set at least once
}

TEST(Random, SafeFromSeveralThreads) {
    std::vector<std::thread> threads;
    // Sized before the threads start and not resized after, so each thread can write its own slot
    // without a lock.
    std::vector<Bytes> results(8);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run; by
        // reference, threads could write to the wrong slot. The rest is captured by reference and
        // outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            Bytes all;
            for (int k = 0; k < 100; ++k) {
                Bytes b = platform::randomBytes(8);
                all.insert(all.end(), b.begin(), b.end());
            }
            results[t] = all;
        });
    }
    // All threads must be joined before results is read, both to see their writes and because
    // destroying a joinable std::thread ends the program.
    for (auto& th : threads) th.join();
    // Compares each thread's whole run of 800 bytes, 100 draws of 8, so two threads handed the
    // same sequence would shrink the set below 8.
    std::set<Bytes> distinct(results.begin(), results.end());
    EXPECT_EQ(distinct.size(), results.size());
}
