// The silent relogin after a 401 of the cloud, and the forced logout when it
// fails.
#include <gtest/gtest.h>

#include "cloud/tests/CloudSimFixture.h"
#include "account/KNPassportError.h"
#include "account/KNPassportRequest.h"
#include "platform/HttpResponseSerializer.h"
#include "platform/Log.h"
#include "testing/ManualTime.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string_view>

namespace cloud_test {
namespace {

// Records the account notifications in the order they come.
class AccountNotifications {
public:
    AccountNotifications() {
        for (const char* name : {QZPassportManager::kNotificationAccountLogout, QZPassportManager::kNotificationForceLogout,
                                 QZPassportManager::kNotificationAccountLogin, QZPassportManager::kNotificationAccountSwitch}) {
            platform::NotificationCenter::defaultCenter().addObserver(
                this, name, nullptr, nullptr, [this](const platform::Notification& n) {
                    names.push_back(n.name);
                    senders.push_back(n.sender);
                });
        }
    }
    ~AccountNotifications() { platform::NotificationCenter::defaultCenter().removeObserver(this); }
    std::vector<std::string> names;
    std::vector<const void*> senders;
};

class ReloginWhen401Test : public CloudSimTest {
protected:
    static QZPassportManager& manager() { return *QZPassportManager::sharedSingleton(); }

    // Sends `count` requests at once and waits for their outcomes.
    std::vector<std::shared_ptr<Outcome>> sendAll(int count) {
        std::vector<std::shared_ptr<Outcome>> outcomes;
        for (int i = 0; i < count; ++i) outcomes.push_back(send(profileRequest("1000001")));
        EXPECT_TRUE(runUntil([&] {
            return std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o->done; });
        }));
        return outcomes;
    }

    bool waitForReloginEnd() {
        return runUntil([&] { return !manager().isReloginWith401(); });
    }

    // The token expires; a request meets the 401 and its relogin runs to its end.
    void expireAndRelogin() {
        ASSERT_TRUE(sim_->expireServiceTokens("1000001"));
        auto first = send(profileRequest("1000001"));
        ASSERT_TRUE(waitFor(first));
        EXPECT_EQ(statusOf(first->error), 401);
        ASSERT_TRUE(waitForReloginEnd());
        drain();
    }

    static int statusOf(const platform::Error& error) {
        auto response = platform::HttpResponseSerializer::failingResponse(error);
        return response ? response->statusCode : 0;
    }
};

TEST_F(ReloginWhen401Test, ManyUnauthorizedRepliesStartOneReloginThatRestoresTheAccountInMemory) {
    handOff("1000001");
    const platform::Value record = group()->objectForKey("passport");
    AccountNotifications notifications;
    std::string error;
    // Three 401 replies with the cloud's body; the login page answers slowly
    // so that all three arrive while the relogin runs.
    ASSERT_TRUE(sim_->addFault(Json{{"service", "cloud"}, {"path", "/app/home/profile"}, {"status", 401}, {"count", 3}},
                               &error));
    ASSERT_TRUE(sim_->addFault(
        Json{{"service", "account"}, {"path", "/pass/serviceLogin"}, {"delayMs", 300}, {"count", 1}}, &error));

    auto outcomes = sendAll(3);
    for (const auto& o : outcomes) {
        EXPECT_FALSE(o->succeeded);
        EXPECT_EQ(statusOf(o->error), 401);
    }
    EXPECT_TRUE(manager().isReloginWith401());
    // While it runs the account is in state 1 and requests fail at once.
    auto during = send(profileRequest("1000001"));
    ASSERT_TRUE(during->done);
    EXPECT_EQ(during->error.domain(), "invalidAccount");

    ASSERT_TRUE(waitForReloginEnd());
    drain();
    EXPECT_EQ(requests("account", "/pass/serviceLogin").size(), 1u);
    auto account = manager().currentAccount();
    ASSERT_TRUE(account);
    EXPECT_EQ(account->state(), QZAccount::StateValid);
    EXPECT_EQ(account->serviceToken(), sim_->serviceToken("1000001"));
    // Memory only: the hand-off record is as it was and nothing was announced.
    EXPECT_EQ(group()->objectForKey("passport"), record);
    EXPECT_TRUE(notifications.names.empty());

    // The request that met the 401 is not repeated; a new one goes through.
    auto after = send(profileRequest("1000001"));
    ASSERT_TRUE(waitFor(after));
    EXPECT_TRUE(after->succeeded) << after->error.description();
}

TEST_F(ReloginWhen401Test, AnExpiredServiceTokenIsRenewedByTheRelogin) {
    handOff("1000001");
    const auto oldToken = manager().currentAccount()->serviceToken();
    ASSERT_TRUE(sim_->expireServiceTokens("1000001"));
    auto first = send(profileRequest("1000001"));
    ASSERT_TRUE(waitFor(first));
    EXPECT_EQ(statusOf(first->error), 401);
    ASSERT_TRUE(waitForReloginEnd());
    EXPECT_EQ(manager().currentAccount()->state(), QZAccount::StateValid);
    EXPECT_NE(manager().currentAccount()->serviceToken(), oldToken);
    auto again = send(profileRequest("1000001"));
    ASSERT_TRUE(waitFor(again));
    EXPECT_TRUE(again->succeeded) << again->error.description();
}

TEST_F(ReloginWhen401Test, TheRenewedSessionIsUsedAtTheNextLoadWhileTheRecordStandsForIt) {
    handOff("1000001");
    const platform::Value record = group()->objectForKey("passport");
    ASSERT_NO_FATAL_FAILURE(expireAndRelogin());
    const auto renewed = manager().currentAccount()->serviceToken();
    ASSERT_EQ(renewed, sim_->serviceToken("1000001"));

    // The next appearance reads the record afresh, which still holds the
    // expired token: the session the relogin obtained is used in its place.
    manager().loadWidgetAccount();
    EXPECT_EQ(manager().currentAccount()->serviceToken(), renewed);
    EXPECT_EQ(manager().currentAccount()->state(), QZAccount::StateValid);
    auto again = send(profileRequest("1000001"));
    ASSERT_TRUE(waitFor(again));
    EXPECT_TRUE(again->succeeded) << again->error.description();
    // The pass token did not change: the shared record is as the main application left it.
    EXPECT_EQ(group()->objectForKey("passport"), record);

    // The main application renews the session itself: its record wins.
    auto issued = sim_->issueServiceToken("1000001", "korvanio");
    ASSERT_TRUE(issued);
    platform::Value renewedByApp = record;
    renewedByApp.set("serviceToken", issued->serviceToken);
    renewedByApp.set("sSecurity", issued->ssecurity);
    ASSERT_TRUE(group()->setObject(renewedByApp, "passport").ok());
    manager().loadWidgetAccount();
    EXPECT_EQ(manager().currentAccount()->serviceToken(), issued->serviceToken);
    // And a record of another account never takes the kept session.
    ASSERT_TRUE(group()->setObject(record, "passport").ok());
    manager().loadWidgetAccount();
    EXPECT_EQ(manager().currentAccount()->serviceToken(), record.getString("serviceToken"));
}

// Every login of this account hands out a new pass token.
class RotatingReloginTest : public ReloginWhen401Test {
protected:
    cloudsim::Scenario scenario() const override {
        auto s = twoAccountScenario();
        s.accounts[0].rotatePassToken = true;
        return s;
    }
};

TEST_F(RotatingReloginTest, ARotatedPassTokenGoesBackThroughTheRecordAndTheNextReloginsUseIt) {
    handOff("1000001");
    const auto firstPassToken = group()->objectForKey("passport").getString("passToken");
    for (int expiry = 0; expiry < 3; ++expiry) {
        SCOPED_TRACE("expiry " + std::to_string(expiry));
        manager().loadWidgetAccount();
        ASSERT_NO_FATAL_FAILURE(expireAndRelogin());
        ASSERT_TRUE(manager().currentAccount());
        EXPECT_EQ(manager().currentAccount()->state(), QZAccount::StateValid);
        // The main application finds the pass token the service takes now.
        const platform::Value record = group()->objectForKey("passport");
        EXPECT_EQ(record.getString("passToken"), sim_->passToken("1000001"));
        EXPECT_EQ(record.getString("serviceToken"), sim_->serviceToken("1000001"));
    }
    EXPECT_NE(sim_->passToken("1000001"), firstPassToken);
    manager().loadWidgetAccount();
    auto last = send(profileRequest("1000001"));
    ASSERT_TRUE(waitFor(last));
    EXPECT_TRUE(last->succeeded) << last->error.description();
}

std::vector<std::string>& loggedLines() {
    static std::vector<std::string> lines;
    return lines;
}
std::mutex& loggedLinesMutex() {
    static std::mutex m;
    return m;
}
void keepLogLine(platform::log::Level, std::string_view tag, std::string_view message) {
    std::lock_guard lock(loggedLinesMutex());
    loggedLines().push_back(std::string(tag) + ": " + std::string(message));
}

TEST_F(ReloginWhen401Test, AFailedReloginLogsOutStoresAnEmptyRecordAndAnnouncesIt) {
    handOff("1000001");
    {
        std::lock_guard lock(loggedLinesMutex());
        loggedLines().clear();
    }
    platform::log::setSink(&keepLogLine);
    AccountNotifications notifications;
    ASSERT_TRUE(sim_->setPassTokenRevoked("1000001", true));
    ASSERT_TRUE(sim_->expireServiceTokens("1000001"));

    auto first = send(profileRequest("1000001"));
    ASSERT_TRUE(waitFor(first));
    EXPECT_EQ(statusOf(first->error), 401);
    ASSERT_TRUE(waitForReloginEnd());
    ASSERT_TRUE(runUntil([&] { return notifications.names.size() >= 2; }));

    EXPECT_EQ(manager().currentAccount(), nullptr);
    EXPECT_EQ(group()->objectForKey("passport"), platform::Value::dictionary());
    EXPECT_EQ(notifications.names, (std::vector<std::string>{"QZNotification_Account_Logout", "QZNotification_Force_Logout"}));
    EXPECT_EQ(notifications.senders[0], nullptr);
    EXPECT_EQ(notifications.senders[1], &manager());
    EXPECT_FALSE(manager().isReloginWith401());

    // Every later request fails at once until a new hand-off is loaded.
    auto later = send(profileRequest("1000001"));
    ASSERT_TRUE(later->done);
    EXPECT_EQ(later->error.domain(), "invalidAccount");

    // The logout was logged once, with its reason and without a secret.
    platform::log::setSink(nullptr);
    std::lock_guard lock(loggedLinesMutex());
    const auto& lines = loggedLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("refused the session (KNPassportErrorDomain 70016); the account is "
                                                 "logged out") != std::string::npos;
                            }),
              1);
    for (const auto& line : lines) EXPECT_EQ(line.find("pass-token-1000001"), std::string::npos) << line;
}

TEST_F(ReloginWhen401Test, ASessionReportedInvalidEndsTheReloginLikeAFailure) {
    handOff("1000001");
    AccountNotifications notifications;
    manager().reloginCurrentAccountWhen401();
    ASSERT_TRUE(manager().isReloginWith401());
    // The kit's invalid-session outcome for the running relogin.
    manager().passportPassSessionInvalidOrExpired(manager().currentAccount()->passport(),
                                                  platform::Error("ZoPassport", -103));
    EXPECT_FALSE(manager().isReloginWith401());
    EXPECT_EQ(manager().currentAccount(), nullptr);
    EXPECT_EQ(notifications.names, (std::vector<std::string>{"QZNotification_Account_Logout", "QZNotification_Force_Logout"}));
    // The relogin already under way then reports to a manager that has moved on.
    ASSERT_TRUE(runUntil([&] { return requests("account", "/pass/serviceLogin").size() == 1; }));
}

TEST_F(ReloginWhen401Test, AnAccountWithoutASessionEndsTheReloginAtOnce) {
    AccountNotifications notifications;
    auto account = std::make_shared<QZAccount>();
    account->setUserId(std::string("1000001"));
    account->setState(QZAccount::StateValid);
    manager().setCurrentAccount(account);
    manager().reloginCurrentAccountWhen401();
    EXPECT_FALSE(manager().isReloginWith401());
    EXPECT_EQ(manager().currentAccount(), nullptr);
    EXPECT_EQ(notifications.names, (std::vector<std::string>{"QZNotification_Account_Logout", "QZNotification_Force_Logout"}));
    // With no account at all nothing starts.
    manager().reloginCurrentAccountWhen401();
    EXPECT_FALSE(manager().isReloginWith401());
    EXPECT_EQ(notifications.names.size(), 2u);
}


// A relogin that cannot reach the account service or read its reply is not a
// refusal: the account, its hand-off record and its protected secrets stay,
// and the next 401 relogs in once the fault is gone. Only a refusal logs out.
struct ReloginFault {
    const char* name;
    Json fault;
    bool timesOut;    // the reply is held back past the request's time-out
    bool refusal;     // the account service refuses the session
    bool notice = false;  // the login asks for the security page (no page host here)
};

TEST_F(ReloginWhen401Test, OnlyARefusalOfTheSessionEndsTheAccount) {
    const ReloginFault cases[] = {
        {"dropped connection", Json{{"service", "account"}, {"drop", "before"}}, false, false},
        {"status 500", Json{{"service", "account"}, {"status", 500}, {"body", "busy"}}, false, false},
        {"time-out", Json{{"service", "account"}, {"delayMs", 1500}}, true, false},
        {"cut-short reply", Json{{"service", "account"}, {"drop", "midBody"}}, false, false},
        {"truncated reply", Json{{"service", "account"}, {"truncate", 0.4}}, false, false},
        {"malformed reply", Json{{"service", "account"}, {"malformedJson", true}}, false, false},
        {"token step 503", Json{{"service", "token"}, {"status", 503}, {"body", "busy"}}, false, false},
        {"token step dropped", Json{{"service", "token"}, {"drop", "before"}}, false, false},
        // A proxy, a firewall or a misrouted request answers with a bare
        // status: none of them is the service refusing the session.
        {"login page 400", Json{{"service", "account"}, {"status", 400}, {"body", "bad"}}, false, false},
        {"login page 401", Json{{"service", "account"}, {"status", 401}, {"body", "who"}}, false, false},
        {"login page 403", Json{{"service", "account"}, {"status", 403}, {"body", "no"}}, false, false},
        {"login page 404", Json{{"service", "account"}, {"status", 404}, {"body", "where"}}, false, false},
        {"proxy 407", Json{{"service", "account"}, {"status", 407}, {"body", "proxy"}}, false, false},
        {"token step 401", Json{{"service", "token"}, {"status", 401}, {"body", "who"}}, false, false},
        {"token step 403", Json{{"service", "token"}, {"status", 403}, {"body", "no"}}, false, false},
        {"token step 407", Json{{"service", "token"}, {"status", 407}, {"body", "proxy"}}, false, false},
        {"token step without a token", Json{{"service", "token"}, {"status", 200}, {"body", "ok"}}, false, false},
        {"security page, no page host", Json(), false, false, true},
        {"session refused (70016)", Json(), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshContext();
        sim_->clearFaults();
        ASSERT_TRUE(sim_->setPassTokenRevoked("1000001", false));
        handOff("1000001");
        const platform::Value record = group()->objectForKey("passport");
        ASSERT_TRUE(record.isDictionary() && !record.empty());
        AccountNotifications notifications;
        ASSERT_TRUE(sim_->expireServiceTokens("1000001"));
        std::string error;
        if (c.fault.is_object()) {
            ASSERT_TRUE(sim_->addFault(c.fault, &error)) << error;
        }
        if (c.refusal && !c.fault.is_object()) {
            ASSERT_TRUE(sim_->setPassTokenRevoked("1000001", true));
        }
        ASSERT_TRUE(sim_->setSecurityNotice("1000001", c.notice ? "/pass/notice?id=1" : ""));

        std::optional<ombrik::test::ManualTime> time;
        if (c.timesOut) {
            time.emplace(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
        }
        auto first = send(profileRequest("1000001"));
        ASSERT_TRUE(waitFor(first));
        EXPECT_EQ(statusOf(first->error), 401);
        if (time) {
            ASSERT_TRUE(runUntil([&] { return requests("account", "/pass/serviceLogin").size() >= 1; }));
            time->advance(KNPassportRequest::kTimeoutSeconds + 1);
        }
        ASSERT_TRUE(waitForReloginEnd());
        drain();
        time.reset();

        if (c.refusal) {
            ASSERT_TRUE(runUntil([&] { return notifications.names.size() >= 2; }));
            EXPECT_EQ(manager().currentAccount(), nullptr);
            EXPECT_EQ(group()->objectForKey("passport"), platform::Value::dictionary());
            continue;
        }
        // Kept: the same account, usable, and the record untouched.
        auto account = manager().currentAccount();
        ASSERT_TRUE(account);
        EXPECT_EQ(account->userId(), std::optional<std::string>("1000001"));
        EXPECT_EQ(account->state(), QZAccount::StateValid);
        EXPECT_EQ(group()->objectForKey("passport"), record);
        EXPECT_TRUE(notifications.names.empty());
        EXPECT_FALSE(manager().isReloginWith401());

        // A request sent meanwhile meets the 401 again but starts no relogin
        // of its own: one try per appearance.
        auto meanwhile = send(profileRequest("1000001"));
        ASSERT_TRUE(waitFor(meanwhile));
        EXPECT_EQ(statusOf(meanwhile->error), 401);
        EXPECT_FALSE(manager().isReloginWith401());

        // The fault clears; at the next appearance the 401 relogs in again, and succeeds.
        sim_->clearFaults();
        ASSERT_TRUE(sim_->setSecurityNotice("1000001", ""));
        manager().loadWidgetAccount();
        auto second = send(profileRequest("1000001"));
        ASSERT_TRUE(waitFor(second));
        EXPECT_EQ(statusOf(second->error), 401);
        ASSERT_TRUE(waitForReloginEnd());
        drain();
        ASSERT_TRUE(manager().currentAccount());
        EXPECT_EQ(manager().currentAccount()->serviceToken(), sim_->serviceToken("1000001"));
        auto third = send(profileRequest("1000001"));
        ASSERT_TRUE(waitFor(third));
        EXPECT_TRUE(third->succeeded) << third->error.description();
        EXPECT_EQ(group()->objectForKey("passport"), record);
    }
}

TEST(ReloginRefusal, ClassifiesFailures) {
    // The service's own words: 70016, or a code of a reply it wrote.
    EXPECT_TRUE(KNPassportErrorRefusesSession(KNPassportMakeError(KNPassportErrorServerNeedLogin)));
    platform::Value reply = platform::Value::dictionary();
    reply.set("code", "87001");
    EXPECT_TRUE(KNPassportErrorRefusesSession(KNPassportMakeError(87001, reply)));
    // Bare statuses, whoever sent them, are not.
    for (std::int64_t status : {400, 401, 403, 404, 407, 500, 502}) {
        EXPECT_FALSE(KNPassportErrorRefusesSession(KNPassportMakeError(status))) << status;
    }
    EXPECT_FALSE(KNPassportErrorRefusesSession(KNPassportMakeError(403, reply)));
    EXPECT_FALSE(KNPassportErrorRefusesSession(KNPassportMakeError(KNPassportErrorNoServiceToken)));
    EXPECT_FALSE(KNPassportErrorRefusesSession(KNPassportMakeError(KNPassportErrorNotificationNeedsUI)));
    EXPECT_FALSE(KNPassportErrorRefusesSession(KNPassportMakeError(429)));
    EXPECT_FALSE(KNPassportErrorRefusesSession(KNPassportMakeError(KNPassportErrorMalformedReply)));
    EXPECT_FALSE(KNPassportErrorRefusesSession(platform::Error("NSURLErrorDomain", -1001)));
}

}  // namespace
}  // namespace cloud_test
