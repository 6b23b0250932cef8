/*
 * Checks how device records are built from cloud entries, decoded messages and hello replies, and
 * how a locally found device gets its token from such a record. Most tests parse a small JSON text
 * and compare typed getters, with stress on wrong types, which leave a field unset or zero instead
 * of failing the entry. The message test follows the longer path from packet bytes through the
 * codec and the record to the device and its transport. The rest cover copies of a record and what
 * it reveals about itself.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/Error.h"

#include "Ivok/IVOKCrypt.h"
#include "Ivok/IVOKMsg.h"
#include "Ivok/IvokDevice.h"
#include "devices/QZDataDevice.h"
#include "devices/QZDevFactory.h"
#include "devices/QZDevice.h"
#include "devices/QZIvokDevice.h"

using platform::Value;

namespace {

// Dereferences the parse result unchecked, so each text must be valid JSON, also where the record
// is expected to be refused.
Value json(const char* text) { return *Value::fromJson(text); }

// The result is null when the text is not a dictionary. Callers that use it directly must
// therefore pass one.
std::shared_ptr<QZDataDevice> parse(const char* text) {
    return QZDataDevice::dataWithJSONObject(json(text));
}

}  // namespace

TEST(QZDataDevice, NotADictionaryGivesNoRecord) {
    for (const char* text : {"[]", "3", "\"x\"", "null"}) {
        EXPECT_EQ(QZDataDevice::dataWithJSONObject(json(text)), nullptr) << text;
    }
}

// A numeric id becomes its decimal text, sign included, so both forms can be compared as strings.
// A missing id or one of another type leaves it unset but still gives a record.
TEST(QZDataDevice, DidFromTextOrNumber) {
    struct Case { const char* entry; std::optional<std::string> did; };
    const Case cases[] = {
        {R"({"did": 12345678})", "12345678"},
        {R"({"did": "abc"})", "abc"},
        {R"({"did": -5})", "-5"},
        {R"({})", std::nullopt},
        {R"({"did": [1]})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = parse(c.entry);
        ASSERT_NE(d, nullptr) << c.entry;
        EXPECT_EQ(d->did(), c.did) << c.entry;
    }
}

// A name of the wrong type counts as missing: with 7 as the name "Lamp" is used, and without a
// second name the result is unset.
TEST(QZDataDevice, NameFallsBackToDname) {
    struct Case { const char* entry; std::optional<std::string> name; };
    const Case cases[] = {
        {R"({"dname": "Lamp"})", "Lamp"},
        {R"({"name": "Desk", "dname": "Lamp"})", "Desk"},
        {R"({"name": 7, "dname": "Lamp"})", "Lamp"},
        {R"({"name": 7})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.entry)->name(), c.name) << c.entry;
}

// Numbers may arrive as text, so "32" reads as 32 and "1" as online. Text that is no number, null
// and dictionaries read as 0 or false.
TEST(QZDataDevice, NumbersAndFlagsReadTyped) {
    struct Case {
        const char* entry;
        std::int64_t pid, showMode, permitLevel;
        bool online;
    };
    const Case cases[] = {
        {R"({"pid": "3", "isOnline": "1"})", 3, 0, 0, true},
        {R"({"pid": 4, "isOnline": true})", 4, 0, 0, true},
        {R"({"isOnline": "abc"})", 0, 0, 0, false},
        {R"({"isOnline": 0, "pid": {}})", 0, 0, 0, false},
        {R"({"show_mode": null, "permitLevel": "32"})", 0, 0, 32, false},
        {R"({"show_mode": {"a": 1}, "permitLevel": 33})", 0, 0, 33, false},
        {R"({"show_mode": "2"})", 0, 2, 0, false},
    };
    for (const auto& c : cases) {
        auto d = parse(c.entry);
        EXPECT_EQ(d->pid(), c.pid) << c.entry;
        EXPECT_EQ(d->showMode(), c.showMode) << c.entry;
        EXPECT_EQ(d->permitLevel(), c.permitLevel) << c.entry;
        EXPECT_EQ(d->isOnline(), c.online) << c.entry;
    }
}

TEST(QZDataDevice, FullEntry) {
    auto d = parse(R"({"did": "1", "token": "t0k", "longitude": 1.5, "latitude": "2.25",
        "model": "a.plug.x1", "parent_id": "9", "parent_model": "a.gw.v1", "adminFlag": 1,
        "shareFlag": 0, "resetFlag": 1, "prop": {"on": true}, "localip": "10.0.0.2",
        "extra": {"fw_version": "1.2.3"}, "desc": "ok", "ssid": "home", "bssid": "aa:bb",
        "mac": "AA:BB:CC:DD:EE:FF", "method": ["x"], "rssi": -40})");
    EXPECT_EQ(d->token(), "t0k");
    EXPECT_DOUBLE_EQ(d->longitude(), 1.5);
    // The latitude arrives as text and the longitude as a number; both must give a double.
    EXPECT_DOUBLE_EQ(d->latitude(), 2.25);
    EXPECT_EQ(d->model(), "a.plug.x1");
    EXPECT_EQ(d->parent_id(), "9");
    EXPECT_EQ(d->parent_model(), "a.gw.v1");
    EXPECT_TRUE(d->adminFlag());
    EXPECT_FALSE(d->shareFlag());
    EXPECT_TRUE(d->resetFlag());
    EXPECT_EQ(d->prop(), json(R"({"on": true})"));
    EXPECT_EQ(d->localip(), "10.0.0.2");
    EXPECT_EQ(d->extra().getString("fw_version"), "1.2.3");
    EXPECT_EQ(d->desc(), "ok");
    EXPECT_EQ(d->ssid(), "home");
    EXPECT_EQ(d->bssid(), "aa:bb");
    EXPECT_EQ(d->mac(), "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(d->method(), json(R"(["x"])"));
    EXPECT_EQ(d->rssi(), -40);
}

TEST(QZDataDevice, WrongTypesLeaveZeroValues) {
    auto d = parse(R"({"token": 5, "extra": [1], "method": {"a": 1}, "mac": false})");
    // A numeric token is dropped, whereas a numeric id is turned into text.
    EXPECT_FALSE(d->token());
    // The extra field must be a dictionary and the method field a list; here each has the other's
    // shape and reads as null.
    EXPECT_TRUE(d->extra().isNull());
    EXPECT_TRUE(d->method().isNull());
    EXPECT_FALSE(d->mac());
    EXPECT_EQ(d->owner(), nullptr);
}

// The fields few devices have are stored apart: a copy of a record carries
// them as values of its own, and setting one back to zero reads as zero.
TEST(QZDataDevice, RareFieldsCopyWithTheRecordAndReadZeroWhenUnset) {
    auto d = parse(R"({"did": "1", "parent_id": "9", "desc": "ok", "longitude": -0.0, "rssi": -40,
        "method": ["x"], "owner": {"userid": 7}})");
    ASSERT_TRUE(d);
    // Copies the record itself and not the pointer to it, so the setters below must leave the
    // source untouched.
    QZDataDevice copy = *d;
    copy.setDesc(std::string("changed"));
    copy.setRssi(0);
    copy.setMethod(Value());
    EXPECT_EQ(d->desc(), "ok");
    EXPECT_EQ(d->rssi(), -40);
    EXPECT_EQ(d->method(), json(R"(["x"])"));
    EXPECT_EQ(copy.desc(), "changed");
    EXPECT_EQ(copy.rssi(), 0);
    EXPECT_TRUE(copy.method().isNull());
    EXPECT_EQ(copy.parent_id(), "9");
    // The owner is compared as a pointer: both records refer to the same owner object, unlike the
    // other fields.
    EXPECT_EQ(copy.owner(), d->owner());
    // A negative zero is a value of its own, not the zero of an unset field.
    EXPECT_TRUE(std::signbit(d->longitude()));

    auto plain = parse(R"({"did": "2"})");
    EXPECT_FALSE(plain->parent_id());
    EXPECT_FALSE(plain->desc());
    EXPECT_EQ(plain->rssi(), 0);
    EXPECT_EQ(plain->showMode(), 0);
    EXPECT_DOUBLE_EQ(plain->latitude(), 0);
    EXPECT_TRUE(plain->method().isNull());
    EXPECT_EQ(plain->owner(), nullptr);
}

TEST(QZDataDevice, PropIsKeptWhateverItsType) {
    EXPECT_EQ(parse(R"({"prop": [1, 2]})")->prop(), json("[1, 2]"));
    EXPECT_EQ(parse(R"({"prop": "on"})")->prop(), Value("on"));
}

// The owner's id is unified to text like the device id. An owner that is not a dictionary gives a
// null pointer, so it must be tested before use.
TEST(QZDataDevice, Owner) {
    auto d = parse(R"({"owner": {"userid": 987, "nickname": "Ann", "icon": "http://i/p.png"}})");
    ASSERT_NE(d->owner(), nullptr);
    EXPECT_EQ(d->owner()->userid(), "987");
    EXPECT_EQ(d->owner()->nickname(), "Ann");
    EXPECT_EQ(d->owner()->icon(), "http://i/p.png");

    EXPECT_EQ(parse(R"({"owner": {"userid": "654"}})")->owner()->userid(), "654");
    EXPECT_EQ(parse(R"({"owner": "x"})")->owner(), nullptr);
}

TEST(QZDataDevice, SubDeviceExtraKeepsValuesAsTheyAre) {
    auto e = QZDataDeviceExtra::dataWithJSONObject(
        json(R"({"sdid": 5, "sdname": "S", "sdmodel": "m", "sdcodes": {"a": 1}})"));
    ASSERT_NE(e, nullptr);
    // The sub-device id stays a number here, since these fields hold the raw values without
    // conversion.
    EXPECT_EQ(e->sdid(), Value(5));
    EXPECT_EQ(e->sdname(), Value("S"));
    EXPECT_EQ(e->sdcodes(), json(R"({"a": 1})"));
    EXPECT_EQ(QZDataDeviceExtra::dataWithJSONObject(json("[1]")), nullptr);
}

// The record of a hello reply as the codec decodes it from the wire, and a
// device found on the local network taking its token from that record.
TEST(QZDataDevice, FromADecodedHelloReplyAndTheFoundDeviceTakesItsToken) {
    platform::Bytes packet = {0x21, 0x31, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x2A, 0x6F,
                              0x00, 0x00, 0x03, 0xE8};
    // Byte i gets i as both hex digits: 0x00, 0x11, up to 0xFF for i = 15. A swapped or lost byte
    // would therefore be visible in the token text.
    for (int i = 0; i < 16; ++i) packet.push_back(static_cast<std::uint8_t>(0x10 * (i % 16) + i % 16));
    auto msg = IVOKCrypt::hDecryptWithData(packet);
    ASSERT_TRUE(msg);
    // The address is set on the message separately from the packet, and the record takes it as its
    // local address.
    msg->setSenderIp(std::string("fe80::1%lo"));
    auto record = QZDataDevice::dataWithIvokMsg(*msg);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->did(), "76399");
    EXPECT_EQ(record->token(), "00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(record->localip(), "fe80::1%lo");
    EXPECT_FALSE(record->model());
    EXPECT_FALSE(record->isOnline());

    auto device = QZDevFactory::deviceFromIvokDevice(IvokDevice{"76399", "Lamp", "a.lamp.v1", "fe80::1%lo"});
    // A device found on the network starts with an empty token; the record supplies it in the next
    // step.
    EXPECT_EQ(device->token(), "");
    ASSERT_TRUE(QZDevFactory::takeTokenFromHello(*device, *record));
    EXPECT_EQ(device->token(), "00112233445566778899AABBCCDDEEFF");
    // The transport keeps a token of its own, so updating the device alone would not be enough.
    auto transport = std::dynamic_pointer_cast<QZIvokDevice>(device->iotDevice());
    ASSERT_TRUE(transport);
    EXPECT_EQ(transport->token(), "00112233445566778899AABBCCDDEEFF");

    // Another device's reply, or one without a token, gives nothing.
    auto other = QZDevFactory::deviceFromIvokDevice(IvokDevice{"5", "Lamp", "a.lamp.v1", "127.0.0.9"});
    EXPECT_FALSE(QZDevFactory::takeTokenFromHello(*other, *record));
    EXPECT_EQ(other->token(), "");
    IVOKMsg bare;
    // The id matches the device this time, so the refusal can only come from the missing token.
    bare.setDeviceId(5);
    EXPECT_FALSE(QZDevFactory::takeTokenFromHello(*other, *QZDataDevice::dataWithIvokMsg(bare)));
}

TEST(QZDataDevice, FromHelloReply) {
    platform::Bytes token{'0', 'A', 'F', 'F'};
    // The id is treated as signed: these 64 bits are -2, and that is the text expected. The token
    // bytes are already characters and are taken as they are, while the decoded message above
    // gives its 16 bytes as 32 hex digits.
    auto d = QZDataDevice::dataWithHello(static_cast<std::int64_t>(0xFFFFFFFFFFFFFFFEull), token, "192.168.1.9");
    EXPECT_EQ(d->did(), "-2");
    EXPECT_EQ(d->token(), "0AFF");
    EXPECT_EQ(d->localip(), "192.168.1.9");
    EXPECT_FALSE(d->isOnline());
    EXPECT_FALSE(d->model());
}

TEST(QZDataDevice, RecordsHaveNoJsonFormAndDescriptionsHideTheToken) {
    auto d = parse(R"({"did": "77", "token": "secret-token-value", "model": "m.x"})");
    // Even a filled record gives an empty dictionary, so it cannot be stored and parsed again this
    // way.
    EXPECT_EQ(d->jsonObject(), Value::dictionary());
    auto text = d->description();
    // The description must still name the device by its id, so that it stays useful without the
    // token.
    EXPECT_NE(text.find("77"), std::string::npos);
    EXPECT_EQ(text.find("secret-token-value"), std::string::npos);
}
