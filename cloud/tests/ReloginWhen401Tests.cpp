// The silent relogin after a 401 of the cloud, and the forced logout when it
// fails.
#include <gtest/gtest.h>

#include "cloud/tests/CloudSimFixture.h"
#include "platform/HttpResponseSerializer.h"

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

}  // namespace
}  // namespace cloud_test
