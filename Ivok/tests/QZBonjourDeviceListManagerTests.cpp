/*
 * Drives a manager of LAN-found devices through arrivals, departures, refreshes and removals, and
 * checks the resulting list together with the UI-update notifications. The fixture gives each test
 * a manager of its own with a device maker, while the first test looks at the shared instance and
 * leaves it empty. Two helpers carry the checks: one counts the notifications posted while a piece
 * of work runs, the other turns a list snapshot into dids in list order. The flag passed with an
 * arrival or departure says that more will follow; only departures hold their announcement back
 * for it. The last test adds a second thread, so readers must work on snapshots.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Ivok/QZBonjourDeviceListManager.h"
#include "devices/QZDevice.h"
#include "platform/NotificationCenter.h"

namespace {

// Device objects as the factory makes them for LAN-found devices: did,
// model, address and, for the test, a device type by model.
std::shared_ptr<QZDevice> makeDevice(const IvokDevice& found) {
    auto device = QZDevice::create();
    device->setDid(found.dId);
    device->setModel(found.model);
    device->setLocalip(found.ip);
    // Only these two models get a type here. The TV and box test relies on both being picked up
    // and on a device of another model being left out.
    if (found.model == "tv") device->setDeviceType(27);
    if (found.model == "box") device->setDeviceType(28);
    return device;
}

class BonjourListTest : public ::testing::Test {
protected:
    // The member below is initialized before this body runs, so the manager already exists
    // although it is declared last.
    BonjourListTest() { manager->setDeviceMaker(makeDevice); }

    // Counts the announcements made while `work` runs.
    int countPosts(const std::function<void()>& work) {
        int posts = 0;
        auto& center = platform::NotificationCenter::defaultCenter();
        // The name contains the manager's own address, so posts from another manager are not
        // counted.
        center.addObserver(&posts, manager->notificationNameForUIUpdate(), nullptr, nullptr,
                           [&](const platform::Notification& note) {
                               EXPECT_EQ(note.sender, nullptr);
                               EXPECT_TRUE(note.userInfo.isNull());
                               ++posts;
                           });
        work();
        // The observer holds a reference to the local counter, so it must be gone before the
        // function returns. A post that arrives after this point is not counted.
        center.removeObserver(&posts);
        return posts;
    }

    std::vector<std::string> dids() {
        std::vector<std::string> out;
        for (const auto& d : manager->dataListSnapshot()) out.push_back(d->did().value_or("(none)"));
        return out;
    }

    std::shared_ptr<QZBonjourDeviceListManager> manager = std::make_shared<QZBonjourDeviceListManager>();
};

}  // namespace

TEST(QZBonjourDeviceListManager, SharedListStartsEmpty) {
    const auto& shared = QZBonjourDeviceListManager::sharedManager();
    EXPECT_EQ(shared.get(), QZBonjourDeviceListManager::sharedManager().get());
    EXPECT_EQ(shared->managerIdentify(), "ombrik.bonjourdevicelistmanager");
    EXPECT_EQ(shared->notificationNameForUIUpdate(),
              "ombrik.bonjourdevicelistmanager_UI_" + QZManagerBase::pointerText(shared.get()));
    EXPECT_TRUE(shared->dataListSnapshot().empty());
    // An empty list gives no value at all, whereas a list holding only devices without a did gives
    // an empty vector.
    EXPECT_FALSE(shared->getDeviceIdList().has_value());
    EXPECT_TRUE(shared->getZoTVAndBoxList().empty());
    EXPECT_FALSE(shared->removeDevice(std::string("123")));
}

TEST_F(BonjourListTest, ArrivalsAreAnnouncedEachDeparturesOnceAtTheEnd) {
    EXPECT_EQ(countPosts([&] {
                  manager->foundNewDevice({"a1", "A", "m", "127.0.0.2"}, true);
                  manager->foundNewDevice({"b2", "B", "m", "127.0.0.3"}, true);
                  manager->foundNewDevice({"c3", "C", "m", "127.0.0.4"}, false);
              }),
              3);
    EXPECT_EQ(dids(), (std::vector<std::string>{"a1", "b2", "c3"}));
    EXPECT_EQ(countPosts([&] {
                  // Only the did is filled in, which is enough to find the listed device.
                  manager->expiredDevice({"a1", {}, {}, {}}, true);
                  manager->expiredDevice({"b2", {}, {}, {}}, true);
                  manager->expiredDevice({"c3", {}, {}, {}}, false);
              }),
              1);
    EXPECT_TRUE(manager->dataListSnapshot().empty());
    // A departure of a device that is not listed changes and announces nothing.
    EXPECT_EQ(countPosts([&] { manager->expiredDevice({"zz", {}, {}, {}}, false); }), 0);
}

TEST_F(BonjourListTest, DidListAndRemovalIgnoreCase) {
    manager->foundNewDevice({std::nullopt, "no did", "m", "127.0.0.2"}, false);
    ASSERT_TRUE(manager->getDeviceIdList());
    EXPECT_TRUE(manager->getDeviceIdList()->empty());
    EXPECT_FALSE(manager->removeDevice(std::nullopt));

    manager->foundNewDevice({"abc123", "x", "m", "127.0.0.3"}, false);
    manager->foundNewDevice({"ABC123", "y", "m", "127.0.0.4"}, false);
    EXPECT_EQ(manager->getDeviceIdList(), (std::vector<std::string>{"abc123", "ABC123"}));
    // The first match goes, whatever its case: from (none), abc123, ABC123 this call takes abc123.
    // The second call takes ABC123 and the third finds nothing, leaving the device without a did.
    EXPECT_TRUE(manager->removeDevice(std::string("ABC123")));
    EXPECT_EQ(dids(), (std::vector<std::string>{"(none)", "ABC123"}));
    EXPECT_TRUE(manager->removeDevice(std::string("ABC123")));
    EXPECT_FALSE(manager->removeDevice(std::string("ABC123")));
    EXPECT_EQ(manager->getDataListCount(), 1);
}

TEST_F(BonjourListTest, TvsAndBoxesInListOrder) {
    manager->foundNewDevice({"1", "tv one", "tv", "127.0.0.2"}, false);
    manager->foundNewDevice({"2", "lamp", "lamp", "127.0.0.3"}, false);
    manager->foundNewDevice({"3", "box", "box", "127.0.0.4"}, false);
    std::vector<std::string> tvs;
    for (const auto& d : manager->getZoTVAndBoxList()) tvs.push_back(*d->did());
    EXPECT_EQ(tvs, (std::vector<std::string>{"1", "3"}));
}

TEST_F(BonjourListTest, StoppedAnnouncementsStillChangeTheList) {
    manager->setIsStopNotifyWhenFoundNewDevice(true);
    EXPECT_EQ(countPosts([&] {
                  manager->foundNewDevice({"1", "a", "m", "127.0.0.2"}, false);
                  // The refresh drops device 1 silently, so only device 2 is left.
                  manager->refresh();
                  manager->foundNewDevice({"2", "b", "m", "127.0.0.2"}, false);
              }),
              0);
    EXPECT_EQ(dids(), std::vector<std::string>{"2"});
    manager->setIsStopNotifyWhenFoundNewDevice(false);
    EXPECT_EQ(countPosts([&] { manager->refresh(); }), 1);
    EXPECT_TRUE(manager->dataListSnapshot().empty());
}

TEST_F(BonjourListTest, WithoutAMakerNothingIsListed) {
    manager->setDeviceMaker(nullptr);
    // The arrival is announced even though no device could be made for it.
    EXPECT_EQ(countPosts([&] { manager->foundNewDevice({"1", "a", "m", "127.0.0.2"}, false); }), 1);
    EXPECT_TRUE(manager->dataListSnapshot().empty());
}

// The discovery thread changes the list while the main thread walks
// snapshots of it.
TEST_F(BonjourListTest, ReadersWalkSnapshotsWhileDiscoveryChangesTheList) {
    std::atomic<bool> done{false};
    std::thread discovery([&] {
        for (int i = 0; i < 300; ++i) {
            std::string did = "d" + std::to_string(i % 7);
            manager->foundNewDevice({did, "n", i % 2 ? "tv" : "m", "127.0.0.2"}, false);
            manager->expiredDevice({did, {}, {}, {}}, i % 3 == 0);
        }
        done = true;
    });
    std::size_t walked = 0;
    while (!done) {
        for (const auto& d : manager->dataListSnapshot()) walked += d->did()->size();
        manager->getDeviceIdList();
        manager->getZoTVAndBoxList();
        // Matches d3 despite the capital, so this thread changes the list too, and the discovery
        // thread's own departure of d3 may find it already gone.
        manager->removeDevice(std::string("D3"));
    }
    discovery.join();
    SUCCEED() << walked;
}
