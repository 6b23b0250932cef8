/*
 * Checks how Bonjour services become device records and how a search reports them, with a fake
 * DNS-SD backend in place of the network. The record tests resolve one service on the test's own
 * loop and compare ids, models and addresses. The search tests leave the work to the discovery's
 * Bonjour thread: a test stores a service's answer, announces the service, then waits for the
 * blocks to fill a locked record. The LAN list tests enter the same path from a network change, by
 * way of the reachability manager and the device list manager.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "FakeDnsSd.h"
#include "Ivok/IvokDiscovery.h"
#include "Ivok/QZBonjourDeviceListManager.h"
#include "cloud/QZReachability.h"
#include "devices/QZDevice.h"
#include "platform/Context.h"
#include "platform/NetworkFacts.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/SocketAddress.h"
#include "testing/ManualTime.h"

namespace {

using platform::DnsResolution;
using platform::DnsService;

// The two service types that give devices in the table below; a type outside them, such as
// _http._tcp., gives neither an id nor a record.
const std::string kDev = "_ivok._udp.";
const std::string kTV = "_rc._tcp.";

// A service resolved through the fake on this thread's loop.
std::shared_ptr<DnsService> resolvedService(const std::string& name, const std::string& type,
                                            DnsResolution resolution) {
    // The answer has to be in the fake before the resolve asks for it. Running the loop until idle
    // delivers it, so the caller gets a service whose addresses and TXT data can be read at once.
    auto fake = std::make_shared<FakeDnsSd>();
    const auto key = FakeDnsSd::key(name, type);
    fake->setService(key, std::move(resolution));
    auto service = std::make_shared<DnsService>(key, fake);
    service->resolveWithTimeout(10.0);
    platform::RunLoop::current()->runUntilIdle();
    return service;
}

struct Expect {
    std::string name;
    std::string type;
    std::vector<std::pair<std::string, std::string>> txt;
    // An empty id differs from none: "lamp_ivok" has the marker with nothing behind it and gives
    // "", while "no-marker-here" gives none. A record can also exist without an id, as for a TV
    // that lacks its mac or rid.
    std::optional<std::string> did;
    std::optional<std::string> model;  // none: no record
};

TEST(IvokDiscoveryRecords, ServiceNamesAndTxtGiveIdsAndModels) {
    const std::string mac = "AA:BB:CC:00:11:22";
    const std::string tvId = "zotv." + IvokDiscovery::md5String(mac) + ":r1";
    // An _ivok._udp. name splits at its first "_ivok": "a_ivokb_ivok12" gives model "a" and id
    // "b_ivok12", and hyphens in the model part become dots. For _rc._tcp. the id needs both mac
    // and rid, while the model depends on the leading digits of platform_id alone: 600 and
    // "600abc" are a TV, 599, "x600" and a missing entry a box. A number too large for an integer
    // still counts as a TV.
    const std::vector<Expect> cases = {
        {"vendor-lamp-v2_ivok1234567", kDev, {}, "1234567", "vendor.lamp.v2"},
        {"lamp_ivok", kDev, {}, "", "lamp"},
        {"a_ivokb_ivok12", kDev, {}, "b_ivok12", "a"},
        {"no-marker-here", kDev, {}, std::nullopt, std::nullopt},
        {"Living room", kTV, {{"platform_id", "600"}, {"mac", mac}, {"rid", "r1"}}, tvId, "korvan.tv.v1"},
        {"Box", kTV, {{"platform_id", "599"}, {"mac", mac}, {"rid", "r1"}}, tvId, "korvan.tvbox.v1"},
        {"Box", kTV, {{"mac", mac}, {"rid", "r1"}}, tvId, "korvan.tvbox.v1"},
        {"Box", kTV, {{"platform_id", "x600"}}, std::nullopt, "korvan.tvbox.v1"},
        {"TV", kTV, {{"platform_id", "600abc"}, {"mac", mac}}, std::nullopt, "korvan.tv.v1"},
        {"TV", kTV, {{"platform_id", "99999999999999999999999"}, {"rid", "r1"}}, std::nullopt, "korvan.tv.v1"},
        {"printer", "_http._tcp.", {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.type);
        auto service = resolvedService(c.name, c.type, {{FakeDnsSd::ipv4(192, 168, 1, 5)}, FakeDnsSd::txt(c.txt)});
        EXPECT_EQ(IvokDiscovery::deviceIdFromBonjourService(*service), c.did);
        auto device = IvokDiscovery::deviceFromBonjourService(*service);
        // Whether a record exists is settled first, so the fields below are read only from a real
        // one.
        ASSERT_EQ(device.has_value(), c.model.has_value());
        if (!device) continue;
        EXPECT_EQ(device->model, c.model);
        EXPECT_EQ(device->dId, c.did);
        EXPECT_EQ(device->name, c.name);
        EXPECT_EQ(device->ip, "192.168.1.5");
    }
    // The digest is written in upper-case hex digits, and the TV ids above carry it in that form.
    EXPECT_EQ(IvokDiscovery::md5String("abc"), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(IvokDiscoveryRecords, AddressRecordsAndTheFirstAddressOnly) {
    const std::uint8_t v6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::string host = "x";
    std::uint16_t port = 1;
    std::uint8_t family = 1;
    // The outputs start with values that no case here expects, so a result left unwritten would
    // show.
    ASSERT_TRUE(IvokDiscovery::getHost(&host, &port, &family, platform::addressRecordIPv6(v6, 5353)));
    EXPECT_EQ(host, "fe80::1");
    EXPECT_EQ(port, 5353);
    EXPECT_EQ(family, 30);
    // A link-local address keeps the interface it was seen on (loopback's
    // index is 1), so the exchange can reach it.
    ASSERT_TRUE(IvokDiscovery::getHost(&host, nullptr, nullptr, platform::addressRecordIPv6(v6, 5353, 1)));
    EXPECT_EQ(host, "fe80::1%lo");
    // The interface may be given by name or by index, and "lo" and 1 are the same one. The address
    // without its interface counts as another host.
    EXPECT_TRUE(platform::isSameHost(host, "fe80::1%1"));
    EXPECT_FALSE(platform::isSameHost(host, "fe80::1"));
    // Outputs the caller does not want may be null, here the family and above the port as well.
    ASSERT_TRUE(IvokDiscovery::getHost(&host, &port, nullptr, FakeDnsSd::ipv4(10, 0, 0, 7, 54321)));
    EXPECT_EQ(host, "10.0.0.7");
    EXPECT_EQ(port, 54321);

    // Short records, an IPv6 record cut short and unknown families fail and
    // clear every output.
    auto cut = platform::addressRecordIPv6(v6, 1);
    // One byte short of the 28 that a sockaddr_in6 takes; likewise the 15 zero bytes in the loop
    // are one short of a sockaddr_in.
    cut.resize(27);
    auto unknown = FakeDnsSd::ipv4(1, 2, 3, 4);
    // Byte 1 of the record holds the address family, so this is a full-length IPv4 record that
    // differs only in its family.
    unknown[1] = 10;
    for (const auto& bad : {platform::Bytes(15, 0), cut, unknown}) {
        // Set again for each bad record, since the call before has cleared them.
        host = "x";
        port = 1;
        family = 1;
        EXPECT_FALSE(IvokDiscovery::getHost(&host, &port, &family, bad));
        EXPECT_EQ(host, "");
        EXPECT_EQ(port, 0);
        EXPECT_EQ(family, 0);
    }

    // No address, or a first address of another family: no ip.
    EXPECT_FALSE(IvokDiscovery::deviceFromBonjourService(*resolvedService("m_ivok1", kDev, {}))->ip);
    // The second address would be usable, but only the first is looked at. The device itself is
    // still made, just without an ip.
    EXPECT_FALSE(
        IvokDiscovery::deviceFromBonjourService(*resolvedService("m_ivok1", kDev, {{unknown, FakeDnsSd::ipv4(1, 1, 1, 1)}, {}}))
            ->ip);
}

TEST(IvokDiscoveryRecords, TxtRecordsAreBoundedByTheirLengths) {
    platform::Bytes txt = FakeDnsSd::txt({{"mac", "m"}, {"rid", "r"}});
    txt.push_back('k');  // "k" with no value
    // Puts the length in front of the 'k' just added, so the data ends in 1, 'k': an entry of one
    // byte with no equals sign.
    txt.insert(txt.end() - 1, 1);
    auto dict = DnsService::dictionaryFromTXTRecordData(txt);
    EXPECT_EQ(dict.at("mac"), platform::Bytes({'m'}));
    // The key is present with no value, which is not the same as a missing key: at() would throw
    // for that.
    EXPECT_FALSE(dict.at("k").has_value());
    // A length running past the end ends the record there.
    platform::Bytes broken = FakeDnsSd::txt({{"a", "1"}});
    // Announces 200 bytes where a single one follows. The entry before it is kept, so the
    // dictionary ends with "a" alone.
    broken.push_back(200);
    broken.push_back('b');
    dict = DnsService::dictionaryFromTXTRecordData(broken);
    EXPECT_EQ(dict.size(), 1u);
}

// What the discovery's blocks saw, collected across threads.
struct Seen {
    // Guards the three lists below, which the blocks fill while the test thread waits on them.
    std::mutex mutex;
    std::condition_variable changed;
    // Device id and more-coming flag of each call, in the order the calls came.
    std::vector<std::pair<std::string, bool>> found;
    std::vector<std::pair<std::string, bool>> expired;
    std::vector<std::vector<IvokDevice>> all;

    // The blocks hold a plain pointer to this object, so it has to outlive the search that calls
    // them.
    IvokDiscovery::DeviceBlock foundBlock() {
        return [this](const IvokDevice& d, bool more) { add(found, d, more); };
    }
    IvokDiscovery::DeviceBlock expiredBlock() {
        return [this](const IvokDevice& d, bool more) { add(expired, d, more); };
    }
    IvokDiscovery::AllDevicesBlock allBlock() {
        return [this](const std::vector<IvokDevice>& list) {
            std::lock_guard lock(mutex);
            all.push_back(list);
            changed.notify_all();
        };
    }
    void add(std::vector<std::pair<std::string, bool>>& into, const IvokDevice& d, bool more) {
        std::lock_guard lock(mutex);
        into.emplace_back(d.dId.value_or("(none)"), more);
        changed.notify_all();
    }
    // The condition runs with the mutex held, so it may read the lists but must not lock again. It
    // is tested before the first wait, so a call that came earlier is not missed. The five seconds
    // are real time even when a test moves a manual clock.
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), done);
    }
};

// Polls for states that notify nobody, such as the number of active browses. The condition runs
// without a lock, so it should read only what is itself guarded or atomic.
bool waitUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Lets the Bonjour thread's loop finish what is due now.
void drain(IvokDiscovery& discovery) {
    auto loop = discovery.bonjourThread().runLoop();
    ASSERT_TRUE(loop);
    // Each round posts a marker and waits until it has run. Repeating it gives tasks that were
    // posted by earlier tasks a turn too.
    for (int round = 0; round < 3; ++round) {
        std::atomic<bool> done{false};
        loop->post([&] { done = true; });
        ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    }
}

class DiscoveryTest : public ::testing::Test {
protected:
    void startAndWaitForBrowsers(double timeout = -1.0) {
        discovery->startSearch(seen.foundBlock(), seen.expiredBlock(), seen.allBlock(), timeout);
        // A running search has two browses. They start on the Bonjour thread, so tests wait for
        // both before they announce a service.
        ASSERT_TRUE(waitUntil([&] { return fake->activeBrowses() == 2; }));
    }
    void add(const std::string& name, bool more, FakeDnsSd::ResolveMode mode = FakeDnsSd::ResolveMode::Answer) {
        const auto key = FakeDnsSd::key(name, kDev);
        // Stored before the announcement, because the announcement makes the discovery resolve the
        // service. The mode decides whether that resolve answers, fails or stays pending.
        fake->setService(key, {{FakeDnsSd::ipv4(127, 0, 0, 1)}, {}}, mode);
        fake->announce(key, more);
    }

    std::shared_ptr<FakeDnsSd> fake = std::make_shared<FakeDnsSd>();
    Seen seen;
    // Declared last and so destroyed first: the discovery is gone before the record its blocks
    // write to.
    std::unique_ptr<IvokDiscovery> discovery = std::make_unique<IvokDiscovery>(fake);
};

TEST(IvokDiscoveryThread, StartsWithTheFirstSearchOnly) {
    auto fake = std::make_shared<FakeDnsSd>();
    IvokDiscovery discovery(fake);
    // Building the object starts no thread; that waits for the first search.
    EXPECT_FALSE(discovery.bonjourThread().isStarted());
    discovery.stopSearch();  // nothing to stop: still no thread
    EXPECT_FALSE(discovery.bonjourThread().isStarted());

    // All three blocks may be null.
    discovery.startSearch(nullptr, nullptr, nullptr, -1.0);
    EXPECT_TRUE(discovery.bonjourThread().isStarted());
    // The command given before its loop ran is carried out.
    EXPECT_TRUE(waitUntil([&] { return fake->activeBrowses() == 2; }));
    // Stopping returns before the browses are gone, hence the poll. The same object can then
    // search again.
    discovery.stopSearch();
    EXPECT_TRUE(waitUntil([&] { return fake->activeBrowses() == 0; }));
    discovery.startSearch(nullptr, nullptr, nullptr, -1.0);
    EXPECT_TRUE(waitUntil([&] { return fake->activeBrowses() == 2; }));
}

TEST_F(DiscoveryTest, ArrivalsCarryMoreComingUntilTheBatchHasResolved) {
    startAndWaitForBrowsers();
    add("m_ivok1", true);
    add("m_ivok2", true);
    add("m_ivok3", false);
    ASSERT_TRUE(seen.waitFor([&] { return seen.found.size() == 3; }));
    // Only the last arrival says that nothing more is coming: its announcement was the batch's
    // last and no other resolve was still open.
    EXPECT_EQ(seen.found, (std::vector<std::pair<std::string, bool>>{{"1", true}, {"2", true}, {"3", false}}));

    // A second resolution, and another service with the same id in other
    // letter case, add nothing.
    add("m_ivok1", false);
    add("other_ivokABC", false);
    add("more_ivokabc", false);
    drain(*discovery);
    // The four are 1, 2, 3 and ABC. The id "abc" counts as the same device, and the spelling that
    // came first stays, as the list handed over at the stop shows.
    EXPECT_EQ(discovery->deviceList().size(), 4u);

    // Departures pass their flags on; an unknown one changes nothing.
    fake->withdraw(FakeDnsSd::key("m_ivok9", kDev), false);
    fake->withdraw(FakeDnsSd::key("m_ivok1", kDev), true);
    fake->withdraw(FakeDnsSd::key("m_ivok2", kDev), true);
    fake->withdraw(FakeDnsSd::key("m_ivok3", kDev), false);
    ASSERT_TRUE(seen.waitFor([&] { return seen.expired.size() == 3; }));
    EXPECT_EQ(seen.expired, (std::vector<std::pair<std::string, bool>>{{"1", true}, {"2", true}, {"3", false}}));

    discovery->stopSearch();
    // The final list is handed over before stopSearch returns, so no wait is needed, and it is
    // taken before the discovery empties its own list.
    ASSERT_EQ(seen.all.size(), 1u);
    ASSERT_EQ(seen.all[0].size(), 1u);
    EXPECT_EQ(seen.all[0][0].dId, "ABC");
    EXPECT_EQ(discovery->timeout(), -1.0);
    EXPECT_TRUE(discovery->deviceList().empty());
    // A second stop reports nothing more.
    discovery->stopSearch();
    EXPECT_EQ(seen.all.size(), 1u);
}

TEST_F(DiscoveryTest, AFailedResolveLeavesTheBatchOpen) {
    startAndWaitForBrowsers();
    add("m_ivok1", true);
    add("m_ivok2", true);
    add("m_ivok3", false, FakeDnsSd::ResolveMode::Fail);
    ASSERT_TRUE(seen.waitFor([&] { return seen.found.size() == 2; }));
    // Gives a wrongly reported third device time to show up before the comparison. The flag
    // travels only with a found device, so after the failed resolve nobody hears that the batch is
    // over.
    drain(*discovery);
    EXPECT_EQ(seen.found, (std::vector<std::pair<std::string, bool>>{{"1", true}, {"2", true}}));
}

TEST_F(DiscoveryTest, AResolveThatNeverAnswersTimesOutAfterTenSeconds) {
    // Made before the search starts, so the resolve timers run on the manual clock.
    ombrik::test::ManualTime time;
    startAndWaitForBrowsers();
    add("m_ivok1", false, FakeDnsSd::ResolveMode::Never);
    add("m_ivok2", false);
    ASSERT_TRUE(seen.waitFor([&] { return seen.found.size() == 1; }));
    EXPECT_EQ(seen.found.back(), std::make_pair(std::string("2"), true));  // 1 still resolving

    time.advance(9.9);
    // Whatever was due by 9.9 s has run now; the next arrival still carries true because the first
    // service is still resolving.
    drain(*discovery);
    add("m_ivok3", false);
    ASSERT_TRUE(seen.waitFor([&] { return seen.found.size() == 2; }));
    EXPECT_EQ(seen.found.back(), std::make_pair(std::string("3"), true));

    // Reaches the full 10 s. The drain lets the Bonjour thread give up the first service before
    // another arrival, which then has no open resolve beside it and carries false.
    time.advance(0.1);
    drain(*discovery);
    add("m_ivok4", false);
    ASSERT_TRUE(seen.waitFor([&] { return seen.found.size() == 3; }));
    EXPECT_EQ(seen.found.back(), std::make_pair(std::string("4"), false));
}

TEST_F(DiscoveryTest, ATimeOutEndsTheSearchAfterTheLastChange) {
    ombrik::test::ManualTime time;
    startAndWaitForBrowsers(30.0);
    time.advance(20.0);
    drain(*discovery);
    add("m_ivok1", false);
    ASSERT_TRUE(seen.waitFor([&] { return seen.found.size() == 1; }));
    // Now 40 s since the start but only 20 s since the arrival. The search goes on because the
    // arrival began the 30 s anew.
    time.advance(20.0);
    drain(*discovery);
    EXPECT_TRUE(seen.all.empty());
    EXPECT_TRUE(discovery->isSearching());
    // Completes 30 s since the arrival. The search then ends as if stopped: the final list is
    // reported once and the browses close.
    time.advance(10.0);
    ASSERT_TRUE(seen.waitFor([&] { return seen.all.size() == 1; }));
    EXPECT_EQ(seen.all[0].size(), 1u);
    EXPECT_FALSE(discovery->isSearching());
    EXPECT_TRUE(waitUntil([&] { return fake->activeBrowses() == 0; }));
}

TEST_F(DiscoveryTest, ASearchStartedWhileOneRunsKeepsTheFirstBlocks) {
    startAndWaitForBrowsers();
    Seen other;
    // A start during a running search changes nothing. The new blocks are dropped, so they hear
    // neither the arrival nor the final list.
    discovery->startSearch(other.foundBlock(), other.expiredBlock(), other.allBlock(), -1.0);
    add("m_ivok1", false);
    ASSERT_TRUE(seen.waitFor([&] { return seen.found.size() == 1; }));
    discovery->stopSearch();
    EXPECT_EQ(seen.all.size(), 1u);
    EXPECT_TRUE(other.found.empty());
    EXPECT_TRUE(other.all.empty());
}

// ---- the LAN device list fed by discovery -----------------------------------------

class LanListTest : public ::testing::Test {
protected:
    LanListTest() {
        // The fake facts have to be in place before monitoring starts, and the device maker before
        // anything can be found.
        platform::NetworkFacts::setShared(facts);
        manager->setDeviceMaker([](const IvokDevice& found) {
            auto device = QZDevice::create();
            device->setDid(found.dId);
            device->setModel(found.model);
            device->setLocalip(found.ip);
            if (found.model == "korvan.tv.v1") device->setDeviceType(27);
            return device;
        });
        manager->startWifiMonitor();
        // The address of the counter serves as the observer's identity, and the destructor removes
        // it by the same address.
        platform::NotificationCenter::defaultCenter().addObserver(
            &posts, manager->notificationNameForUIUpdate(), nullptr, nullptr,
            [this](const platform::Notification&) { ++posts; });
    }
    ~LanListTest() override {
        // The observer goes first, so that no late announcement reaches a fixture being torn down.
        // The network facts go last, after the manager and the monitoring.
        platform::NotificationCenter::defaultCenter().removeObserver(&posts);
        manager.reset();
        QZReachability::sharedManager()->stopMonitoring();
        platform::NetworkFacts::setShared(nullptr);
    }
    // The network changes and the reachability manager notices it: its own
    // announcement is what the list hears (monitoring starts at the first
    // change).
    void networkChange(platform::NetworkFacts::ReachabilityStatus status) {
        // Set before the reachability manager is told, since it is expected to find the new status
        // when it looks.
        facts->internetStatusValue = status;
        auto reachability = QZReachability::sharedManager();
        if (!monitoring_) {
            reachability->startMonitoring();
            monitoring_ = true;
        } else {
            reachability->networkDidChange();
        }
        platform::RunLoop::current()->runUntilIdle();
        platform::RunLoop::current()->runUntilIdle();
    }

    // A context of the test's own, so the shared reachability manager is
    // fresh.
    platform::CurrentContext context;
    bool monitoring_ = false;
    std::shared_ptr<platform::FakeNetworkFacts> facts = std::make_shared<platform::FakeNetworkFacts>();
    std::shared_ptr<FakeDnsSd> fake = std::make_shared<FakeDnsSd>();
    // Built with the fake, so it has to be declared after it.
    std::shared_ptr<QZBonjourDeviceListManager> manager =
        std::make_shared<QZBonjourDeviceListManager>(QZBonjourDeviceListManager::kManagerIdentify, fake);
    // Counted in the notification callback and polled by the test thread, hence atomic.
    std::atomic<int> posts{0};
};

TEST_F(LanListTest, WifiStartsASearchThatFillsTheListOtherNetworksEmptyIt) {
    networkChange(platform::NetworkFacts::ReachabilityStatus::ViaWiFi);
    ASSERT_TRUE(waitUntil([&] { return fake->activeBrowses() == 2; }));
    // The start of the search is an announcement of its own. The arrival, the departure, the
    // second arrival and the change to mobile data bring the count to 5.
    EXPECT_EQ(posts, 1);
    fake->setService(FakeDnsSd::key("vendor-lamp-v2_ivok77", kDev), {{FakeDnsSd::ipv4(192, 168, 3, 9)}, {}});
    fake->announce(FakeDnsSd::key("vendor-lamp-v2_ivok77", kDev), false);
    ASSERT_TRUE(waitUntil([&] { return posts == 2; }));
    auto list = manager->dataListSnapshot();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->did(), "77");
    EXPECT_EQ(list[0]->localip(), "192.168.3.9");

    fake->withdraw(FakeDnsSd::key("vendor-lamp-v2_ivok77", kDev), false);
    ASSERT_TRUE(waitUntil([&] { return posts == 3; }));
    EXPECT_TRUE(manager->dataListSnapshot().empty());

    // Mobile data: the search stops, the list empties, one announcement.
    fake->announce(FakeDnsSd::key("vendor-lamp-v2_ivok77", kDev), false);
    ASSERT_TRUE(waitUntil([&] { return posts == 4; }));
    networkChange(platform::NetworkFacts::ReachabilityStatus::ViaWWAN);
    // Exactly one more, although a device was listed: emptying the list is announced once as a
    // whole.
    EXPECT_EQ(posts, 5);
    EXPECT_TRUE(manager->dataListSnapshot().empty());
    EXPECT_TRUE(waitUntil([&] { return fake->activeBrowses() == 0; }));
}

// Readers on this thread walk snapshots while the Bonjour thread changes the
// list (run under ThreadSanitizer to check the guarding).
TEST_F(LanListTest, ReadsDuringChangesSeeWholeSnapshots) {
    networkChange(platform::NetworkFacts::ReachabilityStatus::ViaWiFi);
    ASSERT_TRUE(waitUntil([&] { return fake->activeBrowses() == 2; }));
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        for (int round = 0; round < 40; ++round) {
            const auto key = FakeDnsSd::key("m_ivok" + std::to_string(round), kDev);
            fake->setService(key, {{FakeDnsSd::ipv4(10, 0, 0, 1)}, {}});
            fake->announce(key, false);
            // Odd rounds withdraw their service right after announcing it, perhaps while it still
            // resolves. The 20 even ones, 0 to 38, stay.
            if (round % 2) fake->withdraw(key, false);
        }
        stop = true;
    });
    std::size_t reads = 0;
    while (!stop) {
        auto ids = manager->getDeviceIdList();
        // The names give the model "m", so no entry may ever count as a TV or box.
        auto tvs = manager->getZoTVAndBoxList();
        if (ids) reads += ids->size();
        EXPECT_TRUE(tvs.empty());
    }
    changer.join();
    // The changer has only made its announcements; the Bonjour thread may still be working through
    // them, so the final count is waited for.
    ASSERT_TRUE(waitUntil([&] { return manager->dataListSnapshot().size() == 20; }));
    // Round 0 is even, so its device is still listed and can be removed.
    EXPECT_TRUE(manager->removeDevice(std::string("0")));
}

}  // namespace
