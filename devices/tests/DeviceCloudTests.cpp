// The device road against the loopback cloud: the shared device list and
// device commands sent as cloud RPCs.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/tests/CloudSimFixture.h"
#include "devices/QZDevFactory.h"
#include "devices/QZDevice.h"
#include "devices/QZDeviceListManager.h"
#include "devices/QZDeviceRPCRequest.h"
#include "devices/QZIvokDevice.h"

namespace {

using cloud_test::Json;
using platform::Value;

// The account that the tests hand off to the app. scenario() gives it two devices of its own and
// shares a third with it.
constexpr const char* kUser = "1000001";

cloudsim::DeviceSpec deviceSpec(std::string did, std::string model, std::string owner, Json props = Json::object()) {
    cloudsim::DeviceSpec d;
    d.did = std::move(did);
    d.model = std::move(model);
    // Reads d.did because the move above has left did in an unspecified state.
    d.name = d.did + " name";
    d.owner = std::move(owner);
    d.props = std::move(props);
    return d;
}

// Records what a command delivered.
struct CommandOutcome {
    // Set by either block, so a test waits for this alone and then looks at reply or error to see
    // which one ran.
    bool done = false;
    std::optional<QZSafeDictionary> reply;
    std::optional<platform::Error> error;
};

// Shared ownership lets the blocks hold the outcome, so a reply that comes late still writes to a
// live object.
std::shared_ptr<CommandOutcome> outcome() { return std::make_shared<CommandOutcome>(); }
QZDeviceSuccessBlock successOf(const std::shared_ptr<CommandOutcome>& o) {
    return [o](const QZSafeDictionary& reply) {
        o->done = true;
        o->reply = reply;
    };
}
QZDeviceFailureBlock failureOf(const std::shared_ptr<CommandOutcome>& o) {
    return [o](const platform::Error& error) {
        o->done = true;
        o->error = error;
    };
}

// A device class that asks for extra information and keeps what it gets.
class ExtraInfoDevice : public QZDevice {
public:
    // Makes the list manager ask the cloud for this device's extra information after a refresh.
    bool isNeedGetExtraInfo() const override { return true; }
    void parseExtraInfo(const Value& info) override { parsed.push_back(info); }
    // One entry for each delivery, so a test can also see that the information came exactly once.
    std::vector<Value> parsed;
};

// Runs the device code against a fresh simulator scenario. A test that needs an account calls
// handOff() first; those that skip it check what happens without one.
class DeviceCloudTest : public cloud_test::CloudSimTest {
protected:
    // Seen from kUser this covers each relation: an own plug with a mixed-case did, a lamp shared
    // by the other account, an own sensor with extra information, and a device of the other
    // account that is not shared and must not be listed.
    cloudsim::Scenario scenario() const override {
        auto s = cloud_test::twoAccountScenario();
        auto plug = deviceSpec("Lumi.Plug01", "a.plug.v1", kUser, {{"power", "on"}});
        auto lamp = deviceSpec("2002", "a.lamp.v1", "1000002", {{"power", "off"}, {"bright", 30}});
        lamp.sharedWith = {kUser};
        auto sensor = deviceSpec("3003", "a.sensor.v1", kUser);
        sensor.extraInfo = Json{{"battery", 80}};
        auto stranger = deviceSpec("4004", "a.plug.v1", "1000002");
        s.devices = {plug, lamp, sensor, stranger};
        return s;
    }

    void SetUp() override {
        cloud_test::CloudSimTest::SetUp();
        // The factory's registrations are static and outlive a test, so they are cleared both
        // before and after each one. Otherwise a class defined by one test would shape the devices
        // of the next.
        QZDevFactory::unregisterAllDevices();
        QZDevFactory::removeAllDefinedClasses();
    }

    void TearDown() override {
        cloud_test::CloudSimTest::TearDown();
        QZDevFactory::unregisterAllDevices();
        QZDevFactory::removeAllDefinedClasses();
        // Runs what is still queued on the main loop here, so that it does not run inside the next
        // test.
        platform::RunLoop::main()->runUntilIdle();
    }

    // Refreshes the shared list and answers the codes announced by the time
    // `count` announcements arrived and every request it made has ended.
    std::vector<std::int64_t> refreshAndWait(std::size_t count = 1) {
        const auto& manager = QZDeviceListManager::sharedManager();
        std::vector<std::int64_t> codes;
        auto& center = platform::NotificationCenter::defaultCenter();
        auto token = center.addObserver(nullptr, manager->notificationNameForUIUpdate(), nullptr, nullptr,
                                        [&](const platform::Notification& n) {
                                            // -999 stands for an announcement without an integer
                                            // code, which then fails the comparison with the
                                            // expected codes.
                                            codes.push_back(n.userInfo.getInt(QZManagerBase::kResponseCodeKey).value_or(-999));
                                        });
        manager->refresh();
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void. On a timeout the codes seen so far are still returned.
        EXPECT_TRUE(runUntil([&] { return codes.size() >= count; }));
        // Draining before the observer is removed also collects announcements beyond count, so an
        // exact comparison by the caller catches a surplus one.
        drain();
        // The observer holds a reference to the local codes and must be gone before this function
        // returns.
        center.removeObserver(token);
        return codes;
    }

    std::vector<std::string> listedDids() const {
        std::vector<std::string> out;
        for (const auto& d : *QZDeviceListManager::sharedManager()->getDataList()) out.push_back(d->did().value_or(""));
        return out;
    }

    void addFault(const char* json) {
        std::string error;
        // A fatal assertion leaves only this helper: after a rejected fault the test is marked as
        // failed but continues with its next line.
        ASSERT_TRUE(sim_->addFault(Json::parse(json), &error)) << error;
    }

    std::shared_ptr<QZIvokDevice> cloudTransport(const std::string& did, const std::string& model) {
        auto transport = QZIvokDevice::create();
        transport->setDid(did);
        transport->setModel(model);
        // The location selects the road: with this value a payload is posted to the cloud under
        // /app/home/rpc/ and the did.
        transport->setLocation(QZDevice::kLocationCloud);
        return transport;
    }
};

// Checks the whole effect of one refresh: the announcements, the order of the list, lookup by did,
// the counts and the requests that were made.
TEST_F(DeviceCloudTest, RefreshAnnouncesCodeZeroAndFindsDevicesWhateverTheCase) {
    handOff(kUser);
    // The list, then the extra information that the cloud has for 3003.
    EXPECT_EQ(refreshAndWait(2), (std::vector<std::int64_t>{0, 0}));
    EXPECT_EQ(listedDids(), (std::vector<std::string>{"Lumi.Plug01", "2002", "3003"}));
    const auto& manager = QZDeviceListManager::sharedManager();
    for (const char* did : {"lumi.plug01", "LUMI.PLUG01", "Lumi.Plug01"}) {
        auto device = manager->getDeviceWithId(std::string(did));
        ASSERT_TRUE(device) << did;
        // The lookup ignores case, but the device keeps the did as the cloud spelled it.
        EXPECT_EQ(device->did(), "Lumi.Plug01");
        EXPECT_TRUE(device->isOnline());
        EXPECT_TRUE(device->isFromServer());
        EXPECT_EQ(device->location(), QZDevice::kLocationCloud);
    }
    // 4004 belongs to the other account and is not shared with kUser, so it is not found.
    EXPECT_EQ(manager->getDeviceWithId(std::string("4004")), nullptr);
    // The two own devices are Lumi.Plug01 and 3003, and the shared one is 2002, which makes 3 in
    // total.
    EXPECT_EQ(manager->bindedDeviceNum(), 2);
    EXPECT_EQ(manager->sharedDeviceNum(), 1);
    EXPECT_EQ(manager->totalDeviceNum(), 3);

    auto lists = requests("cloud", "/app/home/device_list");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0]["outcome"], "ok");
    // A full refresh sends neither of these optional parameters.
    EXPECT_FALSE(lists[0]["params"].contains("localDidList"));
    EXPECT_FALSE(lists[0]["params"].contains("checkMoreWifi"));
    // Extra information is asked after every full refresh.
    EXPECT_EQ(requests("cloud", "/app/device/extra_info").size(), 1u);
}

TEST_F(DeviceCloudTest, ExtraInformationReachesTheDevicesThatAskForIt) {
    // The class must be defined and tied to the model before the refresh, since the devices are
    // created from the reply. The cast below fails if the sensor was made as another class.
    QZDevFactory::defineDeviceClass(std::make_shared<const QZDeviceClass>(
        QZDeviceClass{"ExtraInfoDevice", 0, nullptr, [] { return std::make_shared<ExtraInfoDevice>(); }}));
    QZDevFactory::registerDeviceModelId("a.sensor.v1", "ExtraInfoDevice", false);
    handOff(kUser);
    // The list, then the extra information.
    EXPECT_EQ(refreshAndWait(2), (std::vector<std::int64_t>{0, 0}));
    auto sensor = std::dynamic_pointer_cast<ExtraInfoDevice>(
        QZDeviceListManager::sharedManager()->getDeviceWithId(std::string("3003")));
    ASSERT_TRUE(sensor);
    ASSERT_EQ(sensor->parsed.size(), 1u);
    EXPECT_EQ(sensor->parsed[0].getInt("battery"), 80);
    auto asked = requests("cloud", "/app/device/extra_info");
    ASSERT_EQ(asked.size(), 1u);
    // Three devices are listed, but only the sensor's did is asked for.
    EXPECT_EQ(asked[0]["params"]["dids"], Json::array({"3003"}));
}

TEST_F(DeviceCloudTest, AnOlderRefreshsLateReplyChangesNothing) {
    handOff(kUser);
    // The fault applies to one request only: the older refresh gets an empty list 400 ms late,
    // while the newer one gets the normal reply.
    addFault(R"({"service": "cloud", "path": "/app/home/device_list", "count": 1, "delayMs": 400,
                 "patch": [{"pointer": "/result/list", "value": []}]})");
    const auto& manager = QZDeviceListManager::sharedManager();
    manager->refresh();  // the older one: late, with an empty list
    // It reached the cloud before the newer one goes out.
    ASSERT_TRUE(runUntil([&] { return sim_->faults().at(0).value("fired", 0) == 1; }));
    EXPECT_EQ(refreshAndWait(2), (std::vector<std::int64_t>{0, 0}));
    drain();  // the older reply arrives too
    EXPECT_EQ(requests("cloud", "/app/home/device_list").size(), 2u);
    // Had the late reply been applied, its empty list would have removed these three devices.
    EXPECT_EQ(listedDids(), (std::vector<std::string>{"Lumi.Plug01", "2002", "3003"}));
}

TEST_F(DeviceCloudTest, FrequentOrFailedRefreshKeepsTheList) {
    handOff(kUser);
    ASSERT_EQ(refreshAndWait(2), (std::vector<std::int64_t>{0, 0}));
    const auto& manager = QZDeviceListManager::sharedManager();
    // A copy, so the comparisons below are made with the list as it was after the first refresh.
    auto before = *manager->getDataList();

    // The reply is marked as frequent and also carries an empty list. The code is still announced
    // as 0, so only the unchanged list shows that the content was not used.
    addFault(R"({"service": "cloud", "path": "/app/home/device_list", "count": 1,
                 "patch": [{"pointer": "/frequent", "value": true}, {"pointer": "/result/list", "value": []}]})");
    EXPECT_EQ(refreshAndWait(), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(*manager->getDataList(), before);
    EXPECT_EQ(manager->totalDeviceNum(), 3);
    // No extra information is asked after a refused reply.
    EXPECT_EQ(requests("cloud", "/app/device/extra_info").size(), 1u);

    addFault(R"({"service": "cloud", "path": "/app/home/device_list", "count": 1,
                 "patch": [{"pointer": "/code", "value": 7}]})");
    // The cloud's own code is passed on unchanged in the announcement.
    EXPECT_EQ(refreshAndWait(), (std::vector<std::int64_t>{7}));
    EXPECT_EQ(*manager->getDataList(), before);

    addFault(R"({"service": "cloud", "path": "/app/home/device_list", "count": 1, "status": 503, "body": "busy"})");
    auto codes = refreshAndWait();
    ASSERT_EQ(codes.size(), 1u);
    // For a failed HTTP exchange the test fixes only that the code is not 0, not which one it is.
    EXPECT_NE(codes[0], 0);
    EXPECT_EQ(*manager->getDataList(), before);
    EXPECT_EQ(manager->bindedDeviceNum(), 2);
    // No start time may remain for a request that has ended, whether it succeeded or failed.
    EXPECT_TRUE(manager->requestsStartTime().empty());
}

TEST_F(DeviceCloudTest, SuccessfulReplyWithoutItsListKeepsTheDevices) {
    handOff(kUser);
    ASSERT_EQ(refreshAndWait(2), (std::vector<std::int64_t>{0, 0}));
    const auto& manager = QZDeviceListManager::sharedManager();
    const auto before = *manager->getDataList();
    // Three replies with a success code but no usable list: the result has no list, the list is a
    // dictionary, or the result itself is an array. The did "9" in the last two must not turn up
    // as a device.
    for (const char* patch : {R"([{"pointer": "/result", "value": {}}])",
                              R"([{"pointer": "/result/list", "value": {"did": "9"}}])",
                              R"([{"pointer": "/result", "value": [{"did": "9"}]}])"}) {
        std::string fault = R"({"service": "cloud", "path": "/app/home/device_list", "count": 1, "patch": )";
        addFault((fault + patch + "}").c_str());
        EXPECT_EQ(refreshAndWait(), (std::vector<std::int64_t>{0})) << patch;
        EXPECT_EQ(*manager->getDataList(), before) << patch;
        EXPECT_EQ(manager->totalDeviceNum(), 3) << patch;
    }
    // Nothing new was listed, so no extra information was asked again.
    EXPECT_EQ(requests("cloud", "/app/device/extra_info").size(), 1u);

    // The next full reply is applied as usual.
    EXPECT_EQ(refreshAndWait(2), (std::vector<std::int64_t>{0, 0}));
    EXPECT_EQ(listedDids(), (std::vector<std::string>{"Lumi.Plug01", "2002", "3003"}));
    // The dids are the same as before but the entries differ, which shows that the full reply was
    // really applied and the old list not merely kept.
    EXPECT_NE(*manager->getDataList(), before);
}

TEST_F(DeviceCloudTest, RefreshWithoutAnAccountAnnouncesInvalidAccount) {
    // Without an account the refresh still announces, with code -1, so the UI is not left waiting.
    // The request count below shows that nothing was sent.
    EXPECT_EQ(refreshAndWait(), (std::vector<std::int64_t>{-1}));
    EXPECT_TRUE(QZDeviceListManager::sharedManager()->getDataList()->empty());
    EXPECT_EQ(requests("cloud", "/app/home/device_list").size(), 0u);
}

TEST_F(DeviceCloudTest, SomeDevicesRefreshAnnouncesWithoutMerging) {
    handOff(kUser);
    const auto& manager = QZDeviceListManager::sharedManager();
    std::vector<std::int64_t> codes;
    auto& center = platform::NotificationCenter::defaultCenter();
    auto token = center.addObserver(nullptr, manager->notificationNameForUIUpdate(), nullptr, nullptr,
                                    [&](const platform::Notification& n) {
                                        codes.push_back(n.userInfo.getInt(QZManagerBase::kResponseCodeKey).value_or(-999));
                                    });
    manager->refreshDevices({"2002"});
    // The start time is recorded as soon as the call returns, before the main loop runs, and is
    // removed again when the reply arrives.
    EXPECT_EQ(manager->someDevicesStartTime().size(), 1u);
    ASSERT_TRUE(runUntil([&] { return !codes.empty(); }));
    center.removeObserver(token);
    EXPECT_EQ(codes, (std::vector<std::int64_t>{0}));
    // The list was empty before and stays so: the reply for chosen devices is announced but adds
    // nothing to the shared list.
    EXPECT_TRUE(manager->getDataList()->empty());
    EXPECT_TRUE(manager->someDevicesStartTime().empty());
    auto asked = requests("cloud", "/app/home/device_list");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["params"]["dids"], Json::array({"2002"}));
}

TEST_F(DeviceCloudTest, TransportAtLocationTwoPostsTheRpcPath) {
    handOff(kUser);
    auto transport = cloudTransport("2002", "a.lamp.v1");
    auto result = outcome();
    transport->sendPayload(Value::fromJson(R"({"id": 1, "method": "set_bright", "params": [55]})").value(),
                           successOf(result), failureOf(result));
    ASSERT_TRUE(runUntil([&] { return result->done; }));
    // The message reads error only when there is no reply. As done is set, one of the two must be
    // there.
    ASSERT_TRUE(result->reply) << result->error->description();
    EXPECT_EQ(result->reply->integerOfNumberForKey("code"), 0);
    auto posted = requests("cloud", "/app/home/rpc/2002");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["params"]["id"], 1);
    EXPECT_EQ(posted[0]["params"]["method"], "set_bright");
    // The command took effect in the simulated device, whose brightness started at 30.
    EXPECT_EQ(sim_->deviceProps("2002")->at("bright"), 55);
}

TEST_F(DeviceCloudTest, RpcReplyCodesBecomeErrors) {
    handOff(kUser);
    // A positive code: the device road's own error, with the reply.
    addFault(R"({"service": "cloud", "path": "/app/home/rpc/*", "count": 1, "patch": [{"pointer": "/code", "value": 3}]})");
    auto result = outcome();
    cloudTransport("2002", "a.lamp.v1")
        ->sendPayload(Value::fromJson(R"({"id": 1, "method": "toggle"})").value(), successOf(result), failureOf(result));
    ASSERT_TRUE(runUntil([&] { return result->done; }));
    ASSERT_TRUE(result->error);
    EXPECT_EQ(result->error->domain(), "OmbrikNetworkErrorRemote");
    // The cloud's code 3 does not become the error's code, which is -9; it is found in the user
    // info instead.
    EXPECT_EQ(result->error->code(), -9);
    EXPECT_EQ(result->error->userInfo().getInt("code"), 3);

    // A negative code: the engine's error with the cloud's code.
    ASSERT_TRUE(sim_->setDeviceOnline("2002", false));
    // A new outcome for each command, so that done starts as false and the earlier result cannot
    // satisfy the wait.
    result = outcome();
    cloudTransport("2002", "a.lamp.v1")
        ->sendPayload(Value::fromJson(R"({"id": 2, "method": "toggle"})").value(), successOf(result), failureOf(result));
    ASSERT_TRUE(runUntil([&] { return result->done; }));
    ASSERT_TRUE(result->error);
    EXPECT_EQ(result->error->domain(), "OmbrikNetworkErrorRemote");
    // Here the code comes through as the error's own code, unlike the positive one above.
    EXPECT_EQ(result->error->code(), -2);

    // A reply without "code" is a success.
    ASSERT_TRUE(sim_->setDeviceOnline("2002", true));
    addFault(R"({"service": "cloud", "path": "/app/home/rpc/*", "count": 1, "patch": [{"pointer": "/code", "value": null}]})");
    result = outcome();
    cloudTransport("2002", "a.lamp.v1")
        ->sendPayload(Value::fromJson(R"({"id": 3, "method": "toggle"})").value(), successOf(result), failureOf(result));
    ASSERT_TRUE(runUntil([&] { return result->done; }));
    EXPECT_TRUE(result->reply);
}

TEST_F(DeviceCloudTest, DeviceSendRpcThroughTheCloudWithADrawnId) {
    handOff(kUser);
    ASSERT_EQ(refreshAndWait(2), (std::vector<std::int64_t>{0, 0}));
    auto device = QZDeviceListManager::sharedManager()->getDeviceWithId(std::string("lumi.plug01"));
    ASSERT_TRUE(device);
    // With the nonce at 99 the next id drawn is 100, which makes the id predictable. The payload
    // below has none of its own.
    QZNetworkEngine::sharedInstance()->setRPCNonceForTesting(99);
    auto request = std::make_shared<QZDeviceRPCRequest>();
    request->setDeviceId(device->did());
    request->setPayload(Value::fromJson(R"({"method": "set_power", "params": ["off"]})").value());
    auto result = outcome();
    device->sendRPC(request, successOf(result), failureOf(result));
    ASSERT_TRUE(runUntil([&] { return result->done; }));
    ASSERT_TRUE(result->reply);
    EXPECT_EQ(result->reply->integerOfNumberForKey("id"), 100);
    // The device was looked up in lower case, yet the path carries the did as it was listed.
    auto posted = requests("cloud", "/app/home/rpc/Lumi.Plug01");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["params"]["id"], 100);
    EXPECT_EQ(sim_->deviceProps("Lumi.Plug01")->at("power"), "off");
}

TEST_F(DeviceCloudTest, InvalidAccountFailsTheCommandAtOnce) {
    auto result = outcome();
    cloudTransport("2002", "a.lamp.v1")
        ->sendPayload(Value::fromJson(R"({"id": 1, "method": "toggle"})").value(), successOf(result), failureOf(result));
    // There is no wait before this check: the failure block must already have run inside
    // sendPayload().
    ASSERT_TRUE(result->done);
    EXPECT_EQ(result->error->domain(), "invalidAccount");
    EXPECT_EQ(result->error->code(), -1);
}

TEST_F(DeviceCloudTest, TransportReleasedWhileItsRequestIsInFlight) {
    handOff(kUser);
    // The delay keeps the request in flight while the transport is released.
    addFault(R"({"service": "cloud", "path": "/app/home/rpc/*", "count": 1, "delayMs": 200})");
    auto result = outcome();
    auto transport = cloudTransport("2002", "a.lamp.v1");
    transport->sendPayload(Value::fromJson(R"({"id": 1, "method": "toggle"})").value(), successOf(result),
                           failureOf(result));
    std::weak_ptr<QZIvokDevice> weak = transport;
    transport.reset();
    // Proves that neither the pending request nor its blocks own the transport.
    EXPECT_TRUE(weak.expired());
    // The command was handed over: its outcome still arrives.
    ASSERT_TRUE(runUntil([&] { return result->done; }));
    EXPECT_TRUE(result->reply);
}

// Pieces of a chunked upload as the cloud saw them.
std::vector<Json> piecesSeen(const Json& requests) {
    std::vector<Json> out;
    // The outer "params" is the posted RPC, and the inner one is the piece that the command
    // carries.
    for (const auto& r : requests) out.push_back(r["params"]["params"]);
    return out;
}

TEST_F(DeviceCloudTest, ChunkedUploadThroughTheCloud) {
    handOff(kUser);
    auto transport = cloudTransport("2002", "a.lamp.v1");
    // The compact JSON text of "params" is 21 bytes: pieces of 8, 8 and 5.
    Value payload = Value::fromJson(R"({"id": 5, "method": "get_prop", "params": {"scene":"évening"}})").value();
    auto result = outcome();
    transport->sendPayload(payload, 8, std::string("scene"), successOf(result), failureOf(result));
    ASSERT_TRUE(runUntil([&] { return result->done; }));
    ASSERT_TRUE(result->reply) << result->error->description();

    auto pieces = piecesSeen(requests("cloud", "/app/home/rpc/2002"));
    ASSERT_EQ(pieces.size(), 3u);
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // The pieces are numbered from 0, so with a total of 3 the last one has cur 2.
        EXPECT_EQ(pieces[i]["cur"], i);
        EXPECT_EQ(pieces[i]["total"], 3);
        EXPECT_EQ(pieces[i]["type"], "scene");
        // One token is shared by the pieces of an upload.
        EXPECT_EQ(pieces[i]["data_tkn"], pieces[0]["data_tkn"]);
        EXPECT_FALSE(pieces[i]["data"].get<std::string>().empty());
        joined += pieces[i]["data"].get<std::string>();
    }
    // Joining the pieces in order must restore the text exactly, without a lost or doubled byte,
    // even with a character of two bytes in it.
    EXPECT_EQ(joined, R"({"scene":"évening"})");
    // The cut inside "é" moved back to the character's start.
    EXPECT_EQ(pieces[0]["data"], R"({"scene")");
}

TEST_F(DeviceCloudTest, ChunkedUploadEndsAtTheFirstRefusedPiece) {
    handOff(kUser);
    // skip lets the first piece through and the fault then hits the second.
    addFault(R"({"service": "cloud", "path": "/app/home/rpc/*", "skip": 1, "count": 1,
                 "patch": [{"pointer": "/code", "value": 3}]})");
    auto transport = cloudTransport("2002", "a.lamp.v1");
    Value payload = Value::fromJson(R"({"method": "get_prop", "params": ["abcdefghij"]})").value();
    auto result = outcome();
    transport->sendPayload(payload, 4, std::nullopt, successOf(result), failureOf(result));
    ASSERT_TRUE(runUntil([&] { return result->done; }));
    drain();
    ASSERT_TRUE(result->error);
    EXPECT_EQ(result->error->domain(), "OmbrikNetworkErrorRemote");
    EXPECT_EQ(result->error->code(), -9);
    auto pieces = piecesSeen(requests("cloud", "/app/home/rpc/2002"));
    // The text ["abcdefghij"] has 14 bytes, so a size of 4 would need four pieces. Only two were
    // posted, since the next one goes out after a success.
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[1]["cur"], 1);
    // Without a type given, the piece carries an empty text.
    EXPECT_EQ(pieces[1]["type"], "");
}

TEST_F(DeviceCloudTest, TwoChunkedUploadsOnOneTransportEachFinishOnce) {
    handOff(kUser);
    auto transport = cloudTransport("2002", "a.lamp.v1");
    auto first = outcome();
    auto second = outcome();
    int firstSuccesses = 0, secondSuccesses = 0;
    auto counting = [](const std::shared_ptr<CommandOutcome>& o, int& count) {
        // The block refers to the test's own counter, which must outlive it; both counters live
        // until the end of the test.
        return [o, &count](const QZSafeDictionary& reply) {
            ++count;
            o->done = true;
            o->reply = reply;
        };
    };
    // Both uploads start before the main loop runs, so they are under way together on one
    // transport and must not mix up their progress.
    transport->sendPayload(Value::fromJson(R"({"method": "get_prop", "params": ["abcdefghij"]})").value(), 4,
                           std::string("a"), counting(first, firstSuccesses), failureOf(first));
    transport->sendPayload(Value::fromJson(R"({"method": "get_prop", "params": ["klmnopqrst"]})").value(), 4,
                           std::string("b"), counting(second, secondSuccesses), failureOf(second));
    ASSERT_TRUE(runUntil([&] { return first->done && second->done; }));
    drain();
    EXPECT_EQ(firstSuccesses, 1);
    EXPECT_EQ(secondSuccesses, 1);
    // Each upload sent every one of its pieces once, in order.
    std::map<std::string, std::vector<std::int64_t>> sent;
    for (const auto& piece : piecesSeen(requests("cloud", "/app/home/rpc/2002")))
        sent[piece["type"].get<std::string>()].push_back(piece["cur"].get<std::int64_t>());
    // Each text has 14 bytes, sent as pieces of 4, 4, 4 and 2. Sorting by type separates the two
    // uploads however their requests interleave.
    const std::vector<std::int64_t> all{0, 1, 2, 3};
    EXPECT_EQ(sent["a"], all);
    EXPECT_EQ(sent["b"], all);
}

TEST_F(DeviceCloudTest, ChunkedUploadStopsWhenItsTransportIsReleased) {
    handOff(kUser);
    addFault(R"({"service": "cloud", "path": "/app/home/rpc/*", "count": 1, "delayMs": 200})");
    auto transport = cloudTransport("2002", "a.lamp.v1");
    auto result = outcome();
    transport->sendPayload(Value::fromJson(R"({"method": "get_prop", "params": ["abcdefghij"]})").value(), 4,
                           std::string("t"), successOf(result), failureOf(result));
    transport.reset();
    drain();
    // Neither block is called once the transport is gone, which differs from a single command,
    // whose outcome still arrives.
    EXPECT_FALSE(result->done);
    // The first piece was already on its way; the remaining three are never sent.
    EXPECT_EQ(requests("cloud", "/app/home/rpc/2002").size(), 1u);
}

}  // namespace
