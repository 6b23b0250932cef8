/*
 * Exercises the blocking HTTP client against loopback servers that play scripted replies and
 * record the requests they receive. Most tests share a fixture with the TLS settings, the cookie
 * store, an HTTPS server and the client: they script a path with on(), make a call that blocks,
 * then check the reply, the recorded request or both. Recorded requests are read by position, so
 * an index such as at(1) depends on the calls made earlier in the same test. The last test runs
 * its statement in a child process, because that statement ends in an exit.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "platform/BlockingHttpClient.h"
#include "platform/Clock.h"
#include "platform/UrlError.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/ManualTime.h"
#include "testing/NetworkTestSupport.h"

using ombrik::test::LoopbackHttpServer;
using ombrik::test::LoopbackHttpsServer;
using ombrik::test::ScriptedReply;
using platform::BlockingHttpClient;
using platform::UrlError;

namespace {

class BlockingHttpClientTest : public ::testing::Test {
protected:
    // The body runs once every member exists, so the client is built with settings that are not
    // filled in yet. It shares them by pointer and has to see this change, as well as those a test
    // makes later.
    BlockingHttpClientTest() { server_.configure(*tls_); }

    std::shared_ptr<platform::TlsSettings> tls_ = std::make_shared<platform::TlsSettings>();
    std::shared_ptr<platform::CookieStore> cookies_ = std::make_shared<platform::CookieStore>();
    LoopbackHttpsServer server_;
    // Declared after the server so that its connections close first.
    BlockingHttpClient client_{tls_, cookies_};
};

// Answers 0 when no error is nested, so a check reports a mismatch instead of dereferencing
// nothing.
std::int64_t underlyingCode(const platform::Error& error) {
    auto nested = platform::underlyingError(error);
    return nested ? nested->code() : 0;
}

}  // namespace

TEST_F(BlockingHttpClientTest, PostsAFormAndReadsTheReplyText) {
    server_.on("POST", "/zostats", ScriptedReply::json(R"({"status":"ok","data":{"k":"\u00e9"}})"));
    auto reply = client_.postForm(server_.url("/zostats"),
                                   {{"stat_value", "a b&c=d+e/f"}, {"app_id", "42"}, {"k\xC3\xA9y", "\xE4\xB8\xAD"}},
                                   {{"Authorization", "key=secret"}});
    ASSERT_TRUE(reply) << reply.error().description();
    EXPECT_EQ(reply->response.statusCode, 200);
    // In a raw literal the JSON escape stays six separate characters, so this also shows that
    // text() does not interpret JSON.
    EXPECT_EQ(reply->text(), R"({"status":"ok","data":{"k":"\u00e9"}})");

    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/zostats");
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_EQ(r.header("Authorization"), "key=secret");
    // A space goes out as %20, so the literal plus has to become %2B. Escaping works byte by byte:
    // the accented letter is C3 A9 in UTF-8 and becomes %C3%A9. The fields keep the order in which
    // they were passed.
    EXPECT_EQ(r.body, "stat_value=a%20b%26c%3Dd%2Be%2Ff&app_id=42&k%C3%A9y=%E4%B8%AD");
    EXPECT_EQ(r.formField("stat_value"), "a b&c=d+e/f");
    EXPECT_EQ(r.formField("k\xC3\xA9y"), "\xE4\xB8\xAD");
}

TEST_F(BlockingHttpClientTest, ReadsTheBodyInTheDeclaredCharacterSet) {
    // A declared type, the raw body and the UTF-8 text expected from them, or no text when the
    // bytes do not fit the character set or its name is unknown. In windows-1252 the single byte
    // 80 is the euro sign, which takes three bytes in UTF-8: E2 82 AC.
    struct Case {
        const char* contentType;
        std::string body;
        std::optional<std::string> text;
    } cases[] = {
        {"text/plain", "caf\xE9", "caf\xC3\xA9"},                           // none declared: ISO Latin-1
        {"text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
        {"application/json; charset=utf-8", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"text/plain; charset=\"UTF-8\"", "caf\xE9", std::nullopt},        // not UTF-8 at all
        {"text/plain; charset=windows-1252", "\x80", "\xE2\x82\xAC"},
        {"text/plain; charset=no-such-set", "x", std::nullopt},
    };
    for (const auto& c : cases) {
        ScriptedReply reply = ScriptedReply::text(c.body);
        reply.contentType = c.contentType;
        server_.on("GET", "/text", reply);
        auto got = client_.get(server_.url("/text"));
        // The call succeeds even for a body that cannot be decoded; only text() comes back empty.
        ASSERT_TRUE(got) << c.contentType;
        EXPECT_EQ(got->text(), c.text) << c.contentType;
    }
}

TEST_F(BlockingHttpClientTest, StatusIsNotAnErrorAndTheBodyStaysReadable) {
    ScriptedReply unauthorized = ScriptedReply::json(R"({"code":401})", 401);
    unauthorized.headers.emplace_back("WWW-Authenticate", "Token realm=\"iot\"");
    // Scripted without a query, although the request below carries one: the server matches on the
    // path alone.
    server_.on("GET", "/v1/client/api/alias/all", unauthorized);
    auto reply = client_.get(server_.url("/v1/client/api/alias/all?regid=r%201"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->response.statusCode, 401);
    // Sent in mixed case and looked up in lower case, since header names ignore case.
    EXPECT_EQ(reply->response.headers.value("www-authenticate"), "Token realm=\"iot\"");
    EXPECT_EQ(reply->text(), R"({"code":401})");
    EXPECT_EQ(server_.requests().at(0).queryItem("regid"), "r 1");
}

TEST_F(BlockingHttpClientTest, FollowsRedirectsWithTheCookiesOfEveryHop) {
    ScriptedReply moved = ScriptedReply::redirect("/final?x=1", 302);
    moved.setCookies = {"hop=1; Path=/"};
    server_.on("POST", "/start", moved);
    server_.on("GET", "/final", ScriptedReply::text("landed"));
    auto reply = client_.postForm(server_.url("/start"), {{"a", "1"}});
    ASSERT_TRUE(reply) << reply.error().description();
    EXPECT_EQ(reply->response.statusCode, 200);
    EXPECT_EQ(reply->text(), "landed");
    // The reply carries the address of the last hop, query included, not the one first asked for.
    EXPECT_EQ(reply->response.url, server_.url("/final?x=1"));

    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "GET");  // a 302 after POST becomes a GET without body
    EXPECT_EQ(requests[1].body, "");
    // The cookie came with the 302 itself, so it must be stored before the next hop is sent.
    EXPECT_EQ(requests[1].cookie("hop"), "1");

    // 307 keeps the method and the body.
    server_.clearRequests();
    server_.on("POST", "/keep", ScriptedReply::redirect("/kept", 307));
    server_.on("POST", "/kept", ScriptedReply::text("ok"));
    ASSERT_TRUE(client_.postForm(server_.url("/keep"), {{"a", "1"}}));
    // The variable still holds the copy taken before the clear, so it is fetched again.
    requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].formField("a"), "1");

    // A loop of redirects ends with an error of its own.
    server_.on("GET", "/loop", ScriptedReply::redirect("/loop"));
    // This path redirects to itself, so only a limit in the client can end the call.
    auto looped = client_.get(server_.url("/loop"));
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().code(), BlockingHttpClient::kTooManyRedirects);
}

TEST_F(BlockingHttpClientTest, InflatesGzipAndDeflateBodies) {
    // A long run of one letter packs very small, so the body grows many times over when inflated.
    // The different ending shows that the last bytes are not lost.
    std::string text(20000, 'z');
    text += "end";
    for (bool gzip : {true, false}) {
        ScriptedReply reply = ScriptedReply::text(text);
        reply.gzip = gzip;
        reply.deflate = !gzip;
        server_.on("GET", "/packed", reply);
        auto got = client_.get(server_.url("/packed"));
        ASSERT_TRUE(got) << got.error().description();
        EXPECT_EQ(got->text(), text);
    }
    // value_or turns a missing header into an empty text, so the check fails normally instead of
    // reading an absent value.
    EXPECT_NE(server_.requests().at(0).header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
}

TEST_F(BlockingHttpClientTest, KeepsAndSendsCookiesThroughTheStore) {
    ScriptedReply login = ScriptedReply::text("ok");
    // The first cookie names a domain and so also goes to subdomains such as the sg host below.
    // The second names none and returns only to the exact host that set it.
    login.setCookies = {"serviceToken=st; Domain=iot.test; Path=/", "secureOnly=s; Secure"};
    server_.on("GET", "/login", login);
    server_.on("GET", "/app/x", ScriptedReply::text("ok"));
    ASSERT_TRUE(client_.get(server_.url("/login")));
    ASSERT_TRUE(client_.get(server_.url("/app/x", "sg.iot.test"),
                             {{"Cookie", "explicit=1; serviceToken=mine"}}));
    auto r = server_.requests().at(1);
    EXPECT_EQ(r.cookie("explicit"), "1");
    EXPECT_EQ(r.cookie("serviceToken"), "mine");  // the request's own cookie wins
    EXPECT_EQ(r.cookies.size(), 2u);              // secureOnly is host-only to iot.test

    // A request may opt out of the store.
    platform::HttpRequest request;
    request.url = server_.url("/app/x");
    request.shouldHandleCookies = false;
    ASSERT_TRUE(client_.perform(request));
    // The store still holds serviceToken, which would match this address, so an empty list shows
    // that the store was not consulted.
    EXPECT_TRUE(server_.requests().at(2).cookies.empty());
}

TEST(BlockingHttpClientPlain, SecureCookiesNeverGoOverPlainHttp) {
    LoopbackHttpServer server;
    auto tls = std::make_shared<platform::TlsSettings>();
    auto cookies = std::make_shared<platform::CookieStore>();
    server.configure(*tls);
    // Names and values aside, the two cookies differ only in the fifth field, which restricts a
    // cookie to secure connections.
    cookies->setCookie({"secret", "s", ".iot.test", "/", true, false, std::nullopt});
    cookies->setCookie({"plain", "p", ".iot.test", "/", false, false, std::nullopt});
    server.on("GET", "/", ScriptedReply::text("ok"));
    BlockingHttpClient client(tls, cookies);
    ASSERT_TRUE(client.get(server.url("/")));
    auto r = server.requests().at(0);
    // The arrival of this cookie proves that domain and path match, so the absence of the other is
    // due to that one field.
    EXPECT_EQ(r.cookie("plain"), "p");
    EXPECT_FALSE(r.cookie("secret"));
}

TEST_F(BlockingHttpClientTest, RefusesACertificateThatDoesNotChainToTheConfiguredCa) {
    server_.on("GET", "/", ScriptedReply::text("ok"));
    // These three calls show that the setup works before it is altered, and they are the 3 in the
    // final count.
    ASSERT_TRUE(client_.get(server_.url("/")));
    ASSERT_TRUE(client_.get(server_.url("/", "sg.iot.test")));
    ASSERT_TRUE(client_.get(server_.addressUrl("/")));  // the certificate names 127.0.0.1 too

    // Another CA: the chain does not verify.
    LoopbackHttpsServer stranger;
    // The client has already connected with the earlier CA; the new one must still apply to its
    // next request.
    tls_->setCaFile(stranger.caFile());
    auto refused = client_.get(server_.url("/"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), BlockingHttpClient::kConnectionFailure);
    // The client's own code says only that the connection failed; the nested error tells that the
    // certificate was the cause.
    EXPECT_EQ(underlyingCode(refused.error()), UrlError::kServerCertificateUntrusted);

    // The system store knows nothing of the test CA.
    tls_->setCaFile("");
    EXPECT_EQ(underlyingCode(client_.get(server_.url("/")).error()), UrlError::kServerCertificateUntrusted);

    // The right CA but a name the certificate does not cover.
    server_.configure(*tls_);
    // Gives the name an address, so that the attempt gets as far as the certificate check instead
    // of failing at name lookup.
    tls_->mapHost("other.test", "127.0.0.1");
    EXPECT_EQ(underlyingCode(client_.get(server_.url("/", "other.test")).error()),
              UrlError::kServerCertificateUntrusted);
    // Still the three calls from the start: a refused handshake never delivers a request.
    EXPECT_EQ(server_.requestCount(), 3u);
}

TEST_F(BlockingHttpClientTest, TellsAConnectionFailureFromATimeOut) {
    // Nothing listens on this port.
    auto refused = client_.get("http://127.0.0.1:" + std::to_string(ombrik::test::unusedTcpPort()) + "/");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), BlockingHttpClient::kConnectionFailure);
    EXPECT_EQ(refused.error().localizedDescription(), "A connection failure occurred");
    EXPECT_EQ(underlyingCode(refused.error()), UrlError::kCannotConnectToHost);

    // The peer drops the connection half way.
    ScriptedReply dropped = ScriptedReply::text("partial");
    dropped.closeConnection = true;
    server_.on("GET", "/drop", dropped);
    auto lost = client_.get(server_.url("/drop"));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().code(), BlockingHttpClient::kConnectionFailure);

    // No reply within the time-out, measured on the manual clock.
    ombrik::test::ManualTime clock;
    ScriptedReply held = ScriptedReply::text("late");
    held.hold = true;
    server_.on("GET", "/slow", held);
    // Earlier calls in this test have been counted already, so the wait below is relative to this
    // number.
    std::size_t before = server_.requestCount();
    // The call blocks until the clock moves, so it runs on another thread while this one moves the
    // clock.
    auto pending = std::async(std::launch::async, [this] { return client_.get(server_.url("/slow")); });
    // The clock may move only after the request has arrived; time advanced before the call began
    // would not count towards its time-out.
    ASSERT_TRUE(server_.waitForRequests(before + 1));
    // Stops one short of the limit. The real 100 milliseconds that follow give a time-out that
    // fires too early the chance to show.
    clock.advance(BlockingHttpClient::kDefaultTimeout - 1);
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // One short plus two is one past the limit, so the call must now end.
    clock.advance(2);
    auto timedOut = pending.get();
    // Done before the assertions, since a failing ASSERT leaves the test and the reply would
    // remain held.
    server_.releaseHeldReplies();
    ASSERT_FALSE(timedOut);
    EXPECT_EQ(timedOut.error().code(), BlockingHttpClient::kTimedOut);
    EXPECT_EQ(timedOut.error().localizedDescription(), "The request timed out");
}

TEST_F(BlockingHttpClientTest, CarriesLargeRepliesAndBoundsThem) {
    std::string big(10 * 1024 * 1024, '\0');
    // The pattern repeats every 26 bytes, which divides no power of two, so a lost or swapped
    // block shows. Skipping 16384 bytes, for example, shifts the letters by 4.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    ScriptedReply reply = ScriptedReply::text(big);
    reply.contentType = "application/octet-stream";
    server_.on("GET", "/big", reply);
    auto got = client_.get(server_.url("/big"));
    ASSERT_TRUE(got) << got.error().localizedDescription();
    // Must stop the test on a mismatch: std::equal below reads as many bytes from big as the body
    // has.
    ASSERT_EQ(got->body.size(), big.size());
    EXPECT_TRUE(std::equal(got->body.begin(), got->body.end(), big.begin()));

    BlockingHttpClient small(tls_, cookies_);
    // One mebibyte against a reply of ten. A second client takes the limit, so the fixture's own
    // keeps its setting.
    small.setMaximumReplySize(1024 * 1024);
    auto refused = small.get(server_.url("/big"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), BlockingHttpClient::kReplyTooLarge);
}

TEST_F(BlockingHttpClientTest, RefusesRequestsItCannotMake) {
    // In turn: no URL at all, a scheme the client does not speak, and a path with neither scheme
    // nor host.
    for (const char* bad : {"not a url", "ftp://iot.test/x", "/relative"}) {
        auto got = client_.get(bad);
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error().code(), BlockingHttpClient::kUnableToCreateRequest) << bad;
    }
    // The line break would end the header and turn the rest of the value into a second one, so the
    // whole request is refused.
    auto injected = client_.get(server_.url("/"), {{"X-Test", "a\r\nX-Evil: 1"}});
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error().code(), BlockingHttpClient::kUnableToCreateRequest);
    // Nothing reached the server, so the refusal comes before anything is sent.
    EXPECT_EQ(server_.requestCount(), 0u);
}

namespace {

// What the sender thread of the exit test saw, read by an exit handler.
struct ExitReport {
    std::mutex mutex;
    std::condition_variable done;
    // Filled in one step under the mutex, so it holds either nothing or both results.
    std::vector<std::string> lines;
};

ExitReport& exitReport() {
    // Never deleted: the exit handler and the detached sender use it during the exit, when an
    // ordinary static might already be destroyed.
    static auto* report = new ExitReport();
    return *report;
}

std::string describe(const platform::Result<BlockingHttpClient::Reply>& reply) {
    if (reply) return "a reply";
    // Prefers the nested error's text, which names the cause more closely than the client's
    // general one.
    auto nested = platform::underlyingError(reply.error());
    return nested ? nested->localizedDescription() : reply.error().localizedDescription();
}

}  // namespace

TEST(BlockingHttpClientExit, TheProcessEndsTransfersRunningWhenItExitsAndStartsNoMore) {
    // A fresh process that makes no client before the statement, so that the
    // handler below runs after the network's own exit handler.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits only after the server has seen the first request, so a transfer is certainly
    // under way. The parent then checks for exit code 0 and for both lines on stderr.
    EXPECT_EXIT(
        {
            std::atexit([] {
                auto& report = exitReport();
                std::unique_lock lock(report.mutex);
                // The size test covers results that came in before the wait began. After 30
                // seconds the handler gives up, and the missing lines fail the match instead of
                // hanging the exit.
                report.done.wait_for(lock, std::chrono::seconds(30), [&] { return report.lines.size() == 2; });
                for (const auto& line : report.lines) std::fprintf(stderr, "%s\n", line.c_str());
            });
            auto tls = std::make_shared<platform::TlsSettings>();
            auto* server = new LoopbackHttpsServer();  // left to the exit, like the sender
            server->configure(*tls);
            ScriptedReply held = ScriptedReply::text("never");
            held.hold = true;
            server->on("GET", "/held", held);
            auto* client = new BlockingHttpClient(tls, std::make_shared<platform::CookieStore>());
            client->setTimeout(0);
            const std::string url = server->url("/held");
            std::thread([client, url] {
                // Waits for its reply without a time-out until the exit ends it;
                // the one after is refused without a connection.
                auto first = describe(client->get(url));
                // The first call can return only because the exit has begun, so this one starts
                // while the process is already ending.
                auto second = describe(client->get(url));
                auto& report = exitReport();
                // Taking the mutex before filling the lines keeps the handler from missing the
                // notification between its test and its wait.
                std::lock_guard lock(report.mutex);
                report.lines = {"first: " + first, "second: " + second};
                report.done.notify_all();
            }).detach();
            ASSERT_TRUE(server->waitForRequests(1));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "first: The process is exiting.\nsecond: The process is exiting.");
}
