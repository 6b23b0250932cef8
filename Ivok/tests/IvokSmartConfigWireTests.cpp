// Smart config on the wire: IvokConnect's own UDP sender sends across a veth
// pair, in a network namespace of the test's own, to the multicast receiver
// (the simulated new device), which records every datagram and rebuilds the
// settings from the groups alone. The sender's pacing is stepped on the manual
// clock. The receiver's own reading of the plan is checked first.
//
// The sending side runs as a second copy of this test program started inside
// the namespace (so every socket it makes is there, and nothing can reach a
// real network); it is registered only in that copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "Ivok/IVOKCrypt.h"
#include "Ivok/IvokConnect.h"
#include "mcast-receiver/MulticastReceiver.h"
#include "platform/Bundle.h"
#include "platform/RunLoop.h"
#include "testing/ChildProcess.h"
#include "testing/ManualTime.h"
#include "testing/ProcessCounts.h"
#include "testing/NetworkNamespace.h"

namespace {

using mcastrx::Bytes;

// Set in the copy that runs inside the namespace: the receiving interface.
constexpr const char* kInsideVariable = "OMBRIK_SMARTCONFIG_WIRE_INTERFACE";
constexpr const char* kKeyBase = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
const ombrik::test::NetworkNamespace::VethPair kVeth{"va", "10.78.0.1/24", "vb", "10.78.0.2/24"};

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// ---- the receiver's reading of the plan -------------------------------------------

TEST(SmartConfigReceiverReading, ChecksumAndPlanFollowTheVectors) {
    EXPECT_EQ(mcastrx::crc8(bytes("abc")), 0x18);
    EXPECT_EQ(mcastrx::crc8(bytes("123456789")), 0x7C);
    EXPECT_EQ(mcastrx::crc8({}), 0xFF);

    Bytes e(34);
    for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<std::uint8_t>(200 + i % 50);
    const auto plan = mcastrx::passPlan(e);
    ASSERT_EQ(plan.size(), 38u);
    EXPECT_EQ(plan[0], "224.126.0.35");
    for (std::size_t at : {12u, 23u, 34u}) EXPECT_EQ(plan[at], "224.126.0.35") << at;
    // Two passes with a stray group between them read back as two passes.
    auto twice = plan;
    twice.push_back("239.1.2.3");
    twice.insert(twice.end(), plan.begin(), plan.end());
    const auto passes = mcastrx::splitPasses(twice);
    ASSERT_EQ(passes.size(), 2u);
    for (const auto& pass : passes) {
        EXPECT_TRUE(pass.complete());
        EXPECT_EQ(pass.bytes, e);
        EXPECT_EQ(pass.groups, plan);
    }
    // A pass missing a byte is incomplete.
    auto gap = plan;
    gap.erase(gap.begin() + 5);
    EXPECT_FALSE(mcastrx::splitPasses(gap).at(0).complete());
}

TEST(SmartConfigReceiverReading, MessagesAndTheirFaults) {
    const Bytes head = {'h', 'o', 'm', 'e', 0, 'p', 'w', 0, 0, 0, 0, 0, 0, 0, 0, 0xFF};
    auto with = [&](Bytes tail) {
        Bytes out = head;
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    struct Case {
        const char* name;
        Bytes message;
        std::optional<std::int64_t> userId;
        std::optional<std::string> country;
        const char* error;  // nullptr: reads
    };
    const std::vector<Case> cases = {
        {"bare", with({}), std::nullopt, std::nullopt, nullptr},
        {"uid 5", with({0x10, 0x06, 0, 0, 0, 5}), 5, std::nullopt, nullptr},
        {"uid 2^32", with({0x10, 0x06, 0, 0, 0, 0, 0x12, 0x06, 0, 0, 0, 1}), 4294967296, std::nullopt, nullptr},
        {"country", with({0x10, 0x06, 0, 0, 0, 5, 0x11, 0x04, 's', 'g'}), 5, "sg", nullptr},
        {"no separator", {'h', 'o', 'm', 'e'}, std::nullopt, std::nullopt, "separator"},
        {"short zero block", {'h', 0, 'p', 0, 0, 0}, std::nullopt, std::nullopt, "zero block"},
        {"no marker", {'h', 0, 'p', 0, 0, 0, 0, 0, 0, 0, 0, 0xFE}, std::nullopt, std::nullopt, "0xFF"},
        {"cut element", with({0x10, 0x06, 0, 0}), std::nullopt, std::nullopt, "cut short"},
        {"unknown element", with({0x13, 0x06, 0, 0, 0, 0}), std::nullopt, std::nullopt, "unknown element"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        auto settings = mcastrx::parseMessage(c.message, &why);
        if (c.error) {
            EXPECT_FALSE(settings);
            EXPECT_NE(why.find(c.error), std::string::npos) << why;
            continue;
        }
        ASSERT_TRUE(settings) << why;
        EXPECT_EQ(settings->ssid, "home");
        EXPECT_EQ(settings->password, "pw");
        EXPECT_EQ(settings->userId, c.userId);
        EXPECT_EQ(settings->country, c.country);
    }
}

// The receiver deciphers what the system's cipher makes (with the same key
// base setting), and refuses a spoiled block or another key base.
TEST(SmartConfigReceiverReading, DeciphersTheSendersBlock) {
    platform::Value info = platform::Value::dictionary();
    info.set(IVOKCrypt::kSmartConfigKeyBaseSetting, platform::Value(std::string(kKeyBase)));
    auto previous = platform::Bundle::mainBundle();
    platform::Bundle::setMainBundle(platform::Bundle::bundleWithInfo(info));
    const auto message = IvokConnect::smartConfigMessage("home", "secret1", 5, "sg");
    const std::int64_t at = 1'700'000'000'000;
    const auto e = IVOKCrypt::smartConfigEncryptWithMessage(message, at);
    platform::Bundle::setMainBundle(previous);
    ASSERT_TRUE(e);

    const Bytes keyBase = *mcastrx::fromHex(kKeyBase);
    std::string why;
    auto decoded = mcastrx::decode(*e, keyBase, &why);
    ASSERT_TRUE(decoded) << why;
    EXPECT_EQ(decoded->day, (at / 86'400'000) % 256);
    EXPECT_EQ(decoded->message, message);
    EXPECT_EQ(decoded->settings.ssid, "home");
    EXPECT_EQ(decoded->settings.password, "secret1");
    EXPECT_EQ(decoded->settings.userId, 5);
    EXPECT_EQ(decoded->settings.country, "sg");

    Bytes spoiled = *e;
    spoiled[5] ^= 0x01;
    EXPECT_FALSE(mcastrx::decode(spoiled, keyBase, &why));
    EXPECT_NE(why.find("checksum"), std::string::npos) << why;
    Bytes otherBase = keyBase;
    otherBase[15] ^= 0x5A;
    EXPECT_FALSE(mcastrx::decode(*e, otherBase));
}

// ---- on the wire -------------------------------------------------------------------

// Runs the tests of the inside part that `filter` picks in a second copy of
// this program inside a namespace of its own, and checks they passed.
void runInsideTheNamespace(const std::string& filter, std::size_t tests) {
    std::string whyNot;
    auto ns = ombrik::test::NetworkNamespace::create("ombrik-mcast", kVeth, &whyNot);
    if (!ns) GTEST_SKIP() << "no network namespace: " << whyNot;
    // Multicast leaves by the veth pair's first end and arrives at the second.
    ASSERT_TRUE(ns->ip("route add 224.0.0.0/4 dev " + kVeth.a));

    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec) << ec.message();
    const auto log = std::filesystem::temp_directory_path() / ("ombrik-mcast-" + std::to_string(::getpid()) + ".log");
    ombrik::test::ChildProcess inside;
    ombrik::test::ChildProcess::Options options;
    options.environment[kInsideVariable] = kVeth.b;
    options.outputFile = log.string();
    ASSERT_TRUE(inside.start(ns->inside({self.string(), "--gtest_filter=" + filter}), options));
    auto status = inside.wait(200.0);
    if (!status) inside.stop();
    std::stringstream output;
    output << std::ifstream(log).rdbuf();
    std::filesystem::remove(log, ec);
    ASSERT_EQ(status, 0) << output.str();
    const std::string passed = "[  PASSED  ] " + std::to_string(tests) + (tests == 1 ? " test." : " tests.");
    EXPECT_NE(output.str().find(passed), std::string::npos) << output.str();
    EXPECT_EQ(output.str().find("SKIPPED"), std::string::npos) << output.str();
}

TEST(IvokSmartConfigOnTheWire, TheSenderReachesAReceiverAcrossAVethPair) {
    if (std::getenv(kInsideVariable)) GTEST_SKIP() << "this is the copy inside the namespace";
    runInsideTheNamespace("IvokSmartConfigInsideTheNamespace.EveryPassArrivesPacedAndDecodes", 1);
}

TEST(IvokSmartConfigOnTheWire, StartedStoppedAndStartedAgainAHundredTimes) {
    if (std::getenv(kInsideVariable)) GTEST_SKIP() << "this is the copy inside the namespace";
    runInsideTheNamespace("IvokSmartConfigInsideTheNamespace.RestartedAHundredTimes", 1);
}

// The parts that run inside the namespace.
class InsideTheNamespace : public ::testing::Test {
public:
    void TestBody() override;
};

class RestartsInsideTheNamespace : public ::testing::Test {
public:
    void TestBody() override;
};

const bool insideRegistered = [] {
    if (!std::getenv(kInsideVariable)) return false;
    ::testing::RegisterTest("IvokSmartConfigInsideTheNamespace", "EveryPassArrivesPacedAndDecodes", nullptr, nullptr,
                            __FILE__, __LINE__, []() -> ::testing::Test* { return new InsideTheNamespace; });
    ::testing::RegisterTest("IvokSmartConfigInsideTheNamespace", "RestartedAHundredTimes", nullptr, nullptr, __FILE__,
                            __LINE__, []() -> ::testing::Test* { return new RestartsInsideTheNamespace; });
    return true;
}();

void InsideTheNamespace::TestBody() {
    const std::string ssid = "home-net", password = "pa55 word", country = "sg";
    const std::int64_t userId = 4294967301;  // needs the high user-id element

    platform::Value info = platform::Value::dictionary();
    info.set(IVOKCrypt::kSmartConfigKeyBaseSetting, platform::Value(std::string(kKeyBase)));
    auto previous = platform::Bundle::mainBundle();
    platform::Bundle::setMainBundle(platform::Bundle::bundleWithInfo(info));
    ombrik::test::ManualTime time;

    mcastrx::MulticastReceiver receiver({std::getenv(kInsideVariable), mcastrx::kSmartConfigPort});
    std::string error;
    ASSERT_TRUE(receiver.start(&error)) << error;

    // The real sender: its UDP socket through the platform, the protocol's
    // pacing (4 ms per byte, 50 ms between passes, 30 passes).
    auto connect = std::make_shared<IvokConnect>();
    const auto settings = connect->settings();
    ASSERT_EQ(settings.passes, 30);
    // A test that fails half-way lets the run end after its pass in progress
    // (once the manual clock is gone, on real time).
    struct StopOnExit {
        std::shared_ptr<IvokConnect> connect;
        ~StopOnExit() { connect->stopConnect(); }
    } stopOnExit{connect};
    std::optional<std::int64_t> code;
    connect->startConnectWithSSID(ssid, password, userId, country, [&](std::int64_t c) { code = c; });

    // 43 bytes of message: 44 of plain text, 48 of cipher text, L = 50.
    const std::size_t L = 50;
    const std::size_t perPass = 1 + L + (L - 1) / 10;
    // What one pass does: sends (0) and pauses (their length), in order.
    std::vector<double> pass = {0, 0};  // the marker and byte 0 go out together
    for (std::size_t i = 1; i < L; ++i) {
        pass.insert(pass.end(), {settings.byteGapSeconds, 0});
        if (i % 10 == 0) pass.insert(pass.end(), {settings.byteGapSeconds, 0});
    }
    pass.insert(pass.end(), {settings.byteGapSeconds, settings.passGapSeconds});
    ASSERT_EQ(std::count(pass.begin(), pass.end(), 0.0), static_cast<std::ptrdiff_t>(perPass));

    std::size_t sent = 0;
    for (int p = 0; p < settings.passes; ++p) {
        for (double step : pass) {
            if (step == 0) {
                ++sent;
                continue;
            }
            // Everything sent before the pause has come; the sender sleeps on
            // the clock for exactly the pause and has sent nothing more.
            ASSERT_TRUE(receiver.waitForCount(sent, 10.0)) << "pass " << p << ": " << receiver.count() << "/" << sent;
            auto wake = time.clock()->waitForSleeper(10.0);
            ASSERT_TRUE(wake) << "pass " << p << ": the sender does not pause after datagram " << sent;
            EXPECT_NEAR(*wake - time.now(), step, 1e-6) << "pass " << p << " after datagram " << sent;
            ASSERT_EQ(receiver.count(), sent) << "pass " << p;
            time.advance(step);
        }
    }
    ASSERT_TRUE(time.runMainUntil([&] { return code.has_value(); }, 10.0));
    EXPECT_EQ(*code, 0);
    receiver.stop();
    platform::Bundle::setMainBundle(previous);

    const auto datagrams = receiver.datagrams();
    ASSERT_EQ(datagrams.size(), 30 * perPass);
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        const auto& d = datagrams[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(d.order, i);
        EXPECT_EQ(d.length, 4u);
        EXPECT_EQ(d.payload, bytes("ivok"));
        EXPECT_EQ(d.sourcePort, 5007);
        EXPECT_EQ(d.destinationPort, 5007);
        EXPECT_EQ(d.source, "10.78.0.1");
        if (i > 0) {
            EXPECT_GE(d.time, datagrams[i - 1].time);
        }
    }

    // Every pass is the same plan over the same block, in order.
    std::vector<std::string> groups;
    for (const auto& d : datagrams) groups.push_back(d.group);
    const auto passes = mcastrx::splitPasses(groups);
    ASSERT_EQ(passes.size(), 30u);
    const Bytes e = passes[0].bytes;
    ASSERT_EQ(passes[0].length, L);
    const auto plan = mcastrx::passPlan(e);
    for (std::size_t p = 0; p < passes.size(); ++p) {
        EXPECT_TRUE(passes[p].complete()) << p;
        EXPECT_EQ(passes[p].groups, plan) << p;
    }

    // The device rebuilds exactly what was configured.
    std::string why;
    auto decoded = mcastrx::decode(e, *mcastrx::fromHex(kKeyBase), &why);
    ASSERT_TRUE(decoded) << why;
    EXPECT_EQ(decoded->day, static_cast<int>((static_cast<std::int64_t>(time.now() * 1000.0) / 86'400'000) % 256));
    EXPECT_EQ(decoded->settings.ssid, ssid);
    EXPECT_EQ(decoded->settings.password, password);
    EXPECT_EQ(decoded->settings.userId, userId);
    EXPECT_EQ(decoded->settings.country, country);
}

// The real channel, watched: how many are open at once.
struct Watch {
    std::mutex mutex;
    int open = 0, mostOpen = 0, made = 0;
    std::size_t sendsWhileClosed = 0;
};

class WatchedChannel final : public IvokSmartConfigChannel {
public:
    explicit WatchedChannel(Watch& watch) : watch_(watch), real_(IvokSmartConfigChannel::makeUdp()) {}
    bool open(std::uint16_t port) override {
        {
            std::lock_guard lock(watch_.mutex);
            watch_.mostOpen = std::max(watch_.mostOpen, ++watch_.open);
            ++watch_.made;
            opened_ = true;
        }
        return real_->open(port);
    }
    void sendToGroup(const std::string& group, std::uint16_t port, const platform::Bytes& payload) override {
        {
            std::lock_guard lock(watch_.mutex);
            if (!opened_ || watch_.open != 1) ++watch_.sendsWhileClosed;
        }
        real_->sendToGroup(group, port, payload);
    }
    void close() override {
        real_->close();
        std::lock_guard lock(watch_.mutex);
        --watch_.open;
        opened_ = false;
    }

private:
    Watch& watch_;
    std::shared_ptr<IvokSmartConfigChannel> real_;
    bool opened_ = false;
};

// A user who starts smart config, stops it and starts it again, a hundred
// times over, some starts coming while the run before is still sending: the
// system's own UDP channel (one per run), each run ending exactly once, never
// two runs sending at once, and the receiver sees whole passes of the right
// block (runs that overlapped would interleave their datagrams). The
// pacing is short and in real time: what is tested is the hand-over between
// runs, not the protocol's timing.
void RestartsInsideTheNamespace::TestBody() {
    platform::Value info = platform::Value::dictionary();
    info.set(IVOKCrypt::kSmartConfigKeyBaseSetting, platform::Value(std::string(kKeyBase)));
    auto previous = platform::Bundle::mainBundle();
    platform::Bundle::setMainBundle(platform::Bundle::bundleWithInfo(info));

    mcastrx::MulticastReceiver receiver({std::getenv(kInsideVariable), mcastrx::kSmartConfigPort});
    std::string error;
    ASSERT_TRUE(receiver.start(&error)) << error;

    Watch watch;
    auto connect = std::make_shared<IvokConnect>(nullptr, [&watch] { return std::make_shared<WatchedChannel>(watch); });
    IvokConnect::Settings quick;
    quick.passes = 3;
    quick.byteGapSeconds = 0.0005;
    quick.passGapSeconds = 0.001;
    connect->setSettings(quick);

    constexpr int kRuns = 100;
    std::vector<int> ends(kRuns, 0);
    std::size_t threadsAtStart = 0, descriptorsAtStart = 0, mostThreads = 0, mostDescriptors = 0;
    auto runMain = [](double seconds) { platform::RunLoop::main()->runUntil([] { return false; }, seconds); };
    for (int i = 0; i < kRuns; ++i) {
        connect->startConnectWithSSID("home-net", "pa55 word", 5, "sg", [&ends, i](std::int64_t code) {
            EXPECT_EQ(code, 0);
            ++ends[static_cast<std::size_t>(i)];
        });
        // Stop at once, after a moment of sending, or not at all (the next
        // start then stops it).
        if (i % 3 == 0) connect->stopConnect();
        if (i % 3 == 1) {
            runMain(0.002);
            connect->stopConnect();
        }
        runMain(0.001);
        if (i == 4) {
            threadsAtStart = ombrik::test::threadCount();
            descriptorsAtStart = ombrik::test::descriptorCount();
        }
        if (i > 4) {
            mostThreads = std::max(mostThreads, ombrik::test::threadCount());
            mostDescriptors = std::max(mostDescriptors, ombrik::test::descriptorCount());
        }
    }
    ASSERT_TRUE(platform::RunLoop::main()->runUntil(
        [&] { return std::all_of(ends.begin(), ends.end(), [](int n) { return n >= 1; }); }, 60.0));
    runMain(0.2);
    receiver.stop();
    platform::Bundle::setMainBundle(previous);

    for (int i = 0; i < kRuns; ++i) EXPECT_EQ(ends[static_cast<std::size_t>(i)], 1) << "run " << i;
    {
        std::lock_guard lock(watch.mutex);
        EXPECT_EQ(watch.mostOpen, 1);
        EXPECT_EQ(watch.open, 0);
        EXPECT_EQ(watch.sendsWhileClosed, 0u);
        EXPECT_GE(watch.made, 2);  // the last run at least, and some before it
        EXPECT_LE(watch.made, kRuns);
    }
    // What arrived: whole passes only, all of the same block, from the
    // smart-config port.
    const auto datagrams = receiver.datagrams();
    ASSERT_FALSE(datagrams.empty());
    std::vector<std::string> groups;
    for (const auto& d : datagrams) {
        EXPECT_EQ(d.sourcePort, 5007);
        groups.push_back(d.group);
    }
    const auto passes = mcastrx::splitPasses(groups);
    ASSERT_FALSE(passes.empty());
    // Passes of overlapping runs would break each other up into blocks of
    // mixed bytes; every whole pass is the same block. A loaded machine may
    // drop datagrams on the way and spoil a pass now and then, so only the
    // whole ones are compared.
    const auto* last = static_cast<const decltype(passes)::value_type*>(nullptr);
    for (const auto& pass : passes) {
        if (!pass.complete()) continue;
        if (last) EXPECT_EQ(pass.bytes, last->bytes);
        last = &pass;
    }
    ASSERT_TRUE(last) << "no whole pass arrived";
    std::string why;
    auto decoded = mcastrx::decode(last->bytes, *mcastrx::fromHex(kKeyBase), &why);
    ASSERT_TRUE(decoded) << why;
    EXPECT_EQ(decoded->settings.ssid, "home-net");
    // No thread or descriptor per run stays behind.
    EXPECT_LE(mostThreads, threadsAtStart + 4) << threadsAtStart;
    EXPECT_LE(mostDescriptors, descriptorsAtStart + 4) << descriptorsAtStart;
}

}  // namespace
