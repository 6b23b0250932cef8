// Discovery against a real mDNS daemon in a network namespace of its own,
// IPv4 and IPv6 on: a published service is found and resolved, and lost
// again when withdrawn.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "Ivok/IvokDiscovery.h"
#include "platform/DnsSd.h"
#include "testing/MdnsNetwork.h"

namespace {

TEST(IvokDiscoveryMdns, APublishedServiceIsFoundResolvedAndLost) {
    std::string whyNot;
    auto network = ombrik::test::MdnsNetwork::create(&whyNot);
    if (!network) GTEST_SKIP() << "no private mDNS network: " << whyNot;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", network->busAddress().c_str(), 1);

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<IvokDevice> found, lost;
    auto wait = [&](const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), done);
    };
    {
        IvokDiscovery discovery(platform::makeMdnsDaemonBackend());
        discovery.startSearch(
            [&](const IvokDevice& d, bool) {
                std::lock_guard lock(mutex);
                found.push_back(d);
                changed.notify_all();
            },
            [&](const IvokDevice& d, bool) {
                std::lock_guard lock(mutex);
                lost.push_back(d);
                changed.notify_all();
            },
            nullptr, -1.0);
        const int lamp = network->publish("vendor-lamp-v2_ivok4242", "_ivok._udp", 54321);
        network->publish("Living room", "_rc._tcp", 6095, {"platform_id=610", "mac=AA:BB", "rid=r7"});
        ASSERT_GE(lamp, 0);
        ASSERT_TRUE(wait([&] { return found.size() >= 2; })) << "found " << found.size();
        {
            std::lock_guard lock(mutex);
            for (const auto& d : found) {
                if (d.model == "vendor.lamp.v2") {
                    EXPECT_EQ(d.dId, "4242");
                    EXPECT_EQ(d.name, "vendor-lamp-v2_ivok4242");
                    // Either family may resolve first; an IPv6 one is the
                    // link-local address of the announcing end, with its scope
                    // (the daemon's interface index, which this process, in
                    // another namespace, names as best it can).
                    ASSERT_TRUE(d.ip);
                    if (d.ip->find(':') == std::string::npos) {
                        EXPECT_EQ(d.ip, "10.77.0.1");
                    } else {
                        EXPECT_EQ(d.ip->rfind("fe80:", 0), 0u) << *d.ip;
                        EXPECT_NE(d.ip->find('%'), std::string::npos) << *d.ip;
                    }
                } else {
                    EXPECT_EQ(d.model, "korvan.tv.v1");
                    EXPECT_EQ(d.dId, "zotv." + IvokDiscovery::md5String("AA:BB") + ":r7");
                }
            }
        }
        network->withdraw(lamp);
        ASSERT_TRUE(wait([&] { return !lost.empty(); }));
        EXPECT_EQ(lost[0].dId, "4242");
        discovery.stopSearch();
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
