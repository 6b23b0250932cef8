// The "fe95" service-data parser and the UUID texts.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "bluetooth/QZKorVanBleServiceInfo.h"
#include "bluetooth/QZUUIDString.h"
#include "platform/Encoding.h"

namespace {

// Each call parses into a new object, so no field can carry over from an earlier frame. The hex
// must be valid because the decoded value is taken without a check.
QZKorVanBleServiceInfo parse(const std::string& hex) {
    QZKorVanBleServiceInfo info;
    info.parseData(platform::hexDecode(hex).value());
    return info;
}

struct Case {
    const char* name;
    const char* hex;
    // No value means the frame was too short to hold the field, which is different from a field of
    // zeros.
    std::optional<std::string> frameControl;  // hex
    std::int64_t productId;
    std::int64_t frameCounter;
    std::optional<std::string> mac;
    std::int64_t capability;
    bool macInclude;
    bool capabilityInclude;
    std::uint64_t reserved;
    std::uint64_t version;
};

}  // namespace

TEST(QZKorVanBleServiceInfoTest, FrameVectors) {
    // Bytes 0-1 are the frame control and bytes 2-3 the product ID, both low byte first, so 98 00
    // is 0x0098 = 152. Byte 4 is the counter, bytes 5-10 the MAC and byte 11 the capability, which
    // keeps that place even when the MAC flag is off. Frame control 30 00 is 0x0030, bits 4 and 5,
    // for MAC and capability. 00 0c is 0x0C00, giving reserved 3 from bits 10-11, and 00 50 is
    // 0x5000, giving version 5 from the top four bits.
    const Case cases[] = {
        {"bare frame", "0000980007", "0000", 152, 7, std::nullopt, 0, false, false, 0, 0},
        {"MAC and capability", "30009800" "07" "a0b1c2d3e4f5" "1d", "3000", 152, 7, "a0b1c2d3e4f5", 0x1D, true, true, 0, 0},
        {"MAC only, 11 bytes", "10009800" "07" "a0b1c2d3e4f5", "1000", 152, 7, "a0b1c2d3e4f5", 0, true, false, 0, 0},
        {"capability flag, 11 bytes", "30009800" "07" "a0b1c2d3e4f5", "3000", 152, 7, "a0b1c2d3e4f5", 0, true, true, 0, 0},
        {"capability without MAC still at 11", "20009800" "07" "000000000000" "07", "2000", 152, 7, std::nullopt, 7, false, true, 0, 0},
        {"MAC flag, short frame", "1000980007a0b1", "1000", 152, 7, std::nullopt, 0, true, false, 0, 0},
        {"version 5", "0050ffff01", "0050", 0xFFFF, 1, std::nullopt, 0, false, false, 0, 5},
        {"reserved bits", "000c010002", "000c", 1, 2, std::nullopt, 0, false, false, 3, 0},
        {"4 bytes: no counter", "00000100", "0000", 1, 0, std::nullopt, 0, false, false, 0, 0},
        {"1 byte: no frame control", "ff", std::nullopt, 0, 0, std::nullopt, 0, false, false, 0, 0},
        {"empty", "", std::nullopt, 0, 0, std::nullopt, 0, false, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto info = parse(c.hex);
        EXPECT_EQ(info.data(), platform::hexDecode(c.hex).value());
        if (c.frameControl) {
            ASSERT_TRUE(info.frameControl());
            EXPECT_EQ(platform::hexEncode(*info.frameControl()), *c.frameControl);
        } else {
            EXPECT_FALSE(info.frameControl());
        }
        EXPECT_EQ(info.productId(), c.productId);
        EXPECT_EQ(info.frameCounter(), c.frameCounter);
        EXPECT_EQ(info.macAddress(), c.mac);
        EXPECT_EQ(info.capability(), c.capability);
        // The flags come from the frame control alone. A frame cut off before the MAC still
        // reports macInclude as true while macAddress has no value.
        EXPECT_EQ(info.macInclude(), c.macInclude);
        EXPECT_EQ(info.capabilityInclude(), c.capabilityInclude);
        EXPECT_EQ(info.frameControlReserved(), c.reserved);
        EXPECT_EQ(info.version(), c.version);
        // No vector sets bits 6 to 8, so these three fields must be absent in every case.
        EXPECT_FALSE(info.event());
        EXPECT_FALSE(info.manufactureData());
        EXPECT_FALSE(info.manufactureTitleData());
    }
}

TEST(QZKorVanBleServiceInfoTest, EveryFrameControlAndCapabilityBit) {
    // Bit n of the frame control alone sets exactly its own flag.
    using Flag = bool (QZKorVanBleServiceInfo::*)() const;
    // The position in this array is the bit number, so the order of the entries is part of the
    // test.
    const Flag flags[] = {&QZKorVanBleServiceInfo::factoryNew,       &QZKorVanBleServiceInfo::Connecting,
                          &QZKorVanBleServiceInfo::isCentral,        &QZKorVanBleServiceInfo::isEncrypted,
                          &QZKorVanBleServiceInfo::macInclude,       &QZKorVanBleServiceInfo::capabilityInclude,
                          &QZKorVanBleServiceInfo::eventInclude,     &QZKorVanBleServiceInfo::manuDataInclude,
                          &QZKorVanBleServiceInfo::manuTitleInclude, &QZKorVanBleServiceInfo::bindingCfm};
    for (int bit = 0; bit < 10; ++bit) {
        const unsigned f = 1u << bit;
        QZKorVanBleServiceInfo info;
        // The mask is split low byte first: bit 8 becomes 00 01. The three zeros fill the product
        // ID and the counter to make up the 5-byte frame.
        info.parseData({static_cast<std::uint8_t>(f & 0xFF), static_cast<std::uint8_t>(f >> 8), 0, 0, 0});
        // Checking the other nine flags as well catches a getter that reads a neighbouring bit.
        for (int other = 0; other < 10; ++other) EXPECT_EQ((info.*flags[other])(), other == bit) << bit << "/" << other;
    }

    // Capability 0x1D: connectable, no central, security, bonding 3.
    const auto info = parse("30009800" "07" "a0b1c2d3e4f5" "1d");
    EXPECT_TRUE(info.connectable());
    EXPECT_FALSE(info.beCentral());
    EXPECT_TRUE(info.encryptAbility());
    EXPECT_EQ(info.bondAbility(), 3u);
    EXPECT_EQ(info.capabilityReserved(), 0u);
    EXPECT_EQ(parse("20009800" "07" "000000000000" "e0").capabilityReserved(), 7u);
}

TEST(QZKorVanBleServiceInfoTest, ReadsOnlyInsideTheData) {
    const auto info = parse("0102030405");
    EXPECT_EQ(info.bytes(3, 2), (platform::Bytes{4, 5}));
    EXPECT_FALSE(info.bytes(4, 2));
    EXPECT_FALSE(info.bytes(-1, 2));
    // Start plus length would overflow a signed 64-bit integer here, so the range check must
    // refuse it without relying on that sum.
    EXPECT_FALSE(info.bytes(2, std::numeric_limits<std::int64_t>::max()));
    // An empty range that starts exactly at the end is still inside the data and gives empty
    // bytes, not a missing value.
    EXPECT_EQ(info.bytes(5, 0), platform::Bytes{});
    EXPECT_EQ(info.byte(4), 5);
    // Outside the data byte() answers 0, which a caller cannot tell from a stored zero. bytes() is
    // the call that reports the difference.
    EXPECT_EQ(info.byte(5), 0);
    EXPECT_EQ(info.byte(-1), 0);
    EXPECT_EQ(QZKorVanBleServiceInfo::bitMask(12, 4), 0xF000u);
    // Four bits from bit 30 would reach bit 33. Only bits 30 and 31 fit, which leaves 0xC0000000.
    EXPECT_EQ(QZKorVanBleServiceInfo::bitMask(30, 4), 0xC0000000u);  // bits 0-31 only
    // 0x5000 shifted right by 12 is 5, and the 4-bit width keeps all of it.
    EXPECT_EQ(QZKorVanBleServiceInfo::bitsFromInteger(0x5000, 12, 4), 5);
}

TEST(QZKorVanBleServiceInfoTest, Description) {
    // The capability byte 0x1D is printed in decimal as 29, and its single bits follow on the last
    // line. Fields the frame does not carry are printed as (null).
    const auto text = parse("30009800" "07" "a0b1c2d3e4f5" "1d").description();
    EXPECT_EQ(text,
              "serviceInfo:\n"
              " Frame Control:<3000>\n"
              "(factory new:0, Connecting:0, isCentral:0, isEncrypted:0, macinclude:1, capabilityinclude:1, "
              "eventInclude:0, manudataInclude:0, manuTitleInclude:0, bindingCfm:0, reserved:0, version:0)\n"
              " Product ID:152\n"
              " Frame Counter:7\n"
              " MAC address:a0b1c2d3e4f5\n"
              " Capability:29\n"
              " Event:(null)\n"
              " Manufacture Data:(null)\n"
              " Manufacture title data:(null)\n"
              "capability:(connectable:1, beCentral:0, security:1, bonding:3, reserved:0)\n");
}

TEST(QZUUIDStringTest, SixteenAndOneHundredTwentyEightBitTexts) {
    EXPECT_EQ(qz_UUIDString(platform::bt::UUID::from16(0xFE95)), "FE95");
    EXPECT_EQ(qz_UUIDString(*platform::bt::UUID::fromString("0001")), "0001");
    // This is 0xFE95 written out on the Bluetooth base UUID. It keeps its long form instead of
    // being shortened to FE95.
    const auto text = qz_UUIDString(*platform::bt::UUID::fromString("0000fe95-0000-1000-8000-00805f9b34fb"));
    EXPECT_EQ(text, "0000FE95-0000-1000-8000-00805F9B34FB");
    EXPECT_EQ(text.size(), 36u);
}
