// The local network through a day of a phone's life: the network flaps every
// few minutes as the reachability manager sees it, the LAN device list
// empties at each change and searches again on Wi-Fi, a device announced with
// an IPv6 address is listed, asked for its token and sent commands with it; the
// device (the local-network simulator on ::1) sometimes says nothing. On the
// manual clock, with threads, descriptors and pending exchanges kept bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "FakeDnsSd.h"
#include "Ivok/IVOKMsg.h"
#include "Ivok/QZBonjourDeviceListManager.h"
#include "Ivok/QZHandlerQueue.h"
#include "Ivok/QZLocalDeviceRpcManager.h"
#include "Ivok/QZUdpResponseBase.h"
#include "cloud/QZReachability.h"
#include "devices/QZDeviceListManager.h"
#include "devices/QZDevice.h"
#include "lan-device-sim/LanDevice.h"
#include "platform/Context.h"
#include "platform/IoService.h"
#include "platform/NetworkFacts.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "testing/ManualTime.h"
#include "testing/ProcessCounts.h"

namespace {

using Status = platform::NetworkFacts::ReachabilityStatus;

constexpr const char* kToken = "00112233445566778899aabbccddeeff";
const std::string kDeviceType = "_ivok._udp.";

TEST(LanJourney, ADayOfNetworkChangesWithADeviceOnIPv6) {
    platform::CurrentContext context;
    ombrik::test::ManualTime time;
    auto facts = std::make_shared<platform::FakeNetworkFacts>();
    platform::NetworkFacts::setShared(facts);

    lansim::DeviceConfig config;
    config.address = "::1";
    config.did = 61001;
    config.token = kToken;
    config.properties = lansim::Json{{"power", "off"}};
    lansim::LanDevice device(config);
    std::string error;
    if (!device.start(&error, 30.0)) {
        platform::NetworkFacts::setShared(nullptr);
        if (error.find("Cannot assign") != std::string::npos) GTEST_SKIP() << "no IPv6 here: " << error;
        FAIL() << error;
    }

    auto fake = std::make_shared<FakeDnsSd>();
    const auto service = FakeDnsSd::key("ombrik-plug-v1_ivok61001", kDeviceType);
    const std::uint8_t loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    fake->setService(service, {{FakeDnsSd::ipv6(loopback6)}, {}});
    auto list = std::make_shared<QZBonjourDeviceListManager>(QZBonjourDeviceListManager::kManagerIdentify, fake);
    // Found devices become device objects through the factory and take the
    // token their hello reply reveals, as the shared device list wires it.
    list->installDeviceFactory();
    list->startWifiMonitor();
    std::atomic<int> posts{0};
    auto& center = platform::NotificationCenter::defaultCenter();
    center.addObserver(&posts, list->notificationNameForUIUpdate(), nullptr, nullptr,
                       [&](const platform::Notification&) { ++posts; });
    auto reachability = QZReachability::sharedManager();

    auto settle = [&] {
        time.runUntilIdle();
        time.runUntilIdle();
    };
    auto change = [&](Status status, bool first) {
        facts->internetStatusValue = status;
        if (first) reachability->startMonitoring();
        else reachability->networkDidChange();
        settle();
    };
    // One command to the listed device, at its address and with the token its
    // hello reply gave it, through a local RPC manager as its device object
    // has one.
    auto rpc = QZLocalDeviceRpcManager::initWithManagerIdentify("lan.journey");
    // What the reply said (the response itself is not kept: it holds the
    // request, whose finish block holds this).
    struct Outcome {
        bool done = false;
        std::int64_t code = 999;
        std::optional<std::int64_t> id;
        std::optional<std::string> sender;
    };
    std::int64_t nextId = 1;
    auto command = [&](const std::shared_ptr<QZDevice>& listed, const char* method, const lansim::Json& params) {
        auto outcome = std::make_shared<Outcome>();
        platform::Value payload = platform::Value::dictionary();
        payload.set("id", platform::Value(nextId++));
        payload.set("method", platform::Value(std::string(method)));
        payload.set("params", platform::Value::fromJson(params.dump()).value());
        rpc->startRPCWithIP(listed->localip().value_or(""), listed->token().value_or(""), listed->did().value_or(""),
                            payload, [outcome](const std::shared_ptr<QZUdpResponseBase>& response) {
                                outcome->done = true;
                                outcome->code = response ? response->code() : 999;
                                if (response && response->safeMessage())
                                    outcome->id = response->safeMessage()->integerOfNumberForKey("id");
                                if (response && response->ivokMsg()) outcome->sender = response->ivokMsg()->senderIp();
                            });
        return outcome;
    };

    std::size_t threadsAfterWarmUp = 0, descriptorsAfterWarmUp = 0;
    std::size_t mostThreads = 0, mostDescriptors = 0;
    int wifiPhases = 0, answered = 0, unanswered = 0;
    const Status cycle[] = {Status::ViaWiFi, Status::ViaWWAN, Status::ViaWiFi, Status::NotReachable};
    // A change every ten minutes for a day.
    for (int step = 0; step < 144; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const Status status = cycle[step % 4];
        const int before = posts;
        change(status, step == 0);
        // Every change empties the list and says so.
        EXPECT_TRUE(list->dataListSnapshot().empty());
        EXPECT_EQ(posts, before + 1);
        if (status != Status::ViaWiFi) {
            // The search stops (on the discovery's thread).
            EXPECT_TRUE(time.runMainUntil([&] { return fake->activeBrowses() == 0; }));
        } else {
            ++wifiPhases;
            // The search runs again and finds the device on its IPv6 address.
            ASSERT_TRUE(time.runMainUntil([&] { return fake->activeBrowses() == 2; }));
            fake->announce(service, false);
            ASSERT_TRUE(time.runMainUntil([&] { return list->dataListSnapshot().size() == 1; }));
            auto listed = list->dataListSnapshot()[0];
            EXPECT_EQ(listed->did(), "61001");
            EXPECT_EQ(listed->localip(), "::1");
            EXPECT_EQ(listed->location(), QZDevice::kLocationLocal);
            // Its hello reply gives it its token.
            ASSERT_TRUE(time.runMainUntil([&] { return listed->token() && !listed->token()->empty(); }));
            EXPECT_EQ(listed->token(), "00112233445566778899AABBCCDDEEFF");

            // Every third Wi-Fi phase the device stays silent: the command
            // ends with -3 after the resends, on the manual clock.
            const bool silent = wifiPhases % 3 == 0;
            lansim::Faults faults;
            faults.silent = silent;
            device.setFaults(faults);
            const bool on = wifiPhases % 2 == 0;
            const std::size_t sent = device.received().size();
            auto outcome = command(listed, "set_power", lansim::Json::array({on ? "on" : "off"}));
            if (silent) {
                // The hello and its four resends, a second apart.
                for (std::size_t n = 1; n <= 5; ++n) {
                    ASSERT_TRUE(device.waitForDatagrams(sent + n));
                    time.advance(1.0);
                }
            }
            ASSERT_TRUE(time.runMainUntil([&] { return outcome->done; }));
            if (silent) {
                EXPECT_EQ(outcome->code, -3);
                ++unanswered;
            } else {
                ASSERT_EQ(outcome->code, 0);
                EXPECT_EQ(outcome->id, nextId - 1);
                EXPECT_EQ(outcome->sender, "::1");
                EXPECT_EQ(device.property("power"), on ? "on" : "off");
                ++answered;
            }
            device.setFaults({});
        }
        time.runFor(600.0);
        ASSERT_TRUE(time.runMainUntil([] { return QZHandlerQueue::sharedInstance()->operationCount() == 0; }));
        platform::IoService::shared().call([] {});
        const std::size_t threads = ombrik::test::threadCount();
        const std::size_t descriptors = ombrik::test::descriptorCount();
        if (step == 8) {
            threadsAfterWarmUp = threads;
            descriptorsAfterWarmUp = descriptors;
        }
        if (step >= 8) {
            mostThreads = std::max(mostThreads, threads);
            mostDescriptors = std::max(mostDescriptors, descriptors);
        }
    }
    EXPECT_EQ(wifiPhases, 72);
    EXPECT_EQ(answered + unanswered, 72);
    EXPECT_EQ(unanswered, 24);
    // Flat after the first hour: no thread or descriptor per change, search
    // or exchange stays behind (a little room for the worker pool).
    EXPECT_LE(mostThreads, threadsAfterWarmUp + 4) << threadsAfterWarmUp;
    EXPECT_LE(mostDescriptors, descriptorsAfterWarmUp + 4) << descriptorsAfterWarmUp;

    center.removeObserver(&posts);
    reachability->stopMonitoring();
    list.reset();
    device.stop();
    platform::NetworkFacts::setShared(nullptr);
}

}  // namespace
