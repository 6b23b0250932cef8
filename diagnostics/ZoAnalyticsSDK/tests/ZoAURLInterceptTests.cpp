/*
 * Checks that requests made through the platform's HTTP clients are captured, stored and uploaded
 * as analytics records. The fixture joins a store, an uploader and a controller, and puts the
 * controller into the current context, where the static ZoStatNetwork switch takes effect on it. A
 * request then goes to a loopback server, its record reaches the store asynchronously, and
 * committing the list sends it to the simulator. Platform time is manual, so recorded costs are
 * exact, while waiting for other threads uses real time. Capture is switched off before the
 * fixture is taken apart.
 */
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cloud-sim/Simulator.h"
#include "diagnostics/ZoAnalyticsSDK/ZoANetworkUtils.h"
#include "diagnostics/ZoAnalyticsSDK/ZoAPointStore.h"
#include "diagnostics/ZoAnalyticsSDK/ZoAPointUpload.h"
#include "diagnostics/ZoAnalyticsSDK/ZoAURLIntercept.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatCrashController.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatNetwork.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatPreferenceUtil.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatSDKController.h"
#include "platform/Context.h"
#include "platform/BlockingHttpClient.h"
#include "platform/DeviceFacts.h"
#include "platform/DispatchQueue.h"
#include "platform/HttpClient.h"
#include "platform/HttpResponseSerializer.h"
#include "platform/NetworkFacts.h"
#include "platform/TlsSettings.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/ManualTime.h"
#include "testing/TcpPeer.h"
#include "testing/Sandbox.h"

using Json = cloudsim::Json;

namespace {

constexpr const char* kAppID = "2882303761517";
constexpr const char* kAppKey = "5841751736517";
constexpr const char* kStatsHost = "stats.test";
constexpr double kStart = 1'700'000'000.0;

// Request capture against real loopback servers: a plain HTTP server for the
// host's requests and the analytics simulator (HTTPS) for the upload.
class ZoAURLInterceptTest : public ombrik::test::SandboxTest {
protected:
    // The shared objects of this test alone.
    std::unique_ptr<platform::CurrentContext> context_;

    void SetUp() override {
        sandbox().setInfo("ZoSDKAppID", kAppID);
        sandbox().setInfo("ZoSDKAppKey", kAppKey);
        platform::NetworkFacts::setShared(std::make_shared<platform::FakeNetworkFacts>());
        platform::DeviceFacts::setShared(std::make_shared<platform::FakeDeviceFacts>());
        // Made after the network and device facts are installed and before the controller, which
        // is later put into it.
        context_ = std::make_unique<platform::CurrentContext>();

        cloudsim::Options options;
        cloudsim::Scenario scenario;
        // The simulator is given the same ID and key as the bundle, so that it recognises the
        // uploads made with them.
        scenario.analytics.appId = kAppID;
        scenario.analytics.appKey = kAppKey;
        scenario.analytics.realtimeNetworkData = Json{{"sample_rate", 0}, {"delay", 61000}, {"ban_time", 0}};
        options.scenario = scenario;
        options.threads = 2;
        std::string error;
        sim_ = cloudsim::Simulator::start(std::move(options), &error);
        ASSERT_TRUE(sim_) << error;
        const std::string caFile = sandbox().root() + "/stats-ca.pem";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before its path is passed on as the CA file.
        std::ofstream(caFile) << sim_->caCertPem();
        auto& tls = *platform::TlsSettings::shared();
        tls.setCaFile(caFile);
        // Requests keep the name stats.test, which the certificate is checked against, while the
        // connection goes to the loopback address.
        tls.mapHost(kStatsHost, "127.0.0.1");
        ombrik::test::ScriptedHttpServer::Options serverOptions;
        serverOptions.address = "127.0.43.135";
        serverOptions.hostNames = {"app.test"};
        server_ = std::make_unique<ombrik::test::LoopbackHttpServer>(serverOptions);
        server_->configure(tls);

        store_ = std::make_shared<ZoAPointStore>(sandbox().root() + "/kit", "test.capture.store");
        uploader_ = std::make_shared<ZoAPointUpload>(
            std::make_shared<ZoANetworkUtils>("https://" + sim_->authority(kStatsHost), 2.0), "test.capture.upload");
        // The controller works on the same store and uploader that the tests hold, so a test can
        // look into the store and drain both queues.
        controller_ = ZoStatSDKController::create(store_, uploader_);
        ASSERT_TRUE(context_->context()->put(controller_));
    }

    // Order matters. Capture goes off while the controller is still in the context, then the
    // context and the fixture let go of it. Work left on the store's queue is drained before the
    // uploader goes, and the servers stop after their clients.
    void TearDown() override {
        ZoStatNetwork::enableAnalyticsNetwork(false, {});
        context_.reset();
        controller_.reset();
        if (store_) store_->getTaskQueue()->sync([] {});
        uploader_.reset();
        server_->stop();
        sim_->stop();
        platform::TlsSettings::shared()->reset();
        platform::NetworkFacts::setShared(nullptr);
        platform::DeviceFacts::setShared(nullptr);
    }

    // Waits (real time) until the store holds `count` records.
    std::vector<ZoANetRequestModel> records(std::size_t count) {
        // The deadline runs on the steady clock because platform time stands still until a test
        // advances it. On timeout the records found so far are returned, so callers must check the
        // size themselves.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (true) {
            auto all = store_->allNetRequests();
            if (all.size() >= count || std::chrono::steady_clock::now() > deadline) return all;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    platform::Result<platform::BlockingHttpClient::Reply> blockingGet(const std::string& url,
                                                                      const platform::HttpHeaders& headers = {}) {
        platform::BlockingHttpClient client;
        client.setTimeout(5);
        return client.get(url, headers);
    }

    // Declared ahead of the servers and the kit objects, so it is destroyed after them.
    ombrik::test::ManualTime time_{kStart};
    std::unique_ptr<cloudsim::Simulator> sim_;
    std::unique_ptr<ombrik::test::LoopbackHttpServer> server_;
    std::shared_ptr<ZoAPointStore> store_;
    std::shared_ptr<ZoAPointUpload> uploader_;
    std::shared_ptr<ZoStatSDKController> controller_;
};

// A bare HTTP/1.1 peer that keeps each request's head as sent (header
// fields with empty values included): "/hop" redirects to "far.test", every
// other path answers 200.
class RawHttpPeer {
public:
    // Port 0 asks the system for a free port, which url() then reads back. Both host names lead to
    // this one peer, so a redirect between them changes the host without needing a second server.
    RawHttpPeer()
        : peer_(ombrik::test::TcpPeer::Options{"127.0.43.136", 0, {"raw.test", "far.test"}},
                [this](ombrik::test::TcpPeer::Connection& c) { serve(c); }) {}

    std::string url(const std::string& host, const std::string& path) const {
        return "http://" + host + ":" + std::to_string(peer_.port()) + path;
    }
    void configure(platform::TlsSettings& tls) const { peer_.configure(tls); }
    std::vector<std::string> heads() const {
        std::lock_guard lock(mutex_);
        return heads_;
    }

private:
    void serve(ombrik::test::TcpPeer::Connection& c) {
        std::string head;
        // Searches the whole text gathered so far, so a blank line split between two reads is
        // still found. A peer that closes or fails before its head is complete is dropped without
        // being recorded.
        while (head.find("\r\n\r\n") == std::string::npos) {
            auto chunk = c.read(4096);
            if (!chunk || chunk->empty()) return;
            head.append(chunk->begin(), chunk->end());
        }
        {
            // The head is stored before the reply is written, so a client that has its answer can
            // count on finding the head in heads(). The lock ends before the network writes.
            std::lock_guard lock(mutex_);
            heads_.push_back(head);
        }
        if (head.rfind("GET /hop", 0) == 0) {
            // Closing the connection makes the client open a new one for the next hop, so one call
            // of serve() handles one head.
            c.write("HTTP/1.1 302 Found\r\nLocation: " + url("far.test", "/end") +
                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        } else {
            c.write(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"));
        }
        c.close();
    }

    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    // Declared last, so the mutex and the list exist before the peer can call serve(), and the
    // peer is destroyed before them.
    ombrik::test::TcpPeer peer_;
};

// Matches the header at the start of a line with nothing at all after the colon, not even a space.
// A marker with a value does not count.
bool carriesMarker(const std::string& head) {
    return head.find(std::string("\r\n") + ZoAURLIntercept::kMarkerHeader + ":\r\n") != std::string::npos;
}

TEST(ZoAURLInterceptRules, TakesOverUnmarkedHttpAndHttpsOnly) {
    struct Case {
        const char* url;
        bool marked;
        bool taken;
    };
    const Case cases[] = {
        {"http://a.test/x", false, true},   {"HTTPS://a.test/x", false, true}, {"Http://a.test", false, true},
        {"ftp://a.test/x", false, false},   {"file:///etc/x", false, false},   {"a.test/x", false, false},
        {"https://a.test/x", true, false},
    };
    for (const auto& c : cases) {
        platform::HttpRequest request;
        request.url = c.url;
        // The value is empty, so it is the presence of the header that makes the request count as
        // marked.
        if (c.marked) request.headers.set(ZoAURLIntercept::kMarkerHeader, "");
        EXPECT_EQ(ZoAURLIntercept::canInitWithRequest(request), c.taken) << c.url;
    }
    // User name, password, query and fragment are dropped, while an explicit port and the path
    // stay. An empty path is recorded as "/".
    EXPECT_EQ(ZoAURLIntercept::recordedUrl("https://u:p@a.test:8443/p/q?token=s3cret#frag"), "https://a.test:8443/p/q");
    EXPECT_EQ(ZoAURLIntercept::recordedUrl("http://a.test"), "http://a.test/");
}

TEST_F(ZoAURLInterceptTest, CapturesRequestsOfBothClients) {
    server_->on("GET", "/a", ombrik::test::ScriptedReply::text("a"));
    // Held replies stay back until releaseHeldReplies(), which lets the test move the clock while
    // a request is under way.
    server_->on("GET", "/held", [](const ombrik::test::RecordedRequest&) {
        auto reply = ombrik::test::ScriptedReply::text("held", 201);
        reply.hold = true;
        return reply;
    });
    ZoStatNetwork::enableAnalyticsNetwork({});
    EXPECT_TRUE(controller_->isAnalyticsNetworkEnabled());

    // Asynchronous client, plain HTTP: the query goes out but is not recorded.
    auto client = platform::HttpClient::create();
    client->setResponseSerializer(std::make_shared<platform::HttpResponseSerializer>());
    bool done = false;
    // Either outcome ends the wait, so a failed request shows up in the checks below and not as a
    // timeout.
    client->GET(server_->url("/a?token=s3cret", "app.test"), platform::Value(),
                [&](auto&, const platform::Value&) { done = true; }, [&](auto&, const platform::Error&) { done = true; });
    ASSERT_TRUE(time_.runMainUntil([&] { return done; }));
    auto seen = server_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].query, "token=s3cret");

    // Blocking client, timed on the platform clock from start to stop.
    std::thread held([&] { EXPECT_TRUE(blockingGet(server_->url("/held", "app.test"))); });
    // The request must have reached the server before the clock moves. Its start is then taken at
    // the old time, and the 2.5 seconds count fully towards its cost.
    ASSERT_TRUE(server_->waitForRequests(2));
    time_.advance(2.5);
    server_->releaseHeldReplies();
    held.join();

    // A cancelled request: status 0, timed up to the cancel.
    bool cancelled = false;
    auto task = client->GET(server_->url("/held", "app.test"), platform::Value(),
                            [&](auto&, const platform::Value&) {}, [&](auto&, const platform::Error&) { cancelled = true; });
    ASSERT_TRUE(server_->waitForRequests(3));
    time_.advance(1.25);
    task->cancel();
    ASSERT_TRUE(time_.runMainUntil([&] { return cancelled; }));
    // The server still holds the reply to the cancelled request; this lets it go.
    server_->releaseHeldReplies();

    // Blocking client, HTTPS (the analytics simulator answers a GET it has no
    // route for).
    auto https = blockingGet("https://" + sim_->authority(kStatsHost) + "/nothing");
    ASSERT_TRUE(https);

    // Four records are due: /a, /held twice and the HTTPS request. They are looked up by URL, so
    // their order in the store does not matter.
    auto all = records(4);
    ASSERT_EQ(all.size(), 4u);
    std::multimap<std::string, ZoANetRequestModel> byUrl;
    for (const auto& r : all) byUrl.emplace(r.strURL(), r);
    const std::string a = "http://app.test:" + std::to_string(server_->port()) + "/a";
    ASSERT_TRUE(byUrl.count(a)) << all[0].strURL();
    EXPECT_EQ(byUrl.find(a)->second.nStateCode(), 200);
    // The first request started before any advance of the clock, so its start is exactly kStart.
    EXPECT_EQ(byUrl.find(a)->second.nStart(), kStart);
    const std::string heldUrl = "http://app.test:" + std::to_string(server_->port()) + "/held";
    ASSERT_EQ(byUrl.count(heldUrl), 2u);
    std::map<std::int64_t, double> heldCosts;
    for (auto [it, end] = byUrl.equal_range(heldUrl); it != end; ++it) {
        heldCosts[it->second.nStateCode()] = it->second.nCost();
    }
    // Keyed by status to tell the two requests for the same URL apart: 201 is the completed one at
    // 2.5 seconds, 0 the cancelled one at 1.25. Both numbers are exact in binary, so comparing
    // doubles for equality works here.
    EXPECT_EQ(heldCosts, (std::map<std::int64_t, double>{{0, 1.25}, {201, 2.5}}));
    const std::string httpsUrl = "https://" + sim_->authority(kStatsHost) + "/nothing";
    ASSERT_TRUE(byUrl.count(httpsUrl));
    EXPECT_EQ(byUrl.find(httpsUrl)->second.nStateCode(), https.value().response.statusCode);
}

TEST_F(ZoAURLInterceptTest, FailuresRedirectsMarkedRequestsAndTheSwitch) {
    server_->on("GET", "/mine", ombrik::test::ScriptedReply::text("mine"));
    ZoStatNetwork::enableAnalyticsNetwork(true, {});

    // A failure: no reply, status 0.
    EXPECT_FALSE(blockingGet("http://127.0.43.135:1/refused"));
    auto failed = records(1);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].strURL(), "http://127.0.43.135:1/refused");
    EXPECT_EQ(failed[0].nStateCode(), 0);

    // A redirect: the first hop ends without a reply of its own (status 0),
    // the next is a capture of its own, and the marker (sent empty, with
    // nothing else of the request changed) is not sent to the other host.
    RawHttpPeer raw;
    raw.configure(*platform::TlsSettings::shared());
    auto redirected = blockingGet(raw.url("raw.test", "/hop?k=v"));
    ASSERT_TRUE(redirected);
    EXPECT_EQ(redirected.value().response.statusCode, 200);
    auto heads = raw.heads();
    ASSERT_EQ(heads.size(), 2u);
    // The request line is unchanged, query included, although the query is left out of the record
    // checked below.
    EXPECT_EQ(heads[0].rfind("GET /hop?k=v HTTP/1.1\r\n", 0), 0u) << heads[0];
    EXPECT_TRUE(carriesMarker(heads[0])) << heads[0];
    EXPECT_FALSE(carriesMarker(heads[1])) << heads[1];
    // Looks for the bare name as well, since carriesMarker would overlook a marker sent with a
    // value.
    EXPECT_EQ(heads[1].find(ZoAURLIntercept::kMarkerHeader), std::string::npos) << heads[1];
    // One record from the refused request plus one for each of the two hops.
    auto all = records(3);
    ASSERT_EQ(all.size(), 3u);
    std::map<std::string, std::int64_t> status;
    for (const auto& r : all) status[r.strURL()] = r.nStateCode();
    EXPECT_EQ(status.at(raw.url("raw.test", "/hop")), 0);
    EXPECT_EQ(status.at(raw.url("far.test", "/end")), 200);

    // A request that carries the marker already is left alone.
    platform::HttpHeaders marked;
    // Given a value here, while capture sends the marker empty, to show that the value plays no
    // part. That this request adds no record is confirmed by the count at the end.
    marked.set(ZoAURLIntercept::kMarkerHeader, "x");
    ASSERT_TRUE(blockingGet(server_->url("/mine", "app.test"), marked));

    // Capture off: nothing more is recorded.
    ZoStatNetwork::enableAnalyticsNetwork(false, {});
    EXPECT_FALSE(controller_->isAnalyticsNetworkEnabled());
    ASSERT_TRUE(blockingGet(server_->url("/mine", "app.test")));
    store_->getTaskQueue()->sync([] {});
    // A record that must not come cannot be waited for. The queue is drained and a short pause
    // given for a late one, after which the count must still be 3.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(store_->allNetRequests().size(), 3u);
}

TEST_F(ZoAURLInterceptTest, CapturedRecordsGoUpToTheAnalyticsServer) {
    // The unusual status 202 makes the record easy to find in the posted form.
    server_->on("GET", "/up", ombrik::test::ScriptedReply::text("up", 202));
    ZoStatNetwork::enableAnalyticsNetwork({});
    ASSERT_TRUE(blockingGet(server_->url("/up?session=s3cret", "app.test")));
    ASSERT_EQ(records(1).size(), 1u);
    // Off again, so the upload itself is not captured.
    ZoStatNetwork::enableAnalyticsNetwork(false, {});

    controller_->commitNetRequestList();
    // Records pass from the store to the uploader, and the outcome comes back to the store, so
    // finishing one queue can put new work on another. The second round picks up what the first
    // has queued, such as the removal of sent records.
    for (int i = 0; i < 2; ++i) {
        store_->getTaskQueue()->sync([] {});
        uploader_->getTaskQueue()->sync([] {});
        time_.runUntilIdle();
    }
    Json posted = Json::array();
    for (const auto& entry : sim_->requests("stats", "/realtime_network")) {
        // Keeps just the posts the simulator accepted; the count below then demands exactly one.
        if (entry["outcome"] == "ok") posted.push_back(entry["form"]);
    }
    ASSERT_EQ(posted.size(), 1u);
    const std::string form = posted[0].dump();
    EXPECT_NE(form.find("/up"), std::string::npos) << form;
    EXPECT_NE(form.find("202"), std::string::npos) << form;
    // The query is missing from the whole form, not just from the URL field.
    EXPECT_EQ(form.find("s3cret"), std::string::npos) << form;
    EXPECT_TRUE(store_->allNetRequests().empty()) << "sent records leave the store";
}

}  // namespace
