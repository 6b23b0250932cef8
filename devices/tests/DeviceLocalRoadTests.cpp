// The local road of device commands against a simulated device on the
// loopback network, and the move to the loopback cloud after a local failure.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Ivok/IvokDevice.h"
#include "Ivok/QZHandlerQueue.h"
#include "cloud/tests/CloudSimFixture.h"
#include "devices/QZDevFactory.h"
#include "devices/QZDevice.h"
#include "devices/QZDeviceRPCRequest.h"
#include "devices/QZIvokDevice.h"
#include "lan-device-sim/LanDevice.h"
#include "testing/ManualTime.h"

namespace {

using cloud_test::Json;
using platform::Value;

// Owns each cloud device that scenario() adds and is the account passed to handOff(), so commands
// on the cloud road come from the devices' owner.
constexpr const char* kUser = "1000001";
// Both ends need the same token: lanDevice() gives it to the simulated device, and transport() or
// setToken() gives it to the client side.
constexpr const char* kToken = "00112233445566778899aabbccddeeff";

// What the callbacks of one command leave behind. Tests hold it through a shared_ptr that the
// callbacks capture by value, so a callback that runs after a test has returned early still writes
// to a live object.
struct Outcome {
    bool done = false;
    bool onMain = false;
    // The success block fills reply and the failure block fills error, and both set done. Once
    // done is true and reply is empty, error is therefore set, which is why the assertions below
    // can print error->description() when the reply is missing.
    std::optional<QZSafeDictionary> reply;
    std::optional<platform::Error> error;
    std::vector<std::string> order;
};

QZDeviceSuccessBlock successOf(const std::shared_ptr<Outcome>& o) {
    return [o](const QZSafeDictionary& reply) {
        o->done = true;
        o->onMain = platform::RunLoop::isMainThread();
        o->reply = reply;
        o->order.push_back("success");
    };
}
// Leaves order alone, so the size of order counts success calls and nothing else.
QZDeviceFailureBlock failureOf(const std::shared_ptr<Outcome>& o) {
    return [o](const platform::Error& error) {
        o->done = true;
        o->onMain = platform::RunLoop::isMainThread();
        o->error = error;
    };
}

// A device class with the status and power payloads.
class StatusDevice : public QZDevice {
public:
    // The payload has a fixed id and is the same for both roads; getStatusWithSuccess asks the
    // device class for it, and the test gives no payload itself.
    std::optional<Value> getStatusRequestPayload() const override {
        return Value::fromJson(R"({"id": 11, "method": "get_prop", "params": ["power"]})").value();
    }
    // Keeps each reply so that the test can check that one status call leads to exactly one parse.
    bool parseGetStatusResponse(const QZSafeDictionary& reply) override {
        statusReplies.push_back(reply);
        return true;
    }
    // For on == true this gives {"id": 12, "method": "set_power", "params": ["on"]}; false differs
    // in the text "off" alone.
    std::optional<Value> powerOnRequestPayload(bool on) const override {
        Value payload = Value::fromJson(R"({"id": 12, "method": "set_power"})").value();
        Value params = Value::list();
        params.push_back(Value(std::string(on ? "on" : "off")));
        payload.set("params", std::move(params));
        return payload;
    }
    // Records the state passed in as isOn and does not look at the reply, so powerParsed shows
    // which state was handed to the parser.
    void parsePowerOnResponse(const QZSafeDictionary& reply, bool isOn) override { powerParsed.push_back(isOn); }
    std::vector<QZSafeDictionary> statusReplies;
    std::vector<bool> powerParsed;
};

// Puts simulated local devices beside the loopback cloud. A did known to both has a separate power
// value in each, so a test can tell from the changed value which road a command took. Tests start
// their local devices with lanDevice() and either build a transport with a chosen location or let
// the factory make the device.
class DeviceLocalRoadTest : public cloud_test::CloudSimTest {
protected:
    cloudsim::Scenario scenario() const override {
        auto s = cloud_test::twoAccountScenario();
        // 20003 and 20005 are left out on purpose of the cloud's list: the tests that use them
        // stay on the local network from start to end.
        for (const char* did : {"20001", "20002", "20004"}) {
            cloudsim::DeviceSpec d;
            d.did = did;
            d.model = "a.plug.v1";
            d.name = std::string(did) + " name";
            d.owner = kUser;
            // The opposite of the "off" that lanDevice() starts with. A set_power "on" is thus
            // visible on the local device, and a set_power "off" is visible in the cloud.
            d.props = Json{{"power", "on"}};
            s.devices.push_back(d);
        }
        return s;
    }

    // The handler queue is one shared instance, so an operation left over from a test would run on
    // into the next one. Cancelling comes first, then the loop runs until the count is 0, and the
    // cloud fixture goes down last. The simulated devices are members and still exist while the
    // queue empties.
    void TearDown() override {
        QZHandlerQueue::sharedInstance()->cancelAllOperations();
        runUntil([] { return QZHandlerQueue::sharedInstance()->operationCount() == 0; });
        cloud_test::CloudSimTest::TearDown();
    }

    // Starts a simulated device and returns a reference to it. The fixture owns the device, and
    // since devices_ holds pointers, the reference stays valid when a later call makes the vector
    // grow.
    lansim::LanDevice& lanDevice(const std::string& address, std::uint64_t did, lansim::Faults faults = {}) {
        lansim::DeviceConfig config;
        config.address = address;
        config.did = did;
        config.token = kToken;
        config.properties = lansim::Json{{"power", "off"}};
        devices_.push_back(std::make_unique<lansim::LanDevice>(config));
        std::string error;
        // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and this
        // function has to return a reference.
        EXPECT_TRUE(devices_.back()->start(&error)) << error;
        devices_.back()->setFaults(std::move(faults));
        return *devices_.back();
    }

    // Builds the client side by hand with its location already set, so the caller picks the road;
    // the address and token are set for the cloud road too.
    static std::shared_ptr<QZIvokDevice> transport(const std::string& did, std::int64_t location,
                                                   const std::string& address) {
        auto t = QZIvokDevice::create();
        t->setDid(did);
        t->setModel(std::string("a.plug.v1"));
        t->setLocalIP(address);
        t->setToken(std::string(kToken));
        t->setLocation(location);
        return t;
    }

    // Destroyed with the fixture, which is after TearDown() has emptied the queue.
    std::vector<std::unique_ptr<lansim::LanDevice>> devices_;
};

// There is no handOff() in this test: the command has to succeed without an account being handed
// over.
TEST_F(DeviceLocalRoadTest, TransportOnTheLocalNetworkReachesTheDevice) {
    auto& dev = lanDevice("127.0.20.1", 20001);
    auto t = transport("20001", QZDevice::kLocationLocal, "127.0.20.1");
    auto result = std::make_shared<Outcome>();
    t->sendPayload(Value::fromJson(R"({"id": 1, "method": "set_power", "params": ["on"]})").value(), successOf(result),
                   failureOf(result));
    ASSERT_TRUE(runUntil([&] { return result->done; }));
    ASSERT_TRUE(result->reply) << result->error->description();
    EXPECT_TRUE(result->onMain);
    // The id of the payload comes back in the reply, which ties the answer to this command.
    EXPECT_EQ(result->reply->integerOfNumberForKey("id"), 1);
    EXPECT_EQ(dev.property("power"), "on");
    EXPECT_EQ(t->location(), QZDevice::kLocationLocal);
    // Nothing went to the cloud.
    EXPECT_TRUE(requests("cloud", "/app/home/rpc/20001").empty());
}

TEST_F(DeviceLocalRoadTest, NoReplyGivesMinusThreeAndMovesTheDeviceToTheCloud) {
    // The first command does not need the account, but the second one goes through the cloud and
    // does.
    handOff(kUser);
    lansim::Faults silent;
    silent.silent = true;
    auto& dev = lanDevice("127.0.20.2", 20002, silent);
    auto device = QZDevFactory::deviceFromIvokDevice(IvokDevice{"20002", "Plug", "a.plug.v1", "127.0.20.2"});
    device->setToken(std::string(kToken));
    auto request = std::make_shared<QZDeviceRPCRequest>();
    request->setDeviceId(device->did());
    request->setPayload(Value::fromJson(R"({"id": 4, "method": "set_power", "params": ["off"]})").value());
    auto result = std::make_shared<Outcome>();
    {
        // Time moves only through advance() inside this block, so the retries can be counted
        // without real waiting. The cloud half of the test starts after the block and waits with
        // runUntil() instead.
        ombrik::test::ManualTime time;
        device->sendRPC(request, successOf(result), failureOf(result));
        // Each datagram must have arrived before the clock moves on, otherwise one step could
        // cover two sends. The first goes out at second 0, and the loop sees numbers 2 to 5 at
        // seconds 1 to 4.
        ASSERT_TRUE(dev.waitForDatagrams(1));
        for (std::size_t n = 2; n <= 5; ++n) {
            time.advance(1.0);
            ASSERT_TRUE(dev.waitForDatagrams(n));
        }
        // The step to second 5 brings no sixth datagram; it ends the wait for the fifth, and the
        // failure block runs.
        time.advance(1.0);
        ASSERT_TRUE(time.runMainUntil([&] { return result->done; }));
    }
    ASSERT_TRUE(result->error);
    EXPECT_EQ(result->error->domain(), "OmbrikNetworkErrorLocal");
    EXPECT_EQ(result->error->code(), -3);
    // The local failure itself changes the location, before any further command is sent.
    EXPECT_EQ(device->location(), QZDevice::kLocationCloud);
    // The failed command is not resent; the next one goes through the cloud.
    EXPECT_TRUE(requests("cloud", "/app/home/rpc/20002").empty());
    auto next = std::make_shared<Outcome>();
    auto second = std::make_shared<QZDeviceRPCRequest>();
    second->setDeviceId(device->did());
    second->setPayload(Value::fromJson(R"({"id": 5, "method": "set_power", "params": ["off"]})").value());
    device->sendRPC(second, successOf(next), failureOf(next));
    ASSERT_TRUE(runUntil([&] { return next->done; }));
    ASSERT_TRUE(next->reply) << next->error->description();
    EXPECT_EQ(requests("cloud", "/app/home/rpc/20002").size(), 1u);
    EXPECT_EQ(sim_->deviceProps("20002")->at("power"), "off");
    // Still the five datagrams of the first command: after the move, the second command did not
    // try the local network again.
    EXPECT_EQ(dev.received().size(), 5u);
}

// Here the command starts at QZDevice and not at the transport. The location is not set by the
// test, yet it must be local after the reply.
TEST_F(DeviceLocalRoadTest, DeviceCommandOnTheLocalNetworkSendsTheCloudRequestsData) {
    auto& dev = lanDevice("127.0.20.5", 20005);
    auto device = QZDevFactory::deviceFromIvokDevice(IvokDevice{"20005", "Plug", "a.plug.v1", "127.0.20.5"});
    device->setToken(std::string(kToken));
    auto request = std::make_shared<QZDeviceRPCRequest>();
    request->setDeviceId(device->did());
    request->setPayload(Value::fromJson(R"({"id": 9, "method": "get_prop", "params": ["power"]})").value());
    auto result = std::make_shared<Outcome>();
    device->sendRPC(request, successOf(result), failureOf(result));
    ASSERT_TRUE(runUntil([&] { return result->done; }));
    ASSERT_TRUE(result->reply) << result->error->description();
    EXPECT_EQ(device->location(), QZDevice::kLocationLocal);
    auto seen = dev.received();
    // The first datagram is the hello and the second is the command, so the checks below look at
    // index 1. Method and id must arrive as they were in the request's payload.
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_TRUE(seen[1].command);
    EXPECT_EQ((*seen[1].command)["method"], "get_prop");
    EXPECT_EQ((*seen[1].command)["id"], 9);
}

// Sends one long params text as several numbered pieces, first with a refusal in the middle and
// then with every piece accepted.
TEST_F(DeviceLocalRoadTest, ChunkedUploadOnTheLocalNetwork) {
    lansim::Faults faults;
    // A device code of -1 goes on; -5001 refuses the piece.
    faults.replies["upload"] = {Json{{"code", -1}, {"result", {"ok"}}}, Json{{"code", -5001}}};
    auto& dev = lanDevice("127.0.20.3", 20003, faults);
    auto t = transport("20003", QZDevice::kLocationLocal, "127.0.20.3");
    auto result = std::make_shared<Outcome>();
    t->sendPayload(Value::fromJson(R"({"id": 1, "method": "upload", "params": "abcdefgh"})").value(), 4,
                   std::string("fw"), successOf(result), failureOf(result));
    ASSERT_TRUE(runUntil([&] { return result->done; }));
    ASSERT_TRUE(result->error);
    EXPECT_EQ(result->error->domain(), "OmbrikNetworkErrorLocal");
    EXPECT_EQ(result->error->code(), -5001);
    auto seen = dev.received();
    // The refusal of piece 1 ends the upload: piece 2 is not sent, although total announces three
    // pieces and cur counts from 0.
    ASSERT_EQ(seen.size(), 3u);  // hello, piece 0, piece 1
    EXPECT_EQ((*seen[1].command)["params"]["cur"], 0);
    EXPECT_EQ((*seen[2].command)["params"]["cur"], 1);
    EXPECT_EQ((*seen[2].command)["params"]["total"], 3);
    // Pieces of one upload carry the same data_tkn, so the device can tell that they belong
    // together.
    EXPECT_EQ((*seen[1].command)["params"]["data_tkn"], (*seen[2].command)["params"]["data_tkn"]);

    // All pieces accepted: the last reply reaches the success block.
    lansim::Faults accepting;
    accepting.replies["upload"] = {Json{{"result", {"ok"}}}};
    dev.setFaults(accepting);
    auto done = std::make_shared<Outcome>();
    t->sendPayload(Value::fromJson(R"({"id": 2, "method": "upload", "params": "abcdefgh"})").value(), 4,
                   std::string("fw"), successOf(done), failureOf(done));
    ASSERT_TRUE(runUntil([&] { return done->done; }));
    ASSERT_TRUE(done->reply);
    // Three pieces are answered, but the success block runs once for the whole upload.
    EXPECT_EQ(done->order.size(), 1u);
    EXPECT_EQ(dev.received().size(), 3u + 3u);  // the stamp is cached: three pieces, no hello
}

// Runs the same three helpers, status, power and generic request, once on each road, to show that
// callers and parsers see the same behaviour whichever one is used.
TEST_F(DeviceLocalRoadTest, PayloadHelpersOnBothRoads) {
    handOff(kUser);
    auto& dev = lanDevice("127.0.20.4", 20004);
    for (std::int64_t location : {QZDevice::kLocationLocal, QZDevice::kLocationCloud}) {
        SCOPED_TRACE(location);
        // A new device for each pass, so that statusReplies and powerParsed start empty and the
        // checks for exactly one entry hold in the second pass too.
        auto device = std::make_shared<StatusDevice>();
        device->setDid(std::string("20004"));
        device->setIotDevice(transport("20004", location, "127.0.20.4"));

        auto status = std::make_shared<Outcome>();
        device->getStatusWithSuccess(successOf(status), failureOf(status));
        ASSERT_TRUE(runUntil([&] { return status->done; }));
        ASSERT_TRUE(status->reply) << status->error->description();
        // Beside the device's answer, the reply handed to the caller holds the request object
        // itself under "request".
        EXPECT_TRUE(status->reply->objectForKey<QZDeviceRPCRequest>("request"));
        ASSERT_EQ(device->statusReplies.size(), 1u);
        ASSERT_NE(status->reply->arrayForKey("result"), nullptr);

        auto power = std::make_shared<Outcome>();
        // On for the local pass and off for the cloud pass. Each is the opposite of the state that
        // side starts with, so the command has to change something.
        device->powerOnDevice(location == QZDevice::kLocationLocal, successOf(power), failureOf(power));
        ASSERT_TRUE(runUntil([&] { return power->done; }));
        ASSERT_TRUE(power->reply);
        EXPECT_EQ(device->powerParsed, std::vector<bool>{location == QZDevice::kLocationLocal});

        auto generic = std::make_shared<Outcome>();
        std::vector<std::string> order;
        device->request(
            Value::fromJson(R"({"id": 13, "method": "toggle"})").value(),
            [&](const QZSafeDictionary&) { order.push_back("success"); generic->done = true; },
            [&](const platform::Error& e) { generic->error = e; generic->done = true; },
            [&](const QZSafeDictionary&) { order.push_back("parse"); });
        ASSERT_TRUE(runUntil([&] { return generic->done; }));
        // The parse block must run before the success block, so that a caller's success code finds
        // the device's state already updated.
        EXPECT_EQ(order, (std::vector<std::string>{"parse", "success"}));
    }
    // Local: set_power on, then toggle: off. Cloud: set_power off, toggle: on.
    EXPECT_EQ(dev.property("power"), "off");
    EXPECT_EQ(sim_->deviceProps("20004")->at("power"), "on");
}

}  // namespace
