/*
 * Drives a session against scripted login, token and service routes, then checks which requests
 * went out, which token they carried and how the attempt ended. A test of the whole flow sets up
 * routes, makes a session, calls attempt() and lets waitForOutcome() drain the work before it
 * judges the result. Inside attempt(), the consumer records its thread and security and sends the
 * service request, and success and failure both end in finish(), which wakes the test. Callbacks
 * and test share those records under mutex_. The cookie test at the end needs no server and calls
 * the cookie builder directly.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/KNPassport.h"
#include "account/KNPassportError.h"
#include "account/KNPassportRequest.h"
#include "account/RYPassportRequestDelegateInterface.h"
#include "account/tests/AccountServiceFixture.h"
#include "platform/DispatchQueue.h"

using account_test::AccountServiceTest;
using account_test::RecordingSessionDelegate;
using ombrik::test::ScriptedReply;
using platform::Value;
using Text = std::optional<std::string>;

namespace {

constexpr const char* kSecurity = "c2VjdXJpdHktb2xk";

}  // namespace

// A service call built the usual way: fetch a token, then call the service
// with it; a 401 on the first attempt empties the token and tries once more.
class ServiceTokenTest : public AccountServiceTest {
protected:
    void SetUp() override {
        AccountServiceTest::SetUp();
        // Serial, so that the empty block in waitForOutcome() runs only after everything queued
        // before it.
        queue_ = platform::DispatchQueue::serial("test.delegate");
    }

    // The session starts with a service token and its security, so a fetch needs no relogin. Tests
    // take values away to force one: clearing either the service token or the security is enough.
    std::shared_ptr<KNPassport> makeSession() {
        auto p = KNPassport::initWithUserId("1001", std::string("korvanio"));
        p->setPassToken("pass-old");
        p->setServiceToken("svc-old");
        p->setSSecurity(kSecurity);
        p->setCallbackUrl(serviceUrl("/sts"));
        p->setDelegateQueue(queue_);
        return p;
    }

    // An empty body selects the good login reply, whose location points at /sts. A reply with a
    // body is served as given, which is how a row scripts a refusal.
    void routeRelogin(ScriptedReply loginPage = ScriptedReply()) {
        if (loginPage.body.empty()) {
            Value v = Value::dictionary();
            v.set("location", serviceUrl("/sts?s=1"));
            v.set("passToken", "pass-new");
            v.set("userId", "1001");
            v.set("ssecurity", "c2VjdXJpdHktbmV3");
            v.set("nonce", platform::Value(77));
            loginPage = ScriptedReply::json(*v.toJson());
        }
        server().on("GET", "/pass/serviceLogin", loginPage);
        ScriptedReply token = ScriptedReply::text("ok");
        // The new token arrives only in this cookie, as the body is just "ok". A "svc-new" seen at
        // the service therefore proves that the relogin went through /sts.
        token.setCookies = {"serviceToken=svc-new; Domain=.ombrik.test; Path=/"};
        server().on("GET", "/sts", token);
    }

    // The lambdas hold the session weakly and so do not keep it alive; the caller keeps p until
    // the outcome is in. The retry calls attempt() again with retryIf401 false, which limits it to
    // one: with two 401 replies the calls carry svc-old and then svc-new, and the second 401 is
    // reported through finish().
    void attempt(const std::shared_ptr<KNPassport>& p, bool retryIf401) {
        std::weak_ptr<KNPassport> weak = p;
        auto fetch = KNPassport::getBlockToFetchServiceTokenAndUseIt(
            p,
            [this, weak, retryIf401](const Text& userId, const Text& token, const Text& security) {
                {
                    // The lock covers only the records and is released before the request is
                    // built, because finish() takes the same non-recursive mutex.
                    std::lock_guard lock(mutex_);
                    consumerThreads_.push_back(std::this_thread::get_id());
                    // A missing security is stored as "", so one emptiness check catches both an
                    // absent and an empty value.
                    securities_.push_back(security.value_or(""));
                }
                auto session = weak.lock();
                const std::string url = serviceUrl("/service/info");
                auto delegate = KNPassport::buildRequestDelegateForST(
                    session, retryIf401, [this, weak] { attempt(weak.lock(), false); },
                    [this](const platform::Error& e) { finish(std::nullopt, e); },
                    [this](const std::shared_ptr<KNPassportRequest>&, const Value& reply) {
                        finish(reply, std::nullopt);
                    });
                KNPassportRequest::requestWithParams(Value::dictionary(), std::string("GET"),
                                                     KNPassport::buildCookiesForST(url, userId, token), delegate,
                                                     url)
                    ->connect();
            },
            [this](const platform::Error& e) { finish(std::nullopt, e); });
        fetch();
    }

    // Callers pass exactly one of reply and error. Both fields are overwritten on each call, so
    // they describe the latest outcome, while outcomes_ counts how many there were.
    void finish(std::optional<Value> reply, std::optional<platform::Error> error) {
        std::lock_guard lock(mutex_);
        ++outcomes_;
        fetched_ = std::move(reply);
        failure_ = std::move(error);
        changed_.notify_all();
    }

    bool waitForOutcome() {
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping, so an outcome that came before the wait is not
        // missed. With no outcome, the wait gives up after five seconds and returns false.
        bool done = changed_.wait_for(lock, std::chrono::seconds(5), [&] { return outcomes_ > 0; });
        // Must be unlocked before the drain: a finish() still queued would block on mutex_ while
        // sync() waited for it. Draining after the first outcome lets a wrong second one be
        // counted before the test looks.
        lock.unlock();
        EXPECT_TRUE(account_test::waitForIdleConnections());
        queue_->sync([] {});
        return done;
    }

    // Call it only once the previous attempt is drained, or a late callback would write into the
    // next row's records.
    void reset() {
        std::lock_guard lock(mutex_);
        outcomes_ = 0;
        fetched_.reset();
        failure_.reset();
        consumerThreads_.clear();
        securities_.clear();
    }

    std::shared_ptr<platform::DispatchQueue> queue_;
    // Guards the fields below, since the consumer may run on the test thread or on the delegate
    // queue.
    std::mutex mutex_;
    std::condition_variable changed_;
    // A count and not a flag, so that an attempt reporting twice shows up as 2.
    int outcomes_ = 0;
    std::optional<Value> fetched_;
    std::optional<platform::Error> failure_;
    std::vector<std::thread::id> consumerThreads_;
    std::vector<std::string> securities_;
};

// Each row runs one full attempt with a fresh session. In "401, then success" the held svc-old is
// refused, one login page is fetched, and the second call carries svc-new and gets "x". Where the
// relogin fails, tokensSent is empty: the service must not be called at all. Without a pass token
// even the login page is not requested.
TEST_F(ServiceTokenTest, RetriesOnceOn401) {
    struct Case {
        const char* name;
        // Null leaves the session as makeSession() built it.
        std::function<void(KNPassport&)> setup;
        ScriptedReply loginPage;  // empty body: a good login reply
        std::vector<ScriptedReply> service;
        // The outcome: a fetched reply with this "info", or a failure code.
        Text info;
        // Compared only when info is absent; rows that succeed put 0 here.
        std::int64_t failureCode;
        std::size_t loginPages;
        // The service token each service call carried.
        std::vector<std::string> tokensSent;
    };
    const auto ok = ScriptedReply::json(R"({"code":0,"info":"x"})");
    const auto unauthorized = ScriptedReply::json(R"({"code":401,"desc":"token"})");
    const Case cases[] = {
        {"token held", nullptr, {}, {ok}, "x", 0, 0, {"svc-old"}},
        {"no token: relogin first", [](KNPassport& p) { p.setServiceToken(std::nullopt); }, {}, {ok}, "x", 0, 1,
         {"svc-new"}},
        {"token without security: relogin first", [](KNPassport& p) { p.setSSecurity(""); }, {}, {ok}, "x", 0, 1,
         {"svc-new"}},
        {"401, then success", nullptr, {}, {unauthorized, ok}, "x", 0, 1, {"svc-old", "svc-new"}},
        {"401 twice", nullptr, {}, {unauthorized, unauthorized}, std::nullopt, 401, 1, {"svc-old", "svc-new"}},
        {"other server code", nullptr, {}, {ScriptedReply::json(R"({"code":500})")}, std::nullopt, 500, 0,
         {"svc-old"}},
        {"relogin refused", [](KNPassport& p) { p.setServiceToken(std::nullopt); },
         ScriptedReply::json(R"({"code":70016,"sid":"korvanio"})"), {ok}, std::nullopt, 70016, 1, {}},
        {"no pass token to relog in with",
         [](KNPassport& p) {
             p.setServiceToken(std::nullopt);
             p.setPassToken(std::nullopt);
         },
         {}, {ok}, std::nullopt, KNPassportErrorTokenExpired, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        server().clearRequests();
        // The store is shared by the whole process, so a svc-new cookie from an earlier row could
        // otherwise reach this one.
        platform::CookieStore::shared()->deleteAllCookies();
        routeRelogin(c.loginPage);
        server().onSequence("GET", "/service/info", c.service);
        auto p = makeSession();
        if (c.setup) c.setup(*p);
        attempt(p, true);
        ASSERT_TRUE(waitForOutcome());

        // Taken after waitForOutcome(), which locks the mutex itself, and released at the end of
        // the iteration, before reset() needs it.
        std::lock_guard lock(mutex_);
        EXPECT_EQ(outcomes_, 1);
        if (c.info) {
            ASSERT_TRUE(fetched_);
            EXPECT_EQ(fetched_->getString("info"), c.info);
            EXPECT_FALSE(failure_);
        } else {
            ASSERT_TRUE(failure_);
            EXPECT_EQ(failure_->code(), c.failureCode);
            EXPECT_FALSE(fetched_);
        }
        EXPECT_EQ(requestsTo("/pass/serviceLogin").size(), c.loginPages);
        auto calls = requestsTo("/service/info");
        std::vector<std::string> tokens;
        for (auto& call : calls) {
            tokens.push_back(call.cookie("serviceToken").value_or("<none>"));
            EXPECT_EQ(call.cookie("userId"), "1001");
        }
        // Comparing whole lists checks the number and order of service calls as well as their
        // tokens.
        EXPECT_EQ(tokens, c.tokensSent);
        // Whatever security the consumer was given was the session's.
        for (auto& security : securities_) EXPECT_FALSE(security.empty());
    }
}

// The records are read right after attempt() returns, before any waiting, so a consumer that was
// merely queued would fail the size check.
TEST_F(ServiceTokenTest, HeldTokenRunsTheConsumerAtOnceOnTheCallingThread) {
    server().on("GET", "/service/info", ScriptedReply::json(R"({"code":0,"info":"x"})"));
    auto p = makeSession();
    attempt(p, true);
    {
        std::lock_guard lock(mutex_);
        ASSERT_EQ(consumerThreads_.size(), 1u);
        EXPECT_EQ(consumerThreads_[0], std::this_thread::get_id());
        EXPECT_EQ(securities_[0], kSecurity);
    }
    ASSERT_TRUE(waitForOutcome());
    EXPECT_EQ(requestsTo("/pass/serviceLogin").size(), 0u);
}

// The earlier delegate hears nothing of the relogin, and afterwards the session's delegate is the
// one in its strong memory holder. Callers who set their own delegate must expect to lose it when
// a fetch has to log in again.
TEST_F(ServiceTokenTest, FetchReplacesThePreviousDelegate) {
    routeRelogin();
    server().on("GET", "/service/info", ScriptedReply::json(R"({"code":0,"info":"x"})"));
    auto previous = std::make_shared<RecordingSessionDelegate>(queue_);
    auto p = makeSession();
    p->setSessionDelegate(previous);
    p->setServiceToken(std::nullopt);
    attempt(p, true);
    ASSERT_TRUE(waitForOutcome());
    {
        std::lock_guard lock(mutex_);
        ASSERT_TRUE(fetched_);
        // The consumer ran on the delegate queue, after the relogin.
        ASSERT_EQ(consumerThreads_.size(), 1u);
        EXPECT_NE(consumerThreads_[0], std::this_thread::get_id());
    }
    EXPECT_TRUE(previous->events().empty());
    EXPECT_NE(p->sessionDelegate(), previous);
    EXPECT_EQ(p->sessionDelegate(), p->strongSessionDelegateMemoryHolder());
}

// The order is fixed, userId before serviceToken. A missing token drops only its own cookie, while
// a URL that cannot be parsed yields no cookies at all.
TEST_F(ServiceTokenTest, CookiesForTheServiceHost) {
    const std::string url = serviceUrl("/service/info?x=1");
    auto cookies = KNPassport::buildCookiesForST(url, std::string("1001"), std::string("svc"));
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(cookies[0].name, "userId");
    EXPECT_EQ(cookies[0].value, "1001");
    EXPECT_EQ(cookies[1].name, "serviceToken");
    EXPECT_EQ(cookies[1].value, "svc");
    for (auto& cookie : cookies) {
        EXPECT_EQ(cookie.domain, account_test::kServiceHost);
        EXPECT_EQ(cookie.path, "/");
        EXPECT_TRUE(cookie.isSessionOnly());
    }
    auto partial = KNPassport::buildCookiesForST(url, std::string("1001"), std::nullopt);
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial[0].name, "userId");
    EXPECT_TRUE(KNPassport::buildCookiesForST(std::string("not a url"), std::string("1"), std::string("2")).empty());
}
