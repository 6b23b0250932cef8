// The engine's account-service items: the login cookies (Secure where they
// carry a secret), the router and social-login cookie operations, the cookie
// listing, the server-time read and the recharge balance.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/KNPassport.h"
#include "cloud/QZAccount.h"
#include "cloud/QZNetworkEngine.h"
#include "cloud/QZPassportManager.h"
#include "cloud/tests/CloudSimFixture.h"
#include "core/QZCoreContext.h"
#include "platform/CookieStore.h"
#include "platform/DeviceFacts.h"
#include "platform/DispatchQueue.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/TlsSettings.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/Sandbox.h"

namespace {

using ombrik::test::LoopbackHttpServer;
using ombrik::test::LoopbackHttpsServer;
using ombrik::test::ScriptedReply;

// Checks the engine's cookie operations, its server-time read and its recharge balance request
// against loopback servers. The first fixture puts an account with three different tokens on a
// fresh core context and serves one host name over both HTTPS and plain HTTP, so a test can
// compare what the cookie store holds with what a server really receives. The second builds on the
// cloud simulator and counts the callbacks of a balance request. Cookie store, TLS settings,
// device facts and log sink are shared beyond a single test, so set-up and tear-down have to put
// them back.
constexpr const char* kPassToken = "V1:pass-secret-77";
constexpr const char* kRouterToken = "router-secret-88";
constexpr const char* kServiceToken = "service-secret-99";

// Returns every match rather than the first, so a test can assert exactly one cookie or none. The
// same name under two domains gives two entries, as with "locale".
std::vector<platform::HttpCookie> cookiesNamed(const std::string& name) {
    std::vector<platform::HttpCookie> found;
    for (const auto& c : platform::CookieStore::shared()->cookies()) {
        if (c.name == name) found.push_back(c);
    }
    return found;
}

// What the log received while a test captured it.
std::mutex logMutex;
// Guarded by logMutex; holds message texts in order of arrival.
std::vector<std::string> logLines;
// The message is a view that does not own its characters, so a copy is kept. The other two
// arguments are dropped: the assertions look at message text alone.
void captureLog(platform::log::Level, std::string_view, std::string_view message) {
    std::lock_guard lock(logMutex);
    logLines.emplace_back(message);
}

// An account with a session (pass token), a service token and a router token,
// on a core context of the test's own; the account service and a plain-HTTP
// twin of it on one loopback address.
class EngineAccountItemsTest : public ombrik::test::SandboxTest {
protected:
    // The steps depend on each other: the scope has to be in place before the passport manager is
    // asked for, so that the account lands in this test's context, and the servers have to exist
    // before their port can go into the settings.
    void SetUp() override {
        facts_ = std::make_shared<platform::FakeDeviceFacts>();
        facts_->systemVersionValue = "9.3.2";
        facts_->machineValue = "x86_64";
        platform::DeviceFacts::setShared(facts_);
        context_ = std::make_unique<QZCoreContext>();
        scope_ = std::make_unique<QZCoreContext::Scope>(*context_);

        LoopbackHttpsServer::Options options;
        options.hostNames = {"account.test"};
        options.address = "127.0.0.61";
        options.threads = 4;
        https_ = std::make_unique<LoopbackHttpsServer>(options);
        // Both servers take the same options, so host name and address agree and the scheme is
        // what sets them apart. Cookies are not separated by port, which lets one stored cookie be
        // tried against both.
        http_ = std::make_unique<LoopbackHttpServer>(options);
        https_->configure(*platform::TlsSettings::shared());
        http_->configure(*platform::TlsSettings::shared());
        // The setting carries host and port, while the login cookies are expected on the bare
        // domain "account.test".
        sandbox().setInfo(QZNetworkEngine::kAccountServiceHostKey,
                          platform::Value("account.test:" + std::to_string(https_->port())));

        auto passport = KNPassport::initWithUserId(std::string("1000001"), std::string("korvanio"));
        passport->setPassToken(std::string(kPassToken));
        passport->setServiceToken(std::string(kServiceToken));
        account_ = std::make_shared<QZAccount>();
        account_->setPassport(passport);
        account_->setUserId(std::string("1000001"));
        // The router token sits on the account itself, the other two on its passport, so a test
        // can take it away and leave the login session alone.
        account_->setZoWifiServiceToken(std::string(kRouterToken));
        account_->setState(QZAccount::StateValid);
        QZPassportManager::sharedSingleton()->setCurrentAccount(account_);
        // Only what the engine stores from here on.
        platform::CookieStore::shared()->deleteAllCookies();
    }

    // The empty block returns once the work queued before it on the common queue has run, and the
    // idle loop then delivers what that work posted to the main thread. Only after that may the
    // context go, and the servers stop once the engine's clients are gone with it.
    void TearDown() override {
        network_common_queue()->sync([] {});
        platform::RunLoop::main()->runUntilIdle();
        scope_.reset();
        context_.reset();
        https_->stop();
        http_->stop();
        platform::TlsSettings::shared()->reset();
        platform::CookieStore::shared()->deleteAllCookies();
        platform::DeviceFacts::setShared(nullptr);
        platform::log::setSink(nullptr);
    }

    // The cookies a plain GET through a client of the shared store carried.
    static std::vector<std::pair<std::string, std::string>> cookiesSentTo(ombrik::test::ScriptedHttpServer& server) {
        // Earlier requests are dropped so that the last one recorded is this probe.
        server.clearRequests();
        server.on("GET", "/probe", ScriptedReply::text("ok"));
        auto client = platform::HttpClient::create();
        bool done = false;
        // The reply is the bare text "ok" and not JSON, so the client gets the plain response
        // serializer.
        client->setResponseSerializer(std::make_shared<platform::HttpResponseSerializer>());
        client->GET(
            server.url("/probe"), platform::Value(),
            [&](const std::shared_ptr<platform::HttpTask>&, const platform::Value&) { done = true; },
            [&](const std::shared_ptr<platform::HttpTask>&, const platform::Error& e) {
                ADD_FAILURE() << e.description();
                done = true;
            });
        // The callbacks hold `done` by reference, so the loop runs here until one of them has set
        // it.
        EXPECT_TRUE(platform::RunLoop::main()->runUntil([&] { return done; }, 10));
        EXPECT_TRUE(server.waitForRequests(1, 10));
        auto requests = server.requests();
        // The ASSERT macros need a function that returns void. This helper returns a list, so it
        // records a failure with EXPECT and leaves by itself before back() would touch an empty
        // vector.
        if (requests.empty()) return {};
        return requests.back().cookies;
    }

    std::shared_ptr<platform::FakeDeviceFacts> facts_;
    // Declared before the scope that refers to it: members are destroyed in reverse order, so the
    // scope goes first here too, as in TearDown.
    std::unique_ptr<QZCoreContext> context_;
    std::unique_ptr<QZCoreContext::Scope> scope_;
    std::unique_ptr<LoopbackHttpsServer> https_;
    std::unique_ptr<LoopbackHttpServer> http_;
    std::shared_ptr<QZAccount> account_;
};

// Works on the name and value pairs a server received, where cookiesNamed reads the store. Names
// must match exactly; values are not looked at.
bool hasCookie(const std::vector<std::pair<std::string, std::string>>& cookies, const std::string& name) {
    for (const auto& [n, v] : cookies) {
        if (n == name) return true;
    }
    return false;
}

// Checks the rule in the store and then on the wire. "userId" is the control: it reaches the HTTP
// server, so host and path do match there, and the missing "passToken" can only come from its
// Secure flag.
TEST_F(EngineAccountItemsTest, ThePassTokenCookieGoesOverHttpsOnly) {
    QZNetworkEngine::setLoginCookies();
    auto pass = cookiesNamed("passToken");
    ASSERT_EQ(pass.size(), 1u);
    EXPECT_EQ(pass[0].domain, "account.test");
    EXPECT_TRUE(pass[0].secure);
    EXPECT_TRUE(pass[0].isSessionOnly());

    auto overHttps = cookiesSentTo(*https_);
    EXPECT_TRUE(hasCookie(overHttps, "passToken"));
    EXPECT_TRUE(hasCookie(overHttps, "userId"));
    auto overHttp = cookiesSentTo(*http_);
    EXPECT_FALSE(hasCookie(overHttp, "passToken"));
    EXPECT_TRUE(hasCookie(overHttp, "userId"));  // not a secret: it still goes
}

// Every cookie operation: where each cookie lands and which ones are Secure.
TEST_F(EngineAccountItemsTest, CookieOperationsTable) {
    struct Expect {
        const char* name;
        const char* domain;
        const char* value;  // null: any
        bool secure;
    };
    struct Row {
        const char* operation;
        std::function<void()> run;
        std::vector<Expect> cookies;  // exactly these, in any order
    };
    // Tokens are Secure wherever they appear; ids and locales are not. A leading dot makes a
    // domain cover its subdomains, while a name without one stands for that host alone. The first
    // three operations each store "locale" under two domains, which counts as two cookies.
    const std::vector<Row> rows = {
        {"login cookies",
         [] { QZNetworkEngine::setLoginCookies(); },
         {{"passToken", "account.test", kPassToken, true},
          {"userId", "account.test", "1000001", false},
          {"locale", ".api.iot.test", "en", false},
          {"locale", ".home.iot.test", "en", false}}},
        {"request cookies",
         [] { QZNetworkEngine::setRequestCookies(); },
         {{"serviceToken", ".api.iot.test", kServiceToken, true},
          {"userId", ".api.iot.test", "1000001", false},
          {"locale", ".api.iot.test", "en", false},
          {"locale", ".home.iot.test", "en", false}}},
        {"router cookies",
         [] { QZNetworkEngine::setZoWifiRequestCookies(); },
         {{"serviceToken", "router.iot.test", kRouterToken, true},
          {"userId", "router.iot.test", "1000001", false},
          {"locale", ".api.iot.test", "en", false},
          {"locale", ".home.iot.test", "en", false}}},
        {"social login reset with an open id",
         [] {
             // Fills the store first so that the reset has something to remove: four login cookies
             // go in, and only the open id may be left.
             QZNetworkEngine::setLoginCookies();
             QZNetworkEngine::resetCookiesForAccountWeiXin(std::string("open-1"));
         },
         {{"sns_weixin_openId", ".account.test", "open-1", false}}},
        {"social login reset without an open id",
         [] {
             // The same with the four request cookies; without an open id nothing takes their
             // place, so the store ends up empty.
             QZNetworkEngine::setRequestCookies();
             QZNetworkEngine::resetCookiesForAccountWeiXin(std::nullopt);
         },
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.operation);
        // Rows share one store, and leftovers of the row before would upset the count below.
        platform::CookieStore::shared()->deleteAllCookies();
        row.run();
        const auto stored = platform::CookieStore::shared()->cookies();
        // With the size equal and each expected cookie found below, there is no room for an extra
        // one, because no row lists the same name and domain twice.
        EXPECT_EQ(stored.size(), row.cookies.size());
        for (const auto& expect : row.cookies) {
            bool found = false;
            for (const auto& c : stored) {
                // Name and domain together identify a cookie here; by name alone the two "locale"
                // cookies would be confused.
                if (c.name != expect.name || c.domain != expect.domain) continue;
                found = true;
                if (expect.value) {
                    EXPECT_EQ(c.value, expect.value) << expect.name;
                }
                EXPECT_EQ(c.secure, expect.secure) << expect.name << " on " << expect.domain;
                EXPECT_EQ(c.path, "/");
            }
            EXPECT_TRUE(found) << expect.name << " on " << expect.domain;
        }
    }
}

// A missing router token must not wipe a token that is already stored. Exactly one "serviceToken"
// with the old value shows that it was neither removed, replaced nor joined by a second one.
TEST_F(EngineAccountItemsTest, RouterCookiesWithoutARouterTokenKeepTheOlderOne) {
    account_->setZoWifiServiceToken(std::nullopt);
    platform::HttpCookie old;
    old.name = "serviceToken";
    old.value = "older-router-token";
    old.domain = "router.iot.test";
    platform::CookieStore::shared()->setCookies({old});
    QZNetworkEngine::setZoWifiRequestCookies();
    auto tokens = cookiesNamed("serviceToken");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].value, "older-router-token");
}

// All three cookie operations run first so that each of the three tokens is in the store and could
// leak into a line.
TEST_F(EngineAccountItemsTest, PrintCookiesListsEveryCookieWithoutItsValue) {
    QZNetworkEngine::setLoginCookies();
    QZNetworkEngine::setRequestCookies();
    QZNetworkEngine::setZoWifiRequestCookies();
    const auto stored = platform::CookieStore::shared()->cookies();
    {
        // The braces release the lock before printCookies runs. captureLog takes the same mutex,
        // which is not recursive, so holding it across the call would deadlock.
        std::lock_guard lock(logMutex);
        logLines.clear();
    }
    platform::log::setSink(&captureLog);
    QZNetworkEngine::printCookies();
    platform::log::setSink(nullptr);
    std::lock_guard lock(logMutex);
    ASSERT_EQ(logLines.size(), stored.size());
    // Line i is compared with cookie i, so the listing has to log one line per cookie in the order
    // of the store.
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_NE(logLines[i].find(stored[i].name), std::string::npos) << logLines[i];
        EXPECT_NE(logLines[i].find(stored[i].domain), std::string::npos) << logLines[i];
    }
    for (const auto& line : logLines) {
        // The user id is kept out of the log like the tokens. The locale value "en" could not be
        // searched for this way, since those letters also occur in the name "serviceToken".
        for (const char* secret : {kPassToken, kServiceToken, kRouterToken, "1000001"}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
    EXPECT_EQ(QZNetworkEngine::describeCookie(stored.front()).find(stored.front().value), std::string::npos);
}

// The server-time read: the account service's "Date" with the login cookies,
// which are gone again whichever way it ends.
TEST_F(EngineAccountItemsTest, ServerTimeFromTheLoginPage) {
    struct Row {
        const char* name;
        int status;
        std::optional<std::string> date;
        // Seconds since 1970, or null where no time can be had. For 6 Nov 1994, 08:49:37 GMT: 9075
        // full days * 86400 + 31777 s = 784111777.
        std::optional<double> expected;
    } rows[] = {
        {"date", 200, "Sun, 06 Nov 1994 08:49:37 GMT", 784111777.0},
        {"any body, another success status", 204, "Sun, 06 Nov 1994 08:49:37 GMT", 784111777.0},
        {"no Date header", 200, std::nullopt, std::nullopt},
        {"a Date that is no date", 200, "yesterday", std::nullopt},
        {"failed request", 503, "Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
    };
    auto engine = QZNetworkEngine::sharedInstance();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        https_->clearRequests();
        // The prefix keeps the body from being plain JSON; the time has to come from the header
        // whatever the body holds.
        ScriptedReply reply = ScriptedReply::text("&&&START&&&{\"code\":0}", row.status);
        // A row without a date sends no such header and expects null, not the local clock. The 503
        // row does carry a good date and still expects null, so the status counts before the
        // header.
        if (row.date) reply.headers.push_back({"Date", *row.date});
        https_->on("GET", "/pass/serviceLogin", reply);
        int calls = 0;
        bool onMain = false;
        std::optional<double> got;
        engine->getServerTimeFromLoginServerFinish([&](std::optional<double> date) {
            ++calls;
            onMain = platform::RunLoop::isMainThread();
            got = date;
        });
        ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return calls > 0; }, 10));
        // The wait above ends at the first call; running the loop until idle gives a wrong second
        // call the chance to be counted.
        platform::RunLoop::main()->runUntilIdle();
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(onMain);
        EXPECT_EQ(got, row.expected);
        // Holds for the failed request as well. Together with the cookie check on the recorded
        // request below, it shows that the token was stored for the request and removed before the
        // loop went idle.
        EXPECT_TRUE(cookiesNamed("passToken").empty());
        EXPECT_DOUBLE_EQ(engine->timeDiffWithServer(), 0);  // the engine keeps nothing of it
        ASSERT_TRUE(https_->waitForRequests(1, 10));
        auto requests = https_->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].queryItem("sid"), std::optional<std::string>("korvanio"));
        EXPECT_EQ(requests[0].queryItem("_json"), std::optional<std::string>("true"));
        EXPECT_EQ(requests[0].cookie("passToken"), std::optional<std::string>(kPassToken));
    }
}

// Needs no server, as the escaping is a static function. A character outside ASCII becomes its
// UTF-8 bytes, so 城 turns into %E5%9F%8E. An escape already present must stay as it is: escaping
// its percent sign again would turn %20 into %2520.
TEST(RechargeBalanceUrl, EscapesWhatAUrlMayNotHold) {
    struct Row {
        const char* url;
        const char* sent;
    } rows[] = {
        {"https://web.test/recharge/balance", "https://web.test/recharge/balance"},
        {"https://web.test/a b/c", "https://web.test/a%20b/c"},
        {"https://web.test/城市", "https://web.test/%E5%9F%8E%E5%B8%82"},
        // Escapes already there and the URL's own delimiters stay.
        {"https://web.test/x?q=1%202&r=a#f", "https://web.test/x?q=1%202&r=a#f"},
        {"https://web.test/x?q=\"quoted\"", "https://web.test/x?q=%22quoted%22"},
    };
    for (const auto& row : rows) EXPECT_EQ(QZNetworkEngine::escapedRechargeUrl(row.url), row.sent) << row.url;
}

}  // namespace

namespace cloud_test {

// Uses the simulator's web host. No test here calls handOff, so these requests go out without a
// widget account being loaded.
class RechargeBalanceTest : public CloudSimTest {
protected:
    // The path may hold a query and is appended as given, so a space in it is still there for the
    // engine to escape.
    std::string web(const std::string& path) const { return "https://" + sim_->authority(sim_->hosts().web) + path; }

    // Counters rather than flags, so that a callback delivered twice, or both kinds for one
    // request, shows up. `onMain` starts true and one call off the main thread turns it false for
    // good; it says nothing while both counters are zero.
    struct Balance {
        int successes = 0;
        int failures = 0;
        bool onMain = true;
        platform::Value reply;
        std::optional<platform::Error> error;
    };

    // Both callbacks share ownership of the result, so a late one still writes to live memory. The
    // wait ends at the first callback, and drain() then lets everything in flight finish, so a
    // second one would be counted before the result is returned.
    std::shared_ptr<Balance> balance(const std::string& url, const std::string& city) {
        auto b = std::make_shared<Balance>();
        QZNetworkEngine::sharedInstance()->getRechargeBalanceUrl(
            url, city,
            [b](const platform::Value& reply) {
                ++b->successes;
                b->onMain = b->onMain && platform::RunLoop::isMainThread();
                b->reply = reply;
            },
            [b](const platform::Error& error) {
                ++b->failures;
                b->onMain = b->onMain && platform::RunLoop::isMainThread();
                b->error = error;
            });
        EXPECT_TRUE(runUntil([&] { return b->successes + b->failures > 0; }));
        drain();
        return b;
    }
};

// The city is checked in the reply and in the simulator's log of decoded parameters. The space in
// the URL is checked in the raw request target, where it has to appear as %20. The URL already has
// a query, so the city must be added to it without losing "from".
TEST_F(RechargeBalanceTest, AskedForACityTheBalanceComesAsJson) {
    // A city name outside ASCII and a URL with a space reach the service intact.
    auto b = balance(web("/recharge/balance?from=home page"), "北京 West");
    ASSERT_EQ(b->successes, 1) << (b->error ? b->error->description() : "");
    EXPECT_EQ(b->failures, 0);
    EXPECT_TRUE(b->onMain);
    const platform::Value* result = b->reply.find("result");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->getString("cityName"), std::optional<std::string>("北京 West"));
    auto logged = requests("web", "/recharge/balance");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["params"]["cityName"], "北京 West");
    const std::string target = logged[0]["target"];
    EXPECT_NE(target.find("from=home%20page"), std::string::npos) << target;
}

TEST_F(RechargeBalanceTest, NotJsonOrAFailedRequestIsAFailure) {
    struct Row {
        const char* name;
        // Null leaves the simulator to answer by itself. An empty string is still a value, so that
        // row does install a fault, one with an empty body.
        std::optional<std::string> body;  // a page the service answers with 200
        const char* city;
        // Null where the request itself fails and the error must come from some other domain than
        // the one for unreadable replies.
        const char* domain;
    } rows[] = {
        {"an HTML page", "<html><body>busy</body></html>", "Paris", QZNetworkEngine::kRechargeReplyDomain},
        {"an empty body", "", "Paris", QZNetworkEngine::kRechargeReplyDomain},
        {"refused without a city", std::nullopt, "", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fault left from the row before would answer this row's request too, and the refusal in
        // the last row would never be reached.
        sim_->clearFaults();
        if (row.body) {
            cloudsim::Fault fault;
            fault.service = "web";
            fault.path = "/recharge/balance";
            fault.status = 200;
            fault.body = *row.body;
            sim_->addFault(fault);
        }
        auto b = balance(web("/recharge/balance"), row.city);
        EXPECT_EQ(b->successes, 0);
        ASSERT_EQ(b->failures, 1);
        EXPECT_TRUE(b->onMain);
        ASSERT_TRUE(b->error);
        // A 200 reply that is not JSON gets the engine's own domain and code; a refusal by the
        // service must not be reported as a bad reply.
        if (row.domain) {
            EXPECT_EQ(b->error->domain(), row.domain);
            EXPECT_EQ(b->error->code(), QZNetworkEngine::kRechargeReplyNotJson);
        } else {
            EXPECT_NE(b->error->domain(), QZNetworkEngine::kRechargeReplyDomain);
        }
    }
}

}  // namespace cloud_test
