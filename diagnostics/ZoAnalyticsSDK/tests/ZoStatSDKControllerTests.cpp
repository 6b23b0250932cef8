/*
 * Runs the statistics controller end to end against a simulated server, with a manual clock and
 * faked network and device facts. A record enters the point store through the facade or the
 * controller, a commit hands what waits there to the uploader, and an ok reply clears it; the
 * tests tell these stages apart by the server's request log and the store's content. Store and
 * upload work is queued, so a test calls settle() before it looks at either. The category, period
 * and sampling rules are checked first, as plain tables without the fixture.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "cloud-sim/Simulator.h"
#include "diagnostics/ZoAnalyticsSDK/ZoANetworkUtils.h"
#include "diagnostics/ZoAnalyticsSDK/ZoAPointStore.h"
#include "diagnostics/ZoAnalyticsSDK/ZoAPointUpload.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatCoreParam.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatCrashController.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatJSONUtil.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatPreferenceUtil.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatSDK.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatSDKController.h"
#include "platform/ApplicationNotifications.h"
#include "platform/Context.h"
#include "platform/DeviceFacts.h"
#include "platform/DispatchQueue.h"
#include "platform/NetworkFacts.h"
#include "platform/NotificationCenter.h"
#include "platform/TlsSettings.h"
#include "testing/ManualTime.h"
#include "testing/Sandbox.h"

using Json = cloudsim::Json;
using platform::Value;
using Status = platform::NetworkFacts::ReachabilityStatus;

namespace {

constexpr const char* kAppID = "2882303761517";
constexpr const char* kAppKey = "5841751736517";
constexpr const char* kStatsHost = "stats.test";
// The manual clock starts here, so the first session is expected to begin at exactly this time and
// later moments are written as kStart plus the seconds run.
constexpr double kStart = 1'700'000'000.0;

// Builds the whole chain of store, uploader, controller and server anew for each test. The clock
// is declared ahead of the server, store, uploader and controller, so it is destroyed after them.
class ZoStatSDKControllerTest : public ombrik::test::SandboxTest {
  protected:
    // The shared objects of this test alone.
    std::unique_ptr<platform::CurrentContext> context_;
    void freshContext() {
        // Ends the old context before the next one is built; assigning directly would construct
        // the new one while the old one still exists.
        context_.reset();
        context_ = std::make_unique<platform::CurrentContext>();
    }
    void SetUp() override {
        // The ID and key must match those given to the server in startServer(), and the version
        // must match the one factsRecorded() stores.
        sandbox().setInfo("ZoSDKAppID", kAppID);
        sandbox().setInfo("ZoSDKAppKey", kAppKey);
        sandbox().setInfo("CFBundleVersion", "412");
        // The fakes go in before the controller is created, so whatever it asks about the network
        // or device is already answered by them.
        network_ = std::make_shared<platform::FakeNetworkFacts>();
        platform::NetworkFacts::setShared(network_);
        platform::DeviceFacts::setShared(std::make_shared<platform::FakeDeviceFacts>());
        freshContext();
        // The callback writes into this fixture, so TearDown() has to remove the observer before
        // the fixture goes away.
        debugToken_ = platform::NotificationCenter::defaultCenter().addObserver(
            nullptr, ZoStatSDKController::kDebugNotification, nullptr, nullptr,
            [this](const platform::Notification& n) { debugReplies_.push_back(n.userInfo); });
        // Has to come before the uploader, whose address is built from the authority of the
        // running server.
        startServer();
        store_ = std::make_shared<ZoAPointStore>(sandbox().root() + "/kit", "test.stat.store");
        uploader_ = std::make_shared<ZoAPointUpload>(
            std::make_shared<ZoANetworkUtils>("https://" + sim_->authority(kStatsHost), 2.0),
            "test.stat.upload");
        controller_ = ZoStatSDKController::create(store_, uploader_);
        ASSERT_TRUE(context_->context()->put(controller_));
    }

    void TearDown() override {
        // The context and the controller are let go first, then settle() drains the work still
        // queued while the store, uploader and server are there to finish it. The observer goes
        // only after that, since late results may still be announced. The process-wide settings
        // are put back last, so that the next test does not inherit them.
        context_.reset();
        controller_.reset();
        settle();
        platform::NotificationCenter::defaultCenter().removeObserver(debugToken_);
        uploader_.reset();
        sim_->stop();
        platform::TlsSettings::shared()->reset();
        platform::NetworkFacts::setShared(nullptr);
        platform::DeviceFacts::setShared(nullptr);
        ZoStatCoreParam::setChannel(std::nullopt);
    }

    void startServer() {
        cloudsim::Options options;
        cloudsim::Scenario scenario;
        scenario.analytics.appId = kAppID;
        scenario.analytics.appKey = kAppKey;
        // The limits sent back in replies to request-list uploads.
        // RequestListUploadsFollowTheServersLimits expects to find 5000 and 61000 stored
        // afterwards, the latter being milliseconds that become a 61 second period.
        scenario.analytics.realtimeNetworkData = Json{{"sample_rate", 5000}, {"delay", 61000}, {"ban_time", 0}};
        options.scenario = scenario;
        options.threads = 2;
        std::string error;
        sim_ = cloudsim::Simulator::start(std::move(options), &error);
        ASSERT_TRUE(sim_) << error;
        const std::string caFile = sandbox().root() + "/stats-ca.pem";
        // The temporary stream closes at the end of this statement, so the certificate is
        // completely written before its path is handed on. With it and the host mapping below, an
        // https request for the test host reaches the local server and passes certificate checks.
        std::ofstream(caFile) << sim_->caCertPem();
        platform::TlsSettings::shared()->setCaFile(caFile);
        platform::TlsSettings::shared()->mapHost(kStatsHost, "127.0.0.1");
    }

    // The controller under test, the shared one, so that the facade uses it.
    ZoStatSDKController& controller() { return *controller_; }

    // Lets every queued store task, upload and result handling end.
    void settle() {
        // One round is not enough: an upload's result can queue more work on the store, for
        // instance to clear delivered points, and the second round waits for that.
        for (int i = 0; i < 2; ++i) {
            if (store_) store_->getTaskQueue()->sync([] {});
            if (uploader_) uploader_->getTaskQueue()->sync([] {});
            time_.runUntilIdle();
        }
    }

    // Marks this version's basic facts as recorded already.
    static void factsRecorded() { ZoStatPreferenceUtil::setKeyStringValue(ZoStatSDKController::kAppVersionKey, "412"); }

    Json posts(const std::string& path) const {
        Json forms = Json::array();
        for (const auto& entry : sim_->requests("stats", path)) {
            // Leaves out requests that did not end well, such as one answered by an injected
            // fault, so an empty result means nothing was accepted, not that nothing was sent.
            if (entry["outcome"] == "ok") forms.push_back(entry["form"]);
        }
        return forms;
    }

    // The groups of every package of one /zostats form (the server decodes
    // the JSON text of "stat_value").
    static Json contentOf(const Json& form) {
        // Flattens the packages into one list, so a test can compare the groups without caring how
        // the points were split into packages.
        Json all = Json::array();
        for (const auto& package : form["stat_value"]) {
            for (const auto& group : package["content"]) all.push_back(group);
        }
        return all;
    }

    // Keeps the store's order, which the tests use to tell earlier points from later ones. Call
    // settle() first, or points still queued may be missing.
    std::vector<ZoAPointLocalModel> pointsOfType(std::int32_t type) {
        std::vector<ZoAPointLocalModel> out;
        for (auto& p : store_->allPoints()) {
            if (p.nPointType() == type) out.push_back(p);
        }
        return out;
    }

    ombrik::test::ManualTime time_{kStart};
    std::shared_ptr<platform::FakeNetworkFacts> network_;
    std::unique_ptr<cloudsim::Simulator> sim_;
    std::shared_ptr<ZoAPointStore> store_;
    std::shared_ptr<ZoAPointUpload> uploader_;
    std::shared_ptr<ZoStatSDKController> controller_;
    std::shared_ptr<platform::ObservationToken> debugToken_;
    std::vector<Value> debugReplies_;
};

}  // namespace

// The match is case-sensitive, needs the underscore and counts only at the start: "zostat_pv" is
// refused, while "zostat", "ZOSTAT_pv" and "my_zostat_" pass. A missing or empty category passes
// too.
TEST(ZoStatSDKRules, CategoryCheckRefusesOnlyTheReservedPrefix) {
    const struct {
        std::optional<std::string> category;
        bool allowed;
    } cases[] = {
        {std::nullopt, true}, {"", true},          {"zostat_", false},     {"zostat_pv", false},
        {"zostat", true},     {"my_zostat_", true}, {"ZOSTAT_pv", true},    {"device", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZoStatSDK::checkCategory(c.category), c.allowed) << c.category.value_or("(none)");
    }
}

// The delay is cut to whole seconds before it is checked, and is used only above 60 and up to
// 604800 seconds; otherwise the period is 300. So 60999 ms counts as 60 and gives 300, 61000 gives
// 61, 604800999 still gives 604800, and 604801000 falls back to 300.
TEST(ZoStatSDKRules, RequestListPeriodFollowsTheStoredDelay) {
    const struct {
        std::int64_t delayMs;
        double seconds;
    } cases[] = {
        {0, 300},         {-5, 300},        {60000, 300},         {60999, 300},
        {61000, 61},      {61999, 61},      {120500, 120},        {604800000, 604800},
        {604800999, 604800}, {604801000, 300},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZoStatSDKController::networkPeriodForDelay(c.delayMs), c.seconds) << c.delayMs;
    }
}

// A sample of zero or less lets every draw through. Otherwise the bound is inclusive: a sample of
// 1 admits draws 0 and 1 but not 2, and 5000 admits 5000 but not 5001.
TEST(ZoStatSDKRules, SampleLetsThroughDrawsUpToTheStoredShare) {
    const struct {
        std::int32_t sample;
        std::int32_t draw;
        bool admitted;
    } cases[] = {
        {0, 9999, true},   {-3, 9999, true},  {1, 0, true},     {1, 1, true},  {1, 2, false},
        {5000, 5000, true}, {5000, 5001, false}, {9999, 9999, true}, {10000, 9999, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZoStatSDKController::sampleAdmits(c.sample, c.draw), c.admitted)
            << c.sample << " " << c.draw;
    }
}

TEST_F(ZoStatSDKControllerTest, FirstPolicyAfterInstallRecordsTheSixFactsAndCommitsThem) {
    // The two parts are joined without a separator, so the "operator" fact below reads "46001".
    network_->carrierValue = platform::NetworkFacts::Carrier{"460", "01"};
    // No version is stored at this point, so setting the policy records the basic facts and
    // commits them at once.
    controller().setSendType(ZoStatSDKController::kPolicyManual);
    settle();
    const Json forms = posts("/zostats");
    ASSERT_EQ(forms.size(), 1u) << sim_->requests().dump(2);
    EXPECT_EQ(forms[0]["app_id"], kAppID);
    EXPECT_EQ(forms[0]["version"], "412");
    EXPECT_EQ(ZoStatPreferenceUtil::getStringWithKey(ZoStatSDKController::kAppVersionKey), "412");
    EXPECT_TRUE(store_->allPoints().empty()) << "an ok reply clears what was delivered";

    // All six facts share one category and so arrive as a single group, with the values in the
    // order they were recorded. "new" is the one event among them; the others are properties.
    const Json expected = {
        {{"category", "zostat_basic"},
         {"values",
          {
              {{"key", "model"}, {"type", "property"}, {"value", "x86_64"}},
              {{"key", "OS"}, {"type", "property"}, {"value", "ios9.3.2"}},
              {{"key", "IMEI"}, {"type", "property"}, {"value", ZoStatCoreParam::getDeviceID()}},
              {{"key", "operator"}, {"type", "property"}, {"value", "46001"}},
              {{"key", "new"}, {"type", "event"}, {"value", "1"}},
              {{"key", "locale"}, {"type", "property"}, {"value", "en-US"}},
          }}},
    };
    EXPECT_EQ(contentOf(forms[0]), expected);
}

// The stored version decides what is recorded. With none stored, all six facts go in, including
// "new"; with the same version nothing does and the call returns false; with a different one only
// "upgrade" is added and the new version replaces the old.
TEST_F(ZoStatSDKControllerTest, BasicFactsFollowTheStoredVersion) {
    // Keep what is recorded in the store: nothing reaches the server.
    network_->internetStatusValue = Status::NotReachable;
    // Reads the store afresh on each call, so the same lambda shows the state after each step.
    auto keys = [&] {
        std::vector<std::string> out;
        for (auto& p : pointsOfType(ZoAPointLocalModel::kBasicFact)) out.push_back(p.strKey() + "=" + p.valueText());
        return out;
    };

    EXPECT_TRUE(controller().analyticsBasePoint());
    settle();
    EXPECT_EQ(keys(), (std::vector<std::string>{
                          "model=" + ZoStatCoreParam::getDeviceModel(),
                          "OS=" + ZoStatCoreParam::getDevicePlatform(),
                          "IMEI=" + ZoStatCoreParam::getDeviceIMEI(),
                          "operator=" + ZoStatCoreParam::getOperate(),
                          "new=1",
                          "locale=" + ZoStatCoreParam::getSystemLanguage(),
                      }));

    // The same version later: nothing new.
    EXPECT_FALSE(controller().analyticsBasePoint());
    settle();
    EXPECT_EQ(keys().size(), 6u);

    // A new version: "upgrade" only.
    sandbox().setInfo("CFBundleVersion", "413");
    EXPECT_TRUE(controller().analyticsBasePoint());
    settle();
    ASSERT_EQ(keys().size(), 7u);
    // New points go to the end, after the six that are still waiting undelivered.
    EXPECT_EQ(keys().back(), "upgrade=1");
    EXPECT_EQ(ZoStatPreferenceUtil::getStringWithKey(ZoStatSDKController::kAppVersionKey), "413");
    EXPECT_TRUE(posts("/zostats").empty());
}

TEST_F(ZoStatSDKControllerTest, PeriodicPolicyPostsRecordedPagesEveryInterval) {
    // Without this, setting the policy would record the basic facts and commit them, and that
    // extra post would upset the counts below.
    factsRecorded();
    ZoStatSDK::setUploadPolicy(ZoStatSDKController::kPolicyPeriodic, 10);
    // The interval is given in minutes and kept in seconds, so 10 becomes 600. The request-list
    // timer has no stored delay to follow yet and uses its default of 300.
    EXPECT_EQ(controller().getSendInterval(), 600);
    EXPECT_EQ(controller().pointTimerPeriod(), 600);
    EXPECT_EQ(controller().netRequestTimerPeriod(), 300);
    settle();
    EXPECT_TRUE(posts("/zostats").empty()) << "no facts recorded, so no commit on setting";

    ZoStatSDK::recordPage("home");
    // The clock has not moved since the controller was created, so the session start is still
    // kStart.
    const std::string session = ZoAPointLocalModel::sessionText(kStart);
    settle();
    EXPECT_TRUE(posts("/zostats").empty()) << "recording alone does not commit under policy 3";

    // 599 seconds and then 1 more bracket the first tick at 600, showing that the page goes out on
    // the tick and not earlier.
    time_.runFor(599);
    settle();
    EXPECT_TRUE(posts("/zostats").empty());
    time_.runFor(1);
    settle();
    Json forms = posts("/zostats");
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(forms[0]["app_id"], kAppID);
    EXPECT_EQ(forms[0]["device_id"], ZoStatCoreParam::getDeviceID());
    EXPECT_EQ(forms[0]["version"], "412");
    EXPECT_EQ(contentOf(forms[0]),
              Json::parse(R"([{"category":"zostat_pv","index":"home","values":["1"]}])"));
    // The groups compared above do not contain the session, so it is searched for in the whole
    // package text.
    EXPECT_NE(forms[0]["stat_value"].dump().find(session), std::string::npos)
        << "page views carry the session that began with the controller";
    EXPECT_TRUE(store_->allPoints().empty());

    // Another page goes out with the next tick, not before.
    ZoStatSDK::recordPage("list");
    // The timer repeats: the first tick was at 600 seconds, this run ends at 1199, and the next
    // second brings the tick at 1200.
    time_.runFor(599);
    settle();
    EXPECT_EQ(posts("/zostats").size(), 1u);
    time_.runFor(1);
    settle();
    EXPECT_EQ(posts("/zostats").size(), 2u);
}

TEST_F(ZoStatSDKControllerTest, SettingAPolicyAgainReplacesTheTimers) {
    factsRecorded();
    ZoStatSDK::setUploadPolicy(ZoStatSDKController::kPolicyPeriodic, 10);
    time_.runFor(300);
    // Set again at 300 seconds, which starts a new period ending at 900. If the first timer
    // survived, its tick at 600 would post the page early and the check after the next run would
    // fail.
    ZoStatSDK::setUploadPolicy(ZoStatSDKController::kPolicyPeriodic, 10);
    ZoStatSDK::recordPage("home");
    time_.runFor(300);  // the first timer's tick would be here
    settle();
    EXPECT_TRUE(posts("/zostats").empty());
    time_.runFor(300);
    settle();
    EXPECT_EQ(posts("/zostats").size(), 1u);

    // Another policy stops the point timer; the request-list timer stays.
    ZoStatSDK::setUploadPolicy(ZoStatSDKController::kPolicyManual, 10);
    EXPECT_FALSE(controller().hasPointTimer());
    EXPECT_TRUE(controller().hasNetRequestTimer());
    ZoStatSDK::recordPage("list");
    // Long enough for two ticks of the stopped point timer. The request-list timer still runs, but
    // its uploads use another path and are not counted here.
    time_.runFor(1200);
    settle();
    EXPECT_EQ(posts("/zostats").size(), 1u);
}

TEST_F(ZoStatSDKControllerTest, EachPolicyCommitsOnItsOwnOccasions) {
    factsRecorded();
    const struct {
        std::int32_t policy;
        Status wifi;
        // Posts expected after each occasion. Policy 0 commits on setting and on foreground, 1 on
        // record and on foreground, 2 on record but only over Wi-Fi, and 4 on the manual trigger.
        // Policies 3 and 7 commit on none of these; 3 waits for its timer.
        int onSetting, onRecord, onTrigger, onForeground;
    } cases[] = {
        {0, Status::ViaWiFi, 1, 0, 0, 1},      {1, Status::ViaWiFi, 0, 1, 0, 1},
        {2, Status::ViaWiFi, 0, 1, 0, 0},      {2, Status::NotReachable, 0, 0, 0, 0},
        {3, Status::ViaWiFi, 0, 0, 0, 0},      {4, Status::ViaWiFi, 0, 0, 1, 0},
        {7, Status::ViaWiFi, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("policy " + std::to_string(c.policy));
        // Only the Wi-Fi status changes between the two cases of policy 2, so the difference in
        // their results comes from that alone.
        network_->localWiFiStatusValue = c.wifi;
        auto& center = platform::NotificationCenter::defaultCenter();
        auto count = [&] {
            settle();
            return static_cast<int>(posts("/zostats").size());
        };
        // The log is cleared before each occasion, so each count covers that occasion alone.
        sim_->clearRequests();
        // Something waits in the store before each occasion.
        controller().setPointWithKey("k", Value("v"), std::string("c"), ZoAPointLocalModel::kTextProperty, 0);
        ZoStatSDK::setUploadPolicy(c.policy, 10);
        EXPECT_EQ(count(), c.onSetting) << "on setting";

        sim_->clearRequests();
        ZoStatSDK::recordCountEvent(std::string("c"), "tap");
        EXPECT_EQ(count(), c.onRecord) << "on record";

        sim_->clearRequests();
        // With a last argument of 0 the point is stored without a commit. Under policy 1, where an
        // ordinary record does post, the trigger step expects none although a point was stored
        // just before it.
        controller().setPointWithKey("k", Value("v"), std::string("c"), ZoAPointLocalModel::kTextProperty, 0);
        ZoStatSDK::triggerUploadManually();
        EXPECT_EQ(count(), c.onTrigger) << "on trigger";

        sim_->clearRequests();
        controller().setPointWithKey("k", Value("v"), std::string("c"), ZoAPointLocalModel::kTextProperty, 0);
        center.post(platform::kApplicationWillEnterForegroundNotification);
        EXPECT_EQ(count(), c.onForeground) << "on foreground";

        // Start the next case from an empty store.
        controller().commit();
        // A direct commit does not wait for the policy's own occasions, so it empties the store
        // even after policy 7, which sent nothing in the steps above.
        settle();
    }
}

TEST_F(ZoStatSDKControllerTest, BackgroundEndsTheSessionAndForegroundStartsANewOne) {
    factsRecorded();
    network_->internetStatusValue = Status::NotReachable;  // keep everything in the store
    ZoStatSDK::setUploadPolicy(ZoStatSDKController::kPolicyManual, 0);
    EXPECT_EQ(controller().getSessionValue(), kStart);
    ZoStatSDK::recordPage("home");

    // The session began at kStart, so going to the background now must record a length of 90
    // seconds.
    time_.runFor(90);
    auto& center = platform::NotificationCenter::defaultCenter();
    center.post(platform::kApplicationDidEnterBackgroundNotification);
    settle();
    auto sessions = pointsOfType(ZoAPointLocalModel::kSession);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].strKey(), "session");
    ASSERT_NE(sessions[0].timeValue(), nullptr);
    EXPECT_EQ(sessions[0].timeValue()->getTimeInterval(), 90);
    EXPECT_EQ(sessions[0].dicParam().getString("env"), ZoStatCoreParam::getNetType());
    EXPECT_EQ(sessions[0].nUploadType(), 0);

    // The store was written: a new store over the same folder reads it back.
    auto reread = std::make_shared<ZoAPointStore>(sandbox().root() + "/kit", "test.stat.reread");
    reread->load();
    // The page view and the session point.
    EXPECT_EQ(reread->allPoints().size(), 2u);

    time_.runFor(30);
    center.post(platform::kApplicationWillEnterForegroundNotification);
    // 90 seconds in the foreground plus 30 in the background. The new session starts on return, so
    // the time away belongs to neither session.
    EXPECT_EQ(controller().getSessionValue(), kStart + 120);
    ZoStatSDK::recordPage("list");
    settle();
    auto pages = pointsOfType(ZoAPointLocalModel::kPageView);
    ASSERT_EQ(pages.size(), 2u);
    // A page keeps the session in force when it was recorded; starting a new one does not change
    // pages already stored.
    EXPECT_EQ(pages[0].strKey(), ZoAPointLocalModel::sessionText(kStart));
    EXPECT_EQ(pages[1].strKey(), ZoAPointLocalModel::sessionText(kStart + 120));
}

TEST_F(ZoStatSDKControllerTest, AFailedPostKeepsThePointsForTheNextCommit) {
    factsRecorded();
    ZoStatSDK::setUploadPolicy(ZoStatSDKController::kPolicyOnRecord, 0);
    // A count of 1 makes the fault hit just the first post, so the next one gets the normal reply.
    sim_->addFault(Json{{"service", "stats"}, {"path", "/zostats"}, {"status", 500}, {"count", 1}, {"body", "<html>down</html>"}}, nullptr);
    ZoStatSDK::recordPropertyEvent(std::string("dev"), "mode", std::string("eco"));
    settle();
    EXPECT_TRUE(posts("/zostats").empty());
    // The failed point is neither lost nor sent again by itself; it stays in the store until
    // something causes another commit.
    ASSERT_EQ(store_->allPoints().size(), 1u);
    EXPECT_EQ(store_->allPoints()[0].nSendFlag(), 0) << "waiting again after the failure";
    ASSERT_FALSE(debugReplies_.empty()) << "every result is announced outside distribution";

    // Under this policy the new record causes the next commit, which takes the point left over
    // from the failure along, so one form must hold both.
    ZoStatSDK::recordPropertyEvent(std::string("dev"), "level", std::int64_t{3});
    settle();
    const Json forms = posts("/zostats");
    ASSERT_EQ(forms.size(), 1u);
    const std::string text = forms[0]["stat_value"].dump();
    EXPECT_NE(text.find("mode"), std::string::npos);
    EXPECT_NE(text.find("level"), std::string::npos);
    EXPECT_TRUE(store_->allPoints().empty());
}

TEST_F(ZoStatSDKControllerTest, RecordingNeedsAKey) {
    // An empty key is refused and stores nothing, while a missing category is accepted, so just
    // one point is in the store at the end.
    EXPECT_FALSE(controller().setPointWithKey("", Value("v"), std::nullopt, 1, 1));
    EXPECT_TRUE(controller().setPointWithKey("k", Value("v"), std::nullopt, 1, 0));
    settle();
    EXPECT_EQ(store_->allPoints().size(), 1u);
}

TEST_F(ZoStatSDKControllerTest, NoDebugNotificationInDistribution) {
    // The controller already exists here, so this setting has to be looked up when a result
    // arrives and not once at creation.
    sandbox().setInfo("ZoSDKRun", "Online");
    factsRecorded();
    ZoStatSDK::setUploadPolicy(ZoStatSDKController::kPolicyOnRecord, 0);
    ZoStatSDK::recordCountEvent(std::string("c"), "tap");
    settle();
    // The upload itself still takes place; only the announcement of its result is left out.
    EXPECT_EQ(posts("/zostats").size(), 1u);
    EXPECT_TRUE(debugReplies_.empty());
}

TEST_F(ZoStatSDKControllerTest, RequestListUploadsFollowTheServersLimits) {
    factsRecorded();
    int draws = 0;
    std::int32_t nextDraw = 0;
    // Replaces the controller's own draw with a chosen value and counts the calls, so the test can
    // tell a commit stopped before the draw from one the draw turned down.
    controller().setSampleDrawForTesting([&] {
        ++draws;
        return nextDraw;
    });
    ZoStatSDK::setUploadPolicy(ZoStatSDKController::kPolicyManual, 0);
    EXPECT_EQ(controller().netRequestTimerPeriod(), 300);

    // No records: one upload carrying the identity alone, the time stored first.
    time_.runFor(300);
    settle();
    ASSERT_EQ(posts("/realtime_network").size(), 1u);
    EXPECT_EQ(ZoStatPreferenceUtil::getDoubleWithKey(ZoStatSDKController::kNetworkUploadTimeKey), kStart + 300);
    EXPECT_EQ(draws, 0) << "no stored sample yet: every commit goes ahead";
    // The reply's limits are stored.
    EXPECT_EQ(ZoStatPreferenceUtil::getIntWithKey(ZoStatSDKController::kNetworkSampleKey), 5000);
    EXPECT_EQ(ZoStatPreferenceUtil::getIntWithKey(ZoStatSDKController::kNetworkDelayKey), 61000);
    EXPECT_EQ(controller().netRequestTimerPeriod(), 300) << "a new delay waits for the next policy";

    // Still no records within 24 hours: nothing more.
    time_.runFor(3000);
    settle();
    // Ten ticks have passed, each with a draw of 0 that a sample of 5000 lets through. So it is
    // the lack of records, together with the upload time stored moments ago, that holds these
    // uploads back.
    EXPECT_EQ(posts("/realtime_network").size(), 1u);
    EXPECT_GT(draws, 0);

    // A record goes out at the next tick the sample lets through.
    ZoStatSDK::setUploadPolicy(ZoStatSDKController::kPolicyManual, 0);
    // Setting the policy again takes up the stored delay: 61000 ms is just above the lower limit
    // and gives 61 seconds.
    EXPECT_EQ(controller().netRequestTimerPeriod(), 61);
    ASSERT_TRUE(controller().setNetworkWithURL("https://api.example.test/x", kStart, 0.25, 200, "ok"));
    nextDraw = 5001;
    time_.runFor(61);
    settle();
    EXPECT_EQ(posts("/realtime_network").size(), 1u) << "draw above the sample";
    // The record turned down by the previous draw is still in the store. A draw equal to the
    // sample is enough to send it on this tick.
    nextDraw = 5000;
    time_.runFor(61);
    settle();
    ASSERT_EQ(posts("/realtime_network").size(), 2u);
    EXPECT_TRUE(store_->allNetRequests().empty());

    // A ban in the future stops commits until it has passed.
    ZoStatPreferenceUtil::setKeyDoubleValue(ZoStatSDKController::kNetworkBanTimeKey, time_.now() + 100);
    ASSERT_TRUE(controller().setNetworkWithURL("https://api.example.test/y", kStart, 0.25, 200, "ok"));
    const int drawsBefore = draws;
    // The ban ends 100 seconds from now and the ticks come after 61 and 122 seconds, so the first
    // is stopped and the second goes ahead with the record that waited.
    time_.runFor(61);
    settle();
    EXPECT_EQ(posts("/realtime_network").size(), 2u);
    EXPECT_EQ(draws, drawsBefore) << "the ban is checked before the sample";
    time_.runFor(61);
    settle();
    EXPECT_EQ(posts("/realtime_network").size(), 3u);
}

namespace {
// Shows both answers a host can give: an empty text drops the request, and another text is stored
// in place of the URL.
class RenamingDelegate : public ZoAAnalyticsNetworkDelegate {
  public:
    std::optional<std::string> zostatAnalyticsNetwork(const std::string& url) override {
        if (url.find("secret") != std::string::npos) return std::string();
        return "masked:" + url.substr(0, url.find('?'));
    }
};
}  // namespace

TEST_F(ZoStatSDKControllerTest, CapturedRequestsPassTheHostsFilter) {
    // No delegate is set yet, so an empty URL is refused by the controller itself.
    EXPECT_FALSE(controller().setNetworkWithURL("", kStart, 1, 200, ""));
    auto delegate = std::make_shared<RenamingDelegate>();
    controller().setINetworkDelegate(delegate);
    // The delegate answers with an empty text, so the call returns false and no record is kept,
    // which the count of one below confirms.
    EXPECT_FALSE(controller().setNetworkWithURL("https://h.test/secret", kStart, 1, 200, ""));
    EXPECT_TRUE(controller().setNetworkWithURL("https://h.test/a?token=1", kStart, 1.5, 404, "not found"));
    settle();
    auto records = store_->allNetRequests();
    ASSERT_EQ(records.size(), 1u);
    // The delegate affects the URL alone; cost, state code and description are stored as they were
    // passed in.
    EXPECT_EQ(records[0].strURL(), "masked:https://h.test/a");
    EXPECT_EQ(records[0].nCost(), 1.5);
    EXPECT_EQ(records[0].nStateCode(), 404);
    EXPECT_EQ(records[0].strDesc(), "not found");
}
