#include <gtest/gtest.h>

#include <vector>

#include "Ivok/QZBonjourDeviceListManager.h"
#include "platform/NotificationCenter.h"

namespace {

int countPosts(QZBonjourDeviceListManager& manager, const std::function<void()>& work) {
    int posts = 0;
    auto& center = platform::NotificationCenter::defaultCenter();
    center.addObserver(&posts, manager.notificationNameForUIUpdate(), nullptr, nullptr,
                       [&](const platform::Notification& note) {
                           EXPECT_EQ(note.sender, nullptr);
                           EXPECT_TRUE(note.userInfo.isNull());
                           ++posts;
                       });
    work();
    center.removeObserver(&posts);
    return posts;
}

}  // namespace

TEST(QZBonjourDeviceListManager, EmptyListAnswers) {
    const auto& shared = QZBonjourDeviceListManager::sharedManager();
    EXPECT_EQ(shared.get(), QZBonjourDeviceListManager::sharedManager().get());
    EXPECT_EQ(shared->managerIdentify(), "ombrik.bonjourdevicelistmanager");
    EXPECT_TRUE(shared->getDataList().empty());
    EXPECT_FALSE(shared->getDeviceIdList().has_value());
    EXPECT_TRUE(shared->getZoTVAndBoxList().empty());
    EXPECT_FALSE(shared->removeDevice(std::string("123")));
    EXPECT_FALSE(shared->removeDevice(std::nullopt));
}

TEST(QZBonjourDeviceListManager, RefreshAnnouncesUnlessStopped) {
    QZBonjourDeviceListManager manager;
    EXPECT_EQ(countPosts(manager, [&] { manager.refresh(); }), 1);
    manager.setIsStopNotifyWhenFoundNewDevice(true);
    EXPECT_EQ(countPosts(manager, [&] { manager.refresh(); }), 0);
}

TEST(QZBonjourDeviceListManager, DepartureOfAnUnlistedDeviceAnnouncesNothing) {
    QZBonjourDeviceListManager manager;
    EXPECT_EQ(countPosts(manager, [&] { manager.expiredDevice(IvokDevice{"1", "n", "m", "127.0.0.1"}, false); }), 0);
}
