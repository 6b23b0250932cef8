// Provisioning transport: the smart-config message and datagram plan through a
// recording channel, and access-point mode against a simulated device with
// the exchange timers on the manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "Ivok/IVOKCrypt.h"
#include "Ivok/IvokConnect.h"
#include "Ivok/QZHandlerQueue.h"
#include "lan-device-sim/LanDevice.h"
#include "platform/Bundle.h"
#include "platform/IoService.h"
#include "platform/RunLoop.h"
#include "testing/ManualTime.h"

namespace {

using platform::Bytes;

constexpr const char* kToken = "00112233445566778899aabbccddeeff";
// 32 hexadecimal digits, so 16 bytes, the only length that the key base may have.
constexpr const char* kKeyBase = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

TEST(IvokConnectMessage, ElementsFollowUserIdAndCountry) {
    // The fixed part is the name, a zero, the password, a zero, seven more zeros and 0xFF: ten
    // bytes beyond the two strings, 16 for "home" and "pw".
    const Bytes head = {'h', 'o', 'm', 'e', 0, 'p', 'w', 0, 0, 0, 0, 0, 0, 0, 0, 0xFF};
    auto with = [&](Bytes tail) {
        Bytes out = head;
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    struct Case {
        std::int64_t uid;
        std::string country;
        Bytes expected;
    };
    // An element is a type byte, a length that counts these two bytes as well, and the value, high
    // byte first. A user id of 0 and the country "cn" add nothing. The id is split into halves:
    // 4294967296 is 2^32, so 0x10 carries 0 and 0x12 carries 1, while 5 fits the low half and gets
    // no 0x12 element.
    const std::vector<Case> cases = {
        {0, "", with({})},
        {0, "cn", with({})},
        {5, "", with({0x10, 0x06, 0, 0, 0, 5})},
        {4294967296, "", with({0x10, 0x06, 0, 0, 0, 0, 0x12, 0x06, 0, 0, 0, 1})},
        {-1, "", with({0x10, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x06, 0xFF, 0xFF, 0xFF, 0xFF})},
        {0, "sg", with({0x11, 0x04, 's', 'g'})},
        {5, "de", with({0x10, 0x06, 0, 0, 0, 5, 0x11, 0x04, 'd', 'e'})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.uid) + " " + c.country);
        EXPECT_EQ(IvokConnect::smartConfigMessage("home", "pw", c.uid, c.country), c.expected);
    }
    EXPECT_EQ(IvokConnect::smartConfigMessage("", "", 0, ""), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF}));
    // A negative id has its upper 32 bits set by the sign, while 0xFFFFFFFF is the largest id that
    // fits the low half alone.
    EXPECT_TRUE(IvokConnect::hasLongUidHighBits(-5));
    EXPECT_FALSE(IvokConnect::hasLongUidHighBits(0xFFFFFFFF));
}

TEST(IvokConnectMessage, APassOf34BytesSends38Datagrams) {
    Bytes e;
    for (int i = 0; i < 34; ++i) e.push_back(static_cast<std::uint8_t>(200 + i % 50));
    const auto groups = IvokConnect::passGroups(e);
    ASSERT_EQ(groups.size(), 38u);
    // The marker's last number is the byte count plus one, 35 here. A data datagram carries its
    // index plus one and then the byte, so index 0 with value 200 is 1.200. One marker in front,
    // 34 bytes and three markers in between make 38.
    EXPECT_EQ(groups[0], "224.126.0.35");
    EXPECT_EQ(groups[1], "224.126.1.200");
    // The marker follows the bytes with index 10, 20 and 30.
    for (std::size_t at : {12u, 23u, 34u}) EXPECT_EQ(groups[at], "224.126.0.35") << at;
    EXPECT_EQ(groups[11], "224.126.11.210");
    EXPECT_EQ(groups.back(), "224.126.34.233");
}

// Records what a smart-config run sends; may stop the run at one datagram.
class RecordingChannel : public IvokSmartConfigChannel {
public:
    // The run calls the channel from a thread other than the test's, hence the mutex around all
    // that is recorded.
    bool open(std::uint16_t port) override {
        std::lock_guard lock(mutex);
        openedPort = port;
        return true;
    }
    void sendToGroup(const std::string& group, std::uint16_t port, const Bytes& payload) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex);
            groups.push_back(group);
            EXPECT_EQ(port, 5007);
            EXPECT_EQ(payload, (Bytes{'i', 'v', 'o', 'k'}));
            // Comparing for equality fires the hook once, at datagram number stopAt. The default 0
            // never matches, since the group has already been added.
            if (groups.size() == stopAt) hook = onStop;
        }
        // The hook runs after the mutex is released, so it may stop the run or look at the channel
        // without deadlock.
        if (hook) hook();
    }
    void close() override {
        std::lock_guard lock(mutex);
        ++closed;
    }
    std::mutex mutex;
    std::vector<std::string> groups;
    std::optional<std::uint16_t> openedPort;
    int closed = 0;
    std::size_t stopAt = 0;
    std::function<void()> onStop;
};

class SmartConfigTest : public ::testing::Test {
protected:
    SmartConfigTest() {
        // The main bundle is shared by the whole process, so the one in place is kept here and put
        // back by the destructor. Otherwise later tests would run with this key base.
        previous = platform::Bundle::mainBundle();
        platform::Value info = platform::Value::dictionary();
        info.set(IVOKCrypt::kSmartConfigKeyBaseSetting, platform::Value(std::string(kKeyBase)));
        platform::Bundle::setMainBundle(platform::Bundle::bundleWithInfo(info));
        IvokConnect::Settings fast;
        // Without gaps a run doesn't wait for the manual clock between datagrams or passes, so the
        // tests need not advance it.
        fast.byteGapSeconds = 0;
        fast.passGapSeconds = 0;
        connect->setSettings(fast);
    }
    ~SmartConfigTest() override { platform::Bundle::setMainBundle(previous); }

    std::shared_ptr<platform::Bundle> previous;
    ombrik::test::ManualTime time;
    std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
    // Members are initialised in the order of their declaration, so channel has to stay above
    // connect.
    std::shared_ptr<IvokConnect> connect = std::make_shared<IvokConnect>(nullptr, channel);
};

TEST_F(SmartConfigTest, ThirtyPassesCarryTheEncipheredMessage) {
    // 27 bytes of message encipher to 34 bytes.
    const Bytes message = IvokConnect::smartConfigMessage("home", "secret1", 5, "");
    ASSERT_EQ(message.size(), 27u);
    // The cipher depends on the day of the time given, not on the exact moment, so a message
    // enciphered here equals the one that the run makes on the same day. A length byte makes 28
    // bytes of the 27, padding makes 32, and the checksum and day byte make 34.
    const auto expected = IVOKCrypt::smartConfigEncryptWithMessage(
        message, static_cast<std::int64_t>(time.now() * 1000.0));
    ASSERT_TRUE(expected);
    ASSERT_EQ(expected->size(), 34u);

    std::optional<std::int64_t> code;
    connect->startConnectWithSSID("home", "secret1", 5, "", [&](std::int64_t c) {
        EXPECT_TRUE(platform::RunLoop::isMainThread());
        code = c;
    });
    ASSERT_TRUE(time.runMainUntil([&] { return code.has_value(); }));
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(channel->openedPort, 5007);
    EXPECT_EQ(channel->closed, 1);
    // The fixture leaves the number of passes at its default of 30, and 34 bytes take 38 datagrams
    // a pass.
    ASSERT_EQ(channel->groups.size(), 30u * 38u);
    const auto pass = IvokConnect::passGroups(*expected);
    for (std::size_t i = 0; i < channel->groups.size(); ++i)
        ASSERT_EQ(channel->groups[i], pass[i % 38]) << i;
}

TEST_F(SmartConfigTest, AStopDuringTheFifthPassEndsItAfterThatPass) {
    // Datagram 155 is the third of the fifth pass. The stop takes effect between passes, so the
    // run still goes on to 5 * 38 = 190, and a stopped run reports 0 like a complete one.
    channel->stopAt = 4 * 38 + 3;
    channel->onStop = [this] { connect->stopConnect(); };
    std::optional<std::int64_t> code;
    connect->startConnectWithSSID("home", "secret1", 5, "", [&](std::int64_t c) { code = c; });
    ASSERT_TRUE(time.runMainUntil([&] { return code.has_value(); }));
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(channel->groups.size(), 5u * 38u);
    EXPECT_EQ(channel->closed, 1);
}

TEST_F(SmartConfigTest, AMessageTooLongFailsAtOnceAndSendsNothing) {
    std::optional<std::int64_t> code;
    // 230 and 8 bytes of text, ten fixed bytes, six for the user id and four for the country make
    // 258 bytes.
    connect->startConnectWithSSID(std::string(230, 'n'), "password", 5, "sg", [&](std::int64_t c) { code = c; });
    ASSERT_TRUE(code);  // on the calling thread, before returning
    EXPECT_EQ(*code, -1);
    // Work queued by mistake would get its chance to run here, before the checks that nothing was
    // opened or sent.
    time.runUntilIdle();
    EXPECT_FALSE(channel->openedPort);
    EXPECT_TRUE(channel->groups.empty());
}

// Without a key base (or with one that is not 16 bytes) nothing can be
// enciphered: a code of its own, at once, and nothing sent.
TEST_F(SmartConfigTest, NoKeyBaseHasItsOwnCodeAndSendsNothing) {
    for (const char* keyBase : {"", "0f1e2d", "not hexadecimal at all, 32 chars"}) {
        SCOPED_TRACE(keyBase);
        platform::Value info = platform::Value::dictionary();
        // An empty entry leaves the setting out altogether. The others are stored: one is only
        // three bytes long, and the last has the right number of characters but isn't hexadecimal.
        if (*keyBase) info.set(IVOKCrypt::kSmartConfigKeyBaseSetting, platform::Value(std::string(keyBase)));
        // The bundle changes after connect was made, so each round passes only if the key base is
        // read when a run starts.
        platform::Bundle::setMainBundle(platform::Bundle::bundleWithInfo(info));
        std::optional<std::int64_t> code;
        connect->startConnectWithSSID("home", "pw", 5, "", [&](std::int64_t c) { code = c; });
        EXPECT_EQ(code, IvokConnect::kCodeNoKeyBase);
    }
    EXPECT_NE(IvokConnect::kCodeNoKeyBase, IvokConnect::kCodeMessageTooLong);
    time.runUntilIdle();
    EXPECT_FALSE(channel->openedPort);
    EXPECT_TRUE(channel->groups.empty());
}

// A channel per run that notices two runs sending at once.
struct RunChannels {
    std::mutex mutex;
    // open counts the channels open now and mostOpen its peak, so a single overlap stays visible
    // after the runs have ended.
    int open = 0, mostOpen = 0, made = 0, closed = 0;
    std::size_t sent = 0;
    std::function<void(std::size_t)> onSend;

    class Channel : public IvokSmartConfigChannel {
    public:
        // The channel keeps a plain reference, so the RunChannels object has to outlive every run
        // that uses it.
        explicit Channel(RunChannels& owner) : owner_(owner) {}
        bool open(std::uint16_t) override {
            std::lock_guard lock(owner_.mutex);
            owner_.mostOpen = std::max(owner_.mostOpen, ++owner_.open);
            return true;
        }
        void sendToGroup(const std::string&, std::uint16_t, const Bytes&) override {
            std::function<void(std::size_t)> hook;
            std::size_t n;
            {
                std::lock_guard lock(owner_.mutex);
                EXPECT_EQ(owner_.open, 1);
                n = ++owner_.sent;
                hook = owner_.onSend;
            }
            // The hook may block for a long time, as in the restart test. Called under the mutex,
            // it would also block every other channel and the maker, and an overlap would hang
            // instead of being counted.
            if (hook) hook(n);
        }
        void close() override {
            std::lock_guard lock(owner_.mutex);
            --owner_.open;
            ++owner_.closed;
        }

    private:
        RunChannels& owner_;
    };
    IvokConnect::ChannelMaker maker() {
        return [this] {
            std::lock_guard lock(mutex);
            ++made;
            return std::make_shared<Channel>(*this);
        };
    }
};

// Stopping and starting again (also starting over a run that goes on): each
// run has its own channel, a run ends before the next one sends, and every
// run ends exactly once. The first run is held inside a send while the
// others are started and stopped.
TEST_F(SmartConfigTest, ARestartWaitsForTheRunBeforeAndEveryRunEndsOnce) {
    RunChannels channels;
    // The test thread holds the gate from the start, so run 0 stays inside its first send until
    // hold.unlock().
    std::mutex gate;
    std::unique_lock hold(gate);
    std::atomic<bool> held{false};
    channels.onSend = [&](std::size_t n) {
        if (n != 1) return;
        // This must come before the wait for the gate: the test thread releases the gate only
        // after it has seen the flag.
        held = true;
        std::lock_guard wait(gate);
    };
    auto restartable = std::make_shared<IvokConnect>(nullptr, channels.maker());
    IvokConnect::Settings fast;
    fast.byteGapSeconds = 0;
    fast.passGapSeconds = 0;
    fast.passes = 2;
    restartable->setSettings(fast);

    std::vector<int> ends(4, 0);
    auto start = [&](int i) {
        restartable->startConnectWithSSID("home", "pw", 5, "", [&ends, i](std::int64_t c) {
            EXPECT_EQ(c, 0);
            ++ends[static_cast<std::size_t>(i)];
        });
    };
    start(0);
    ASSERT_TRUE(time.runMainUntil([&] { return held.load(); }));
    restartable->stopConnect();
    start(1);  // waits for run 0
    start(2);  // takes run 1's place: run 1 ends without sending
    restartable->stopConnect();
    start(3);  // takes run 2's place
    // Runs 1 and 2 report their end while run 0 is still blocked, so a replaced run doesn't wait
    // for its predecessor to finish.
    ASSERT_TRUE(time.runMainUntil([&] { return ends[1] == 1 && ends[2] == 1; }));
    EXPECT_EQ(ends[0], 0);  // still held in its first send
    hold.unlock();
    ASSERT_TRUE(time.runMainUntil([&] { return ends[0] == 1 && ends[3] == 1; }));
    time.runUntilIdle();
    EXPECT_EQ(ends, (std::vector<int>{1, 1, 1, 1}));
    std::lock_guard lock(channels.mutex);
    EXPECT_EQ(channels.mostOpen, 1);
    EXPECT_EQ(channels.made, 2);  // runs 0 and 3 sent; 1 and 2 never began
    EXPECT_EQ(channels.closed, 2);
    // Run 0 stopped after its first pass; run 3 sent both of its passes.
    const auto perPass = IvokConnect::passGroups(*IVOKCrypt::smartConfigEncryptWithMessage(
                                                     IvokConnect::smartConfigMessage("home", "pw", 5, ""),
                                                     static_cast<std::int64_t>(time.now() * 1000.0)))
                             .size();
    // The 22-byte message also enciphers to 34 bytes, so a pass is 38 datagrams and the three
    // passes are 114.
    EXPECT_EQ(channels.sent, 3 * perPass);
}

// ---- access-point mode ---------------------------------------------------------

class AccessPointTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The queue is a singleton, so an exchange left over from this test would go on into the
        // next one. It is emptied here while device_ and connect still exist, as members are
        // destroyed after TearDown.
        QZHandlerQueue::sharedInstance()->cancelAllOperations();
        time.runMainUntil([] { return QZHandlerQueue::sharedInstance()->operationCount() == 0; }, 5.0);
        time.runUntilIdle();
        platform::IoService::shared().call([] {});
    }

    lansim::LanDevice& device(const std::string& address, std::uint64_t did, lansim::Faults faults = {}) {
        lansim::DeviceConfig config;
        config.address = address;
        config.did = did;
        config.token = kToken;
        device_ = std::make_unique<lansim::LanDevice>(config);
        std::string error;
        EXPECT_TRUE(device_->start(&error)) << error;
        // The reference returned below is valid until the next call of this function, which
        // replaces the device.
        device_->setFaults(std::move(faults));
        return *device_;
    }

    std::vector<lansim::Json> commands(const std::string& method) {
        std::vector<lansim::Json> out;
        // The record also holds datagrams without a command, such as a hello, so the command is
        // tested before its method is read.
        for (const auto& r : device_->received())
            if (r.command && (*r.command)["method"] == method) out.push_back(*r.command);
        return out;
    }

    struct Outcome {
        std::optional<std::int64_t> code;
        std::optional<std::string> did, token;
    };
    // The block writes through a reference, so the Outcome has to live until the exchange has
    // reported.
    IvokConnect::UAPCompleteBlock into(Outcome& o) {
        return [&o](std::int64_t code, std::optional<std::string> did, std::optional<std::string> token) {
            o.code = code;
            o.did = std::move(did);
            o.token = std::move(token);
        };
    }

    // Runs a failing exchange to its end: five datagrams a second apart.
    void silenceFor(std::size_t datagramsBefore) {
        for (std::size_t n = 1; n <= 5; ++n) {
            // The clock moves only once the datagram has arrived. Advanced earlier, the second
            // could pass before the exchange has sent and started to wait. The fifth advance lets
            // the last wait run out.
            ASSERT_TRUE(device_->waitForDatagrams(datagramsBefore + n));
            time.advance(1.0);
        }
    }

    ombrik::test::ManualTime time;
    std::unique_ptr<lansim::LanDevice> device_;
    std::shared_ptr<IvokConnect> connect = std::make_shared<IvokConnect>();
};

TEST_F(AccessPointTest, TheDeviceTakesTheSettingsAndLeavesProvisioning) {
    auto& dev = device("127.0.123.1", 23001);
    Outcome outcome;
    // The user id is read up to its first non-digit: "4294967301x" gives 4294967301, which is 2^32
    // + 5 and so also shows that ids beyond 32 bits survive.
    connect->startUAPConnectWithDeviceIp("127.0.123.1", "home", "secret", "4294967301x", "sg", into(outcome));
    ASSERT_TRUE(time.runMainUntil([&] { return outcome.code.has_value(); }));
    EXPECT_EQ(*outcome.code, 0);
    EXPECT_EQ(outcome.did, "23001");
    EXPECT_EQ(outcome.token, "00112233445566778899AABBCCDDEEFF");
    // The outcome is reported before the leave message is known to be out, so that message needs a
    // wait of its own.
    ASSERT_TRUE(time.runMainUntil([&] { return connect->isDeviceExitUAPModeSent(); }));

    auto config = commands("ivOK.config_router");
    ASSERT_EQ(config.size(), 1u);
    EXPECT_EQ(config[0]["params"],
              (lansim::Json{{"ssid", "home"}, {"passwd", "secret"}, {"uid", 4294967301}, {"country_domain", "sg"}}));
    auto leave = commands("ivOK.stop_diag_mode");
    ASSERT_EQ(leave.size(), 1u);
    EXPECT_EQ(leave[0]["params"], "");
    // Ids grow from one command to the next, which shows that the device was configured before it
    // was told to leave.
    EXPECT_GT(leave[0]["id"].get<std::int64_t>(), config[0]["id"].get<std::int64_t>());
    EXPECT_EQ(dev.property("router.ssid"), "home");

    // Once the leave message is out, a state check answers 0 without asking.
    const auto before = dev.received().size();
    std::optional<std::int64_t> state;
    connect->checkUAPDeviceState([&](std::int64_t c) { state = c; });
    // The code is expected without serving the main queue, so the block has to run before
    // checkUAPDeviceState returns.
    EXPECT_EQ(state, 0);
    EXPECT_EQ(dev.received().size(), before);

    // The transport's own address look-up is kept for its callers only.
    EXPECT_TRUE(connect->getDeviceIpInUAPMode());

    // "cn" sends no country; a user id without digits is 0.
    connect->startUAPConnectWithDeviceIp("127.0.123.1", "home", "pw", "abc", "cn", into(outcome));
    auto body = connect->configRouterRequestPayload();
    EXPECT_FALSE(body.find("params")->contains("country_domain"));
    EXPECT_EQ(body.find("params")->getInt("uid"), 0);
    connect->stopUAPConnect();
}

TEST_F(AccessPointTest, ADeviceHidingItsTokenIsAskedAgainAfterAPauseUntilStopped) {
    lansim::Faults hidden;
    hidden.hideToken = true;
    auto& dev = device("127.0.123.2", 23002, hidden);
    Outcome outcome;
    connect->startUAPConnectWithDeviceIp("127.0.123.2", "home", "secret", "5", "", into(outcome));
    ASSERT_TRUE(dev.waitForDatagrams(1));
    // The condition is never true, so the main queue is served for the whole time limit, and a
    // hello repeated too early would be recorded by the next check.
    time.runMainUntil([] { return false; }, 0.2);
    EXPECT_EQ(dev.received().size(), 1u);  // no second hello before the pause
    time.runFor(0.5);
    ASSERT_TRUE(dev.waitForDatagrams(2));
    // The stop comes after the second hello, and the exchange then ends with -4 and neither a
    // device id nor a token.
    connect->stopUAPConnect();
    time.runMainUntil([] { return false; }, 0.1);
    time.runFor(0.5);
    ASSERT_TRUE(time.runMainUntil([&] { return outcome.code.has_value(); }));
    EXPECT_EQ(*outcome.code, -4);
    EXPECT_FALSE(outcome.did);
    EXPECT_FALSE(outcome.token);
    EXPECT_TRUE(commands("ivOK.config_router").empty());
}

TEST_F(AccessPointTest, StateChecksReadTheStateAndASilentDeviceIsNeverOnline) {
    lansim::Faults faults;
    // The checks use up the replies in order. A state other than online gives -3, and so does
    // "ONLINE" as a bare string, because the state has to be a field of the result. The third
    // gives 0, as letter case doesn't matter.
    faults.replies["ivOK.wifi_assoc_state"] = {lansim::Json{{"result", {{"state", "connecting"}}}},
                                               lansim::Json{{"result", "ONLINE"}},
                                               lansim::Json{{"result", {{"state", "OnLiNe"}}}}};
    auto& dev = device("127.0.123.3", 23003, faults);
    connect->setUAPDevice("127.0.123.3", 23003, "00112233445566778899AABBCCDDEEFF");
    std::vector<std::int64_t> codes;
    auto check = [&] {
        // Remembering the count makes the wait end at the code of this check and not at one from
        // an earlier round.
        const auto before = codes.size();
        connect->checkUAPDeviceState([&](std::int64_t c) { codes.push_back(c); });
        return time.runMainUntil([&] { return codes.size() > before; });
    };
    ASSERT_TRUE(check());
    ASSERT_TRUE(check());
    ASSERT_TRUE(check());
    EXPECT_EQ(codes, (std::vector<std::int64_t>{-3, -3, 0}));
    ASSERT_TRUE(time.runMainUntil([&] { return connect->isDeviceExitUAPModeSent(); }));
    EXPECT_EQ(commands("ivOK.stop_diag_mode").size(), 1u);

    // A device that no longer answers: -3, -3, then gone (never online), and
    // the count starts again.
    lansim::Faults silent;
    silent.silent = true;
    dev.setFaults(silent);
    // Setting the device again also clears the mark that the leave message was sent. With the mark
    // still set, the checks below would answer 0 without asking the device.
    connect->setUAPDevice("127.0.123.3", 23003, "00112233445566778899AABBCCDDEEFF");
    codes.clear();
    for (int round = 0; round < 4; ++round) {
        // The count is taken before the check starts, so that its first datagram is among the five
        // that silenceFor waits for.
        const auto sent = dev.received().size();
        connect->checkUAPDeviceState([&](std::int64_t c) { codes.push_back(c); });
        silenceFor(sent);
        ASSERT_TRUE(time.runMainUntil([&] { return codes.size() == static_cast<std::size_t>(round + 1); }));
    }
    // The third failure in a row reports the device gone and resets the count, so the fourth round
    // gives -3 again.
    EXPECT_EQ(codes, (std::vector<std::int64_t>{-3, -3, IvokConnect::kCodeDeviceGone, -3}));
    EXPECT_FALSE(connect->isDeviceExitUAPModeSent());
}

}  // namespace
