// Local exchanges against a simulated device on the loopback network: the
// exchange engine, the handler queue, the RPC client and the device RPC
// manager. Resend timers run on the manual clock; the device runs on real
// time on its own thread.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Ivok/IVOKMsg.h"
#include "Ivok/IvokRpc.h"
#include "Ivok/QZHandlerBase.h"
#include "Ivok/QZHandlerQueue.h"
#include "Ivok/QZLocalDeviceRpcManager.h"
#include "Ivok/QZRpcTimestampCache.h"
#include "Ivok/QZUdpDeviceRequest.h"
#include "Ivok/QZUdpEngineBase.h"
#include "Ivok/QZUdpHandlerBase.h"
#include "Ivok/QZUdpResponseBase.h"
#include "Ivok/QZUdpSocketPool.h"
#include "cloud/QZReachability.h"
#include "lan-device-sim/LanDevice.h"
#include "platform/IoService.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "testing/ManualTime.h"
#include "testing/ProcessCounts.h"

namespace {

using platform::Value;

constexpr const char* kToken = "00112233445566778899aabbccddeeff";

// One call's outcome as its finish block saw it.
struct Call {
    bool done = false;
    int calls = 0;
    bool onMain = false;
    std::int64_t code = 999;
    std::shared_ptr<QZUdpResponseBase> response;

    IvokRpc::FinishBlock rpcFinish() {
        return [this](const std::shared_ptr<QZUdpResponseBase>& r, std::int64_t c) {
            ++calls;
            done = true;
            code = c;
            response = r;
            onMain = platform::RunLoop::isMainThread();
        };
    }
    QZLocalDeviceRpcManager::FinishBlock managerFinish() {
        return [this](const std::shared_ptr<QZUdpResponseBase>& r) {
            ++calls;
            done = true;
            code = r ? r->code() : 999;
            response = r;
            onMain = platform::RunLoop::isMainThread();
        };
    }
};

// The result notifications of one manager.
class Observer {
public:
    explicit Observer(const std::string& name) {
        token_ = platform::NotificationCenter::defaultCenter().addObserver(
            this, name, nullptr, nullptr, [this](const platform::Notification& note) {
                responses.push_back(note.object<QZUdpResponseBase>(QZLocalDeviceRpcManager::kResponseKey));
            });
    }
    ~Observer() { platform::NotificationCenter::defaultCenter().removeObserver(this); }
    std::vector<std::shared_ptr<QZUdpResponseBase>> responses;

private:
    std::shared_ptr<platform::ObservationToken> token_;
};

class LanExchangeTest : public ::testing::Test {
protected:
    void TearDown() override {
        // No exchange outlives its test.
        QZHandlerQueue::sharedInstance()->cancelAllOperations();
        time.runMainUntil([] { return QZHandlerQueue::sharedInstance()->operationCount() == 0; }, 5.0);
        time.runUntilIdle();
        // The sockets of finished exchanges close on the I/O thread: let that
        // happen before the process ends.
        platform::IoService::shared().call([] {});
    }

    lansim::LanDevice& device(const std::string& address, std::uint64_t did, lansim::Faults faults = {},
                              std::optional<std::uint32_t> stamp = std::nullopt) {
        lansim::DeviceConfig config;
        config.address = address;
        config.did = did;
        config.token = kToken;
        config.properties = lansim::Json{{"power", "off"}, {"bright", 30}};
        config.fixedStamp = stamp;
        devices_.push_back(std::make_unique<lansim::LanDevice>(config));
        std::string error;
        EXPECT_TRUE(devices_.back()->start(&error)) << error;
        devices_.back()->setFaults(std::move(faults));
        return *devices_.back();
    }

    bool waitFor(const Call& call, double seconds = 5.0) {
        return time.runMainUntil([&] { return call.done; }, seconds);
    }

    // Lets the main loop run a moment to see that nothing (more) arrives.
    void settle() { time.runMainUntil([] { return false; }, 0.2); }

    static Value payload(const char* json) { return Value::fromJson(json).value(); }

    ombrik::test::ManualTime time;
    std::vector<std::unique_ptr<lansim::LanDevice>> devices_;
};

TEST_F(LanExchangeTest, HelloThenCommandReplyBecomesSafeMessage) {
    auto& dev = device("127.0.19.1", 19001, {}, 5000);
    auto manager = QZLocalDeviceRpcManager::initWithManagerIdentify("local.rpc.manager");
    Observer observer(manager->notificationNameForUIUpdate());
    Call call;
    manager->startRPCWithIP("127.0.19.1", kToken, "19001",
                            payload(R"({"id": 7, "method": "get_prop", "params": ["power", "bright"]})"),
                            call.managerFinish());
    ASSERT_TRUE(waitFor(call));
    EXPECT_EQ(call.code, 0);
    EXPECT_TRUE(call.onMain);
    ASSERT_TRUE(call.response->safeMessage());
    EXPECT_EQ(call.response->safeMessage()->integerOfNumberForKey("id"), 7);
    const Value reply = call.response->safeMessage()->asValue();
    const Value* result = reply.find("result");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->toJson().value(), R"(["off",30])");
    ASSERT_TRUE(call.response->ivokMsg());
    EXPECT_EQ(call.response->ivokMsg()->senderIp(), "127.0.19.1");
    EXPECT_EQ(call.response->ivokMsg()->deviceId(), 19001);

    ASSERT_EQ(observer.responses.size(), 1u);
    EXPECT_EQ(observer.responses[0], call.response);

    auto seen = dev.received();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].hello);
    EXPECT_EQ(seen[0].did, 0xFFFFFFFFFFFFFFFFull);
    ASSERT_TRUE(seen[1].command);
    EXPECT_EQ(seen[1].did, 19001u);
    EXPECT_EQ(seen[1].stamp, 5000u);
    EXPECT_EQ((*seen[1].command)["method"], "get_prop");
    // A command that changes the device.
    Call set;
    manager->startRPCWithIP("127.0.19.1", kToken, "19001", payload(R"({"id": 8, "method": "set_power", "params": ["on"]})"),
                            set.managerFinish());
    ASSERT_TRUE(waitFor(set));
    EXPECT_EQ(set.code, 0);
    EXPECT_EQ(dev.property("power"), "on");
}

TEST_F(LanExchangeTest, StampCacheSkipsTheHelloForSixtySeconds) {
    auto& dev = device("127.0.19.2", 19002, {}, 7000);
    auto manager = QZLocalDeviceRpcManager::initWithManagerIdentify("local.rpc.manager");
    auto send = [&] {
        Call call;
        manager->startRPCWithIP("127.0.19.2", kToken, "19002", payload(R"({"id": 1, "method": "toggle"})"),
                                call.managerFinish());
        EXPECT_TRUE(waitFor(call));
        EXPECT_EQ(call.code, 0);
    };
    send();
    ASSERT_EQ(dev.received().size(), 2u);
    time.advance(30);
    send();
    auto seen = dev.received();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen[2].hello);
    EXPECT_EQ(seen[2].stamp, 7030u);
    // 61 s after the hello the next call says hello again.
    time.advance(31);
    send();
    seen = dev.received();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_TRUE(seen[3].hello);
    EXPECT_EQ(seen[4].stamp, 7000u);
}

TEST_F(LanExchangeTest, SilenceEndsWithMinusThreeAfterFiveDatagramsFromFivePorts) {
    lansim::Faults silent;
    silent.silent = true;
    auto& dev = device("127.0.19.3", 19003, silent);
    auto rpc = std::make_shared<IvokRpc>();
    Call call;
    rpc->startRPCWithIP("127.0.19.3", 19003, R"({"id":1})", kToken, call.rpcFinish());
    ASSERT_TRUE(dev.waitForDatagrams(1));
    for (std::size_t n = 2; n <= 5; ++n) {
        time.advance(1.0);
        ASSERT_TRUE(dev.waitForDatagrams(n)) << n;
    }
    settle();
    EXPECT_FALSE(call.done);
    time.advance(1.0);
    ASSERT_TRUE(waitFor(call));
    EXPECT_EQ(call.code, QZUdpResponseBase::kCodeNoReply);
    EXPECT_EQ(call.response->code(), -3);
    EXPECT_FALSE(call.response->ivokMsg());
    EXPECT_TRUE(call.onMain);
    auto seen = dev.received();
    ASSERT_EQ(seen.size(), 5u);
    std::set<std::uint16_t> ports;
    for (const auto& d : seen) {
        EXPECT_TRUE(d.hello);  // no command follows a hello without reply
        ports.insert(d.fromPort);
    }
    EXPECT_EQ(ports.size(), 5u);
    time.advance(5.0);
    settle();
    EXPECT_EQ(dev.received().size(), 5u);
    EXPECT_EQ(call.calls, 1);
}

TEST_F(LanExchangeTest, HelloNamingAnotherTokenEndsWithMinusOneWithoutCommand) {
    lansim::Faults wrong;
    wrong.wrongToken = "ffeeddccbbaa99887766554433221100";
    auto& dev = device("127.0.19.4", 19004, wrong);
    auto manager = QZLocalDeviceRpcManager::initWithManagerIdentify("local.rpc.manager");
    Call call;
    manager->startRPCWithIP("127.0.19.4", kToken, "19004", payload(R"({"id": 1, "method": "toggle"})"),
                            call.managerFinish());
    ASSERT_TRUE(waitFor(call));
    EXPECT_EQ(call.code, -1);
    EXPECT_FALSE(call.response->ivokMsg());
    settle();
    EXPECT_EQ(dev.received().size(), 1u);
    EXPECT_EQ(QZRpcTimestampCache::sharedCache()->getTs(19004), -1);
}

TEST_F(LanExchangeTest, HiddenTokenLetsTheCommandGoWithTheCallersToken) {
    lansim::Faults hidden;
    hidden.hideToken = true;
    auto& dev = device("127.0.19.5", 19005, hidden);
    auto manager = QZLocalDeviceRpcManager::initWithManagerIdentify("local.rpc.manager");
    Observer observer(manager->notificationNameForUIUpdate());
    Call call;
    // The caller's token in upper case is the same key.
    manager->startRPCWithIP("127.0.19.5", "00112233445566778899AABBCCDDEEFF", "19005",
                            payload(R"({"id": 3, "method": "get_prop", "params": ["power"]})"), call.managerFinish());
    ASSERT_TRUE(waitFor(call));
    EXPECT_EQ(call.code, 0);
    EXPECT_EQ(dev.received().size(), 2u);

    // The token request: a hiding device gives -1 ...
    manager->startGetTokenWithIP("127.0.19.5");
    ASSERT_TRUE(time.runMainUntil([&] { return observer.responses.size() == 2; }));
    EXPECT_EQ(observer.responses[1]->code(), -1);
    EXPECT_FALSE(observer.responses[1]->ivokMsg());
    // ... a revealing one 0 and its token in upper case.
    dev.setFaults({});
    manager->startGetTokenWithIP("127.0.19.5");
    ASSERT_TRUE(time.runMainUntil([&] { return observer.responses.size() == 3; }));
    EXPECT_EQ(observer.responses[2]->code(), 0);
    ASSERT_TRUE(observer.responses[2]->ivokMsg());
    EXPECT_EQ(observer.responses[2]->ivokMsg()->tokenText(), "00112233445566778899AABBCCDDEEFF");
    EXPECT_FALSE(observer.responses[2]->safeMessage());
}

TEST_F(LanExchangeTest, ReplyFromAnotherAddressIsIgnored) {
    lansim::Faults elsewhere;
    elsewhere.replyFrom = "127.0.19.106";
    auto& dev = device("127.0.19.6", 19006, elsewhere);
    auto rpc = std::make_shared<IvokRpc>();
    Call call;
    rpc->startGetTokenWithIP("127.0.19.6", call.rpcFinish());
    ASSERT_TRUE(dev.waitForDatagrams(1));
    ASSERT_TRUE(time.runMainUntil([&] { return dev.answered() == 1; }));
    settle();
    EXPECT_FALSE(call.done);
    // The exchange goes on: the resend is answered from the right address.
    dev.setFaults({});
    time.advance(1.0);
    ASSERT_TRUE(waitFor(call));
    EXPECT_EQ(call.code, 0);
    EXPECT_EQ(dev.received().size(), 2u);
    EXPECT_EQ(call.response->ivokMsg()->senderIp(), "127.0.19.6");
}

// A reply captured for one command and played back for later ones names the
// first command's id: it is no answer to them. The exchange waits on, as for
// a reply from another address, and ends with the real answer or with -3.
TEST_F(LanExchangeTest, AReplayedReplyIsNotTheAnswer) {
    auto& dev = device("127.0.19.41", 19041, {}, 7000);
    auto rpc = std::make_shared<IvokRpc>();
    auto command = [&](int id, Call& call) {
        rpc->startRPCWithIP("127.0.19.41", 19041,
                            R"({"id": )" + std::to_string(id) + R"(, "method": "get_prop", "params": ["power"]})",
                            kToken, 7000, call.rpcFinish());
    };
    auto replyId = [](const Call& call) {
        const auto& text = *call.response->ivokMsg()->message();
        return Value::fromJson(std::string(text.begin(), text.end())).value().getInt("id");
    };
    Call first;
    command(100, first);
    ASSERT_TRUE(waitFor(first));
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(replyId(first), 100);

    lansim::Faults replay;
    replay.replayFirstReply = true;
    dev.setFaults(replay);
    Call second;
    command(101, second);
    ASSERT_TRUE(dev.waitForDatagrams(2));
    ASSERT_TRUE(time.runMainUntil([&] { return dev.answered() == 2; }));
    settle();
    EXPECT_FALSE(second.done);
    // The resend is answered for real.
    dev.setFaults({});
    time.advance(1.0);
    ASSERT_TRUE(waitFor(second));
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(replyId(second), 101);
    EXPECT_EQ(dev.received().size(), 3u);

    // Played back for every datagram: no answer at all.
    dev.setFaults(replay);
    Call third;
    command(102, third);
    for (std::size_t n = 4; n <= 8; ++n) {
        ASSERT_TRUE(dev.waitForDatagrams(n));
        ASSERT_TRUE(time.runMainUntil([&] { return dev.answered() == n; }));
        settle();
        EXPECT_FALSE(third.done) << n;
        time.advance(1.0);
    }
    ASSERT_TRUE(waitFor(third));
    EXPECT_EQ(third.code, QZUdpResponseBase::kCodeNoReply);
}

// A device on an IPv6 address is reached as one on IPv4 is: the hello, the
// command and the reply from the same address (also written another way).
TEST_F(LanExchangeTest, ADeviceOnAnIPv6AddressAnswers) {
    // The IPv6 loopback address is one for all tests: wait for the port
    // while another test holds it.
    lansim::DeviceConfig config;
    config.address = "::1";
    config.did = 19008;
    config.token = kToken;
    lansim::LanDevice dev(config);
    std::string error;
    const bool started = dev.start(&error, 30.0);
    if (!started && error.find("Cannot assign") != std::string::npos) GTEST_SKIP() << "no IPv6 here: " << error;
    ASSERT_TRUE(started) << error;

    auto manager = QZLocalDeviceRpcManager::initWithManagerIdentify("local.rpc.v6");
    for (const char* host : {"::1", "0:0::1"}) {
        SCOPED_TRACE(host);
        Call call;
        manager->startRPCWithIP(host, kToken, "19008", payload(R"({"id": 8, "method": "set_power", "params": ["on"]})"),
                                call.managerFinish());
        ASSERT_TRUE(waitFor(call));
        EXPECT_EQ(call.code, 0);
        ASSERT_TRUE(call.response->ivokMsg());
        EXPECT_EQ(call.response->ivokMsg()->senderIp(), "::1");
        EXPECT_EQ(call.response->safeMessage()->integerOfNumberForKey("id"), 8);
    }
    EXPECT_EQ(dev.property("power"), "on");
    const auto seen = dev.received();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].fromHost, "::1");
    EXPECT_TRUE(seen[0].hello);
    dev.stop();
}

// Sends a command with the given JSON-RPC id through the client (a hello
// first when the device's stamp is not known) and answers its outcome.
struct Command {
    Call call;
    std::int64_t id = 0;

    void start(IvokRpc& rpc, const std::string& address, std::int64_t did, std::int64_t withId,
               const std::string& method = "get_prop") {
        id = withId;
        rpc.startRPCWithIP(address, did,
                           R"({"id": )" + std::to_string(id) + R"(, "method": ")" + method + R"(", "params": ["power"]})",
                           kToken, call.rpcFinish());
    }
    // The id the reply named, or -1.
    std::int64_t repliedId() const {
        if (!call.response || !call.response->ivokMsg() || !call.response->ivokMsg()->message()) return -1;
        const auto& text = *call.response->ivokMsg()->message();
        return Value::fromJson(std::string(text.begin(), text.end())).value().getInt("id").value_or(-1);
    }
};

// The descriptors and threads of the process once the I/O thread has closed
// what was let go.
std::pair<std::size_t, std::size_t> threadsAndDescriptors() {
    platform::IoService::shared().call([] {});
    return {ombrik::test::threadCount(), ombrik::test::descriptorCount()};
}

// Commands one after another to one device go from one kept socket: no
// thread, descriptor or local port per command. The socket closes once it
// has waited unused long enough, and when the network changes.
TEST_F(LanExchangeTest, ManyCommandsInARowKeepOneSocketAndNoThreadPerCommand) {
    auto& dev = device("127.0.19.30", 19030, {}, 9000);
    auto rpc = std::make_shared<IvokRpc>();
    auto pool = QZHandlerQueue::sharedInstance()->socketPool();
    Command warmUp;
    warmUp.start(*rpc, "127.0.19.30", 19030, 1);
    ASSERT_TRUE(waitFor(warmUp.call));
    ASSERT_EQ(warmUp.call.code, 0);
    const auto [threadsBefore, descriptorsBefore] = threadsAndDescriptors();
    std::size_t mostThreads = 0, mostDescriptors = 0;
    for (std::int64_t id = 2; id <= 201; ++id) {
        Command command;
        command.start(*rpc, "127.0.19.30", 19030, id);
        ASSERT_TRUE(waitFor(command.call)) << id;
        ASSERT_EQ(command.call.code, 0) << id;
        ASSERT_EQ(command.repliedId(), id);
        const auto [threads, descriptors] = threadsAndDescriptors();
        mostThreads = std::max(mostThreads, threads);
        mostDescriptors = std::max(mostDescriptors, descriptors);
    }
    EXPECT_LE(mostThreads, threadsBefore + 1) << threadsBefore;
    EXPECT_LE(mostDescriptors, descriptorsBefore + 1) << descriptorsBefore;
    const auto seen = dev.received();
    ASSERT_EQ(seen.size(), 202u);  // the hello, then 201 commands without one
    std::set<std::uint16_t> ports;
    for (const auto& d : seen) ports.insert(d.fromPort);
    EXPECT_EQ(ports.size(), 1u);

    // Unused for long enough, the socket closes; the next command makes one.
    ASSERT_GE(pool->idleCount(), 1u);
    time.advance(QZUdpSocketPool::kIdleSeconds + 1);
    ASSERT_TRUE(time.runMainUntil([&] { return pool->idleCount() == 0; }));
    EXPECT_LT(threadsAndDescriptors().second, mostDescriptors);
    Command later;
    later.start(*rpc, "127.0.19.30", 19030, 300);
    ASSERT_TRUE(waitFor(later.call));
    EXPECT_EQ(later.call.code, 0);
    EXPECT_NE(dev.received().back().fromPort, seen.back().fromPort);
    // A network change closes the sockets that wait.
    ASSERT_GE(pool->idleCount(), 1u);
    platform::NotificationCenter::defaultCenter().post(QZReachability::kDidChangeNotification, nullptr);
    EXPECT_EQ(pool->idleCount(), 0u);
}

// A device that stops answering: the command still ends with -3 after the
// first datagram (from the kept socket) and four resends from new sockets,
// and the socket is not kept; once the device is back, the next command is
// answered.
TEST_F(LanExchangeTest, ADeviceThatFallsSilentTimesOutAndIsReachedAgainOnceBack) {
    auto& dev = device("127.0.19.31", 19031, {}, 9100);
    auto rpc = std::make_shared<IvokRpc>();
    auto pool = QZHandlerQueue::sharedInstance()->socketPool();
    Command first;
    first.start(*rpc, "127.0.19.31", 19031, 1);
    ASSERT_TRUE(waitFor(first.call));
    ASSERT_EQ(first.call.code, 0);
    const std::uint16_t keptPort = dev.received().back().fromPort;

    lansim::Faults silent;
    silent.silent = true;
    dev.setFaults(silent);
    Command unanswered;
    unanswered.start(*rpc, "127.0.19.31", 19031, 2);
    for (std::size_t n = 3; n <= 7; ++n) {
        ASSERT_TRUE(dev.waitForDatagrams(n)) << n;
        time.advance(1.0);
    }
    ASSERT_TRUE(waitFor(unanswered.call));
    EXPECT_EQ(unanswered.call.code, QZUdpResponseBase::kCodeNoReply);
    auto seen = dev.received();
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[2].fromPort, keptPort);
    std::set<std::uint16_t> ports;
    for (std::size_t i = 2; i < 7; ++i) ports.insert(seen[i].fromPort);
    EXPECT_EQ(ports.size(), 5u);
    EXPECT_EQ(pool->idleCount(), 0u);

    dev.setFaults({});
    Command back;
    back.start(*rpc, "127.0.19.31", 19031, 3);
    ASSERT_TRUE(waitFor(back.call));
    EXPECT_EQ(back.call.code, 0);
    EXPECT_EQ(back.repliedId(), 3);
    EXPECT_EQ(dev.received().size(), 8u);
}

// A device's answer that the network duplicates reaches the socket after
// its exchange has ended, while the socket waits for the device's next
// exchange or already serves it: the copy of a hello's answer is never taken
// for the answer of the command that follows from the same socket (nor a
// command's for the next hello's), and each call ends with its own answer.
TEST_F(LanExchangeTest, ALateDuplicateOnAKeptSocketIsNotTheNextAnswer) {
    lansim::Faults duplicating;
    duplicating.duplicateMillis = 0;
    auto& dev = device("127.0.19.34", 19034, duplicating, 9400);
    auto rpc = std::make_shared<IvokRpc>();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Call hello;
        rpc->startGetTokenWithIP("127.0.19.34", hello.rpcFinish());
        ASSERT_TRUE(waitFor(hello));
        ASSERT_EQ(hello.code, 0);
        ASSERT_TRUE(hello.response->ivokMsg());
        EXPECT_EQ(hello.response->ivokMsg()->tokenText(), "00112233445566778899AABBCCDDEEFF");
        // At once, while the hello's copy may still be on its way.
        Command command;
        command.start(*rpc, "127.0.19.34", 19034, 10 + round);
        ASSERT_TRUE(waitFor(command.call));
        EXPECT_EQ(command.call.code, 0);
        EXPECT_EQ(command.repliedId(), 10 + round);
    }
    std::set<std::uint16_t> ports;
    for (const auto& d : dev.received()) ports.insert(d.fromPort);
    EXPECT_EQ(ports.size(), 1u);
    // 20 token hellos, the first command's own hello (a token request
    // teaches no stamp), 20 commands.
    EXPECT_EQ(dev.received().size(), 41u);
}

// Commands to two devices, and overlapping commands to one, each get their
// own device's answer: a kept socket serves one device, and exchanges that
// run at once hold sockets of their own.
TEST_F(LanExchangeTest, RepliesOfTwoDevicesAndOfOverlappingCommandsDoNotCross) {
    auto& a = device("127.0.19.32", 19032, {}, 9200);
    auto& b = device("127.0.19.33", 19033, {}, 9300);
    auto rpc = std::make_shared<IvokRpc>();
    struct Target {
        const char* address;
        std::int64_t did;
    };
    const Target targets[] = {{"127.0.19.32", 19032}, {"127.0.19.33", 19033}};
    std::int64_t nextId = 1;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Two commands to each device at once.
        std::vector<std::unique_ptr<Command>> commands;
        for (const auto& target : targets) {
            for (int i = 0; i < 2; ++i) {
                commands.push_back(std::make_unique<Command>());
                commands.back()->start(*rpc, target.address, target.did, nextId++);
            }
        }
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const auto& command = *commands[i];
            ASSERT_TRUE(waitFor(command.call));
            ASSERT_EQ(command.call.code, 0);
            EXPECT_EQ(command.repliedId(), command.id);
            EXPECT_EQ(command.call.response->ivokMsg()->senderIp(), targets[i / 2].address);
            EXPECT_EQ(command.call.response->ivokMsg()->deviceId(), targets[i / 2].did);
        }
    }
    // Each device heard its own commands only, from sockets of its own.
    std::set<std::uint16_t> portsA, portsB;
    for (const auto& d : a.received()) {
        portsA.insert(d.fromPort);
        if (d.command) EXPECT_EQ(((*d.command)["id"].get<std::int64_t>() - 1) % 4 / 2, 0) << d.command->dump();
    }
    for (const auto& d : b.received()) {
        portsB.insert(d.fromPort);
        if (d.command) EXPECT_EQ(((*d.command)["id"].get<std::int64_t>() - 1) % 4 / 2, 1) << d.command->dump();
    }
    for (auto port : portsA) EXPECT_FALSE(portsB.count(port)) << port;
    // Two at a time to each: at most a few sockets each, not one per command.
    EXPECT_LE(portsA.size(), 4u);
    EXPECT_LE(portsB.size(), 4u);
}

// Records what a handler hands its callback object.
class RecordingCallback : public QZRequestCallback {
public:
    void handleRequestCallback(const std::shared_ptr<QZUdpResponseBase>& response) override {
        responses.push_back(response);
    }
    std::vector<std::shared_ptr<QZUdpResponseBase>> responses;
};

std::shared_ptr<QZUdpDeviceRequest> helloTo(const std::string& host) {
    auto request = std::make_shared<QZUdpDeviceRequest>();
    request->setHost(host);
    request->setPort(QZUdpRequestBase::kDevicePort);
    request->setIsEnableBroadcast(true);
    request->setIsBeginReceiving(true);
    request->setEncryptType(QZUdpRequestBase::kEncryptHello);
    request->setDeviceId(-1);
    request->setStamp(-1);
    request->setToken(std::string(QZUdpDeviceRequest::kHiddenToken));
    return request;
}

TEST_F(LanExchangeTest, CancelledExchangeReportsNothingAndSendsNoMore) {
    lansim::Faults silent;
    silent.silent = true;
    auto& dev = device("127.0.19.7", 19007, silent);
    auto callback = std::make_shared<RecordingCallback>();
    auto handler = QZHandlerQueue::sharedInstance()->addRequest(helloTo("127.0.19.7"), callback);
    ASSERT_TRUE(dev.waitForDatagrams(1));
    QZHandlerQueue::sharedInstance()->cancelRequest(handler);
    ASSERT_TRUE(time.runMainUntil([&] { return handler->isFinished(); }));
    EXPECT_TRUE(handler->isCancelled());
    for (int i = 0; i < 6; ++i) time.advance(1.0);
    dev.setFaults({});
    settle();
    EXPECT_EQ(dev.received().size(), 1u);
    EXPECT_TRUE(callback->responses.empty());
    // Cancelling after the end changes nothing.
    handler->cancel();
    EXPECT_TRUE(callback->responses.empty());
}

TEST_F(LanExchangeTest, ReplyAfterCancelIsNotDelivered) {
    lansim::Faults late;
    late.lateMillis = 150;
    auto& dev = device("127.0.19.17", 19017, late);
    auto callback = std::make_shared<RecordingCallback>();
    auto handler = QZHandlerQueue::sharedInstance()->addRequest(helloTo("127.0.19.17"), callback);
    ASSERT_TRUE(dev.waitForDatagrams(1));
    handler->cancel();
    ASSERT_TRUE(time.runMainUntil([&] { return dev.answered() == 1; }));
    time.runMainUntil([] { return false; }, 0.4);
    EXPECT_TRUE(callback->responses.empty());
}

TEST_F(LanExchangeTest, ReleasedManagerPostsNothingButTheCallerGetsTheParsedReply) {
    lansim::Faults late;
    late.lateMillis = 100;
    device("127.0.19.8", 19008, late);
    auto manager = QZLocalDeviceRpcManager::initWithManagerIdentify("local.rpc.manager");
    Observer observer(manager->notificationNameForUIUpdate());
    Call call;
    manager->startRPCWithIP("127.0.19.8", kToken, "19008", payload(R"({"id": 5, "method": "get_prop", "params": ["bright"]})"),
                            call.managerFinish());
    manager.reset();
    ASSERT_TRUE(waitFor(call));
    EXPECT_EQ(call.code, 0);
    ASSERT_TRUE(call.response->safeMessage());
    EXPECT_EQ(call.response->safeMessage()->integerOfNumberForKey("id"), 5);
    settle();
    EXPECT_TRUE(observer.responses.empty());
}

TEST_F(LanExchangeTest, UnreadableRepliesNeverBecomeSuccess) {
    struct Case {
        const char* name;
        const char* address;
        std::int64_t did;
        lansim::Faults faults;
        bool stamped;  // a command at once, with a stamp, no hello
    };
    lansim::Faults garbage;
    garbage.garbage = true;
    lansim::Faults badChecksum;
    badChecksum.badChecksum = true;
    lansim::Faults wrongToken;
    wrongToken.wrongToken = "ffeeddccbbaa99887766554433221100";
    const Case cases[] = {
        {"garbage to the hello", "127.0.19.9", 19009, garbage, false},
        {"garbage to a command", "127.0.19.10", 19010, garbage, true},
        {"bad checksum", "127.0.19.11", 19011, badChecksum, false},
        {"sealed with another token", "127.0.19.12", 19012, wrongToken, true},
    };
    for (const auto& c : cases) {
        device(c.address, static_cast<std::uint64_t>(c.did), c.faults);
        auto rpc = std::make_shared<IvokRpc>();
        Call call;
        if (c.stamped) rpc->startRPCWithIP(c.address, c.did, R"({"id":1,"method":"toggle"})", kToken, 1000, call.rpcFinish());
        else rpc->startRPCWithIP(c.address, c.did, R"({"id":1,"method":"toggle"})", kToken, call.rpcFinish());
        ASSERT_TRUE(waitFor(call)) << c.name;
        EXPECT_EQ(call.code, QZUdpResponseBase::kCodeUnreadableReply) << c.name;
    }
}

TEST_F(LanExchangeTest, StampsFromTheUpperHalfStayPositive) {
    auto& dev = device("127.0.19.13", 19013, {}, 0x80000005u);
    auto rpc = std::make_shared<IvokRpc>();
    Call first;
    rpc->startRPCWithIP("127.0.19.13", 19013, R"({"id":1,"method":"toggle"})", kToken, first.rpcFinish());
    ASSERT_TRUE(waitFor(first));
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(QZRpcTimestampCache::sharedCache()->getTs(19013), 0x80000005ll);
    time.advance(2);
    Call second;
    rpc->startRPCWithIP("127.0.19.13", 19013, R"({"id":2,"method":"toggle"})", kToken, second.rpcFinish());
    ASSERT_TRUE(waitFor(second));
    EXPECT_EQ(second.code, 0);
    auto seen = dev.received();
    ASSERT_EQ(seen.size(), 3u);  // hello, command, command
    EXPECT_EQ(seen[1].stamp, 0x80000005u);
    EXPECT_EQ(seen[2].stamp, 0x80000007u);
}

TEST_F(LanExchangeTest, NoUsableTokenSendsNothing) {
    auto& dev = device("127.0.19.14", 19014);
    auto rpc = std::make_shared<IvokRpc>();
    for (const char* token : {"", "ffffffffffffffffffffffffffffffff", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "0011", "not a token"}) {
        Call hello;
        rpc->startRPCWithIP("127.0.19.14", 19014, R"({"id":1})", token, hello.rpcFinish());
        Call stamped;
        rpc->startRPCWithIP("127.0.19.14", 19014, R"({"id":1})", token, 5, stamped.rpcFinish());
        EXPECT_FALSE(hello.done);  // always on the main thread, later
        ASSERT_TRUE(time.runMainUntil([&] { return hello.done && stamped.done; })) << token;
        EXPECT_EQ(hello.code, -1) << token;
        EXPECT_EQ(stamped.code, -1) << token;
        EXPECT_TRUE(hello.onMain);
    }
    settle();
    EXPECT_TRUE(dev.received().empty());
}

TEST_F(LanExchangeTest, LateReplyWithinTheFirstSecondEndsTheExchange) {
    lansim::Faults late;
    late.lateMillis = 150;
    auto& dev = device("127.0.19.15", 19015, late);
    auto rpc = std::make_shared<IvokRpc>();
    Call call;
    rpc->startGetTokenWithIP("127.0.19.15", call.rpcFinish());
    ASSERT_TRUE(waitFor(call));
    EXPECT_EQ(call.code, 0);
    time.advance(1.0);
    settle();
    EXPECT_EQ(dev.received().size(), 1u);
}

// The engine on the main thread, with a listener of its own.
class EngineListener : public QZUdpDelegate {
public:
    void notifyResponse(const std::shared_ptr<QZUdpResponseBase>& response) override { responses.push_back(response); }
    std::vector<std::shared_ptr<QZUdpResponseBase>> responses;
};

TEST_F(LanExchangeTest, EngineEndsWithCodeZeroForAReplyThatDoesNotCheck) {
    lansim::Faults bad;
    bad.badChecksum = true;
    device("127.0.19.16", 19016, bad);
    auto listener = std::make_shared<EngineListener>();
    auto engine = std::make_shared<QZUdpEngineBase>();
    engine->setUdpDelegate(listener);
    auto request = std::make_shared<QZUdpDeviceRequest>();
    request->setHost("127.0.19.16");
    request->setPort(QZUdpRequestBase::kDevicePort);
    request->setIsEnableBroadcast(true);
    request->setIsBeginReceiving(true);
    request->setEncryptType(QZUdpRequestBase::kEncryptCommand);
    request->setDeviceId(19016);
    request->setStamp(1);
    request->setToken(std::string(kToken));
    request->setMessage(std::string(R"({"id":1,"method":"toggle"})"));
    engine->sendRequest(request);
    ASSERT_TRUE(time.runMainUntil([&] { return !listener->responses.empty(); }));
    auto response = listener->responses[0];
    EXPECT_EQ(response->code(), 0);
    ASSERT_TRUE(response->ivokMsg());
    EXPECT_EQ(response->ivokMsg()->deviceId(), 19016);
    EXPECT_FALSE(response->ivokMsg()->message());
    EXPECT_EQ(response->request(), request);
    time.runFor(6.0);
    EXPECT_EQ(listener->responses.size(), 1u);
}

TEST_F(LanExchangeTest, EngineThatDoesNotReceiveEndsWithMinusThree) {
    auto& dev = device("127.0.19.18", 19018);
    auto listener = std::make_shared<EngineListener>();
    auto engine = std::make_shared<QZUdpEngineBase>();
    engine->setUdpDelegate(listener);
    auto request = helloTo("127.0.19.18");
    request->setIsBeginReceiving(false);
    engine->sendRequest(request);
    for (std::size_t n = 1; n <= 5; ++n) {
        ASSERT_TRUE(dev.waitForDatagrams(n));
        time.runFor(1.0);
    }
    ASSERT_EQ(listener->responses.size(), 1u);
    EXPECT_EQ(listener->responses[0]->code(), -3);
    EXPECT_EQ(engine->retryIndex(), 4);
    EXPECT_EQ(dev.answered(), 5u);
}

TEST(QZHandlerQueue, PrioritiesHandlersAndCancelAll) {
    struct Case {
        std::int32_t requestPriority;
        std::int32_t queuePriority;
        double threadPriority;
    };
    for (const auto& c : {Case{0, -4, 0.1}, Case{1, 0, 0.8}, Case{2, 4, 1.0}, Case{7, 0, 0.8}, Case{-1, 0, 0.8}}) {
        auto p = QZHandlerQueue::prioritiesFor(c.requestPriority);
        EXPECT_EQ(p.queuePriority, c.queuePriority) << c.requestPriority;
        EXPECT_DOUBLE_EQ(p.threadPriority, c.threadPriority) << c.requestPriority;
    }
    auto queue = QZHandlerQueue::sharedInstance();
    for (std::shared_ptr<QZRequestBase> r : {std::make_shared<QZRequestBase>(), std::shared_ptr<QZRequestBase>(std::make_shared<QZUdpRequestBase>()),
                                             std::shared_ptr<QZRequestBase>(std::make_shared<QZUdpDeviceRequest>())}) {
        EXPECT_TRUE(std::dynamic_pointer_cast<QZUdpHandlerBase>(queue->currentHandler(r))) << r->className();
    }
    auto odd = std::make_shared<QZUdpDeviceRequest>();
    odd->setEncryptType(2);
    odd->setToken(std::string(kToken));
    odd->setMessage(std::string("{}"));
    EXPECT_FALSE(odd->getSendData());

    int posted = 0;
    auto& center = platform::NotificationCenter::defaultCenter();
    auto token = center.addObserver(nullptr, "kAllRequestCancelled", nullptr, nullptr,
                                    [&](const platform::Notification&) { ++posted; });
    queue->cancelAllOperations();
    EXPECT_EQ(posted, 1);
    center.removeObserver(token);
}

TEST(QZHandlerQueue, HandlerWithoutARequestFinishesWithoutAResponse) {
    auto callback = std::make_shared<RecordingCallback>();
    auto handler = QZHandlerQueue::sharedInstance()->addRequest(nullptr, callback);
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return handler->isFinished(); }, 5.0));
    platform::RunLoop::main()->runUntilIdle();
    EXPECT_TRUE(callback->responses.empty());
}

}  // namespace
