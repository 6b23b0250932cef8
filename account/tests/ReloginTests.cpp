/*
 * Runs the re-login of a stored session against a scripted server and checks that it ends in
 * exactly one delegate message. The session asks the login page with its old pass token, takes new
 * tokens and a location from the JSON reply, then requests that location with a client signature
 * and picks the service token out of the cookies. Routes must be in place before the login starts.
 * Cookie store, page host and server log are shared between cases, so a loop over cases clears
 * them itself.
 */
#include <gtest/gtest.h>

#include "account/tests/ScriptedWebPage.h"
#include "platform/RunLoop.h"
#include "platform/WebPage.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "account/KNPassport.h"
#include "account/KNPassportError.h"
#include "account/RYWebViewController.h"
#include "account/tests/AccountServiceFixture.h"
#include "platform/DispatchQueue.h"
#include "platform/Url.h"
#include "platform/UrlError.h"
#include "testing/ManualTime.h"

using account_test::AccountServiceTest;
using account_test::kAccountHost;
using account_test::kServiceHost;
using account_test::RecordingSessionDelegate;
using ombrik::test::ScriptedReply;
using platform::Value;

namespace {

constexpr const char* kOldSecurity = "b2xkLXNlY3VyaXR5LWtleQ==";
constexpr const char* kNewSecurity = "bmV3LXNlY3VyaXR5LWtleS0xMjM0NTY3OA==";
// Larger than 2^53, so a JSON reader that went through a double would change its last digits, and
// the client signature computed from it would no longer match.
constexpr std::int64_t kLoginNonce = 6755399441055744123LL;
// 1700000000 seconds since 1970.
constexpr const char* kServerDateText = "Tue, 14 Nov 2023 22:13:20 GMT";
constexpr double kServerDate = 1'700'000'000.0;

std::string json(const Value& v) { return *v.toJson(); }

}  // namespace

class ReloginTest : public AccountServiceTest {
protected:
    void SetUp() override {
        AccountServiceTest::SetUp();
        queue_ = platform::DispatchQueue::serial("test.delegate");
        // The recorder is told which queue to expect, and makeSession gives the session the same
        // one. That is what lets onExpectedQueue notice a message delivered elsewhere.
        delegate_ = std::make_shared<RecordingSessionDelegate>(queue_);
    }

public:
    // Public because the lambdas in the case tables reach the fixture through a plain ReloginTest
    // reference, which cannot use protected members from inside a derived test class.
    std::string callbackUrl() const { return serviceUrl("/sts"); }

    // A session as the widget rebuilds it from the hand-off record.
    std::shared_ptr<KNPassport> makeSession() {
        // Takes delegate_ and queue_ as they are at this moment, so a test that replaces the
        // delegate must do so before the call. The pass token setter also writes the shared
        // cookie, so clearing cookies has to come before it as well.
        auto p = KNPassport::initWithUserId("1001", std::string("korvanio"), delegate_);
        p->setPassToken("pass-old");
        p->setServiceToken("svc-old");
        p->setSSecurity(kOldSecurity);
        p->setCallbackUrl(callbackUrl());
        p->setDelegateQueue(queue_);
        return p;
    }

    // A successful login reply.
    Value loginReply() const {
        Value v = Value::dictionary();
        v.set("code", platform::Value(0));
        v.set("sid", "korvanio");
        v.set("qs", "%3Fsid%3Dkorvanio");
        v.set("_sign", "c2lnbg==");
        v.set("callback", callbackUrl());
        v.set("location", serviceUrl("/sts?sign=abc"));
        v.set("passToken", "pass-new");
        // Differs from the session's "1001" and is a number, not text. A finished login must
        // therefore replace the user id and turn it into "1002".
        v.set("userId", platform::Value(1002));
        v.set("ssecurity", kNewSecurity);
        v.set("nonce", platform::Value(kLoginNonce));
        return v;
    }

    // Static because it serves as a default argument of routeService, where no object is at hand
    // to call it on.
    static ScriptedReply tokenReply() {
        ScriptedReply r = ScriptedReply::text("ok");
        // The two cookies differ in scope: the first names a parent domain, the second has no
        // Domain and so belongs to the answering host alone. The session has to find both.
        r.setCookies = {"serviceToken=svc-new; Domain=.ombrik.test; Path=/", "cUserId=cu-new; Path=/"};
        r.headers = {{"Date", kServerDateText}};
        return r;
    }

    void routeService(ScriptedReply loginPage, ScriptedReply token = tokenReply()) {
        server().on("GET", "/pass/serviceLogin", std::move(loginPage));
        server().on("GET", "/sts", token);
        // Answers exactly like "/sts", so a session that followed the wrong address would still
        // log in. Only the check of the requested path gives it away.
        server().on("GET", "/wrong", token);
    }

protected:
    // Waits for the first message, for every connection to end and for the
    // delegate queue to drain, so that a second message would be seen.
    std::vector<RecordingSessionDelegate::Event> outcome() {
        // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a
        // function that returns one. After a timeout the caller's own check of the number of
        // events ends the test.
        EXPECT_TRUE(delegate_->waitFor(1));
        EXPECT_TRUE(account_test::waitForIdleConnections());
        // The queue is serial, so the empty block runs only after every message posted before it
        // has been recorded.
        queue_->sync([] {});
        return delegate_->events();
    }

    std::shared_ptr<platform::DispatchQueue> queue_;
    std::shared_ptr<RecordingSessionDelegate> delegate_;
};

TEST_F(ReloginTest, RunsLoginPageThenServiceTokenAndReportsOneLogin) {
    Value reply = loginReply();
    // The marker before the JSON has to be cut off before parsing. The case table below sends the
    // same replies without it, so both forms must be read.
    routeService(ScriptedReply::json("&&&START&&&" + json(reply)));
    auto p = makeSession();
    p->reLogin();

    auto events = outcome();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "login");
    EXPECT_TRUE(events[0].onExpectedQueue);

    // The login page: signed with the session security held, with the
    // account cookies of the session.
    auto pages = requestsTo("/pass/serviceLogin");
    ASSERT_EQ(pages.size(), 1u);
    const auto& page = pages[0];
    EXPECT_EQ(page.method, "GET");
    EXPECT_EQ(page.queryItem("sid"), "korvanio");
    EXPECT_EQ(page.queryItem("_json"), "true");
    EXPECT_EQ(page.queryItem("callback"), callbackUrl());
    // The signed text is the method, the path, the parameters in name order with the callback not
    // percent-encoded, and last the security, all joined by "&". The old security is used because
    // the new one only arrives with this reply.
    EXPECT_EQ(page.queryItem("signature"),
              account_test::sha1Base64("GET&/pass/serviceLogin&_json=true&callback=" + callbackUrl() +
                                       "&sid=korvanio&" + kOldSecurity));
    EXPECT_EQ(page.cookie("userId"), "1001");
    EXPECT_EQ(page.cookie("passToken"), "pass-old");
    EXPECT_EQ(page.cookie("deviceId"), account_test::kVendorDeviceId);
    EXPECT_EQ(page.cookie("sdkVersion"), "iOS-0.1.9");
    EXPECT_NE(page.header("User-Agent").value_or("").find("zadUzodovorARI/0.1.9"), std::string::npos);
    // Both host names lead to the same server, so the Host header is the only sign of which
    // service the session meant to reach.
    EXPECT_EQ(page.header("Host"), std::string(kAccountHost) + ":" + std::to_string(server().port()));

    // The service-token step: the location with the client signature of the
    // new nonce under the new security, percent-encoded, and no signature.
    auto tokens = requestsTo("/sts");
    ASSERT_EQ(tokens.size(), 1u);
    const std::string clientSign =
        account_test::sha1Base64("nonce=" + std::to_string(kLoginNonce) + "&" + kNewSecurity);
    // The location already has the query "sign=abc", so the client signature is joined with "&"
    // and not "?". It is Base64 text, whose "+", "/" and "=" would be misread in a query if they
    // were not percent-encoded.
    EXPECT_EQ(tokens[0].query, "sign=abc&clientSign=" + platform::url::percentEncode(clientSign));
    EXPECT_FALSE(tokens[0].queryItem("signature"));
    EXPECT_EQ(tokens[0].header("Host"), std::string(kServiceHost) + ":" + std::to_string(server().port()));

    // The session now holds the new tokens.
    EXPECT_TRUE(p->isSessionValid());
    EXPECT_EQ(p->serviceToken(), "svc-new");
    EXPECT_EQ(p->passToken(), "pass-new");
    EXPECT_EQ(p->userId(), "1002");
    EXPECT_EQ(p->sSecurity(), kNewSecurity);
    EXPECT_EQ(p->nonce(), kLoginNonce);
    EXPECT_EQ(p->cUserId(), "cu-new");
    // Stops the test if there is no date, as the next line reads through it. The value comes from
    // the Date header of the service-token reply.
    ASSERT_TRUE(p->serverDate());
    EXPECT_DOUBLE_EQ(p->serverDate()->secondsSince1970, kServerDate);
    // Keeps the location as the server gave it, without the clientSign that was added for the
    // request.
    EXPECT_EQ(p->serviceTokenUrl(), serviceUrl("/sts?sign=abc"));
    auto meta = p->loginRuntimeMetaData();
    EXPECT_EQ(meta.qs(), "%3Fsid%3Dkorvanio");
    EXPECT_EQ(meta.sign(), "c2lnbg==");
    // The new pass token went to the shared store for the next login page.
    EXPECT_EQ(cookie("passToken")->value, "pass-new");
}

// Each row is one way a re-login can go, and each must give one message: "login", "failed",
// "invalid" or "webview". Failures after the login page must also leave the old service token in
// place where a row checks it.
TEST_F(ReloginTest, EachRoadEndsInExactlyOneOutcome) {
    struct Case {
        const char* name;
        // Runs on the finished session just before the login starts, or is null when the ordinary
        // session will do.
        std::function<void(KNPassport&)> setup;
        // A function and not a ready reply, because the addresses inside it contain the port of
        // the running server and so need the fixture.
        std::function<ScriptedReply(const ReloginTest&)> loginPage;
        // None means the ordinary token reply with its new service token.
        std::optional<ScriptedReply> token;
        const char* kind;
        // Compared only when the event carries an error. In the rows that expect "login" or
        // "webview" the 0 is a filler.
        std::int64_t code;
        // The path and host the service-token request must have gone to;
        // none when there must be no such request.
        const char* tokenPath;
        const char* tokenHost;
        std::function<void(const ReloginTest&, const KNPassport&, const std::optional<platform::Error>&)> check;
        const char* domain = KNPassportErrorDomain;
    };
    // Starts from the good reply and changes one thing, so a row differs from success only in what
    // its name says. The change is captured by value because the returned function is called long
    // after this one has ended.
    auto withReply = [](std::function<void(Value&)> change) {
        return [change](const ReloginTest& t) {
            Value v = t.loginReply();
            change(v);
            return ScriptedReply::json(json(v));
        };
    };
    auto raw = [](ScriptedReply r) { return [r](const ReloginTest&) { return r; }; };
    auto same = [](Value&) {};
    ScriptedReply tokenWithoutCookie = ScriptedReply::text("ok");
    ScriptedReply tokenFails = ScriptedReply::text("busy", 500);

    // Declared before the table because one row's set-up fills it by reference. It stays null for
    // the other rows, and the closing of pages at the end of the loop is skipped for them.
    std::shared_ptr<account_test::ScriptedHost> pageHost;
    const Case cases[] = {
        {"success", nullptr, withReply(same), std::nullopt, "login", 0, "/sts", kServiceHost, nullptr},
        {"pass token refused", nullptr,
         raw(ScriptedReply::json(R"({"code":70016,"sid":"korvanio","qs":"q","_sign":"s","callback":"c"})")),
         std::nullopt, "failed", 70016, nullptr, nullptr,
         [](const ReloginTest&, const KNPassport&, const std::optional<platform::Error>& e) {
             EXPECT_EQ(e->userInfo().getString("qs"), "q");
         }},
        {"server code as text", nullptr, raw(ScriptedReply::json(R"({"code":"70016","desc":"x"})")), std::nullopt,
         "failed", 70016, nullptr, nullptr, nullptr},
        {"no location", nullptr, withReply([](Value& v) { v.erase("location"); }), std::nullopt, "failed", 10003,
         nullptr, nullptr, nullptr},
        {"no pass token", nullptr, withReply([](Value& v) { v.erase("passToken"); }), std::nullopt, "failed",
         10003, nullptr, nullptr, nullptr},
        {"empty pass token", nullptr, withReply([](Value& v) { v.set("passToken", ""); }), std::nullopt, "failed",
         10003, nullptr, nullptr, nullptr},
        {"no user id", nullptr, withReply([](Value& v) { v.erase("userId"); }), std::nullopt, "failed", 10003,
         nullptr, nullptr, nullptr},
        {"null user id", nullptr, withReply([](Value& v) { v.set("userId", Value()); }), std::nullopt, "failed",
         10003, nullptr, nullptr, nullptr},
        {"no session security, so no client sign", nullptr, withReply([](Value& v) { v.erase("ssecurity"); }),
         std::nullopt, "failed", 10003, nullptr, nullptr, nullptr},
        {"plain text", nullptr, raw(ScriptedReply::text("<html>sign in</html>")), std::nullopt, "failed", 10003,
         nullptr, nullptr, nullptr},
        {"empty object", nullptr, raw(ScriptedReply::json("{}")), std::nullopt, "failed", 10003, nullptr, nullptr,
         nullptr},
        {"JSON array", nullptr, raw(ScriptedReply::json(R"([{"code":0}])")), std::nullopt, "failed", 10003,
         nullptr, nullptr, nullptr},
        {"security notification with UI: the page is shown, its outcome decides",
         [&pageHost](KNPassport&) {
             pageHost = std::make_shared<account_test::ScriptedHost>();
             // With a host in place the session shows the notification page and reports "webview".
             // The next row sends the same reply with no host and gets -2005.
             platform::WebPageHost::setShared(pageHost);
         },
         withReply([](Value& v) { v.set("notificationUrl", "/pass/notice?id=7"); }), std::nullopt, "webview", 0,
         nullptr, nullptr, nullptr},
        {"security notification with UI but no page host: -2005 at once", nullptr,
         withReply([](Value& v) { v.set("notificationUrl", "/pass/notice?id=7"); }), std::nullopt, "failed", -2005,
         nullptr, nullptr,
         [](const ReloginTest& t, const KNPassport& p, const std::optional<platform::Error>& e) {
             // The reply holds only a path. The error carries it made absolute on the account
             // host, so the receiver can open it as it is.
             EXPECT_EQ(e->userInfo().getString("notificationFullUrl"), t.accountUrl("/pass/notice?id=7"));
             EXPECT_EQ(p.serviceToken(), "svc-old");
         }},
        {"security notification without UI", [](KNPassport& p) { p.setAllowUIDuringReLogin(false); },
         withReply([](Value& v) {
             v.set("notificationUrl", "/pass/notice?id=7");
             v.set("phone", "138****0000");
         }),
         std::nullopt, "failed", -2005, nullptr, nullptr,
         [](const ReloginTest& t, const KNPassport& p, const std::optional<platform::Error>& e) {
             EXPECT_EQ(e->userInfo().getString("notificationFullUrl"), t.accountUrl("/pass/notice?id=7"));
             // The masked number is taken from the reply although the login stops here, while the
             // service token stays as it was.
             EXPECT_EQ(p.maskedPhone(), "138****0000");
             EXPECT_EQ(p.serviceToken(), "svc-old");
         }},
        {"status 401 with a login body", nullptr,
         [](const ReloginTest& t) { return ScriptedReply::json(json(t.loginReply()), 401); }, std::nullopt,
         "failed", 401, nullptr, nullptr, nullptr},
        {"status 500", nullptr, raw(ScriptedReply::text("down", 500)), std::nullopt, "failed", 500, nullptr,
         nullptr, nullptr},
        {"token step answers 500", nullptr, withReply(same), tokenFails, "failed", 500, "/sts", kServiceHost,
         nullptr},
        {"no service token anywhere", [](KNPassport& p) { p.setServiceToken(std::nullopt); }, withReply(same),
         tokenWithoutCookie, "failed", -102, "/sts", kServiceHost, nullptr},
        {"no new service token: failed, the old one stays", nullptr, withReply(same), tokenWithoutCookie, "failed",
         -102, "/sts", kServiceHost,
         [](const ReloginTest&, const KNPassport& p, const std::optional<platform::Error>&) {
             // The token still held must not be mistaken for a success: no new cookie means -102,
             // but the old value is not thrown away either.
             EXPECT_EQ(p.serviceToken(), "svc-old");
         }},
        {"the old service token handed out again: failed", nullptr, withReply(same),
         [] {
             ScriptedReply r = ScriptedReply::text("ok");
             // A cookie does arrive, but with the value the session already holds. That counts as
             // no new token and ends in -102 like a missing one.
             r.setCookies.push_back("serviceToken=svc-old; Path=/");
             return r;
         }(),
         "failed", -102, "/sts", kServiceHost, nullptr},
        {"a plain-HTTP step on another host is not followed", nullptr,
         withReply([](Value& v) { v.set("location", "http://elsewhere.example/steal?x=1"); }), std::nullopt,
         "failed", 10003, nullptr, nullptr, nullptr},
        {"an HTTPS step on another host is not followed", nullptr,
         withReply([](Value& v) { v.set("location", "https://elsewhere.example/sts?x=1"); }), std::nullopt,
         "failed", 10003, nullptr, nullptr, nullptr},
        {"Location beside location", nullptr,
         withReply([](Value& v) {
             std::string right = *v.getString("location");
             // Keeps everything before "/sts" and puts "/wrong" after it: a decoy on the same host
             // and port that also answers with a good token. The login passes only if the
             // capitalised key wins over the other.
             std::string wrong = right.substr(0, right.find("/sts")) + "/wrong";
             v.set("Location", right);
             v.set("location", wrong);
         }),
         std::nullopt, "login", 0, "/sts", kServiceHost, nullptr},
        {"relative location", nullptr, withReply([](Value& v) { v.set("location", "/sts?sign=abc"); }),
         std::nullopt, "login", 0, "/sts", kAccountHost,
         [](const ReloginTest& t, const KNPassport& p, const std::optional<platform::Error>&) {
             // A relative location is resolved against the account host that sent it, so this row
             // expects kAccountHost in the token request and not the service host.
             EXPECT_EQ(p.serviceTokenUrl(), t.accountUrl("/sts?sign=abc"));
         }},
        {"session without sid", [](KNPassport& p) { p.setSid(std::nullopt); }, withReply(same), std::nullopt,
         "login", 0, nullptr, nullptr,
         [](const ReloginTest& t, const KNPassport& p, const std::optional<platform::Error>&) {
             // Without a sid the page is asked for "passport", and the login then ends with the
             // new pass token and no service-token request, although the reply contains a
             // location.
             EXPECT_EQ(t.requestsTo("/pass/serviceLogin").at(0).queryItem("sid"), "passport");
             EXPECT_EQ(p.passToken(), "pass-new");
         }},
        {"no pass token", [](KNPassport& p) { p.setPassToken(std::nullopt); }, withReply(same), std::nullopt,
         "invalid", -103, nullptr, nullptr,
         [](const ReloginTest& t, const KNPassport&, const std::optional<platform::Error>& e) {
             EXPECT_EQ(e->localizedDescription(), "Token expired");
             // A pass token of none ends at once with "invalid", and nothing is sent. The next row
             // shows the difference: an empty one still goes to the server, which refuses it with
             // 70016.
             EXPECT_EQ(t.server().requestCount(), 0u);
         }},
        {"empty pass token still asks", [](KNPassport& p) { p.setPassToken(""); },
         raw(ScriptedReply::json(R"({"code":70016,"sid":"korvanio"})")), std::nullopt, "failed", 70016, nullptr,
         nullptr, nullptr},
        {"connection dropped", nullptr,
         [](const ReloginTest&) {
             ScriptedReply r = ScriptedReply::json("{}");
             // The failure comes from the connection and not from a reply, so this row names the
             // URL error domain in place of the default one.
             r.closeConnection = true;
             return r;
         },
         std::nullopt, "failed", platform::UrlError::kNetworkConnectionLost, nullptr, nullptr, nullptr,
         platform::UrlError::kDomain},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server().clearRequests();
        // Has to come before makeSession, whose setters write the session's cookies again; the
        // other way round, the login page would be asked without them.
        platform::CookieStore::shared()->deleteAllCookies();
        delegate_ = std::make_shared<RecordingSessionDelegate>(queue_);
        routeService(c.loginPage(*this), c.token.value_or(tokenReply()));
        auto p = makeSession();
        // Comes after makeSession so that a row can take away or replace what the ordinary session
        // was given.
        if (c.setup) c.setup(*p);
        p->reLogin();

        auto events = outcome();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, c.kind);
        EXPECT_TRUE(events[0].onExpectedQueue);
        if (events[0].error) {
            EXPECT_EQ(events[0].error->domain(), c.domain);
            EXPECT_EQ(events[0].error->code(), c.code);
        }
        std::vector<ombrik::test::RecordedRequest> tokenRequests = requestsTo("/sts");
        auto wrong = requestsTo("/wrong");
        // Both paths are counted together. A session that tried "/wrong" first and "/sts" after it
        // would show two requests and fail, even though it ended logged in.
        tokenRequests.insert(tokenRequests.end(), wrong.begin(), wrong.end());
        if (c.tokenPath) {
            ASSERT_EQ(tokenRequests.size(), 1u);
            EXPECT_EQ(tokenRequests[0].path, c.tokenPath);
            EXPECT_EQ(tokenRequests[0].header("Host"),
                      std::string(c.tokenHost) + ":" + std::to_string(server().port()));
        } else {
            EXPECT_TRUE(tokenRequests.empty());
        }
        if (c.check) c.check(*this, *p, events[0].error);
        // A page left shown keeps itself; the test closes it.
        if (pageHost) {
            // The message may be recorded before the page is up, so the main run loop is turned
            // until the host has seen one. Closing too early would find nothing to close.
            EXPECT_TRUE(platform::RunLoop::main()->runUntil([&] { return pageHost->count() > 0; }, 10));
            for (const auto& shown : pageHost->pages) {
                // The host holds its client weakly, so lock may give null, and the cast gives null
                // for any other kind of client. Both are passed over.
                if (auto page = std::dynamic_pointer_cast<RYWebViewController>(shown.client.lock())) page->hide();
            }
            pageHost.reset();
        }
        // Done after every row: a host left behind would make the following "no page host" row
        // show a page instead of failing with -2005.
        platform::WebPageHost::setShared(nullptr);
    }
}

TEST_F(ReloginTest, UntrustedCertificateCancelsTheConnection) {
    routeService(ScriptedReply::json(json(loginReply())));
    // The host names still lead to the server, but its CA is not trusted.
    platform::TlsSettings::shared()->setCaFile("");
    auto p = makeSession();
    p->reLogin();

    auto events = outcome();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].error);
    EXPECT_EQ(events[0].error->domain(), platform::UrlError::kDomain);
    // The outer error says only that the connection was cancelled. The reason, an untrusted
    // certificate, lies deeper in the chain of underlying errors and is looked up there.
    EXPECT_EQ(events[0].error->code(), platform::UrlError::kCancelled);
    EXPECT_TRUE(platform::errorChainContains(*events[0].error, platform::UrlError::kDomain,
                                             platform::UrlError::kServerCertificateUntrusted));
    // The connection ended during the TLS handshake, so no HTTP request, and no cookie or token in
    // one, ever reached the server.
    EXPECT_EQ(server().requestCount(), 0u);
    EXPECT_EQ(p->serviceToken(), "svc-old");
}

TEST_F(ReloginTest, WithoutDelegateQueueMessagesArriveOnTheMainQueue) {
    ombrik::test::ManualTime time;
    routeService(ScriptedReply::json(json(loginReply())));
    // Made without a queue, in contrast to the fixture's own, so here onExpectedQueue stands for
    // the main queue.
    auto delegate = std::make_shared<RecordingSessionDelegate>();
    auto p = makeSession();
    p->setDelegateQueue(nullptr);
    p->setSessionDelegate(delegate);
    p->reLogin();

    // Messages for the main queue run only while this thread turns it. The fixture's outcome()
    // would just block here and never see one.
    ASSERT_TRUE(time.runMainUntil([&] { return !delegate->events().empty(); }));
    ASSERT_TRUE(account_test::waitForIdleConnections());
    // Drains the main queue once the connections have ended, so that a second message would be
    // recorded before the count.
    time.runUntilIdle();
    auto events = delegate->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "login");
    EXPECT_TRUE(events[0].onExpectedQueue);
}

TEST_F(ReloginTest, LoginPageThatNeverAnswersFailsAfterSixtySecondsOfClock) {
    ombrik::test::ManualTime time;
    ScriptedReply held = ScriptedReply::json(json(loginReply()));
    // The server takes the request but keeps the reply back until it is released, so only the
    // clock can end this login.
    held.hold = true;
    routeService(held);
    auto p = makeSession();
    p->reLogin();

    // The clock may move only after the request has gone out. Moved earlier, the 59 seconds would
    // pass before the timeout had begun to count.
    ASSERT_TRUE(server().waitForRequests(1));
    time.advance(59);
    // 59 seconds are not enough, checked with a short real wait for a message. Another 1.5 make
    // 60.5 and cross the limit of 60.
    EXPECT_FALSE(delegate_->waitFor(1, 0.2));
    time.advance(1.5);
    auto events = outcome();
    // Comes after the outcome, so the late reply cannot have caused it, and before the ASSERT
    // lines, which would leave the test early and keep the reply held.
    server().releaseHeldReplies();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].error);
    EXPECT_EQ(events[0].error->domain(), platform::UrlError::kDomain);
    EXPECT_EQ(events[0].error->code(), platform::UrlError::kTimedOut);
}

// Replies of the other account paths, routed by the session.
TEST_F(ReloginTest, RepliesAreRoutedByPath) {
    // These rows skip reLogin and start one request on a given path, and the session chooses how
    // to read the reply by that path. A verified phone arrives as a "failed" message too: its
    // code, KNPassportErrorPhoneVerified, is what tells it from a real failure.
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        std::function<void(ReloginTest&)> routes;
        const char* kind;
        std::int64_t code;
        std::function<void(ReloginTest&)> check;
    };
    const Case cases[] = {
        {"phone ticket sent", "POST", "/auth/sendPhoneTicket",
         [](ReloginTest& t) { t.server().on("POST", "/auth/sendPhoneTicket", ScriptedReply::json(R"({"code":0,"r":1})")); },
         "ticket", 0, nullptr},
        {"phone verified", "GET", "/auth/verifyPhone",
         [](ReloginTest& t) { t.server().on("GET", "/auth/verifyPhone", ScriptedReply::json(R"({"location":"x"})")); },
         "failed", KNPassportErrorPhoneVerified, nullptr},
        {"verify without location", "GET", "/auth/verifyPhone",
         [](ReloginTest& t) { t.server().on("GET", "/auth/verifyPhone", ScriptedReply::json(R"({"r":1})")); },
         "failed", 10003, nullptr},
        {"verify post follows its location", "POST", "/auth/verifyPhone",
         [](ReloginTest& t) {
             Value v = Value::dictionary();
             // The address leads back to the same path, and only the method separates the two
             // routes. The POST is answered with this location, the session follows it with a GET,
             // and that reply's own location ends the row as a verified phone.
             v.set("location", t.accountUrl("/auth/verifyPhone?t=1"));
             t.server().on("POST", "/auth/verifyPhone", ScriptedReply::json(json(v)));
             t.server().on("GET", "/auth/verifyPhone", ScriptedReply::json(R"({"location":"done"})"));
         },
         "failed", KNPassportErrorPhoneVerified,
         [](ReloginTest& t) {
             auto follow = t.requestsTo("/auth/verifyPhone");
             ASSERT_EQ(follow.size(), 2u);
             EXPECT_EQ(follow[1].method, "GET");
             EXPECT_EQ(follow[1].queryItem("t"), "1");
             // The session adds "_json" to an address it follows and keeps the query that was
             // already there, here t=1.
             EXPECT_EQ(follow[1].queryItem("_json"), "true");
         }},
        {"failed service step follows its url to a login reply", "GET", "/auth/service",
         [](ReloginTest& t) {
             Value v = Value::dictionary();
             // A code other than 0 would be a failure by itself, but the url beside it gives the
             // session a way on. From there it goes to "/auth/check", gets a full login reply and
             // ends with the service-token request to "/sts".
             v.set("code", platform::Value(1));
             v.set("url", t.accountUrl("/auth/check?step=2"));
             t.server().on("GET", "/auth/service", ScriptedReply::json(json(v)));
             t.server().on("GET", "/auth/check", ScriptedReply::json(json(t.loginReply())));
             t.server().on("GET", "/sts", tokenReply());
         },
         "login", 0,
         [](ReloginTest& t) { EXPECT_EQ(t.requestsTo("/sts").size(), 1u); }},
        {"failed check without location", "GET", "/auth/check",
         [](ReloginTest& t) { t.server().on("GET", "/auth/check", ScriptedReply::json(R"({"code":3})")); },
         "failed", 10003, nullptr},
        {"path nobody expects", "GET", "/pass/somethingElse",
         [](ReloginTest& t) { t.server().on("GET", "/pass/somethingElse", ScriptedReply::json(R"({"code":0,"a":1})")); },
         "failed", KNPassportErrorUnexpectedURL, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server().clearRequests();
        // A new recorder for each row, so that the single event belongs to this request and not to
        // the one before.
        delegate_ = std::make_shared<RecordingSessionDelegate>(queue_);
        c.routes(*this);
        auto p = makeSession();
        Value params = Value::dictionary();
        params.set("user", "1001");
        // Stops here if the request could not be started, as no message would follow and outcome()
        // would wait in vain.
        ASSERT_TRUE(p->requestWithURL(std::string(c.path), params, {}, std::string(c.method), p, false, nullptr));
        auto events = outcome();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, c.kind);
        if (events[0].error) {
            EXPECT_EQ(events[0].error->code(), c.code);
        }
        if (c.check) c.check(*this);
    }
}
