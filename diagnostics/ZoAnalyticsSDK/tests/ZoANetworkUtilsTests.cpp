/*
 * Checks the transport that posts analytics forms over HTTPS and turns each outcome into a result
 * code. doPerformRequest() takes a pointer to the sending method; it checks the form first, then
 * the network route, and only then posts. The reply is read as JSON, its "status" decides the
 * code, and the caller's out value receives the data or the refusal. The fixture runs a loopback
 * server under a test host name and replaces the shared network facts and TLS settings, which
 * TearDown puts back. Connections that break or time out are tried three times.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "diagnostics/ZoAnalyticsSDK/ZoANetworkUtils.h"
#include "platform/Log.h"
#include "platform/NetworkFacts.h"
#include "platform/TlsSettings.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/ManualTime.h"
#include "testing/NetworkTestSupport.h"

using ombrik::test::ScriptedReply;
using platform::Value;
using Status = platform::NetworkFacts::ReachabilityStatus;

namespace {

constexpr const char* kHost = "stats.test";

// The content type is set after the reply is built as text, so a test can pair any body with any
// declared type or charset.
ScriptedReply reply(int status, std::string body, std::string contentType) {
    ScriptedReply r = ScriptedReply::text(std::move(body), status);
    r.contentType = std::move(contentType);
    return r;
}

Value form(std::initializer_list<std::pair<const char*, Value>> entries) {
    Value d = Value::dictionary();
    for (const auto& [k, v] : entries) d.set(k, v);
    return d;
}

class ZoANetworkUtilsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        facts_ = std::make_shared<platform::FakeNetworkFacts>();
        platform::NetworkFacts::setShared(facts_);
        // Gives the shared TLS settings what they need to reach this server, before the transport
        // under test is created.
        server_.configure(*platform::TlsSettings::shared());
        transport_ = std::make_shared<ZoANetworkUtils>(prefix(), 10.0);
    }
    void TearDown() override {
        transport_.reset();  // closes its kept-alive connections first
        server_.stop();
        platform::TlsSettings::shared()->reset();
        platform::NetworkFacts::setShared(nullptr);
    }

    std::string prefix() const {
        // The URL is built with the test host name, the one in the server's options, and its final
        // slash is cut off because the request paths begin with one.
        std::string url = server_.url("/", kHost);
        url.pop_back();  // no trailing slash
        return url;
    }

    std::int32_t post(const Value& f, Value& out) {
        return transport_->doPerformRequest(&ZoANetworkUtils::sendStatMessage, f, out);
    }

    // The options are filled in by a lambda called on the spot, since the server needs them when
    // the member is constructed, before SetUp() runs. Declared first, it is also destroyed after
    // transport_.
    ombrik::test::LoopbackHttpsServer server_{[] {
        ombrik::test::ScriptedHttpServer::Options options;
        options.hostNames = {kHost};
        return options;
    }()};
    std::shared_ptr<platform::FakeNetworkFacts> facts_;
    std::shared_ptr<ZoANetworkUtils> transport_;
};

}  // namespace

TEST_F(ZoANetworkUtilsTest, BadFormsAreRefusedBeforeAnythingElse) {
    facts_->internetStatusValue = Status::NotReachable;  // not even asked
    Value out = Value::dictionary();
    // The code is "refused" and not "no route", although the route is down: this is what shows
    // that the form is checked first.
    EXPECT_EQ(post(Value::dictionary(), out), ZoANetworkUtils::kResultRefused);
    EXPECT_EQ(post(Value(), out), ZoANetworkUtils::kResultRefused);
    EXPECT_EQ(post(Value("a=b"), out), ZoANetworkUtils::kResultRefused);
    // A null method pointer is turned down like a bad form, even though this form is a good one.
    EXPECT_EQ(transport_->doPerformRequest(nullptr, form({{"a", "b"}}), out),
              ZoANetworkUtils::kResultRefused);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(ZoANetworkUtilsTest, NoRouteSendsNothing) {
    // A good reply stands ready, so an unsent request can only be due to the missing route.
    server_.on("POST", "/zostats", ScriptedReply::json(R"({"status":"ok"})"));
    facts_->internetStatusValue = Status::NotReachable;
    Value out = Value::dictionary();
    EXPECT_EQ(post(form({{"stat_value", "[]"}}), out), ZoANetworkUtils::kResultNoRoute);
    EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(ZoANetworkUtilsTest, SuccessPostsTheFormAndHandsBackTheData) {
    server_.on("POST", "/realtime_network",
               ScriptedReply::json(R"({"status":"ok","data":{"sample_rate":5000,"delay":61000}})"));
    Value out = Value::dictionary();
    const Value sent =
        form({{"app_id", "288"}, {"app_key", "secret key"}, {"net_value", "[{\"a\":1}]"}});
    // The method pointer picks the path: this one posts to /realtime_network, while
    // sendStatMessage, used by post(), goes to /zostats.
    EXPECT_EQ(transport_->doPerformRequest(&ZoANetworkUtils::sendNetRequestMessage, sent, out),
              ZoANetworkUtils::kResultOK);
    // Only the content of "data" is handed back, without the "status" around it.
    EXPECT_EQ(out, form({{"sample_rate", 5000}, {"delay", 61000}}));

    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/realtime_network");
    // rfind() from position 0 tests for a prefix, as a port may follow the host name.
    EXPECT_EQ(requests[0].header("Host").value_or("").rfind(kHost, 0), 0u);
    // The server decodes the field, so the space here and the brackets and quotes of net_value
    // below must survive form encoding.
    EXPECT_EQ(requests[0].formField("app_key"), "secret key");
    EXPECT_EQ(requests[0].formField("net_value"), "[{\"a\":1}]");
    EXPECT_NE(
        requests[0].header("Content-Type").value_or("").find("application/x-www-form-urlencoded"),
        std::string::npos);
}

// On success out holds "data", or stays empty without it; on a refusal it holds the whole reply;
// on a bad reply it stays empty. The status has to be exactly the text "ok", so "OK" and the
// number 1 are refusals, while a list, an empty object or a body that isn't JSON is a bad reply.
TEST_F(ZoANetworkUtilsTest, RepliesAndTheirResultCodes) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        std::int32_t code;
        Value output;
    } cases[] = {
        {"ok without data", ScriptedReply::json(R"({"status":"ok"})"), ZoANetworkUtils::kResultOK,
         Value::dictionary()},
        {"ok with empty data", ScriptedReply::json(R"({"status":"ok","data":{}})"),
         ZoANetworkUtils::kResultOK, Value::dictionary()},
        {"refused", ScriptedReply::json(R"({"status":"fail","msg":"bad app"})"),
         ZoANetworkUtils::kResultRefused, form({{"status", "fail"}, {"msg", "bad app"}})},
        {"upper-case OK", ScriptedReply::json(R"({"status":"OK"})"),
         ZoANetworkUtils::kResultRefused, form({{"status", "OK"}})},
        {"status not a text", ScriptedReply::json(R"({"status":1})"),
         ZoANetworkUtils::kResultRefused, form({{"status", 1}})},
        {"HTML error page", reply(500, "<html>oops</html>", "text/html"),
         ZoANetworkUtils::kResultBadReply, Value::dictionary()},
        {"JSON list", ScriptedReply::json(R"([{"status":"ok"}])"), ZoANetworkUtils::kResultBadReply,
         Value::dictionary()},
        {"empty object", ScriptedReply::json("{}"), ZoANetworkUtils::kResultBadReply,
         Value::dictionary()},
        {"empty body", ScriptedReply::text(""), ZoANetworkUtils::kResultBadReply,
         Value::dictionary()},
        // The HTTP status is not consulted.
        {"JSON error status", ScriptedReply::json(R"({"status":"ok"})", 503),
         ZoANetworkUtils::kResultOK, Value::dictionary()},
    };
    for (auto& c : cases) {
        server_.on("POST", "/zostats", c.reply);
        // A new value for each case, so that output left by the one before can't be taken for its
        // own.
        Value out = Value::dictionary();
        EXPECT_EQ(post(form({{"stat_value", "[]"}}), out), c.code) << c.name;
        EXPECT_EQ(out, c.output) << c.name;
    }
}

TEST_F(ZoANetworkUtilsTest, ReplyWithoutCharsetIsReadAsUtf8) {
    ScriptedReply plain =
        reply(200, "{\"status\":\"ok\",\"data\":{\"name\":\"caf\xC3\xA9\"}}", "application/json");
    server_.on("POST", "/zostats", plain);
    Value out = Value::dictionary();
    EXPECT_EQ(post(form({{"a", "b"}}), out), ZoANetworkUtils::kResultOK);
    // C3 A9 is the UTF-8 form of an e with an acute accent. The second reply sends the same letter
    // as the single Latin-1 byte E9, and both must come out as the same UTF-8 text.
    EXPECT_EQ(out.getString("name"), "caf\xC3\xA9");

    // A declared character set is honoured.
    ScriptedReply latin1 = reply(200, "{\"status\":\"ok\",\"data\":{\"name\":\"caf\xE9\"}}",
                                 "application/json; charset=iso-8859-1");
    server_.on("POST", "/zostats", latin1);
    Value out2 = Value::dictionary();
    EXPECT_EQ(post(form({{"a", "b"}}), out2), ZoANetworkUtils::kResultOK);
    EXPECT_EQ(out2.getString("name"), "caf\xC3\xA9");
}

TEST_F(ZoANetworkUtilsTest, DroppedConnectionsAreTriedThreeTimes) {
    ScriptedReply drop = ScriptedReply::json(R"({"status":"ok"})");
    // The body says "ok", but the connection is closed on the client, so the attempt counts as
    // failed.
    drop.closeConnection = true;
    // Two drops and then a good reply: the third and last try succeeds, and the caller sees only
    // its result.
    server_.onSequence("POST", "/zostats", {drop, drop, ScriptedReply::json(R"({"status":"ok"})")});
    Value out = Value::dictionary();
    EXPECT_EQ(post(form({{"a", "b"}}), out), ZoANetworkUtils::kResultOK);
    EXPECT_EQ(server_.requestCount(), 3u);

    // Clears the count, so that the three requests expected below belong to the second post alone.
    server_.clearRequests();
    server_.on("POST", "/zostats", drop);
    EXPECT_EQ(post(form({{"a", "b"}}), out), ZoANetworkUtils::kResultUnreachable);
    EXPECT_EQ(server_.requestCount(), 3u);
}

TEST_F(ZoANetworkUtilsTest, RefusedConnectionGivesUpAfterThreeTries) {
    // A transport of its own, aimed at a port where nothing listens, so each connection is refused
    // at once.
    auto closed = std::make_shared<ZoANetworkUtils>(
        "https://127.0.0.1:" + std::to_string(ombrik::test::unusedTcpPort()), 10.0);
    Value out = Value::dictionary();
    EXPECT_EQ(closed->doPerformRequest(&ZoANetworkUtils::sendStatMessage, form({{"a", "b"}}), out),
              ZoANetworkUtils::kResultUnreachable);
    EXPECT_TRUE(out.empty());
}

TEST_F(ZoANetworkUtilsTest, TimeOutsOnTheManualClock) {
    // Stands in for real time, so three time-outs of ten seconds pass without the test waiting for
    // them.
    ombrik::test::ManualTime clock;
    ScriptedReply held = ScriptedReply::json(R"({"status":"ok"})");
    held.hold = true;
    server_.on("POST", "/zostats", held);

    // The post blocks until its last time-out, so it runs on a second thread while this one moves
    // the clock.
    auto result = std::async(std::launch::async, [&] {
        Value out = Value::dictionary();
        return post(form({{"a", "b"}}), out);
    });
    for (std::size_t n = 1; n <= 3; ++n) {
        // The clock moves only after the nth request has arrived. Moved earlier, it could pass
        // before that attempt had begun to wait, and the attempt would then never time out.
        ASSERT_TRUE(server_.waitForRequests(n)) << n;
        // Just over the ten seconds given to the transport in SetUp().
        clock.advance(10.5);
    }
    // A limit in real time, so that a post which never ends is reported as a failure here.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), ZoANetworkUtils::kResultUnreachable);
    EXPECT_EQ(server_.requestCount(), 3u);
    // Lets go of the replies still held before TearDown() stops the server.
    server_.releaseHeldReplies();
}

TEST_F(ZoANetworkUtilsTest, OtherFailuresAreNotRetried) {
    // An unknown scheme fails before any connection is made and has its own code, apart from
    // kResultUnreachable for connections that were tried in vain.
    auto broken = std::make_shared<ZoANetworkUtils>("notascheme://" + std::string(kHost), 10.0);
    Value out = Value::dictionary();
    EXPECT_EQ(broken->doPerformRequest(&ZoANetworkUtils::sendStatMessage, form({{"a", "b"}}), out),
              ZoANetworkUtils::kResultFailed);
}

TEST_F(ZoANetworkUtilsTest, TheApplicationKeyNeverReachesTheLog) {
    // Static, so the sink can reach it without a capture. It therefore outlives the test and is
    // emptied first, in case the test runs again in the same process.
    static std::vector<std::string> lines;
    lines.clear();
    platform::log::setSink([](platform::log::Level, std::string_view, std::string_view message) {
        lines.emplace_back(message);
    });
    const auto level = platform::log::level();
    // The most talkative setting used here, so that debug lines are searched for the key as well.
    // The old level is put back after the post.
    platform::log::setLevel(platform::log::Level::Debug);
    server_.on("POST", "/zostats", ScriptedReply::json(R"({"status":"ok"})"));
    Value out = Value::dictionary();
    post(form({{"app_key", "K3y-S3cr3t"}, {"app_id", "288"}}), out);
    platform::log::setSink(nullptr);
    platform::log::setLevel(level);

    // Guards the access to the first and last line, and keeps the search below from passing merely
    // because nothing was logged.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "sendStatMessage:");
    EXPECT_EQ(lines.back(), "-----");
    for (const auto& line : lines) EXPECT_EQ(line.find("K3y-S3cr3t"), std::string::npos) << line;
}

TEST(ZoANetworkUtilsHelpers, UrlParametersAndPrefix) {
    std::string url = "https://h/p";
    ZoANetworkUtils::appendURLParam(url, form({{"a", "x y"}, {"b", "1&2"}}), true);
    // With encoding on, the space becomes %20 and the ampersand inside the value %26, so it can't
    // be read as the start of another parameter. With it off, as below, the value is appended
    // unchanged.
    EXPECT_EQ(url, "https://h/p?a=x%20y&b=1%262");
    std::string raw = "u";
    ZoANetworkUtils::appendURLParam(raw, form({{"k", "v w"}}), false);
    EXPECT_EQ(raw, "u?k=v w");

    ZoANetworkUtils fixed("https://example.test", 10);
    EXPECT_EQ(fixed.getURLPerfix(), "https://example.test");
    EXPECT_TRUE(ZoANetworkUtils::jsonDictionary("nope").isNull());
    EXPECT_EQ(ZoANetworkUtils::jsonDictionary(R"({"a":[1]})"),
              form({{"a", Value(platform::List{1})}}));
}
