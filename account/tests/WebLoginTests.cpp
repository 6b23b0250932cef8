/*
 * Checks the web login: how the page's request is built, how the page's end becomes a session
 * message, and how another application's sign-on request is answered. ScriptedHost takes the place
 * of the real page host. A test lets the session show a page, waits for it on the main queue, and
 * then calls the page's client itself, as a browser would on navigation or cancelling. What the
 * service has to say reaches the session through the shared cookie store, and the session's
 * messages are read back with outcome().
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "account/KNPassport.h"
#include "account/KNPassportError.h"
#include "account/RYWebViewController.h"
#include "account/tests/AccountSimFixture.h"
#include "account/tests/ScriptedWebPage.h"
#include "platform/CookieStore.h"
#include "platform/RunLoop.h"
#include "platform/WebPage.h"

using namespace account_test;
using platform::Value;

namespace {

// An event without an error gives -1, so a check of the code does not read through a missing
// error.
std::int64_t codeOf(const RecordingSessionDelegate::Event& event) { return event.error ? event.error->code() : -1; }

// Plays the service's part by leaving a cookie in the store that the session shares.
void setCookie(const std::string& name, const std::string& value, const std::string& domain) {
    platform::CookieStore::shared()->setCookies({makeCookie(name, value, domain)});
}

}  // namespace

class WebLoginTest : public AccountSimTest {
protected:
    void SetUp() override {
        AccountSimTest::SetUp();
        host_ = std::make_shared<ScriptedHost>();
        platform::WebPageHost::setShared(host_);
        // No address can be opened at the start, so a test that expects another application to be
        // opened has to list the exact address first.
        facts_->openableURLs = {};
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp: the host goes before the base fixture is torn
        // down.
        platform::WebPageHost::setShared(nullptr);
        AccountSimTest::TearDown();
    }

    // Runs the main queue until a page is shown.
    ScriptedHost::Shown waitForPage(std::size_t count = 1) {
        // `count` is the total of pages since the host was made, not the number of new ones. A
        // caller that has already had pages passes the earlier total plus one.
        EXPECT_TRUE(platform::RunLoop::main()->runUntil([&] { return host_->count() >= count; }, 10));
        return host_->last();
    }

    std::string accountHost() const { return sim_->hosts().account; }
    std::shared_ptr<ScriptedHost> host_;
};

TEST(WebPageRequest, QueryAndCookies) {
    struct Row {
        const char* url;
        std::vector<std::pair<const char*, const char*>> params;
        const char* expected;
    } rows[] = {
        {"https://a.test/p", {{"sid", "x y"}, {"z", "1/2"}}, "https://a.test/p?sid=x%20y&z=1%2F2"},
        {"https://a.test/p?q=1", {{"sid", "s"}}, "https://a.test/p?q=1&sid=s"},
        {"https://a.test/p", {}, "https://a.test/p"},
        // The first entry without a text value ends the query.
        {"https://a.test/p", {{"a", "1"}, {"b", ""}, {"c", "3"}}, "https://a.test/p?a=1"},
    };
    for (const auto& row : rows) {
        // Values are percent-encoded, so "x y" becomes x%20y and "1/2" becomes 1%2F2. A URL that
        // already has a query is continued with "&" in place of "?".
        Value params = Value::dictionary();
        for (auto [k, v] : row.params) params.set(k, v);
        auto page = RYWebViewController::initWithURL(std::string(row.url), params, {}, std::nullopt, {});
        EXPECT_EQ(page->loadRequest().url, row.expected);
    }
    auto page = RYWebViewController::initWithURL(std::string("https://a.test/p"), Value(),
                                                 {makeCookie("userId", "42", "a.test")}, std::nullopt, {});
    // Cookies handed to the page travel in the request's own header, as name=value.
    EXPECT_EQ(page->loadRequest().headers.value("Cookie"), std::string("userId=42"));
}

// The page's outcomes, as the session turns them into messages.
TEST_F(WebLoginTest, OutcomesOfTheLoginPage) {
    // The rows also fix the order of the checks. With both words in passInfo and no user id, the
    // answer is still the relogin error; with neither user id nor pass token, it is the missing
    // user id that is reported.
    struct Row {
        const char* name;
        std::vector<std::pair<const char*, const char*>> cookies;  // left by the service
        bool cancel;
        const char* kind;
        // 0 where no error is expected; the code check is skipped for such a row.
        std::int64_t code;
    } rows[] = {
        {"need relogin", {{"passInfo", "need-relogin"}}, false, "failed", KNPassportErrorWebNeedRelogin},
        {"both words: relogin wins", {{"passInfo", "login-end,need-relogin"}}, false, "failed",
         KNPassportErrorWebNeedRelogin},
        {"login end without user id", {{"passInfo", "login-end"}}, false, "failed", KNPassportErrorWebNoUserId},
        {"login end without pass token", {{"passInfo", "login-end"}, {"userId", kPlainUser}}, false, "failed",
         KNPassportErrorWebNoPassToken},
        {"login end", {{"passInfo", "login-end"}, {"userId", kPlainUser}, {"passToken", "V1:pass-2000001"}}, false,
         "login", 0},
        {"cancelled", {}, true, "failed", KNPassportErrorWebCancelled},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows run inside one fixture, so each needs an empty cookie store, a new delegate and
        // a new session, or it would see the messages and cookies of the row before.
        platform::CookieStore::shared()->deleteAllCookies();
        delegate_ = std::make_shared<RecordingSessionDelegate>(queue_);
        auto p = session(kPlainUser);
        p->setCallbackUrl("https://" + sim_->authority(sim_->hosts().token) + "/sts");
        // An earlier token, so that the checks at the end can tell the failures that keep it from
        // the one that drops it.
        p->setPassToken(std::string("old-pass"));
        const std::size_t before = host_->count();
        // A stale outcome of an earlier page is gone before this one loads.
        setCookie("passInfo", "login-end", accountHost());
        p->showLoginWebView();
        auto shown = waitForPage(before + 1);
        ASSERT_EQ(shown.page->loaded.size(), 1u);
        EXPECT_NE(shown.page->loaded[0].url.find("sid=korvanio"), std::string::npos);
        auto client = shown.client.lock();
        ASSERT_TRUE(client);
        // True lets the load go on. If the stale passInfo cookie were still there, the page would
        // end at this point.
        EXPECT_TRUE(client->shouldStartLoad(shown.page->loaded[0].url));  // nothing stale ends it

        // The service's cookies at the page's end, and no others of those names.
        platform::CookieStore::shared()->deleteCookies(
            [](const platform::HttpCookie& c) { return c.name == "userId" || c.name == "passToken"; });
        // The cookies are set only now, after the page is shown, because showing it clears an
        // earlier passInfo.
        for (auto [name, value] : row.cookies) setCookie(name, value, accountHost());
        if (row.cancel) {
            client->didCancel();
        } else {
            // The cookies are looked at when the page is about to load the next address. False
            // stops that load, since the page has reached its end.
            EXPECT_FALSE(client->shouldStartLoad("https://" + sim_->authority(accountHost()) + "/next"));
        }
        auto events = outcome(2);  // passportWillShowWebView, then the outcome
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].kind, "webview");
        EXPECT_EQ(events[1].kind, row.kind);
        if (row.code) {
            EXPECT_EQ(codeOf(events[1]), row.code);
        }
        // The page is closed after every outcome in the table, cancelling included.
        EXPECT_TRUE(shown.page->dismissed);
        if (row.code == KNPassportErrorWebNoPassToken) {
            // A page that ends without a pass token is a failure, but the token held before stays.
            EXPECT_EQ(p->passToken(), std::string("old-pass"));
        }
        if (row.code == KNPassportErrorWebNeedRelogin) {
            // Here the service has asked for a new login, so the old token is dropped.
            EXPECT_FALSE(p->passToken().has_value());
        }
        if (std::string(row.kind) == "login") {
            EXPECT_TRUE(p->isSessionValid());
        }
    }
}

TEST_F(WebLoginTest, EmptyPageUrlIsABadArgument) {
    auto p = session(kPlainUser);
    p->showLoginWebViewWithURL(std::string(), Value());
    auto events = outcome();
    // The error is the only message: the argument is refused before the session announces a page,
    // and the host has shown none.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(codeOf(events[0]), KNPassportErrorBadArgument);
    EXPECT_EQ(host_->count(), 0u);
}

// The single-sign-on query: items with exactly one "=" are taken, decoded.
TEST_F(WebLoginTest, SingleSignOnQueryAndAnswer) {
    auto p = session(kPlainUser);  // not logged in: the authorization page comes at once
    // The two refusals differ in one part each: the first has the wrong URL scheme, the second a
    // callback scheme that is not accepted. Neither may start a sign-on.
    EXPECT_FALSE(p->handleOpenURL("otherscheme://x?callback_scheme=partnerapp"));
    EXPECT_FALSE(p->handleOpenURL("zopassportsso://x?callback_scheme=intruder"));
    EXPECT_FALSE(p->isSSO());
    ASSERT_TRUE(p->handleOpenURL(
        "zopassportsso://authorize?callback_scheme=partnerapp&a=%41&b=c=d&bare&redirect_uri=https%3A%2F%2Fpartner.test%2Fcb"));
    EXPECT_TRUE(p->isSSO());
    // Of the query, "a=%41" arrives as "A", while "b=c=d" with two equals signs and "bare" with
    // none are left out altogether and not kept as empty values.
    Value params = p->ssoParams();
    EXPECT_EQ(params.getString("a"), std::string("A"));
    EXPECT_EQ(params.find("b"), nullptr);
    EXPECT_EQ(params.find("bare"), nullptr);
    EXPECT_EQ(params.getString("redirect_uri"), std::string("https://partner.test/cb"));

    auto shown = waitForPage();
    ASSERT_EQ(shown.page->loaded.size(), 1u);
    // rfind() with position 0 tests for a prefix, so the query after the question mark is left
    // open.
    EXPECT_EQ(shown.page->loaded[0].url.rfind("https://" + sim_->authority(accountHost()) + "/oauth2/authorize?", 0), 0u);
    // The answer joins the callback scheme of the request with the part after "#" in the redirect
    // address: "partnerapp", then "://authorize?", then "code=xyz".
    const std::string answer = "partnerapp://authorize?code=xyz";
    facts_->openableURLs = {answer};
    EXPECT_FALSE(shown.client.lock()->shouldStartLoad("https://partner.test/cb#code=xyz"));
    // Checked without running the queue: the answer is opened within shouldStartLoad() itself,
    // which is why the address had to be listed before that call.
    EXPECT_EQ(facts_->openedURLs, std::vector<std::string>{answer});
    // The sign-on ends with its answer, so the next request in this test begins a new one.
    EXPECT_FALSE(p->isSSO());
    // Only the webview message: a single-sign-on outcome is the caller's, not the session's.
    auto events = outcome(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "webview");

    // Cancelling tells the calling application.
    ASSERT_TRUE(p->handleOpenURL("zopassportsso://authorize?callback_scheme=partnerapp&redirect_uri=x"));
    shown = waitForPage(2);
    facts_->openableURLs = {"partnerapp://authorize?sso_error_user_cancelled=true"};
    shown.client.lock()->didCancel();
    EXPECT_EQ(facts_->openedURLs.back(), "partnerapp://authorize?sso_error_user_cancelled=true");
    events = outcome(3);
    // The events add up over the whole test: one webview message for each of the two pages, then
    // the failure. Unlike the answered sign-on, a cancelled one is reported to the session's
    // delegate as well as to the calling application.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(codeOf(events[2]), KNPassportErrorWebCancelled);
}
