// Binding a family device: the two cloud requests and replies, DID values,
// and the bind machine against the simulated device and the loopback cloud
// (the simulator's "/device/bltapplydid" and "/device/bltbind").
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "BluetoothTestSupport.h"
#include "KorVanCloudTestSupport.h"
#include "bluetooth/QZBtDeviceKorVan.h"
#include "bluetooth/QZDeviceBluetoothKorVanDidRequests.h"
#include "bluetooth/QZDeviceBluetoothKorVanUtil.h"
#include "bluetooth/QZKorVanBleBindFiniteStateMachine.h"
#include "cloud/tests/CloudSimFixture.h"
#include "platform/Encoding.h"
#include "platform/Log.h"
#include "testing/ManualTime.h"
#include "testing/SimulatedKorVanDevice.h"

using Bind = QZKorVanBleBindFiniteStateMachine;
using ombrik::test::SimulatedKorVanDevice;

namespace {

platform::Bytes bytes(const std::string& text) { return platform::Bytes(text.begin(), text.end()); }

}  // namespace

TEST(KorVanBindRequestTest, RequestsAndReplies) {
    QZDeviceBluetoothKorVanDidApplyRequest apply;
    EXPECT_EQ(apply.api(), "/device/bltapplydid");
    // Fields that were not set are left out of the JSON altogether, so an untouched request gives
    // an empty dictionary and not one filled with nulls.
    EXPECT_EQ(apply.jsonObject(), platform::Value(platform::Dictionary{}));
    apply.setMac(std::string("F6:E5:D4:C3:B2:A1"));
    apply.setModel(std::string("152"));
    // Bytes become lower-case hex with two digits each, leading zeros kept: 0x00, 0x01, 0xAB
    // starts the text "0001ab", and 12 bytes give 24 characters.
    apply.setDeviceLoginToken(platform::Bytes{0x00, 0x01, 0xAB, 0xCD, 0xEF, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0xFF});
    auto j = apply.jsonObject();
    EXPECT_EQ(*j.find("token")->asString(), "0001abcdef102030405060ff");
    EXPECT_FALSE(j.contains("did"));
    apply.setOldDID(std::string("blt.1.abc"));
    EXPECT_EQ(*apply.jsonObject().find("did")->asString(), "blt.1.abc");
    EXPECT_EQ(*apply.jsonObject().find("mac")->asString(), "F6:E5:D4:C3:B2:A1");

    QZDeviceBluetoothKorVanDidBindRequest bind;
    EXPECT_EQ(bind.api(), "/device/bltbind");
    bind.setDid(std::string("blt.1.abc"));
    bind.setDeviceLoginToken(platform::Bytes(12, 0x0A));
    // The props list depends on the beacon key alone; with a DID and a token set but no key it is
    // still missing.
    EXPECT_FALSE(bind.jsonObject().contains("props"));
    bind.setBeaconkey(platform::Bytes{0xBE, 0xAC, 0x01});
    // Held as a copy, so that prop below refers into a value this test keeps.
    const auto props = *bind.jsonObject().find("props");
    ASSERT_TRUE(props.isList());
    ASSERT_EQ(props.asList()->size(), 1u);
    const auto& prop = (*props.asList())[0];
    EXPECT_EQ(*prop.find("type")->asString(), "prop");
    EXPECT_EQ(*prop.find("key")->asString(), "bind_key");
    EXPECT_EQ(*prop.find("value")->asString(), "beac01");
    EXPECT_EQ(*bind.jsonObject().find("token")->asString(), "0a0a0a0a0a0a0a0a0a0a0a0a");

    // Replies: a value of the wrong type reads as absent.
    struct ApplyCase {
        const char* reply;
        std::int64_t code;
        std::optional<std::string> did;
    };
    // The code may come as text, so "-3" gives -3, but the DID has to be text inside a dictionary:
    // the number 12 and a bare string as the result both give no DID, while the code is still
    // read.
    const ApplyCase applies[] = {
        {R"({"code":0,"result":{"did":"blt.2.x"}})", 0, "blt.2.x"},
        {R"({"code":"-3","message":"m"})", -3, std::nullopt},
        {R"({"code":0,"result":{"did":12}})", 0, std::nullopt},
        {R"({"code":0,"result":"blt.2.x"})", 0, std::nullopt},
    };
    for (const auto& c : applies) {
        SCOPED_TRACE(c.reply);
        auto r = QZDeviceBluetoothKorVanDidApplyResponse::responseWithJSONObject(
            QZSafeDictionary::safeDict(platform::Value::fromJson(c.reply).value()));
        EXPECT_EQ(r->code(), c.code);
        EXPECT_EQ(r->did(), c.did);
    }
    struct BindCase {
        const char* reply;
        bool bound;
    };
    // Only true or a number other than zero counts as bound, so 1 and 2.5 pass. A missing result,
    // a dictionary, 0 and any text, even "1", all mean not bound.
    const BindCase binds[] = {
        {R"({"code":0,"result":true})", true},   {R"({"code":0,"result":1})", true},
        {R"({"code":0,"result":false})", false}, {R"({"code":0})", false},
        {R"({"code":0,"result":{"a":1}})", false}, {R"({"code":0,"result":0})", false},
        // Read typed: texts are not numbers here, whatever they spell.
        {R"({"code":0,"result":"1"})", false}, {R"({"code":0,"result":"true"})", false},
        {R"({"code":0,"result":2.5})", true},
    };
    for (const auto& c : binds) {
        SCOPED_TRACE(c.reply);
        auto r = QZDeviceBluetoothKorVanDidBindResponse::responseWithJSONObject(
            QZSafeDictionary::safeDict(platform::Value::fromJson(c.reply).value()));
        EXPECT_EQ(r->bindSuccess(), c.bound);
    }
}

TEST(KorVanBindRequestTest, DidValues) {
    // 12 bytes: 8 zero bytes in front; 25 bytes: the last 20.
    const std::string did12 = "blt.1.abcdef";
    platform::Bytes expected12(8, 0);
    expected12.insert(expected12.end(), did12.begin(), did12.end());
    EXPECT_EQ(Bind::didValue(did12), expected12);
    const std::string did25 = "blt.1.abcdefghijklmnopqrs";
    ASSERT_EQ(did25.size(), 25u);
    // 25 - 20 = 5, so the first five characters "blt.1" are cut and the value starts at the second
    // dot.
    EXPECT_EQ(Bind::didValue(did25), bytes(did25.substr(5)));
    EXPECT_EQ(Bind::didValue(did12).size(), 20u);

    // Reading back: leading zeros dropped, "BLT." in any case, all FF or no
    // valid DID is none.
    EXPECT_EQ(Bind::didFromValue(expected12), did12);
    // Seven characters go out behind 13 zero bytes and come back with their own letter case; only
    // the search for the marker ignores case.
    EXPECT_EQ(Bind::didFromValue(Bind::didValue("BlT.3.Q")), "BlT.3.Q");
    EXPECT_FALSE(Bind::didFromValue(platform::Bytes(20, 0xFF)));
    // Dashes in place of dots leave no "blt." in the value.
    EXPECT_FALSE(Bind::didFromValue(Bind::didValue("blt-1-abc")));
    // The marker is there, but 0xC3 opens a two-byte sequence and 0x28 cannot continue it, so the
    // value is rejected as text before the marker can count.
    EXPECT_FALSE(Bind::didFromValue(platform::Bytes{0xC3, 0x28, 'B', 'L', 'T', '.'}));  // not UTF-8
    // Valid (the marker stands past byte 19) with nothing but zeros up to
    // byte 19: the DID text is empty, not absent.
    platform::Bytes zerosThenMarker(20, 0);
    for (char c : std::string("BLT.9")) zerosThenMarker.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(Bind::didFromValue(zerosThenMarker), std::optional<std::string>(""));
    // Empty data holds no byte other than FF and so passes, whereas absent data does not.
    EXPECT_TRUE(Bind::isDataAllFF(platform::Bytes{}));
    EXPECT_FALSE(Bind::isDataAllFF(std::nullopt));
    // The marker may stand anywhere in the value, not only at its start.
    EXPECT_TRUE(Bind::isValidDid(bytes("x.blt.y")));
}

using bttest::KorVanBindTest;
using bttest::Results;
using bttest::kToken;
using bttest::kUser;

namespace {

// Every log line written while a test runs, at every level.
std::mutex logMutex;
std::vector<std::string> logLines;
// Both views are copied into the stored line, and the list is touched only under logMutex, here
// and where the test reads it.
void captureLog(platform::log::Level, std::string_view tag, std::string_view message) {
    std::lock_guard lock(logMutex);
    logLines.emplace_back(std::string(tag) + " " + std::string(message));
}

}  // namespace

TEST_F(KorVanBindTest, FreshDeviceGetsItsDidAndIsBound) {
    ASSERT_TRUE(makeDevice());
    // Level and sink belong to the whole process, so the old level is saved and put back, and the
    // sink is removed before the checks begin.
    const auto previousLevel = platform::log::level();
    platform::log::setLevel(platform::log::Level::Debug);
    platform::log::setSink(&captureLog);
    const auto results = bind();
    platform::log::setSink(nullptr);
    platform::log::setLevel(previousLevel);
    // Comparing the whole list also catches a second report, because bind() lets the clock run on
    // for a second after the first one.
    EXPECT_EQ(results, (Results{{true, 6}}));
    {
        // Neither the token nor the beacon key reached a log line.
        std::lock_guard lock(logMutex);
        for (const auto& line : logLines) {
            EXPECT_EQ(line.find(platform::hexEncode(kToken)), std::string::npos) << line;
            EXPECT_EQ(line.find(platform::hexEncode(simulated->value("0014"))), std::string::npos) << line;
        }
    }
    // The fixture's own pointer is used because the device has let go of its machine by now, as
    // the empty bindFSM() below shows.
    EXPECT_EQ(machine->currentState(), Bind::Bound);
    ASSERT_TRUE(device->did());
    const std::string did = *device->did();
    EXPECT_EQ(did.rfind("blt.1.", 0), 0u);
    // The DID went to 0013 as 20 bytes, and the success code to 0010.
    EXPECT_EQ(simulated->didValue(), Bind::didValue(did));
    EXPECT_EQ(simulated->bindOutcome(), SimulatedKorVanDevice::BindOutcome::Success);
    EXPECT_EQ(device->firmwareVersion(), "1.0.0");
    EXPECT_TRUE(device->isOnline());
    EXPECT_FALSE(device->bindFSM());

    // The cloud saw the device's token and bind key; its log shows neither.
    auto seen = sim_->bleDevice(did);
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["token"], platform::hexEncode(kToken));
    EXPECT_EQ((*seen)["bindKey"], platform::hexEncode(simulated->value("0014")));
    EXPECT_EQ((*seen)["owner"], kUser);
    // The default mac a0b1c2d3e4f5 is sent with its byte order reversed, in upper case and with
    // colons.
    EXPECT_EQ((*seen)["mac"], "F5:E4:D3:C2:B1:A0");
    const auto applies = requests("cloud", "/app/device/bltapplydid");
    ASSERT_EQ(applies.size(), 1u);
    EXPECT_EQ(applies[0]["params"]["token"], "(set)");
    EXPECT_EQ(applies[0]["params"]["mac"], "F5:E4:D3:C2:B1:A0");
    EXPECT_EQ(applies[0]["params"]["model"], "152");
    // A device without a valid DID has no old one to report, so the key is absent.
    EXPECT_FALSE(applies[0]["params"].contains("did"));
    const auto binds = requests("cloud", "/app/device/bltbind");
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(binds[0]["params"]["props"][0]["value"], "(set)");
}

TEST_F(KorVanBindTest, DeviceWithAValidDidKeepsIt) {
    // The DID is already in 0013 when binding starts, so it goes to the cloud as the old DID. The
    // one that comes back is the same, which leaves nothing to write to the device.
    ASSERT_TRUE(makeDevice([](SimulatedKorVanDevice& d) { d.setValue("0013", Bind::didValue("BLT.1.held42")); },
                           "a1b2c3d4e5f6"));
    EXPECT_EQ(bind(), (Results{{true, 6}}));
    EXPECT_EQ(device->did(), "BLT.1.held42");
    EXPECT_TRUE(writesTo("0013").empty());  // nothing written to 0013
    const auto applies = requests("cloud", "/app/device/bltapplydid");
    ASSERT_EQ(applies.size(), 1u);
    EXPECT_EQ(applies[0]["params"]["did"], "BLT.1.held42");
    EXPECT_EQ(applies[0]["params"]["mac"], "F6:E5:D4:C3:B2:A1");
}

TEST_F(KorVanBindTest, FailureTable) {
    struct Case {
        const char* name;
        std::function<void(SimulatedKorVanDevice&)> configure;
        std::function<void(cloudsim::Simulator&)> cloud;
        // The single result expected from bind(): success flag first, then the code.
        std::pair<bool, std::int64_t> result;
        // What the device itself learned through 0010, checked apart from what the caller was
        // told.
        SimulatedKorVanDevice::BindOutcome told;
        // Only the first row sets its own mac. It belongs to the device the scenario lists as
        // blt.1.cloudside, while the simulated device holds blt.1.deviceside, and this
        // disagreement ends the bind with code 7.
        std::string mac = "a0b1c2d3e4f5";
    };
    using Told = SimulatedKorVanDevice::BindOutcome;
    auto fault = [](const char* json) {
        return [json](cloudsim::Simulator& s) {
            std::string error;
            // ASSERT_TRUE leaves only this inner function, so a fault the simulator rejects is
            // reported but does not stop the loop over the cases.
            ASSERT_TRUE(s.addFault(cloudsim::Json::parse(json), &error)) << error;
        };
    };
    auto none = [](SimulatedKorVanDevice&) {};
    auto noCloud = [](cloudsim::Simulator&) {};
    // The device is told Failure whenever 0010 can still be written. Told::None marks the rows
    // where it cannot: the connection is refused, the fe95 service is missing, or 0010 itself
    // refuses the write. Result codes follow the failing step, for example 3 for the HTTP 503 and
    // 4 for a reply without a DID, while a reply code of -1 and a refused bind both give 0.
    const Case cases[] = {
        {"another DID in the cloud", [](SimulatedKorVanDevice& d) { d.setValue("0013", Bind::didValue("blt.1.deviceside")); },
         noCloud, {false, 7}, Told::Failure, "112233445566"},
        {"no beacon key", [](SimulatedKorVanDevice& d) { d.faults().beaconKeyUnreadable = true; }, noCloud,
         {false, 7}, Told::Failure},
        {"apply code -1", none, fault(R"({"path":"/app/device/bltapplydid","patch":[{"pointer":"/code","value":-1}]})"),
         {false, 0}, Told::Failure},
        {"apply 503", none, fault(R"({"path":"/app/device/bltapplydid","status":503,"body":"busy"})"), {false, 3},
         Told::Failure},
        {"apply without did", none, fault(R"({"path":"/app/device/bltapplydid","patch":[{"pointer":"/result","value":{}}]})"),
         {false, 4}, Told::Failure},
        {"bind refused", none, fault(R"({"path":"/app/device/bltbind","patch":[{"pointer":"/result","value":false}]})"),
         {false, 0}, Told::Failure},
        {"connect refused", [](SimulatedKorVanDevice& d) { d.faults().refuseConnection = true; }, noCloud, {false, 2},
         Told::None},
        {"no fe95", [](SimulatedKorVanDevice& d) { d.faults().noFamilyService = true; }, noCloud, {false, 5}, Told::None},
        {"DID write refused", [](SimulatedKorVanDevice& d) { d.faults().writeErrors = {"0013"}; }, noCloud, {false, 5},
         Told::Failure},
        {"success code refused", [](SimulatedKorVanDevice& d) { d.faults().writeErrors = {"0010"}; }, noCloud,
         {false, 5}, Told::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults stay in the simulator until cleared, so one row's fault would otherwise also
        // answer the next row's requests.
        sim_->clearFaults();
        c.cloud(*sim_);
        ASSERT_TRUE(makeDevice(c.configure, c.mac));
        EXPECT_EQ(bind(), (Results{c.result}));
        EXPECT_EQ(simulated->bindOutcome(), c.told);
        EXPECT_FALSE(device->bindFSM());
        // The final state is checked only where a failure code reached the device; the other rows
        // leave it open.
        if (c.told == Told::Failure) {
            EXPECT_EQ(machine->currentState(), Bind::Failed);
        }
        // The link is closed and its events are delivered before the next row replaces both the
        // device and its simulated side.
        device->disconnect();
        time.runFor(1);
    }
}

TEST_F(KorVanBindTest, AMissingLoginTokenIsRefusedBeforeAnythingIsSent) {
    // No token and an empty token have to be refused alike.
    for (const auto& token : {std::optional<platform::Bytes>(), std::optional<platform::Bytes>(platform::Bytes{})}) {
        ASSERT_TRUE(makeDevice());
        device->setLoginToken(token);
        Results results;
        device->bindWithErrorCodeCallback([&](bool ok, std::int64_t code) { results.emplace_back(ok, code); });
        // The clock has not run yet, so the refusal must arrive within the bind call itself.
        EXPECT_EQ(results, (Results{{false, 7}}));
        EXPECT_FALSE(device->bindFSM());
        // Five more seconds would bring out a second report or a late connection attempt; the
        // counts below show neither took place.
        time.runFor(5);
        EXPECT_EQ(results.size(), 1u);
        EXPECT_EQ(simulated->connectCount(), 0);
        EXPECT_TRUE(simulated->writes().empty());
        EXPECT_EQ(requests("cloud", "/app/device/bltapplydid").size(), 0u);
        EXPECT_EQ(requests("cloud", "/app/device/bltbind").size(), 0u);
    }
}

TEST_F(KorVanBindTest, ADropInEachStepEndsWithOneFailure) {
    // Steps: services, characteristics, read 0013, write 0013, read 0014,
    // read 0004, write 0010.
    for (int step = 1; step <= 7; ++step) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(makeDevice([&](SimulatedKorVanDevice& d) { d.faults().dropAtStep = step; }));
        const auto results = bind();
        // Stops the test here if the list is empty, since results[0] is read next.
        ASSERT_EQ(results.size(), 1u);
        EXPECT_FALSE(results[0].first);
        // Only Success is ruled out. Once the link has dropped, a failure code may have no way to
        // reach the device, so None is accepted too.
        EXPECT_NE(simulated->bindOutcome(), SimulatedKorVanDevice::BindOutcome::Success);
        device->disconnect();
        time.runFor(1);
    }
}

TEST_F(KorVanBindTest, AnUnconfirmedClosingWriteEndsAtTheTimeOutAndCancelReportsNothing) {
    // The device takes the write to 0010 but never confirms it, so the machine reaches Bound while
    // the caller still waits for a result.
    ASSERT_TRUE(makeDevice([](SimulatedKorVanDevice& d) { d.faults().unconfirmedWrites = {"0010"}; }));
    std::vector<std::pair<bool, std::int64_t>> results;
    device->bindWithErrorCodeCallback([&](bool ok, std::int64_t code) { results.emplace_back(ok, code); });
    // A pointer of the test's own, so the state can be read whatever the device does with its
    // machine.
    auto m = device->bindFSM();
    // Waits in real time for the cloud's replies, at most 10 seconds, and leaves the manual clock
    // alone, so the bind time-out is not used up here.
    time.runMainUntil([&] { return m->currentState() == Bind::Bound; }, 10.0);
    // Stops one second short of the time-out, where nothing may be reported yet; the two seconds
    // that follow carry the clock past it and bring the single failure.
    time.runFor(QZBtDeviceKorVan::kBindTimeoutInterval - 1);
    EXPECT_TRUE(results.empty());
    time.runFor(2);
    EXPECT_EQ(results, (Results{{false, 7}}));

    // Cancel: no result, the block runs, the device stays connected.
    simulated->faults().unconfirmedWrites.clear();
    simulated->faults().ignoreStartCodes = false;
    // The second bind reports into the same list, so the time-out's entry has to go first.
    results.clear();
    int cancelled = 0;
    device->bindWithErrorCodeCallback([&](bool ok, std::int64_t code) { results.emplace_back(ok, code); });
    // Lets the second bind get under way, so that the cancel meets a running machine.
    time.runUntilIdle();
    device->cancelBindWithCallback([&] { ++cancelled; });
    // The condition is never true, so the main loop runs for the full half second of real time and
    // a late cloud reply can still come in. The 70 seconds after it do the same for timers on the
    // manual clock.
    time.runMainUntil([] { return false; }, 0.5);
    time.runFor(70);
    EXPECT_EQ(cancelled, 1);
    EXPECT_TRUE(results.empty());
}
