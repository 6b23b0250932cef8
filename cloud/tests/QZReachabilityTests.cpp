// The reachability manager: monitoring on a settable network provider, and
// the re-announcement when the application becomes active on another Wi-Fi.
#include <gtest/gtest.h>

#include "cloud/QZReachability.h"
#include "platform/ApplicationNotifications.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"

namespace {

using Status = QZReachability::Status;

// Puts each test on a fake Wi-Fi network called "Home" and records the status carried by each
// change notification. The fake is installed before a test makes its manager, since a new manager
// already reports "Home" as its last network.
class QZReachabilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        facts_ = std::make_shared<platform::FakeNetworkFacts>();
        facts_->wifiInterfaceNamesValue = {"en0"};
        onWifi("Home");
        platform::NetworkFacts::setShared(facts_);
        // The handler captures the fixture, so the token is kept for TearDown to remove the
        // observer before the fixture is destroyed.
        token_ = platform::NotificationCenter::defaultCenter().addObserver(
            this, QZReachability::kDidChangeNotification, nullptr, nullptr,
            [this](const platform::Notification& n) {
                const platform::Value* status = n.userInfo.find(QZReachability::kStatusKey);
                // 99 marks a notification without an integer status. It is still counted, and it
                // differs from the values the tests expect (-1, 0 and 2), so it shows up as a
                // mismatch.
                announced_.push_back(status && status->asInt() ? *status->asInt() : 99);
            });
    }
    void TearDown() override {
        platform::NotificationCenter::defaultCenter().removeObserver(token_);
        platform::NetworkFacts::setShared(nullptr);
    }

    // Without a name the interface stays listed but has no network entry, which is how "no Wi-Fi"
    // is played.
    void onWifi(const std::optional<std::string>& ssid) {
        facts_->currentNetworkInfoValue.clear();
        if (ssid) facts_->currentNetworkInfoValue["en0"] = {{"SSID", platform::Value(*ssid)}};
    }

    // Lets the expected announcements arrive, then whatever else is queued.
    void settle(std::size_t expected = 0) {
        // With expected at 0 this returns at once, and the marker below does the waiting. That
        // second wait matters for the other cases too: it gives a surplus announcement time to
        // arrive and spoil the count.
        platform::RunLoop::main()->runUntil([&] { return announced_.size() >= expected; }, 5.0);
        bool marker = false;
        // The marker goes through the global queue and then the main one, so work already sent
        // along the same path has its chance to arrive first.
        platform::DispatchQueue::global()->async(
            [&marker] { platform::DispatchQueue::main()->async([&marker] { marker = true; }); });
        platform::RunLoop::main()->runUntil([&] { return marker; }, 5.0);
        platform::RunLoop::main()->runUntilIdle();
    }

    static void becomeActive() {
        platform::NotificationCenter::defaultCenter().post(platform::kApplicationDidBecomeActiveNotification);
    }

    std::shared_ptr<platform::FakeNetworkFacts> facts_;
    std::shared_ptr<platform::ObservationToken> token_;
    std::vector<std::int64_t> announced_;
};

TEST_F(QZReachabilityTest, AnotherWifiNetworkIsAnnouncedOnceWhenTheAppBecomesActive) {
    auto manager = QZReachability::managerForDefaultAddress();
    std::vector<Status> blockCalls;
    manager->setReachabilityStatusChangeBlock([&](Status s) { blockCalls.push_back(s); });
    EXPECT_EQ(manager->lastWifiName(), std::optional<std::string>("Home"));

    struct Step {
        const char* name;
        std::optional<std::string> ssid;
        std::size_t announcements;
        const char* remembered;
    };
    // Counts are running totals over the whole table, not per step. Names are compared without
    // regard to letter case, and a match keeps the old spelling: "HOME" leaves "Home". Losing
    // Wi-Fi neither announces nor forgets, so coming back to "office" is silent; "Cafe" then makes
    // the second announcement.
    const Step steps[] = {
        {"same network, other letter case", "HOME", 0, "Home"},
        {"another network", "Office", 1, "Office"},
        {"no Wi-Fi", std::nullopt, 1, "Office"},
        {"back on the remembered network", "office", 1, "Office"},
        {"a third network", "Cafe", 2, "Cafe"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        onWifi(step.ssid);
        becomeActive();
        settle(step.announcements);
        EXPECT_EQ(announced_.size(), step.announcements);
        EXPECT_EQ(blockCalls.size(), step.announcements);
        EXPECT_EQ(manager->lastWifiName(), std::optional<std::string>(step.remembered));
    }
    // Monitoring never started: the status told is still unknown.
    EXPECT_EQ(announced_, (std::vector<std::int64_t>{-1, -1}));
}

TEST_F(QZReachabilityTest, WithoutABlockOnlyTheNotificationIsPosted) {
    auto manager = QZReachability::managerForDefaultAddress();
    // The network changes after the manager was made, so it still remembers "Home" and sees a
    // difference on activation.
    onWifi("Elsewhere");
    becomeActive();
    settle(1);
    EXPECT_EQ(announced_.size(), 1u);
}

TEST_F(QZReachabilityTest, MonitoringAnnouncesChangesOfTheProvidersStatus) {
    auto manager = QZReachability::managerForDefaultAddress();
    std::vector<Status> blockCalls;
    manager->setReachabilityStatusChangeBlock([&](Status s) { blockCalls.push_back(s); });
    // Before monitoring starts, a change report is ignored: nothing is announced and the status
    // stays Unknown.
    manager->networkDidChange();  // not monitoring yet
    settle();
    EXPECT_TRUE(announced_.empty());
    EXPECT_EQ(manager->networkReachabilityStatus(), Status::Unknown);

    // Starting is enough for the first announcement: the status goes from Unknown to ViaWiFi
    // without a change report.
    manager->startMonitoring();
    settle(1);
    EXPECT_EQ(manager->networkReachabilityStatus(), Status::ViaWiFi);
    // A report with an unchanged status must stay silent; otherwise the list below would read 2,
    // 2, 0.
    manager->networkDidChange();  // nothing changed
    facts_->internetStatusValue = Status::NotReachable;
    manager->networkDidChange();
    settle(2);
    EXPECT_EQ(announced_, (std::vector<std::int64_t>{2, 0}));
    EXPECT_EQ(blockCalls, (std::vector<Status>{Status::ViaWiFi, Status::NotReachable}));
    EXPECT_FALSE(manager->isReachable());

    // After stopping, the provider's new status is not announced, so the count stays at two.
    manager->stopMonitoring();
    facts_->internetStatusValue = Status::ViaWWAN;
    manager->networkDidChange();
    settle();
    EXPECT_EQ(announced_.size(), 2u);
}

}  // namespace

namespace {

// A route handle whose status the test sets.
class SetRoute : public QZReachability::Reachability {
public:
    // The current field is returned on each call, so a test can change the route between two
    // reports.
    Status status() const override { return value; }
    Status value = Status::NotReachable;
};

// The constructors: an address of either family, or a handle of one's own,
// whose status monitoring reads; the change block set is the one read back.
TEST_F(QZReachabilityTest, ManagersForAnAddressOrAHandleAndTheirChangeBlock) {
    // Byte 1 holds the family: 2 with 16 bytes for IPv4, 30 with 28 bytes for IPv6. The other
    // bytes stay zero and the addresses are still accepted, so the leading length byte need not be
    // filled in.
    platform::Bytes v4(16, 0);
    v4[1] = 2;
    platform::Bytes v6(28, 0);
    v6[1] = 30;
    EXPECT_TRUE(QZReachability::managerForAddress(v4));
    EXPECT_TRUE(QZReachability::managerForAddress(v6));
    platform::Bytes shortV6 = v6;
    shortV6.resize(27);
    platform::Bytes otherFamily = v4;
    otherFamily[1] = 10;
    // The refused ones are empty, one byte short of either form, or of full IPv4 size with family
    // 10. Each gives a null manager.
    for (const auto& bad : {platform::Bytes{}, platform::Bytes(15, 0), shortV6, otherFamily})
        EXPECT_FALSE(QZReachability::managerForAddress(bad));

    auto route = std::make_shared<SetRoute>();
    auto manager = QZReachability::initWithReachability(route);
    ASSERT_TRUE(manager);
    // The handle supplies the status only; the Wi-Fi name still comes from the shared facts.
    EXPECT_EQ(manager->lastWifiName(), std::optional<std::string>("Home"));
    EXPECT_FALSE(manager->networkReachabilityStatusBlock());
    std::vector<Status> calls;
    manager->setReachabilityStatusChangeBlock([&](Status s) { calls.push_back(s); });
    ASSERT_TRUE(manager->networkReachabilityStatusBlock());
    // Calling the block that was read back proves it is the one set. Its entry is cleared
    // afterwards so that the later comparison starts from an empty list.
    manager->networkReachabilityStatusBlock()(Status::ViaWWAN);
    EXPECT_EQ(calls, std::vector<Status>{Status::ViaWWAN});
    calls.clear();

    // The route is set before monitoring starts, because the first announcement already reports
    // its status. The fake provider is not changed in this test, so the later drop to NotReachable
    // can come only from the handle.
    route->value = Status::ViaWiFi;
    manager->startMonitoring();
    settle(1);
    route->value = Status::NotReachable;
    manager->networkDidChange();
    settle(2);
    EXPECT_EQ(calls, (std::vector<Status>{Status::ViaWiFi, Status::NotReachable}));
    EXPECT_EQ(announced_, (std::vector<std::int64_t>{2, 0}));
    EXPECT_EQ(manager->networkReachabilityStatus(), Status::NotReachable);
    manager->stopMonitoring();
}

}  // namespace
