/*
 * Drives the statistics manager end to end: records are queued with the current user id, leave in
 * one batch when the count, the timer or an explicit call asks for it, and the server's reply sets
 * the policy for the next ones. The fixture starts a simulated cloud on the loopback address,
 * loads an account and wraps the sending function to count uploads and answers. Since work passes
 * through several queues and the network, tests call settle or waitForStatRequests before they
 * check anything. Time moves by hand, so timers can be tested to the second.
 */
#include <atomic>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cloud-sim/Handoff.h"
#include "cloud-sim/Simulator.h"
#include "cloud/QZBaseRequest.h"
#include "cloud/QZKeychainManager.h"
#include "cloud/QZNetworkEngine.h"
#include "cloud/QZPassportManager.h"
#include "core/QZCoreContext.h"
#include "diagnostics/QZStatReportManager.h"
#include "diagnostics/ZoAnalyticsSDK/ZoANetworkUtils.h"
#include "diagnostics/ZoAnalyticsSDK/ZoAPointStore.h"
#include "diagnostics/ZoAnalyticsSDK/ZoAPointUpload.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatCoreParam.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatCrashController.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatSDKController.h"
#include "platform/ApplicationNotifications.h"
#include "platform/Clock.h"
#include "platform/CookieStore.h"
#include "platform/DeviceFacts.h"
#include "platform/DispatchQueue.h"
#include "platform/HttpClient.h"
#include "platform/NetworkFacts.h"
#include "platform/NotificationCenter.h"
#include "platform/TlsSettings.h"
#include "platform/UserDefaults.h"
#include "testing/ManualTime.h"
#include "testing/Sandbox.h"

using Json = cloudsim::Json;
using platform::Value;

namespace {

// The statistics manager inside the widget, against the loopback IoT cloud
// and analytics server: the account "1000001" handed off and loaded, the
// analytics kit with a store of the test's own.
class QZStatReportManagerTest : public ombrik::test::SandboxTest {
protected:
    void SetUp() override {
        // These fixed facts come back in the posted body as "iOS-9.3.2" and "x86_64".
        facts_->systemVersionValue = "9.3.2";
        facts_->machineValue = "x86_64";
        facts_->vendorIdentifierValue = "0D7B4A5C-1E2F-4A3B-8C9D-0E1F2A3B4C5D";
        platform::DeviceFacts::setShared(facts_);
        platform::NetworkFacts::setShared(std::make_shared<platform::FakeNetworkFacts>());
        platform::CookieStore::shared()->deleteAllCookies();
        // The context must be installed before the shared objects below are used, since they are
        // to live in this test's context.
        context_ = std::make_unique<QZCoreContext>();
        installed_ = std::make_unique<QZCoreContext::Scope>(*context_);

        cloudsim::Options options;
        options.scenario = scenario();
        options.threads = 4;
        std::string error;
        sim_ = cloudsim::Simulator::start(std::move(options), &error);
        ASSERT_TRUE(sim_) << error;
        const std::string caFile = sandbox().root() + "/sim-ca.pem";
        // The temporary stream closes at the end of this statement, so the certificate is on disk
        // before the TLS settings are given its path.
        std::ofstream(caFile) << sim_->caCertPem();
        auto& tls = *platform::TlsSettings::shared();
        tls.setCaFile(caFile);
        // The client code keeps using its usual host names; each one the simulator serves is led
        // to this machine.
        for (const auto& host : sim_->hostNames()) tls.mapHost(host, "127.0.0.1");

        cloudsim::HandoffOptions handoff;
        handoff.root = sandbox().root();
        handoff.userId = "1000001";
        handoff.port = sim_->port();
        handoff.caCertFile = caFile;
        handoff.groupIdentifier = ombrik::test::Sandbox::kGroupIdentifier;
        handoff.bundlePath = sandbox().root() + "/handoff-bundle";
        // Uses the same scenario as the simulator, so the account handed off is one that the
        // simulator knows.
        auto written = cloudsim::writeHandoff(scenario(), handoff, &error);
        ASSERT_TRUE(written) << error;
        std::ifstream in(written->bundleSettingsFile);
        std::stringstream text;
        text << in.rdbuf();
        const Json settings = Json::parse(text.str());
        // Copies the text settings into the sandbox's info and passes over the others. This comes
        // before the account is loaded, so that the widget finds them.
        for (const auto& [key, value] : settings.items()) {
            if (value.is_string()) sandbox().setInfo(key, Value(value.get<std::string>()));
        }
        QZPassportManager::sharedSingleton()->loadWidgetAccount();

        // The test keeps its own pointers to the store and the uploader, so it can drain their
        // queues and look at the stored points.
        kitStore_ = std::make_shared<ZoAPointStore>(sandbox().root() + "/kit", "test.report.kit.store");
        kitUploader_ = std::make_shared<ZoAPointUpload>(std::make_shared<ZoANetworkUtils>(), "test.report.kit.upload");
        // Put in place before the first manager is made, because a manager passes its policy on to
        // the shared kit controller.
        ASSERT_TRUE(context_->put(ZoStatSDKController::create(kitStore_, kitUploader_)));
    }

    // googletest calls this even when SetUp stopped at a failed assertion, hence the null checks
    // here and in settle. The managers go first and the work they queued is allowed to end before
    // the uploader, the context and the simulator follow.
    void TearDown() override {
        managers_.clear();
        settle();
        kitUploader_.reset();
        // The test's context goes with its engine, whose clients close the
        // connections that the simulator would wait on.
        installed_.reset();
        context_.reset();
        if (sim_) sim_->stop();
        platform::TlsSettings::shared()->reset();
        platform::CookieStore::shared()->deleteAllCookies();
        platform::NetworkFacts::setShared(nullptr);
        platform::DeviceFacts::setShared(nullptr);
    }

    static cloudsim::Scenario scenario() {
        cloudsim::Scenario scenario;
        cloudsim::AccountSpec account;
        account.userId = "1000001";
        account.passToken = "V1:pass-token-1000001";
        account.serviceToken = "service-token-1000001";
        account.ssecurity = "4F6idl71Y5k7pkge3QfitQ==";
        account.country = "sg";
        account.deviceId = "4A1D5E8B2C7F9031";
        scenario.accounts = {account};
        // Minutes on the server's side: 10 becomes an interval of 600 seconds in the manager.
        scenario.statInterval = 10;
        scenario.statMaxNumber = 10;
        return scenario;
    }

    // A new manager of this process (as a new launch would make one).
    // The managers send through the engine as they do by default; the fixture
    // counts the uploads and their answers, so a test can wait for the answers
    // themselves instead of guessing how long their way through the queues takes.
    QZStatReportManager& newManager() {
        // The callbacks hold the counters by shared pointer and not through the fixture, so an
        // answer that comes late still finds them.
        auto sent = sent_;
        auto answered = answered_;
        managers_.push_back(QZStatReportManager::create(
            [sent, answered](const std::shared_ptr<QZBaseRequest>& request, QZStatReportManager::Success success,
                             QZStatReportManager::Failure failure) {
                // Counted before the send, while answers are counted after the manager's own
                // handler has returned. Equal counts therefore mean that each reply was not only
                // received but also handled.
                ++*sent;
                QZNetworkEngine::sharedInstance()->sendStatRequest(
                    request,
                    [answered, success](const QZSafeDictionary& reply) {
                        success(reply);
                        ++*answered;
                    },
                    [answered, failure](const platform::Error& error) {
                        failure(error);
                        ++*answered;
                    });
            }));
        // The reference stays valid when the vector grows, because the vector holds pointers; it
        // ends when managers_ is cleared.
        return *managers_.back();
    }

    // Writes the stored policy that a manager reads when it is made, so call this before
    // newManager; a manager that already exists is not told.
    static void storePolicy(double interval, std::int64_t maxCount) {
        auto defaults = platform::UserDefaults::standardUserDefaults();
        EXPECT_TRUE(defaults->setDouble(interval, QZStatReportManager::intervalDefaultsKey()).ok());
        EXPECT_TRUE(defaults->setInteger(maxCount, QZStatReportManager::maxCountDefaultsKey()).ok());
    }

    // Lets queued records, uploads and their results end.
    void settle() {
        // One pass is not enough, because work on one queue can start work on another: a record
        // starts an upload on a network queue, and its result comes back to be handled. Later
        // rounds pick up what earlier ones set off.
        for (int i = 0; i < 3; ++i) {
            for (const auto& m : managers_) m->recordQueue()->sync([] {});
            for (const auto& queue : {network_tavo_queue(), network_router_queue(), network_common_queue()}) {
                queue->sync([] {});
            }
            auto& engine = *QZNetworkEngine::sharedInstance();
            // Runs the main queue while it waits, so results that are delivered there can arrive
            // and the task counts can fall to 0.
            time_.runMainUntil([&] {
                return engine.tavoManager()->runningTaskCount() == 0 && engine.commonManager()->runningTaskCount() == 0;
            });
            if (kitStore_) kitStore_->getTaskQueue()->sync([] {});
            if (kitUploader_) kitUploader_->getTaskQueue()->sync([] {});
            time_.runUntilIdle();
        }
    }

    Json requests(const std::string& service, const std::string& path) const { return sim_->requests(service, path); }
    Json statRequests() const { return requests("cloud", "/app/stat/stat_info"); }
    // Keeps the bodies of accepted requests only. A request answered by an injected fault is
    // counted in statRequests but is missing here.
    Json statPosts() const {
        Json out = Json::array();
        for (const auto& e : statRequests()) {
            if (e["outcome"] == "ok") out.push_back(e["params"]);
        }
        return out;
    }
    // Waits until the simulator has seen `count` statistics requests, then
    // lets their results be handled.
    void waitForStatRequests(std::size_t count) {
        // An assertion in a helper leaves the helper and not the test, so the caller goes on after
        // a failure. The dump of the requests is there to explain it.
        ASSERT_TRUE(time_.runMainUntil([&] { return statRequests().size() >= count; }, 30.0))
            << statRequests().dump(2);
        // The simulator sees a request before the manager sees the reply, so the first wait alone
        // would let a test look at the records too early.
        ASSERT_TRUE(time_.runMainUntil([&] { return *answered_ >= *sent_; }, 30.0)) << "an upload went unanswered";
        settle();
    }

    // Lists the inner value of each record in queue order. A value that is missing or not a text
    // shows as "?", so a broken record can't shorten the list unseen.
    static std::vector<std::string> eventValues(const Value& records) {
        std::vector<std::string> out;
        if (const auto* list = records.asList()) {
            for (const auto& r : *list) {
                const Value* inner = r.getDictionary("value");
                out.push_back(inner ? inner->getString("value").value_or("?") : "?");
            }
        }
        return out;
    }

    // Declared first, so it is ready before the members below and is destroyed after them.
    ombrik::test::ManualTime time_{platform::SystemClock().now()};
    std::shared_ptr<platform::FakeDeviceFacts> facts_ = std::make_shared<platform::FakeDeviceFacts>();
    std::unique_ptr<QZCoreContext> context_;
    // Declared after the context it refers to, so it goes first even without the explicit reset in
    // TearDown.
    std::unique_ptr<QZCoreContext::Scope> installed_;
    std::unique_ptr<cloudsim::Simulator> sim_;
    std::shared_ptr<ZoAPointStore> kitStore_;
    std::shared_ptr<ZoAPointUpload> kitUploader_;
    std::vector<std::shared_ptr<QZStatReportManager>> managers_;
    // Atomic because uploads and answers can be counted on other threads than the one that waits.
    std::shared_ptr<std::atomic<int>> sent_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> answered_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace

TEST_F(QZStatReportManagerTest, TenPageStartsMakeOnePostWithTheIdentityAndAccessKey) {
    auto& manager = newManager();
    // Nothing is stored yet, so these are the defaults: 600 seconds and 10 records.
    EXPECT_EQ(manager.uploadInterval(), 600);
    EXPECT_EQ(manager.uploadMaxCount(), 10);
    EXPECT_EQ(manager.reportTimerPeriod(), 600);
    const auto& kit = *ZoStatSDKController::shareZoStatSDKSingletion();
    EXPECT_EQ(kit.getSendType(), 3);
    EXPECT_EQ(kit.getSendInterval(), 600);

    const double start = time_.now();
    // Nine records stay below the maximum of 10, and settle gives a wrong upload the time to show
    // itself. The tenth then sends the batch without an explicit call.
    for (int i = 0; i < 9; ++i) manager.statPageStart(std::string("widget"), std::nullopt, start, {});
    settle();
    EXPECT_TRUE(statRequests().empty());
    manager.statPageStart(std::string("widget"), std::nullopt, start, {});
    waitForStatRequests(1);

    const Json posts = statPosts();
    ASSERT_EQ(posts.size(), 1u) << statRequests().dump(2);
    const Json& body = posts[0];
    // The eight fields checked below plus the records in "rd" make nine, so an added or lost field
    // fails here.
    EXPECT_EQ(body.size(), 9u) << body.dump(2);
    EXPECT_EQ(body["accessKey"], QZBaseRequest::accessKey());
    EXPECT_EQ(body["cid"], *QZKeychainManager::sharedInstance()->getUUID());
    EXPECT_EQ(body["msid"], ZoStatCoreParam::getDeviceID());
    EXPECT_EQ(body["ov"], "iOS-9.3.2");
    EXPECT_EQ(body["md"], "x86_64");
    EXPECT_EQ(body["am"], sandbox().bundleIdentifier());
    EXPECT_EQ(body["ch"], "AppStore");
    EXPECT_TRUE(body.contains("av"));
    ASSERT_EQ(body["rd"].size(), 10u);
    // The record's own time is cut to whole seconds, while "starttime" keeps the fraction it was
    // given. The missing referer becomes an empty text, and extra defaults to 0.
    const Json expected = {
        {"type", "event"},
        {"uid", "1000001"},
        {"time", static_cast<std::int64_t>(start)},
        {"am", "ombrik"},
        {"value", {{"type", "page_start"}, {"value", {{"name", "widget"}, {"referer", ""}, {"starttime", start}}}, {"extra", 0}}},
    };
    EXPECT_EQ(body["rd"][9], expected);
    EXPECT_TRUE(manager.statReportRecords().empty());
}

TEST_F(QZStatReportManagerTest, RepliesSetThePolicyAndANewManagerReadsItBack) {
    storePolicy(600, -1);  // only explicit uploads here
    // The rows run in order on one stored policy, so "stays as it was" means the numbers of the
    // row before. Intervals come in minutes, as number or text, and are kept in seconds: "7" gives
    // 420. Zero, negative or missing intervals give 60. A maximum above 60 is cut to 60 (100 gives
    // 60), a negative one is kept, and a missing one becomes 0 if an interval was sent.
    const struct {
        const char* reply;
        double interval;
        std::int64_t maxCount;
        bool requeued;
    } cases[] = {
        {R"({"code":0,"interval":5,"max_number":20})", 300, 20, false},
        {R"({"code":0,"interval":"7","max_number":"30"})", 420, 30, false},
        {R"({"code":0,"interval":0,"max_number":100})", 60, 60, false},
        {R"({"code":0,"interval":1,"max_number":-4})", 60, -4, false},
        {R"({"code":0,"interval":-3,"max_number":9})", 60, 9, false},
        {R"({"code":0,"max_number":12})", 60, 12, false},
        {R"({"code":0,"interval":4})", 240, 0, false},
        // No numbers: the policy stays as it was.
        {R"({"code":0,"message":"ok"})", 240, 0, false},
        // Not taken: the records wait for the next upload; the policy stays.
        {R"({"code":-7,"message":"busy"})", 240, 0, true},
        // Not taken, but the server's numbers still count.
        {R"({"code":-7,"interval":3,"max_number":-1})", 180, -1, true},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        sim_->clearFaults();
        // Replaces the reply to one statistics request by the row's text. The status stays 200
        // even for code -7, so the refusal is read from the body and not from HTTP.
        sim_->addFault(Json{{"service", "cloud"}, {"path", "/app/stat/stat_info"}, {"count", 1}, {"status", 200}, {"body", c.reply}},
                       nullptr);
        auto& manager = newManager();
        manager.appendEventStatType(std::string("probe"), Value("x"), {});
        manager.uploadStatReport();
        // The simulator keeps its requests from row to row, so the expected count grows with each
        // one.
        waitForStatRequests(++seen);
        EXPECT_EQ(manager.uploadInterval(), c.interval);
        EXPECT_EQ(manager.uploadMaxCount(), c.maxCount);
        EXPECT_EQ(manager.reportTimerPeriod(), c.interval);
        // A batch that was not taken goes back to the queue, so its single record is there again.
        EXPECT_EQ(manager.statReportRecords().size(), c.requeued ? 1u : 0u);

        // Made after the reply was handled, so its values can come only from what the first
        // manager stored.
        auto& reread = newManager();
        EXPECT_EQ(reread.uploadInterval(), c.interval);
        EXPECT_EQ(reread.uploadMaxCount(), c.maxCount);
        EXPECT_EQ(reread.reportTimerPeriod(), c.interval);
        EXPECT_EQ(ZoStatSDKController::shareZoStatSDKSingletion()->getSendInterval(),
                  static_cast<std::int32_t>(c.interval));
        // Ends the row's managers, so their timers and any requeued record can't send into the
        // next row, where the requests are counted. The references above end with them.
        managers_.clear();
    }
}

TEST_F(QZStatReportManagerTest, AFailedUploadPutsItsBatchBackInFrontOfNewerRecords) {
    storePolicy(600, -1);  // a negative maximum never triggers an upload
    auto& manager = newManager();
    manager.appendEventStatType(std::string("t"), Value("A"), {});
    manager.appendEventStatType(std::string("t"), Value("B"), {});
    settle();
    EXPECT_TRUE(statRequests().empty());

    // One failure with status 500 and a body that is not JSON; with a count of 1 the next upload
    // gets the normal reply.
    sim_->addFault(Json{{"service", "cloud"}, {"path", "/app/stat/stat_info"}, {"count", 1}, {"status", 500},
                        {"body", "<html>down</html>"}},
                   nullptr);
    manager.uploadStatReport();
    waitForStatRequests(1);
    manager.appendEventStatType(std::string("t"), Value("C"), {});
    // The two records of the failed batch are back in their old order, and the later one stands
    // behind them.
    EXPECT_EQ(eventValues(manager.statReportRecords()), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(manager.uploadInterval(), 600) << "a failure leaves the policy alone";

    // The next upload carries all three, oldest first.
    manager.uploadStatReport();
    waitForStatRequests(2);
    const Json posts = statPosts();
    // The simulator saw two requests, but the failed one is not among the accepted posts.
    ASSERT_EQ(posts.size(), 1u);
    std::vector<std::string> sent;
    for (const auto& r : posts[0]["rd"]) sent.push_back(r["value"]["value"].get<std::string>());
    EXPECT_EQ(sent, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_TRUE(manager.statReportRecords().empty());
    // Success empties the queue, but the batch last sent can still be read from statReportSending.
    EXPECT_EQ(eventValues(manager.statReportSending()), (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(QZStatReportManagerTest, WithoutAUserIdNothingIsQueuedButThePageIsRecorded) {
    // Without an account there is no user id to put into a record.
    QZPassportManager::sharedSingleton()->setCurrentAccount(nullptr);
    storePolicy(600, 0);  // any record would be uploaded at once
    auto& manager = newManager();
    manager.statPageStart(std::string("widget"), std::string("home"), time_.now(), {});
    manager.appendEventStatType(std::string("t"), Value("A"), {});
    manager.appendSpeedoStatType(std::string("t"), 12, {});
    manager.statLocalRpcOfDid(std::string("42"), true);
    manager.statGetMyDeviceListTime(350);
    settle();
    EXPECT_TRUE(manager.statReportRecords().empty());
    EXPECT_TRUE(statRequests().empty());

    std::vector<std::string> pages;
    // The store may hold other kinds of points too, so page views are picked out. One entry means
    // that the page start reached the kit although no record was queued; the referer "home" is not
    // counted as a page.
    for (const auto& p : kitStore_->allPoints()) {
        if (p.nPointType() == ZoAPointLocalModel::kPageView) pages.push_back(p.valueText());
    }
    EXPECT_EQ(pages, (std::vector<std::string>{"widget"}));
}

TEST_F(QZStatReportManagerTest, NamedOperationsBuildTheirRecords) {
    // A negative maximum keeps everything queued, so the whole list can be compared at the end.
    storePolicy(600, -1);
    auto& manager = newManager();
    const double now = time_.now();
    const auto seconds = static_cast<std::int64_t>(now);
    // "name" is also a built-in field of a page start and "slot" is not: the expected record shows
    // that extras replace the first and add the second.
    Value extras = Value::dictionary();
    extras.set("name", "renamed");
    extras.set("slot", platform::Value(2));
    manager.statPageStart(std::string("widget"), std::nullopt, 1700000000.5, extras);
    manager.statPageStart(std::nullopt, std::nullopt, now, {});  // nothing at all
    manager.statLocalRpcOfDid(std::string("42"), false);
    manager.statLocalRpcOfDid(std::nullopt, true);  // nothing
    manager.statGetMyDeviceListTime(350);
    manager.statQuickConnectTime(4200, 3);
    // The article id is sent as a number taken from the leading digits: "17abc" gives 17.
    manager.statNoDevicePageWithArticleId("17abc", true);
    manager.appendEventStatType(std::string("get_device_ip"), Value("192.168.1.9"), Value("wifi"));
    manager.appendEventStatType(std::nullopt, Value("x"), {});     // no type
    manager.appendEventStatType(std::string("t"), Value(), {});    // no value
    // Passing no value for the last argument gives an empty "am"; leaving the argument out, as
    // above, gives "ombrik".
    manager.appendEventStatType(std::string("t"), Value(1), {}, std::nullopt);

    const Value records = manager.statReportRecords();
    auto json = Json::parse(*records.toJson());
    // The clock does not move in this test, so one value of seconds fits every record.
    auto event = [&](Json value, Json extra = 0, std::string am = "ombrik") {
        return Json{{"type", "event"}, {"uid", "1000001"}, {"time", seconds}, {"am", am}, {"value", value}};
    };
    // Eleven calls leave seven records: those without a page name, a device id, a type or a value
    // are dropped without a trace. Records of type "time" have no "am" field.
    const Json expected = {
        event({{"type", "page_start"},
               {"value", {{"name", "renamed"}, {"referer", ""}, {"starttime", 1700000000.5}, {"slot", 2}}},
               {"extra", 0}}),
        event({{"type", "localrpc"}, {"value", {{"did", "42"}, {"succeed", false}}}, {"extra", 0}}),
        {{"type", "time"}, {"uid", "1000001"}, {"time", seconds},
         {"value", {{"type", "get_my_device_list"}, {"value", 350}, {"extra", 0}}}},
        {{"type", "time"}, {"uid", "1000001"}, {"time", seconds},
         {"value", {{"type", "get_connection_time"}, {"value", 4200}, {"extra", 3}}}},
        event({{"type", "nodevicepage"}, {"value", {{"articleid", 17}, {"isinnerclick", true}}}, {"extra", 0}}),
        event({{"type", "get_device_ip"}, {"value", "192.168.1.9"}, {"extra", "wifi"}}),
        event({{"type", "t"}, {"value", 1}, {"extra", 0}}, 0, ""),
    };
    EXPECT_EQ(json, expected) << json.dump(2);
}

TEST_F(QZStatReportManagerTest, BackgroundStopsTheTimerAndForegroundFiresItAgain) {
    auto& manager = newManager();
    // One record is below the maximum of 10, so nothing but the timer can send it.
    manager.appendEventStatType(std::string("t"), Value("A"), {});
    auto& center = platform::NotificationCenter::defaultCenter();
    center.post(platform::kApplicationDidEnterBackgroundNotification);
    EXPECT_FALSE(manager.hasReportTimer());
    // Three full periods of 600 seconds, enough for a timer that was left running to fire.
    time_.runFor(1800);
    settle();
    EXPECT_TRUE(statRequests().empty()) << "no timer in the background";

    center.post(platform::kApplicationWillEnterForegroundNotification);
    EXPECT_EQ(manager.reportTimerPeriod(), 600);
    waitForStatRequests(1);  // fired at once
    ASSERT_EQ(statPosts().size(), 1u);

    // The simulator's reply keeps 10 minutes: the next tick comes 600 s later.
    manager.appendEventStatType(std::string("t"), Value("B"), {});
    // One second short of the period: the count must still be 1 here, and the single second after
    // it brings the second upload.
    time_.runFor(599);
    settle();
    EXPECT_EQ(statRequests().size(), 1u);
    time_.runFor(1);
    waitForStatRequests(2);
    EXPECT_EQ(statPosts().size(), 2u);
}

TEST_F(QZStatReportManagerTest, PageViewsReachTheAnalyticsServerOnTheKitsTimer) {
    auto& manager = newManager();  // policy 3 with 10 minutes
    settle();
    // Must follow settle: requests still on their way would otherwise arrive after the list was
    // emptied and be counted as the page view.
    sim_->clearRequests();  // the first-run facts went out when the policy was set
    manager.statPageStart(std::string("widget"), std::nullopt, time_.now(), {});
    time_.runFor(599);
    settle();
    EXPECT_TRUE(requests("stats", "/zostats").empty());
    time_.runFor(1);
    // The timer only starts the upload; the request itself crosses a real connection, so the test
    // waits for it to arrive.
    ASSERT_TRUE(time_.runMainUntil([&] { return !requests("stats", "/zostats").empty(); }, 10.0));
    settle();

    const Json posted = requests("stats", "/zostats");
    ASSERT_EQ(posted.size(), 1u);
    ASSERT_EQ(posted[0]["outcome"], "ok") << posted.dump(2);
    const Json& form = posted[0]["form"];
    EXPECT_EQ(form["device_id"], ZoStatCoreParam::getDeviceID());
    EXPECT_EQ(form["app_id"], ZoStatCoreParam::getAppID());
    EXPECT_EQ(form["version"], ZoStatCoreParam::getAppVersion());
    // One entry for one page view, which shows that the facts sent at the first run are not sent a
    // second time.
    ASSERT_EQ(form["stat_value"].size(), 1u);
    EXPECT_EQ(form["stat_value"][0]["content"],
              Json::parse(R"([{"category":"zostat_pv","index":"widget","values":["1"]}])"));
    EXPECT_TRUE(kitStore_->allPoints().empty()) << "an ok reply empties the store";
}
