// Named pasteboards, the remote-notification stand-in, the reachability
// monitor and random UUIDs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "platform/Environment.h"
#include "platform/NetworkFacts.h"
#include "platform/NotificationCenter.h"
#include "platform/Pasteboard.h"
#include "platform/ReachabilityMonitor.h"
#include "platform/RemoteNotifications.h"
#include "platform/Uuid.h"
#include "testing/Sandbox.h"

namespace {

using ombrik::test::SandboxTest;
using platform::Pasteboard;

TEST_F(SandboxTest, PasteboardsAreSharedFilesMadeOnlyOnRequest) {
    // Without the create flag, a name that has no board yet gives null instead of an empty board.
    EXPECT_EQ(Pasteboard::withName("board", false), nullptr);
    auto made = Pasteboard::withName("board", true);
    ASSERT_TRUE(made);
    EXPECT_FALSE(made->isPersistent());
    EXPECT_EQ(made->dataForType("t"), std::nullopt);
    ASSERT_TRUE(made->setPersistent(true).ok());
    ASSERT_TRUE(made->setData(platform::Bytes{1, 2, 3}, "t").ok());

    // A second lookup, again without the create flag, has to see both the persistent mark and the
    // data set through the first handle.
    auto found = Pasteboard::withName("board", false);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->isPersistent());
    EXPECT_EQ(found->dataForType("t"), (platform::Bytes{1, 2, 3}));
    EXPECT_EQ(found->dataForType("other"), std::nullopt);

    const std::string path = platform::Environment::root() + "/shared/pasteboards/board.plist";
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode; what is left must be read and write for the
    // owner and nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The name becomes part of a file path, so an empty name, a parent reference, a separator and
    // an embedded NUL are refused even when creation is asked for. The explicit length 3 keeps the
    // NUL in the string; without it the string would end after "x".
    for (const std::string& bad : {std::string(), std::string(".."), std::string("a/b"), std::string("x\0y", 3)}) {
        EXPECT_EQ(Pasteboard::withName(bad, true), nullptr) << bad;
    }
    // The result tells whether there was a board to remove, hence false the second time.
    EXPECT_TRUE(Pasteboard::remove("board"));
    EXPECT_FALSE(Pasteboard::remove("board"));
    EXPECT_EQ(Pasteboard::withName("board", false), nullptr);
}

TEST(RemoteNotificationsStandIn, RecordsRegistrationsBadgeAndLocalNotifications) {
    platform::RemoteNotifications notifications;
    notifications.registerUserNotificationSettings(7);
    notifications.registerForRemoteNotifications();
    EXPECT_TRUE(notifications.isRegisteredForRemoteNotifications());
    EXPECT_EQ(notifications.registeredTypes(), 7u);
    notifications.unregisterForRemoteNotifications();
    EXPECT_FALSE(notifications.isRegisteredForRemoteNotifications());
    // Counted before the badge and local notification calls, so the three are the settings, the
    // registration and the unregistration.
    EXPECT_EQ(notifications.calls().size(), 3u);
    notifications.setApplicationIconBadgeNumber(4);
    notifications.scheduleLocalNotification("a");
    notifications.cancelAllLocalNotifications();
    EXPECT_EQ(notifications.applicationIconBadgeNumber(), 4);
    EXPECT_TRUE(notifications.scheduledLocalNotifications().empty());
}

TEST(ReachabilityMonitorTest, PostsChangesOnlyWhileNotifying) {
    auto facts = std::make_shared<platform::FakeNetworkFacts>();
    // The shared facts belong to the whole process, so the test puts null back at its end to keep
    // the fake out of later tests.
    platform::NetworkFacts::setShared(facts);
    auto monitor = platform::ReachabilityMonitor::forInternetConnection();
    int posted = 0;
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        nullptr, platform::ReachabilityMonitor::kReachabilityChangedNotification, monitor.get(), nullptr,
        [&](const platform::Notification&) { ++posted; });
    facts->internetStatusValue = platform::NetworkFacts::ReachabilityStatus::NotReachable;
    EXPECT_FALSE(monitor->checkForChange());
    EXPECT_TRUE(monitor->startNotifier());
    // The status was already NotReachable when the notifier started, so there is no change to
    // report yet.
    EXPECT_FALSE(monitor->checkForChange());
    facts->internetStatusValue = platform::NetworkFacts::ReachabilityStatus::ViaWWAN;
    EXPECT_TRUE(monitor->checkForChange());
    EXPECT_EQ(monitor->currentStatus(), platform::NetworkFacts::ReachabilityStatus::ViaWWAN);
    monitor->stopNotifier();
    facts->internetStatusValue = platform::NetworkFacts::ReachabilityStatus::ViaWiFi;
    // WiFi does differ from the last reported WWAN, but a stopped notifier reports nothing.
    EXPECT_FALSE(monitor->checkForChange());
    // Only the step to WWAN posted. No run loop turns in this test, so the observer was called
    // before checkForChange returned.
    EXPECT_EQ(posted, 1);
    // The observer writes to the local posted by reference, so it must be gone before the test
    // returns.
    platform::NotificationCenter::defaultCenter().removeObserver(token);
    platform::NetworkFacts::setShared(nullptr);
}

TEST(UuidTest, RandomUuidsAreVersionFourAndDiffer) {
    // The fixed 4 is the version digit, and 8, 9, A or B carries the variant bits. Lowercase
    // digits don't match.
    const std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    const std::string a = platform::randomUuidString();
    EXPECT_TRUE(std::regex_match(a, shape)) << a;
    EXPECT_NE(a, platform::randomUuidString());
}

}  // namespace
