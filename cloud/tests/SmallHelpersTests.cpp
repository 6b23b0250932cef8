/*
 * Pins down small helpers with tables and worked cases: hex and MAC text conversion, an array of
 * weak references, and the RC4 key stream. No simulator or run loop takes part, and each test
 * builds its own objects. The RC4 tests make their keys and compare their output through the hex
 * helpers checked first, so a fault in those shows up there as well.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "cloud/KNRC4.h"
#include "cloud/NSData+String.h"
#include "cloud/NSString+Data.h"
#include "cloud/QZNetworkUtils.h"
#include "cloud/QZWeakMutableArray.h"

using platform::Bytes;

// White space is dropped, then the text is read in pairs, each as a base 16 strtol would read it.
// "-1" gives -1, which as a byte is 0xFF, and "+f" gives 15. Two entry points do the same
// conversion and have to agree on each row.
TEST(HexText, BytesToTextAndBack) {
    struct Case {
        const char* text;
        Bytes bytes;
    } cases[] = {
        {"0aff", {0x0A, 0xFF}},
        {"0a ff", {0x0A, 0xFF}},
        {"0A\nFF\t", {0x0A, 0xFF}},
        {"0a\xC2\xA0" "ff", {0x0A, 0xFF}},  // a no-break space is white space too
        {"", {}},
        {"abc", {0xAB}},                   // an odd last character is left out
        {"zz1g", {0x00, 0x01}},            // strtol: no leading hex digit gives 0, a bad second one the first digit
        {"-1+f", {0xFF, 0x0F}},            // strtol takes a sign
    };
    for (const auto& c : cases) {
        EXPECT_EQ(String::dataWithHexString(c.text), c.bytes) << c.text;
        EXPECT_EQ(Data::hexStringToData(c.text), c.bytes) << c.text;
    }
    EXPECT_EQ(Data::hexStringFromData(Bytes{0x0A, 0xFF}), "0aff");
    // Each byte takes two digits, so leading zeros stay: 0x00 is "00" and 0x10 is "10".
    EXPECT_EQ(String::hexString(Bytes{0x00, 0x10, 0xAB}), "0010ab");
    EXPECT_EQ(String::hexString(Bytes{}), "");
}

// The parsed address has six bytes whatever the length of the text. In "a1b2c" the lone last digit
// becomes the low half of the third byte, 0x0C, and the bytes after it are 0.
TEST(MacText, ConversionsBothWays) {
    struct Case {
        const char* text;
        Bytes bytes;
    } cases[] = {
        {"A1B2C3D4E5F6", {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}},
        {"a1b2c3d4e5f6", {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}},
        {"000000000001", {0, 0, 0, 0, 0, 1}},
        {"a1b2c", {0xA1, 0xB2, 0x0C, 0, 0, 0}},  // a short text is not read past its end
        {"", {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QZNetworkUtils::macDataFromString(c.text), c.bytes) << c.text;
    }
    EXPECT_EQ(QZNetworkUtils::macStringFromData(Bytes{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}),
              "a1b2c3d4e5f6");
    // Missing bytes are written as "00" to fill twelve digits, whereas no data at all gives an
    // empty text.
    EXPECT_EQ(QZNetworkUtils::macStringFromData(Bytes{0x01, 0x02}), "010200000000");
    EXPECT_EQ(QZNetworkUtils::macStringFromData(std::nullopt), "");

    // A bad digit: the bytes before it stay converted, the sixth holds only
    // the low digit read before the bad one.
    std::uint8_t mac[6];
    // 0xEE is a marker: a byte the conversion did not touch would still show it. For "6g" the
    // sixth byte turns from 0xEE into 0x06, so it is written even though the call fails.
    std::memset(mac, 0xEE, sizeof mac);
    EXPECT_EQ(macStrToMacNum("a1b2c3d4e5g6", mac), -1);
    EXPECT_EQ(Bytes(mac, mac + 6), (Bytes{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0x06}));
    EXPECT_EQ(macStrToMacNum(nullptr, mac), -1);
    EXPECT_EQ(macStrToMacNum("a1b2c3d4e5f6", nullptr), -1);
    // Twelve digits and the closing zero.
    char text[13];
    EXPECT_EQ(macNumToStr(nullptr, text), -1);
    EXPECT_EQ(macNumToStr(mac, nullptr), -1);
    EXPECT_EQ(macNumToStr(mac, text), 0);
    // Still the bytes of the failed parse above, ending in 06; the call with a null text left them
    // alone.
    EXPECT_STREQ(text, "a1b2c3d4e506");
}

// A one-digit group gets a leading zero and the letter case is kept, so "A:1b" becomes "0A:1b". No
// input stays no value rather than an empty text.
TEST(MacText, BssidGroupsArePadded) {
    EXPECT_EQ(QZNetworkUtils::validateBSSID("a:b:c:d:e:f"), "0a:0b:0c:0d:0e:0f");
    EXPECT_EQ(QZNetworkUtils::validateBSSID("A:1b:c:dd:e:F0"), "0A:1b:0c:dd:0e:F0");
    EXPECT_EQ(QZNetworkUtils::validateBSSID("aa:bb:cc:dd:ee:ff"), "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(QZNetworkUtils::validateBSSID(std::nullopt), std::nullopt);
}

namespace {

struct Item {
    int n;
};

}  // namespace

TEST(QZWeakMutableArray, GoneObjectsKeepTheirBoxesUntilCleaned) {
    QZWeakMutableArray<Item> array;
    auto a = std::make_shared<Item>(Item{1});
    auto b = std::make_shared<Item>(Item{2});
    auto c = std::make_shared<Item>(Item{3});
    array.addObject(a);
    array.addObject(b);
    array.addObject(c);
    // Drops the only strong reference. The array does not keep the object alive, so it is
    // destroyed here while its place remains.
    b.reset();
    EXPECT_EQ(array.count(), 3u);
    EXPECT_EQ(array.objectAtIndex(1), nullptr);
    EXPECT_EQ(array.objectAtIndex(2)->n, 3);
    EXPECT_EQ(array.objectAtIndex(3), nullptr);  // past the end: nothing, no crash

    std::vector<std::pair<int, std::size_t>> seen;
    array.enumerateObjectsUsingBlock([&](const std::shared_ptr<Item>& item, std::size_t i, bool&) {
        seen.emplace_back(item->n, i);
    });
    // The gone object is skipped but the indexes are not renumbered: item 3 arrives with index 2,
    // the same one objectAtIndex takes.
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::size_t>>{{1, 0}, {3, 2}}));

    // Closes the gap and moves later items down, so indexes taken earlier no longer hold: item 3
    // goes from 2 to 1.
    array.clean();
    EXPECT_EQ(array.count(), 2u);
    EXPECT_EQ(array.objectAtIndex(1)->n, 3);
}

TEST(QZWeakMutableArray, RemovalByObjectIndexAndStop) {
    QZWeakMutableArray<Item> array;
    auto a = std::make_shared<Item>(Item{1});
    auto b = std::make_shared<Item>(Item{2});
    array.addObject(a);
    array.addObject(b);
    array.addObject(a);
    array.removeObject(a);  // every box of it
    ASSERT_EQ(array.count(), 1u);
    EXPECT_EQ(array.objectAtIndex(0), b);
    array.removeObjectAtIndex(5);  // past the end: nothing
    EXPECT_EQ(array.count(), 1u);
    array.addObject(a);
    int calls = 0;
    array.enumerateObjectsUsingBlock([&](const std::shared_ptr<Item>&, std::size_t, bool& stop) {
        ++calls;
        stop = true;
    });
    // Two objects are in the array, so a single call shows that the flag is obeyed right after the
    // first.
    EXPECT_EQ(calls, 1);
    array.removeObjectAtIndex(0);
    EXPECT_EQ(array.objectAtIndex(0), a);
    array.removeAllObjects();
    EXPECT_EQ(array.count(), 0u);
}

TEST(QZWeakMutableArray, AnEnumerationKeepsWalkingItsOwnArray) {
    QZWeakMutableArray<Item> array;
    auto a = std::make_shared<Item>(Item{1});
    auto b = std::make_shared<Item>(Item{2});
    array.addObject(a);
    array.addObject(b);
    std::vector<int> seen;
    array.enumerateObjectsUsingBlock([&](const std::shared_ptr<Item>& item, std::size_t, bool&) {
        seen.push_back(item->n);
        // The test's own pointer keeps b alive, so the walk can still hand it out after its
        // removal. The second call finds nothing to remove.
        array.removeObject(b);  // installs a new array; this walk goes on over the old one
    });
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(array.count(), 1u);
}

// Four threads add 100 objects each from separate ranges, thread 1 taking 100 to 199. As a change
// installs a new array, two unguarded changes could start from the same old one and lose an entry,
// leaving fewer than 400.
TEST(QZWeakMutableArray, ChangesFromSeveralThreadsAreNotLost) {
    QZWeakMutableArray<Item> array;
    std::vector<std::shared_ptr<Item>> keep;
    // Holds the strong references and is filled before the threads start, so they only read it.
    for (int i = 0; i < 400; ++i) keep.push_back(std::make_shared<Item>(Item{i}));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t * 100; i < (t + 1) * 100; ++i) array.addObject(keep[i]);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(array.count(), 400u);
}

namespace {

// RC4 xors its stream over the data, so encrypting zeros yields the stream itself. There is no
// jump to an offset: for skip 1024 and n 16 it encrypts 1040 bytes and returns the last 16.
Bytes keyStream(const Bytes& key, std::size_t skip, std::size_t n) {
    auto rc4 = KNRC4::withKey(key.data(), static_cast<std::int32_t>(key.size()));
    EXPECT_TRUE(rc4);
    Bytes out(skip + n, 0);
    rc4->encrypt(out.data(), static_cast<std::int32_t>(out.size()));
    return Bytes(out.begin() + static_cast<std::ptrdiff_t>(skip), out.end());
}

Bytes hex(const char* text) { return String::dataWithHexString(text); }

}  // namespace

TEST(KNRC4, PublishedVectors) {
    // RFC 6229: the 40-bit key 0102030405 and the 256-bit key 0102...20.
    Bytes key40 = hex("0102030405");
    Bytes key256 = hex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
    struct Case {
        const Bytes* key;
        std::size_t offset;
        const char* stream;
    } cases[] = {
        {&key40, 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {&key40, 16, "6982944f18fc82d589c403a47a0d0919"},
        {&key40, 1024, "30abbcc7c20b01609f23ee2d5f6bb7df"},
        {&key256, 0, "eaa6bd25880bf93d3f5d1e4ca2611d91"},
        {&key256, 16, "cfa45c9f7e714b54bdfa80027cb14380"},
        {&key256, 1024, "7fec5bfd9f9b89ce6548309092d7e958"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(String::hexString(keyStream(*c.key, c.offset, 16)), c.stream) << c.offset;
    }
}

// The stream for this key starts b2 39 63 05 f0 3d. output() takes the first byte, encrypt the
// next three, and the lengths 0 and -1 take none, or f0 would not come next.
TEST(KNRC4, OutputAndEncryptShareOneStream) {
    Bytes key = hex("0102030405");
    auto rc4 = KNRC4::withKey(key.data(), 5);
    ASSERT_TRUE(rc4);
    EXPECT_EQ(rc4->output(), 0xB2);
    std::uint8_t rest[3] = {0, 0, 0};
    rc4->encrypt(rest, 3);
    EXPECT_EQ(Bytes(rest, rest + 3), (Bytes{0x39, 0x63, 0x05}));
    rc4->encrypt(rest, 0);   // nothing
    rc4->encrypt(rest, -1);  // nothing
    std::uint8_t buffer[4] = {0, 0, 0, 0};
    // Offset 1, length 2: only the middle two bytes change, and only two stream bytes are used.
    rc4->encrypt(buffer, 1, 2);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0x00, 0xF0, 0x3D, 0x00}));
    // An empty or null key gives no cipher, so the result must be tested before use.
    EXPECT_FALSE(KNRC4::withKey(key.data(), 0));
    EXPECT_FALSE(KNRC4::withKey(nullptr, 5));
}
