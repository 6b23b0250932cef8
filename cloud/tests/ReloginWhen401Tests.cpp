// The silent relogin after a 401 of the cloud, and the forced logout when it
// fails.
#include <gtest/gtest.h>

#include "cloud/tests/CloudSimFixture.h"
#include "account/KNPassportError.h"
#include "account/KNPassportRequest.h"
#include "platform/HttpResponseSerializer.h"
#include "testing/ManualTime.h"

#include <chrono>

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

TEST_F(ReloginWhen401Test, AFailedReloginLogsOutStoresAnEmptyRecordAndAnnouncesIt) {
    handOff("1000001");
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
        {"session refused (70016)", Json(), false, true},
        {"token step refused (403)", Json{{"service", "token"}, {"status", 403}, {"body", "no"}}, false, true},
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

        // The fault clears; the next request meets the 401 again, whose relogin succeeds.
        sim_->clearFaults();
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
    EXPECT_TRUE(KNPassportErrorRefusesSession(KNPassportMakeError(KNPassportErrorServerNeedLogin)));
    EXPECT_TRUE(KNPassportErrorRefusesSession(KNPassportMakeError(403)));
    EXPECT_TRUE(KNPassportErrorRefusesSession(KNPassportMakeError(KNPassportErrorNoServiceToken)));
    EXPECT_FALSE(KNPassportErrorRefusesSession(KNPassportMakeError(502)));
    EXPECT_FALSE(KNPassportErrorRefusesSession(KNPassportMakeError(429)));
    EXPECT_FALSE(KNPassportErrorRefusesSession(KNPassportMakeError(KNPassportErrorMalformedReply)));
    EXPECT_FALSE(KNPassportErrorRefusesSession(platform::Error("NSURLErrorDomain", -1001)));
}

}  // namespace
}  // namespace cloud_test
