/*
 * Drives a ZoAPointUpload against a loopback HTTPS server and checks both sides of each upload:
 * the form fields the server received and the report handed to the delegate. The uploader answers
 * asynchronously, so a test scripts the server's reply, starts a send, blocks in waitForReports
 * and then reads the recorded reports and requests. The fixture replaces process-wide state
 * (clock, network facts, TLS settings, channel) before each test and puts it back afterwards.
 * Expected times derive from the manual clock, which stands at 1700000000 seconds throughout.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "diagnostics/ZoAnalyticsSDK/ZoANetworkUtils.h"
#include "diagnostics/ZoAnalyticsSDK/ZoAPointUpload.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatCoreParam.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatJSONUtil.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/NetworkFacts.h"
#include "platform/TlsSettings.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/Sandbox.h"

using ombrik::test::ScriptedReply;
using platform::Value;

namespace {

constexpr const char* kHost = "stats.test";

// Records what the uploader reports and lets the test wait for it.
class RecordingDelegate : public ZoAMakePackagePoolDelegate {
  public:
    // Keeps the number of points or records handed back rather than the items themselves, which is
    // what the tests compare with the number they sent.
    struct Report {
        std::int32_t state = 0;
        Value content;
        std::size_t carried = 0;
    };

    void sendPointDidFinish(ZoAPointUpload&, std::int32_t state, const Value& content,
                            const std::vector<ZoAPointLocalModel>& points) override {
        push(pointReports_, {state, content, points.size()});
    }
    void sendNetRequestDidFinish(ZoAPointUpload&, std::int32_t state, const Value& content,
                                 const std::vector<ZoANetRequestModel>& records) override {
        push(netReports_, {state, content, records.size()});
    }

    // Returns a copy made under the lock, so a test can go through it while further reports may
    // still arrive.
    std::vector<Report> pointReports() {
        std::lock_guard lock(mutex_);
        return pointReports_;
    }
    std::vector<Report> netReports() {
        std::lock_guard lock(mutex_);
        return netReports_;
    }
    // Counts point and request reports together, and is satisfied by more than `count`. The
    // predicate is tested before sleeping, so a report that came in before the call is not missed.
    // After ten seconds without enough reports it returns false, which is why callers assert the
    // result before indexing into the lists.
    bool waitForReports(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            return pointReports_.size() + netReports_.size() >= count;
        });
    }

  private:
    // Both callbacks end here. The list changes under the same mutex that waitForReports holds
    // while it tests its predicate, so a wake-up cannot fall between that test and the sleep.
    void push(std::vector<Report>& list, Report report) {
        std::lock_guard lock(mutex_);
        list.push_back(std::move(report));
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> pointReports_;
    std::vector<Report> netReports_;
};

// Builds a point whose session began ten seconds before it, so points with different times also
// carry different session texts.
ZoAPointLocalModel pageView(const std::string& page, double time) {
    ZoAPointLocalModel p;
    p.setNPointType(ZoAPointLocalModel::kPageView);
    p.setNUploadType(1);
    p.setStrKey(ZoAPointLocalModel::sessionText(time - 10));
    p.setObjValue(Value(page));
    p.setNTime(time);
    return p;
}

class ZoAPointUploadSendTest : public ombrik::test::SandboxTest {
  protected:
    // The bundle values have to be in place before a test sends, since the form fields are
    // compared with them. The server's addresses and certificate settings go into the shared TLS
    // settings before the transport is built.
    void SetUp() override {
        sandbox().setInfo("ZoSDKAppID", "2882303761517");
        sandbox().setInfo("ZoSDKAppKey", "5841751736517");
        sandbox().setInfo("CFBundleVersion", "412");
        platform::Clock::setShared(clock_);
        platform::NetworkFacts::setShared(std::make_shared<platform::FakeNetworkFacts>());
        server_.configure(*platform::TlsSettings::shared());
        std::string prefix = server_.url("/", kHost);
        // Drops the slash of the "/" passed to url(), because the prefix is joined with paths that
        // begin with a slash themselves, such as "/zostats".
        prefix.pop_back();
        uploader_ = std::make_shared<ZoAPointUpload>(
            std::make_shared<ZoANetworkUtils>(prefix, 10.0), "test.upload");
    }
    void TearDown() override {
        uploader_.reset();  // closes the transport's kept-alive connections first
        server_.stop();
        platform::TlsSettings::shared()->reset();
        platform::NetworkFacts::setShared(nullptr);
        platform::Clock::setShared(nullptr);
        // The channel is static and would outlive the fixture. Left set, it would add a "channel"
        // field to the form of StatisticsUploadPostsTheForm, which expects none.
        ZoStatCoreParam::setChannel(std::nullopt);
    }

    std::shared_ptr<platform::ManualClock> clock_ =
        std::make_shared<platform::ManualClock>(1700000000.0);
    // The server is built together with the fixture, so its port is known by the time SetUp asks
    // for a URL. Its options come from a lambda because a member initialiser must be a single
    // expression.
    ombrik::test::LoopbackHttpsServer server_{[] {
        ombrik::test::ScriptedHttpServer::Options options;
        options.hostNames = {kHost};
        return options;
    }()};
    std::shared_ptr<ZoAPointUpload> uploader_;
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

}  // namespace

TEST_F(ZoAPointUploadSendTest, NothingToSendCallsNobody) {
    uploader_->sendPoint({}, delegate_);
    // There is no report to wait for here. The empty block run synchronously on the upload queue
    // lets work queued by sendPoint finish first; without it the zero counts could be read too
    // early.
    uploader_->getTaskQueue()->sync([] {});
    EXPECT_EQ(server_.requestCount(), 0u);
    EXPECT_TRUE(delegate_->pointReports().empty());
}

TEST_F(ZoAPointUploadSendTest, StatisticsUploadPostsTheForm) {
    server_.on("POST", "/zostats", ScriptedReply::json(R"({"status":"ok","data":{"next":1}})"));
    // Read before the upload, so the form must carry the identifier the process already has and
    // not one made for this request.
    const std::string deviceID = ZoStatCoreParam::getDeviceID();
    std::vector<ZoAPointLocalModel> points = {pageView("home", 1700000000 - 60),
                                              pageView("list", 1700000000 - 30)};
    uploader_->sendPoint(points, delegate_);
    ASSERT_TRUE(delegate_->waitForReports(1));

    auto reports = delegate_->pointReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].state, ZoANetworkUtils::kResultOK);
    // On success the delegate gets what stood under "data" in the reply, not the whole reply.
    EXPECT_EQ(reports[0].content.getInt("next"), 1);
    EXPECT_EQ(reports[0].carried, 2u);

    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.path, "/zostats");
    EXPECT_EQ(r.formField("app_id"), "2882303761517");
    EXPECT_EQ(r.formField("app_key"), "5841751736517");
    EXPECT_EQ(r.formField("device_id"), deviceID);
    EXPECT_EQ(r.formField("version"), "412");
    EXPECT_FALSE(r.formField("channel"));
    // The five are app_id, app_key, device_id, version and stat_value. An unset channel is left
    // out altogether instead of being sent empty.
    EXPECT_EQ(r.formFields.size(), 5u);
    auto statValue = ZoStatJSONUtil::tranToObjectWithJson(r.formField("stat_value").value_or(""));
    ASSERT_TRUE(statValue.isList());
    ASSERT_EQ(statValue.size(), 1u);
    // The start is the time of the earlier point in milliseconds: 1700000000 - 60 = 1699999940
    // seconds gives "1699999940000". Both points share this one package although their session
    // texts differ.
    EXPECT_EQ((*statValue.asList())[0].getString("startTS"), "1699999940000");
    // Compared as JSON text, so the order of the keys counts too. The two page views are folded
    // into one entry, with the pages joined by a comma in the order they were sent.
    EXPECT_EQ(*ZoStatJSONUtil::tranToJsonWithObject(*(*statValue.asList())[0].getList("content")),
              R"([{"category":"zostat_pv","index":"home,list","values":["1","2"]}])");
}

TEST_F(ZoAPointUploadSendTest, AFailedPostIsReportedWithWhatItCarried) {
    server_.on("POST", "/zostats", ScriptedReply::json(R"({"status":"fail","reason":"x"})"));
    ZoStatCoreParam::setChannel(std::string("store"));
    uploader_->sendPoint({pageView("home", 1700000000 - 60)}, delegate_);
    ASSERT_TRUE(delegate_->waitForReports(1));
    auto reports = delegate_->pointReports();
    EXPECT_EQ(reports[0].state, ZoANetworkUtils::kResultRefused);
    // After a refusal the reason given by the server is readable directly from the content, so a
    // caller can tell why the upload failed.
    EXPECT_EQ(reports[0].content.getString("reason"), "x");
    EXPECT_EQ(reports[0].carried, 1u);
    EXPECT_EQ(server_.requests()[0].formField("channel"), "store");
}

TEST_F(ZoAPointUploadSendTest, PointsThatRenderNothingAreRefusedWithoutAPost) {
    // A point dated after today belongs to no package.
    ZoAPointLocalModel future = pageView("home", 1700000000 + 2 * 86400);
    // The point lies 2 * 86400 = 172800 seconds ahead of the clock, so it falls on a later day in
    // whatever time zone the day is reckoned. The delegate is still told, unlike with an empty
    // list, where it hears nothing.
    uploader_->sendPoint({future}, delegate_);
    ASSERT_TRUE(delegate_->waitForReports(1));
    EXPECT_EQ(delegate_->pointReports()[0].state, ZoANetworkUtils::kResultRefused);
    EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(ZoAPointUploadSendTest, RequestListUploadWithoutRecords) {
    server_.on("POST", "/realtime_network",
               ScriptedReply::json(R"({"status":"ok","data":{"delay":61000}})"));
    // An empty record list is still posted, with "[]" as net_value, whereas sendPoint with an
    // empty list sends nothing.
    uploader_->sendNetRequest({}, delegate_);
    ASSERT_TRUE(delegate_->waitForReports(1));
    auto reports = delegate_->netReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].state, ZoANetworkUtils::kResultOK);
    EXPECT_EQ(reports[0].content.getInt("delay"), 61000);

    // Takes a copy, so r does not depend on how long the returned list lives; at() throws if no
    // request arrived.
    const auto r = server_.requests().at(0);
    EXPECT_EQ(r.path, "/realtime_network");
    for (const char* field : {"app_id", "app_key", "app_package", "device_uuid", "app_version",
                              "device_model", "device_os", "time"}) {
        EXPECT_TRUE(r.formField(field)) << field;
    }
    EXPECT_FALSE(r.formField("app_channel"));
    EXPECT_EQ(r.formField("app_package"), sandbox().bundleIdentifier());
    // The manual clock's 1700000000 seconds, written in milliseconds.
    EXPECT_EQ(r.formField("time"), "1700000000000");
    EXPECT_EQ(r.formField("net_value"), "[]");
}

TEST_F(ZoAPointUploadSendTest, RequestListUploadWithRecords) {
    server_.on("POST", "/realtime_network", ScriptedReply::json(R"({"status":"ok"})"));
    ZoStatCoreParam::setChannel(std::string("store"));
    ZoANetRequestModel record;
    record.setStrURL("https://a.test/x");
    // 1.2506 s is 1250.6 ms and goes out as t = 1251, while the cost of 0.1234 s is 123.4 ms and
    // goes out as 123.
    record.setNStart(1.2506);
    record.setNCost(0.1234);
    record.setNStateCode(200);
    // The same record goes in twice to show that entries are grouped by URL but not merged: one
    // URL object holds two equal data entries, and the delegate is told of two records.
    uploader_->sendNetRequest({record, record}, delegate_);
    ASSERT_TRUE(delegate_->waitForReports(1));
    EXPECT_EQ(delegate_->netReports()[0].carried, 2u);
    const auto r = server_.requests().at(0);
    EXPECT_EQ(r.formField("app_channel"), "store");
    EXPECT_EQ(
        r.formField("net_value"),
        R"([{"data":[{"code":200,"cost":123,"t":1251},{"code":200,"cost":123,"t":1251}],"url":"https://a.test/x"}])");
}
