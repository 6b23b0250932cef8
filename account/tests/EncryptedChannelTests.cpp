/*
 * Exercises the encrypted channel end to end against the simulator: its token, the choice of what
 * is encrypted, and the ways a login over it can fail. A session is given its credentials, a login
 * call is started, and outcome() yields the events the session's delegate received. The simulator
 * keeps separate logs for the channel and the account host, and these show which route was taken
 * and what could be read on the way. The channel token and the disable window live in a shared
 * manager, so they outlast a single request and affect the next one. Tests that log in again
 * install a fresh delegate first, to count only the new outcome.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "account/KNPassport.h"
#include "account/KNPassportCARequest.h"
#include "account/KNPassportCAToken.h"
#include "account/KNPassportError.h"
#include "account/KNPassportRequest.h"
#include "account/RYPassportSettings.h"
#include "account/tests/AccountSimFixture.h"
#include "platform/CookieStore.h"
#include "platform/Url.h"
#include "testing/ManualTime.h"

using namespace account_test;

namespace {

// An event without an error gives -1, so a login that succeeds by mistake fails a comparison with
// an expected code.
std::int64_t codeOf(const RecordingSessionDelegate::Event& event) { return event.error ? event.error->code() : -1; }

bool contains(const SimJson& list, const std::string& name) {
    for (const auto& item : list) {
        if (item == name) return true;
    }
    return false;
}

}  // namespace

// Parsing and legality are separate steps. A text needs a comma to parse at all, so "tok" gives
// null, while "tok," parses into a token with an empty half that is not legal. A third part does
// no harm.
TEST(CAToken, TextFormsAndLegality) {
    struct Row {
        std::optional<std::string> text;
        bool parsed;
        bool legal;
    } rows[] = {
        {"tok,sec", true, true},   {"tok,sec,extra", true, true}, {"tok", false, false}, {",sec", true, false},
        {"tok,", true, false},     {",", true, false},            {"", false, false},    {std::nullopt, false, false},
    };
    for (const auto& row : rows) {
        auto token = KNPassportCAToken::initWithString(row.text);
        EXPECT_EQ(token != nullptr, row.parsed) << row.text.value_or("(none)");
        if (token) {
            EXPECT_EQ(token->isLegal(), row.legal) << *row.text;
        }
    }
    // A missing half gives no token, unlike an empty one.
    EXPECT_EQ(KNPassportCAToken::initWithToken(std::string("a"), std::nullopt), nullptr);
}

// Parameters and cookies follow different rules for the same name. "_json" stays readable as a
// parameter but is encrypted as a cookie, and "deviceId" is the other way round. "__utm" and a
// missing name are encrypted in neither place.
TEST(CARequestNames, WhatTravelsEncrypted) {
    struct Row {
        std::optional<std::string> name;
        bool param;
        bool cookie;
    } rows[] = {
        {"sid", true, true},          {"signature", true, true},         {"_json", false, true},
        {"_nonce", false, true},      {"passToken", true, true},         {"userId", true, true},
        {"deviceId", true, false},    {"sdkVersion", true, false},       {"passport_ca_token", true, false},
        {"__utm", false, false},      {std::nullopt, false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(KNPassportCARequest::shouldEncryptThisParam(row.name), row.param) << row.name.value_or("(none)");
        EXPECT_EQ(KNPassportCARequest::shouldEncryptThisCookie(row.name), row.cookie) << row.name.value_or("(none)");
    }
}

class EncryptedChannelTest : public AccountSimTest {
protected:
    // A session that holds the simulator's pass token for a relogin.
    std::shared_ptr<KNPassport> loggedSession() {
        auto p = session(kPlainUser);
        p->setPassToken(*sim_->passToken(kPlainUser));
        p->setCallbackUrl("https://" + sim_->authority(sim_->hosts().token) + "/sts");
        return p;
    }

    // Reads the token back from the manager's store, so the tests see what was kept for later
    // requests and not just what one request used.
    std::shared_ptr<KNPassportCAToken> storedToken() {
        return KNPassportCATokenManager::sharedInstance()->passportCAExternal()->loadCAToken();
    }
};

TEST_F(EncryptedChannelTest, DisableWindowArithmetic) {
    // The clock stands still until advance(), which allows exact comparison of the stored times.
    ombrik::test::ManualTime time(1'700'000'000.0);
    const std::int64_t now = 1'700'000'000'000LL;
    struct Row {
        std::int64_t seconds;
        std::int64_t next;
    } rows[] = {{1'000'000, now + 604'800'000}, {-5, now + 86'400'000}, {30, now + 30'000}, {0, now}};
    // The window is stored in milliseconds. 1,000,000 seconds is more than eleven days and is cut
    // to seven (604,800,000 ms), a negative value becomes one day (86,400,000 ms), 30 gives 30,000
    // ms, and 0 ends at once.
    auto manager = KNPassportCATokenManager::sharedInstance();
    for (const auto& row : rows) {
        manager->onCADisabledForSeconds(row.seconds);
        EXPECT_EQ(manager->passportCAExternal()->loadNextCAEnabledTime(), row.next) << row.seconds;
    }
    manager->onCADisabledForSeconds(30);
    EXPECT_FALSE(manager->isReady());
    // Advancing by exactly 30 seconds lands on the stored time itself, so the end of the window
    // already counts as ready.
    time.advance(30);
    EXPECT_TRUE(manager->isReady());
}

// The relogin over the channel: which values travel encrypted, the signature
// over the encrypted values, the token fetched once and kept.
TEST_F(EncryptedChannelTest, ReloginEncryptsSecretsAndSignsTheEncryptedValues) {
    // The session has a pass token and no session security yet, so this first relogin carries only
    // the channel's own signature, "caSign". The second one below has what it needs for
    // "signature" as well.
    auto p = loggedSession();
    p->reLoginCA();
    auto events = outcome();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "login");
    EXPECT_TRUE(p->isSessionValid());
    EXPECT_EQ(p->serviceToken(), sim_->serviceToken(kPlainUser, kCloudSid));
    EXPECT_EQ(p->cUserId(), std::string("cu-") + kPlainUser);  // the reply's cookie, decrypted

    auto pages = sim_->requests("channel", "/pass/serviceLoginCA");
    ASSERT_EQ(pages.size(), 1u);
    const auto& page = pages[0];
    EXPECT_EQ(page["outcome"], "ok");
    EXPECT_EQ(page["caSign"], "valid");
    EXPECT_EQ(page["caTag"], "noSafe");
    EXPECT_TRUE(contains(page["encryptedParams"], "sid"));
    EXPECT_TRUE(contains(page["encryptedParams"], "callback"));
    EXPECT_TRUE(contains(page["plainParams"], "_json"));
    EXPECT_TRUE(contains(page["encryptedCookies"], "userId"));
    EXPECT_TRUE(contains(page["encryptedCookies"], "passToken"));
    // These three cookies stay readable on the channel, while "userId" and "passToken" beside them
    // do not.
    EXPECT_TRUE(contains(page["publicCookies"], "deviceId"));
    EXPECT_TRUE(contains(page["publicCookies"], "sdkVersion"));
    EXPECT_TRUE(contains(page["publicCookies"], "passport_ca_token"));

    auto fetches = sim_->requests("channel", "/ca/getTokenCA");
    // No token was stored at the start, so one fetch comes with the first login.
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0]["query"]["_ver"], "0006");
    EXPECT_EQ(fetches[0]["deviceIdCookie"], true);
    ASSERT_TRUE(storedToken());
    EXPECT_TRUE(storedToken()->isLegal());

    // A session that holds a session security also signs: "signature" travels
    // encrypted like any other value.
    delegate_ = std::make_shared<RecordingSessionDelegate>(queue_);
    p->setSessionDelegate(delegate_);
    // The log is emptied so that the fetch of the first login is not taken for one made by the
    // second.
    sim_->clearRequests();
    p->reLoginCA();
    events = outcome();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "login");
    pages = sim_->requests("channel", "/pass/serviceLoginCA");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_TRUE(contains(pages[0]["encryptedParams"], "signature"));
    EXPECT_EQ(pages[0]["signature"], "valid");
    EXPECT_TRUE(sim_->requests("channel", "/ca/getTokenCA").empty());  // the stored token served
}

// The channel is plain HTTP: no cookie value may go over it as it is, neither
// the shared store's (the session's own "userId") nor the opened copy of one
// the channel brought back sealed ("cUserId").
TEST_F(EncryptedChannelTest, NoCookieTravelsInTheClear) {
    auto p = loggedSession();
    p->reLoginCA();
    ASSERT_EQ(outcome().size(), 1u);
    // The opened value of the reply's sealed cookie is kept for HTTPS only:
    // nothing the store would send to the plain channel holds it.
    const std::string opened = std::string("cu-") + kPlainUser;
    auto channelUrl = platform::Url::parse(RYPassportSettings::current()->caBaseURL + "/pass/serviceLoginCA");
    ASSERT_TRUE(channelUrl);
    bool openedCopyKept = false;
    // Asks each stored cookie whether it would be sent to the channel's URL, which covers the
    // store's own choice and not just the requests already made.
    for (const auto& cookie : platform::CookieStore::shared()->cookies()) {
        if (cookie.matches(*channelUrl)) EXPECT_NE(cookie.value, opened) << cookie.name;
        // Also requires that the opened copy exists and is marked secure. Without this the loop
        // would pass just as well if the cookie had never been stored.
        openedCopyKept = openedCopyKept || (cookie.name == "cUserId" && cookie.value == opened && cookie.secure);
    }
    EXPECT_TRUE(openedCopyKept);

    delegate_ = std::make_shared<RecordingSessionDelegate>(queue_);
    p->setSessionDelegate(delegate_);
    p->reLoginCA();
    ASSERT_EQ(outcome().size(), 1u);
    delegate_ = std::make_shared<RecordingSessionDelegate>(queue_);
    auto q = session(kPlainUser);
    // How this login ends is left open; only its request matters here, as a third one that carries
    // cookies.
    q->loginWithPasswordCA(std::string(kPassword), false, std::nullopt);
    ASSERT_EQ(outcome().size(), 1u);

    const auto sent = sim_->requests("channel", "/pass/*");
    // Two relogins and one password login. The count makes sure that the loop below has requests
    // to look at.
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& entry : sent) {
        EXPECT_TRUE(entry.value("clearCookies", SimJson::array()).empty()) << entry.dump();
    }
}

TEST_F(EncryptedChannelTest, DisabledChannelReportsUnauthorizedAndStoresTheWindow) {
    sim_->setChannelDisabledSeconds(1'000'000);
    auto p = loggedSession();
    // This test runs on the real clock, so the time is taken before the request and the window is
    // checked as a range: seven days after it, plus at most a minute for the call itself. The
    // simulator's 1,000,000 seconds are cut to those seven days.
    const std::int64_t before = static_cast<std::int64_t>(platform::now() * 1000);
    p->reLoginCA();
    auto events = outcome();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(codeOf(events[0]), KNPassportErrorUnauthorized);
    const std::int64_t next = KNPassportCATokenManager::sharedInstance()->passportCAExternal()->loadNextCAEnabledTime();
    EXPECT_GE(next, before + 604'800'000);
    EXPECT_LE(next, before + 604'800'000 + 60'000);
}

// A 401 asking for a new token: the token is invalidated, a new one fetched and
// the request sent once more; one outcome. A second such 401 is an error.
TEST_F(EncryptedChannelTest, NewTokenOnceThenTheSecond401IsAnError) {
    auto p = loggedSession();
    p->reLoginCA();
    ASSERT_EQ(outcome().size(), 1u);

    // The tokens expire on the simulator only. The client sends its stored one, gets the 401,
    // fetches a new token and repeats the request, hence two page requests and one fetch.
    sim_->expireChannelTokens();
    sim_->clearRequests();
    delegate_ = std::make_shared<RecordingSessionDelegate>(queue_);
    p->setSessionDelegate(delegate_);
    p->reLoginCA();
    auto events = outcome();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "login");
    EXPECT_EQ(sim_->requests("channel", "/pass/serviceLoginCA").size(), 2u);
    EXPECT_EQ(sim_->requests("channel", "/ca/getTokenCA").size(), 1u);
    ASSERT_TRUE(storedToken());
    EXPECT_TRUE(storedToken()->isLegal());

    // Two refusals use up the single retry: the first leads to a new token, the second is
    // reported. More retries would hide the error and could go on without end while the server
    // keeps refusing.
    sim_->refuseChannelTokens(2);
    delegate_ = std::make_shared<RecordingSessionDelegate>(queue_);
    p->setSessionDelegate(delegate_);
    p->reLoginCA();
    events = outcome();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(codeOf(events[0]), KNPassportErrorUnauthorized);
}

TEST_F(EncryptedChannelTest, TokenFetchFallsBackToTheAccountHost) {
    // The one failed fetch is not repeated on the channel. The account host is asked next, and its
    // token lets the login go on over the channel.
    sim_->failChannelTokenFetches(1);
    auto p = loggedSession();
    p->reLoginCA();
    auto events = outcome();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "login");
    EXPECT_EQ(sim_->requests("channel", "/ca/getTokenCA").size(), 1u);
    EXPECT_EQ(sim_->requests("account", "/ca/getTokenCA").size(), 1u);
}

TEST_F(EncryptedChannelTest, PasswordLoginOverTheChannelAndItsFallback) {
    auto p = session(kPlainUser);
    p->loginWithPasswordCA(std::string(kPassword), false, std::nullopt);
    auto events = outcome();
    ASSERT_EQ(events.size(), 1u);
    // No login page state was asked for, so the channel's credentials are refused
    // with 70016, which is reported as it is.
    EXPECT_EQ(codeOf(events[0]), 70016);
    // 70016 is an answer about the credentials, so the same password is not sent again by the
    // other route.
    EXPECT_TRUE(requests("/pass/serviceLoginAuth2").empty());

    // A refusal other than 70016 (the channel switched off) falls back to the
    // ordinary login over HTTPS with the same password.
    sim_->setChannelDisabledSeconds(60);
    delegate_ = std::make_shared<RecordingSessionDelegate>(queue_);
    p = session(kPlainUser);
    p->loginWithPasswordCA(std::string(kPassword), false, std::nullopt);
    events = outcome();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "login");
    EXPECT_TRUE(p->isSessionValid());
    // One ordinary login and one outcome: the channel's refusal is not reported when the fallback
    // succeeds.
    EXPECT_EQ(requests("/pass/serviceLoginAuth2").size(), 1u);
}

TEST_F(EncryptedChannelTest, HttpsRequestIsRefusedWithAnError) {
    auto p = session(kPlainUser);
    auto request = KNPassportRequest::requestWithParams(platform::Value::dictionary(),
                                                        std::string(KNPassportRequest::kGET), {}, p,
                                                        "https://" + sim_->authority(sim_->hosts().account) +
                                                            "/pass/otherCA");
    // The channel request is a temporary that the caller does not keep, so the error has to arrive
    // through the session's delegate.
    KNPassportCARequest::initWithWithKNPassportRequest(request)->connect();
    auto events = outcome();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(codeOf(events[0]), KNPassportErrorBadArgument);
    // The refusal comes before anything is sent, so neither host has logged a request.
    EXPECT_TRUE(sim_->requests().empty());
}
