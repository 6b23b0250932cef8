// The session manager's application flows against the loopback simulator:
// password, two-step and social logins, the relogin of stored accounts,
// switch, logout, delete and the profile fetch, with the push registration
// bound and unbound around them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "account/KNPassport.h"
#include "cloud/QZAccountStorage.h"
#include "cloud/QZCountryManager.h"
#include "cloud/tests/CloudSimFixture.h"
#include "platform/Bundle.h"

namespace cloud_test {
namespace {

// The first two users come from the shared two-account scenario, in regions sg and cn; the other
// two are added by scenario() below. The ids also appear written out in the expected event
// strings, so a change here must be repeated there.
constexpr const char* kSgUser = "1000001";
constexpr const char* kCnUser = "1000002";
constexpr const char* kTwoStepUser = "1000003";
constexpr const char* kCaptchaUser = "1000004";
constexpr const char* kOtpCode = "482913";
constexpr const char* kCaptchaAnswer = "7K3Q";
constexpr const char* kCnSocialCode = "wx-code-1000002";
constexpr const char* kSgSocialCode = "wx-code-1000001";

// User "1000001" gets "pw-1000001". Both scenario() and the tests derive passwords here, so the
// simulator and the logins can't drift apart.
std::string passwordOf(const std::string& userId) { return "pw-" + userId; }

// Gives "none" both for a null account and for an account without a user id, so event strings can
// be built without further checks. The social relogin without cookies is expected as
// "invalid:none" for this reason.
std::string uidOf(const std::shared_ptr<QZAccount>& account) {
    return account && account->userId() ? *account->userId() : "none";
}

// What the manager's delegate heard, in order.
class RecordingDelegate : public QZPassportDelegate {
public:
    void accountDidLogin(const std::shared_ptr<QZAccount>& account) override { add("login:" + uidOf(account), account); }
    void accountDidLogout(const std::shared_ptr<QZAccount>& account) override {
        add("logout:" + uidOf(account), account);
    }
    void accountInvalidWithError(const std::shared_ptr<QZAccount>& account, const platform::Error& error) override {
        // Errors are recorded only for events that carry one, so their index doesn't follow that
        // of events. After "login:1000001" and "unbindFailed", the unbind error is errors[0]
        // although its event is events[1].
        errors.push_back(error);
        add("invalid:" + uidOf(account), account);
    }
    void accountLoginFailedWithError(const std::shared_ptr<QZAccount>& account,
                                     const platform::Error& error) override {
        errors.push_back(error);
        add("failed:" + uidOf(account), account);
    }
    void accountUnbindFailedWithError(const platform::Error& error) override {
        errors.push_back(error);
        add("unbindFailed", nullptr);
    }
    void accountWillLoadWebview() override { add("webview", nullptr); }

    // Both lists grow together through add, so accounts[i] belongs to events[i]. Events without an
    // account store a null pointer to keep the two in step.
    std::vector<std::string> events;
    std::vector<std::shared_ptr<QZAccount>> accounts;
    std::vector<platform::Error> errors;

private:
    void add(std::string event, std::shared_ptr<QZAccount> account) {
        events.push_back(std::move(event));
        accounts.push_back(std::move(account));
    }
};

// The account notifications in the order they come, with their account.
class Notifications {
public:
    // Recording starts at construction. Tests that care only about a later step create the object
    // after their first login, so that login's notifications are not in the lists.
    Notifications() {
        for (const char* name :
             {QZPassportManager::kNotificationAccountLogin, QZPassportManager::kNotificationAccountSwitch,
              QZPassportManager::kNotificationAccountLogout, QZPassportManager::kNotificationForceLogout,
              QZPassportManager::kNotificationUserProfileUpdate}) {
            platform::NotificationCenter::defaultCenter().addObserver(
                this, name, nullptr, nullptr, [this](const platform::Notification& n) {
                    names.push_back(n.name);
                    accounts.push_back(uidOf(n.object<QZAccount>(QZPassportManager::kUserInfoAccountKey)));
                });
        }
    }
    // The observer lambda captures this. Without the removal, a notification posted after the
    // test's local object is gone would write into dead memory.
    ~Notifications() { platform::NotificationCenter::defaultCenter().removeObserver(this); }
    // The names other than the profile update, which arrives when the fetch ends.
    std::vector<std::string> accountNames() const {
        std::vector<std::string> out;
        for (const auto& n : names) {
            // The profile update depends on when a network reply arrives, so its place among the
            // other names isn't fixed. Leaving it out lets tests compare the exact order of the
            // rest.
            if (n != QZPassportManager::kNotificationUserProfileUpdate) out.push_back(n);
        }
        return out;
    }
    std::vector<std::string> names;
    std::vector<std::string> accounts;
};

class PassportFlowTest : public CloudSimTest {
protected:
    // Extends the two-account scenario by two users who need a second step. Position matters:
    // accounts[0] is the sg user and accounts[1] the cn user, and the social codes and phone
    // addresses are assigned by index.
    cloudsim::Scenario scenario() const override {
        auto s = twoAccountScenario();
        for (auto& a : s.accounts) a.password = passwordOf(a.userId);
        s.accounts[0].weixinCode = kSgSocialCode;
        // The two entries differ only in the number and in flags. The secure-phone test expects
        // the one with flags 2, deliberately placed second so that simply taking the first entry
        // would give the wrong answer.
        s.accounts[0].addresses = Json::array({
            Json{{"address", "+65 8***0001"}, {"verified", 1}, {"addressType", 1}, {"flags", 0}},
            Json{{"address", "+65 8***0002"}, {"verified", 1}, {"addressType", 1}, {"flags", 2}},
        });
        s.accounts[1].weixinCode = kCnSocialCode;
        // Copied from the cn user to inherit its region settings. Everything that identifies the
        // account is then replaced; a field left as copied would be shared by two users.
        cloudsim::AccountSpec twoStep = s.accounts[1];
        twoStep.userId = kTwoStepUser;
        twoStep.passToken = "V1:pass-token-1000003";
        twoStep.serviceToken = "service-token-1000003";
        twoStep.password = passwordOf(kTwoStepUser);
        twoStep.otpCode = kOtpCode;
        // The social code was copied along with the rest. Cleared so that it keeps pointing to the
        // cn user alone.
        twoStep.weixinCode.clear();
        cloudsim::AccountSpec captcha = twoStep;
        captcha.userId = kCaptchaUser;
        captcha.passToken = "V1:pass-token-1000004";
        captcha.serviceToken = "service-token-1000004";
        captcha.password = passwordOf(kCaptchaUser);
        // This account is a copy of the two-step one, so the one-time code has to go; otherwise
        // the captcha login would be set up to need that step as well.
        captcha.otpCode.clear();
        captcha.captchaRequired = true;
        captcha.captchaCode = kCaptchaAnswer;
        s.accounts.push_back(twoStep);
        s.accounts.push_back(captcha);
        return s;
    }

    void SetUp() override {
        CloudSimTest::SetUp();
        // The phone's id that the push registration is bound under.
        facts_->vendorIdentifierValue = "6F1C2B3A-4D5E-4F60-8172-93A4B5C6D7E8";
        // The settings point at the simulator; the application starts signed out.
        handOff(kSgUser);
        // The account service's cookie domain is one of the maker's web
        // domains, whose cookies a relogin resets.
        sandbox().setInfo(QZNetworkEngine::kMakerWebDomainKey, platform::Value(sim_->hosts().account));
        // The hand-off has left a signed-in user behind. It is removed before the delegate is
        // attached, so the clean-up can't put an event into the list that tests compare from its
        // first entry.
        manager().setCurrentAccount(nullptr);
        manager().setDelegate(delegate_);
        // Deleted last, so a record found later was written by the test itself. This matters to
        // the wrong-password test, which expects no record at all.
        ASSERT_TRUE(group()->removeObjectForKey("passport"));
    }

    // Looks the singleton up on every call and doesn't keep a reference, so after freshContext()
    // the helpers below work on the new manager.
    static QZPassportManager& manager() { return *QZPassportManager::sharedSingleton(); }

    std::string tokenCallback() const { return "https://" + sim_->authority(sim_->hosts().token) + "/sts"; }

    // A password login in the region of the user; waits for the delegate.
    void login(const std::string& userId, const std::string& country) {
        // The country has to be set before the login starts, as the account takes its country code
        // from it.
        QZCountryManager::sharedInstance()->setCurCountryCode(country);
        // Remembering the count lets the helper serve for a second and third login in one test.
        // The wait ends at any new event, a failure included, so that a refused login is reported
        // at once.
        const auto before = delegate_->events.size();
        manager().loginWithUserId(userId, passwordOf(userId), tokenCallback());
        ASSERT_TRUE(runUntil([&] { return delegate_->events.size() > before; }));
        // The profile fetch and the push registration go on after the delegate has been told.
        // Draining here means that callers can count requests straight away.
        drain();
        // Requires that the newest event is a login of this very user. The helper is therefore no
        // use for a user who is already current: that login sends the delegate no event and the
        // wait above would not be met.
        ASSERT_EQ(delegate_->events.back(), "login:" + userId);
    }

    std::size_t count(const std::string& service, const std::string& path) const {
        return requests(service, path).size();
    }

    // The user id of the hand-off record ("" for the empty record, "absent" without one).
    static std::string handOffUser() {
        // Keeps three states apart that tests depend on: a logout leaves an empty record (""), a
        // deletion removes the record ("absent"), and a login writes the user's id.
        const platform::Value record = group()->objectForKey("passport");
        if (record.isNull()) return "absent";
        auto session = KNPassport::loadAccountForWidget();
        return session && session->userId() ? *session->userId() : "";
    }

    static std::vector<std::string> historyIds() {
        std::vector<std::string> out;
        for (const auto& a : manager().historyAccounts()) out.push_back(uidOf(a));
        return out;
    }

    // Reads the saved list and not the manager's memory. Compared with historyIds, it shows
    // whether a change was also written to storage. No saved list counts as an empty one.
    static std::vector<std::string> storedIds() {
        std::vector<std::string> out;
        for (const auto& a : QZAccountStorage::loadAccounts().value_or(std::vector<std::shared_ptr<QZAccount>>{})) {
            out.push_back(uidOf(a));
        }
        return out;
    }

    // Given without a count, so the fault keeps answering 500 until clearFaults is called. The
    // logout test relies on that by failing two logouts with one call.
    void unbindFault() {
        std::string error;
        EXPECT_TRUE(sim_->addFault(Json{{"service", "cloud"}, {"path", "/app/zopush/unreg"}, {"status", 500}}, &error))
            << error;
    }

    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

TEST_F(PassportFlowTest, APasswordLoginWithoutACurrentAccountSwitchesBindsAndStoresEverything) {
    // Created before the login, since the order of the login and switch notifications is part of
    // what is tested.
    Notifications notifications;
    login(kSgUser, "sg");

    EXPECT_EQ(delegate_->events, (std::vector<std::string>{"login:1000001"}));
    auto account = manager().currentAccount();
    ASSERT_TRUE(account);
    // The account the delegate received and the current account must be the same object, not two
    // with equal contents.
    EXPECT_EQ(account, delegate_->accounts[0]);
    EXPECT_EQ(account->state(), QZAccount::StateValid);
    EXPECT_EQ(account->countryCode(), "sg");
    EXPECT_EQ(account->serviceToken(), sim_->serviceToken(kSgUser));
    // True after a password login. The relogin of stored accounts and the social login both leave
    // it false, although they end in the same signed-in state.
    EXPECT_TRUE(manager().isManualLogin());

    EXPECT_EQ(notifications.accountNames(), (std::vector<std::string>{"QZNotification_Account_Login",
                                                                      "QZNotification_Account_Switch"}));
    EXPECT_EQ(notifications.accounts[0], kSgUser);
    EXPECT_EQ(notifications.accounts[1], kSgUser);
    // The push registration is bound for the new user and nothing was unbound.
    EXPECT_EQ(count("cloud", "/app/zopush/add"), 1u);
    EXPECT_EQ(count("cloud", "/app/zopush/unreg"), 0u);

    // History, current user and hand-off record are stored.
    EXPECT_EQ(historyIds(), std::vector<std::string>{kSgUser});
    EXPECT_EQ(QZAccountStorage::loadCurrentUserId(), kSgUser);
    EXPECT_EQ(handOffUser(), kSgUser);
    EXPECT_EQ(KNPassport::loadAccountForWidget()->serviceToken(), account->serviceToken());
    EXPECT_EQ(KNPassport::getCountryCode(), "sg");

    // The profile arrived: the account took its nick name and the history was saved with it.
    EXPECT_EQ(count("cloud", "/app/home/profile"), 1u);
    EXPECT_TRUE(account->profileUpdated());
    EXPECT_EQ(account->nickName(), "Sg");
    // Counts the profile notification separately because accountNames() leaves it out. Exactly one
    // is expected for the single fetch.
    EXPECT_EQ(std::count(notifications.names.begin(), notifications.names.end(),
                         QZPassportManager::kNotificationUserProfileUpdate),
              1);
    auto stored = QZAccountStorage::loadAccounts();
    ASSERT_TRUE(stored && stored->size() == 1);
    EXPECT_EQ((*stored)[0]->nickName(), "Sg");
}

TEST_F(PassportFlowTest, ALoginOfTheUserAlreadyCurrentOnlyAnnouncesItAndFetchesTheProfile) {
    login(kSgUser, "sg");
    const auto current = manager().currentAccount();
    // The first login has already bound the push registration. The later check compares with this
    // number, so it shows that the second login added none.
    const auto adds = count("cloud", "/app/zopush/add");
    Notifications notifications;

    manager().loginWithUserId(std::string(kSgUser), passwordOf(kSgUser), tokenCallback());
    // Waits on a notification and not on the delegate: for a user who is already current the
    // delegate hears nothing, and a wait on its events would run out.
    ASSERT_TRUE(runUntil([&] { return !notifications.names.empty(); }));
    drain();

    EXPECT_EQ(notifications.accountNames(), std::vector<std::string>{"QZNotification_Account_Login"});
    // The existing account object is kept and the new session goes into it, so pointers held
    // elsewhere remain valid.
    EXPECT_EQ(manager().currentAccount(), current);
    EXPECT_EQ(current->serviceToken(), sim_->serviceToken(kSgUser));
    EXPECT_EQ(delegate_->events, std::vector<std::string>{"login:1000001"});
    EXPECT_EQ(count("cloud", "/app/zopush/add"), adds);
    EXPECT_EQ(count("cloud", "/app/zopush/unreg"), 0u);
    // One fetch from each of the two logins. The profile is requested again even though the user
    // did not change.
    EXPECT_EQ(count("cloud", "/app/home/profile"), 2u);
}

TEST_F(PassportFlowTest, ALoginOfAnotherUserUnbindsThenSwitches) {
    login(kSgUser, "sg");
    Notifications notifications;
    login(kCnUser, "cn");

    EXPECT_EQ(count("cloud", "/app/zopush/unreg"), 1u);
    // The unbind request must be made as the old user. It therefore has to go out before the new
    // account becomes current, as afterwards the request would carry the other id.
    EXPECT_EQ(requests("cloud", "/app/zopush/unreg")[0].value("userId", ""), kSgUser);
    EXPECT_EQ(notifications.accountNames(), (std::vector<std::string>{"QZNotification_Account_Login",
                                                                      "QZNotification_Account_Switch"}));
    EXPECT_EQ(notifications.accounts[1], kCnUser);
    EXPECT_EQ(uidOf(manager().currentAccount()), kCnUser);
    EXPECT_EQ(manager().currentAccount()->countryCode(), "cn");
    // The latest login stands first in the history. The deletion tests rely on this order when
    // they pick an account by index.
    EXPECT_EQ(historyIds(), (std::vector<std::string>{kCnUser, kSgUser}));
    EXPECT_EQ(storedIds(), (std::vector<std::string>{kCnUser, kSgUser}));
    EXPECT_EQ(QZAccountStorage::loadCurrentUserId(), kCnUser);
    EXPECT_EQ(handOffUser(), kCnUser);
    const auto adds = requests("cloud", "/app/zopush/add");
    ASSERT_FALSE(adds.empty());
    // Looks at the last registration only, since the first login's entry for the other user is
    // still in the log.
    EXPECT_EQ(adds.back().value("userId", ""), kCnUser);
}

TEST_F(PassportFlowTest, ASwitchWhosePushUnbindFailsKeepsTheAccount) {
    login(kSgUser, "sg");
    unbindFault();
    Notifications notifications;
    QZCountryManager::sharedInstance()->setCurCountryCode(std::string("cn"));
    // Called directly and not through login(), which would insist on a login event. Here the new
    // credentials are accepted but the switch is stopped by the failing unbind.
    manager().loginWithUserId(std::string(kCnUser), passwordOf(kCnUser), tokenCallback());
    ASSERT_TRUE(runUntil([&] { return delegate_->events.size() == 2; }));
    drain();

    EXPECT_EQ(delegate_->events, (std::vector<std::string>{"login:1000001", "unbindFailed"}));
    EXPECT_EQ(delegate_->errors[0].domain(), QZPassportManager::kDefaultErrorDomain);
    EXPECT_EQ(delegate_->errors[0].code(), QZPassportManager::kErrorUnbindFailed);
    // The delegate gets the manager's own error without details; the status 500 behind it is not
    // passed on in the user info.
    EXPECT_TRUE(delegate_->errors[0].userInfo().isNull() || delegate_->errors[0].userInfo().empty());
    EXPECT_EQ(uidOf(manager().currentAccount()), kSgUser);
    EXPECT_EQ(QZAccountStorage::loadCurrentUserId(), kSgUser);
    EXPECT_EQ(handOffUser(), kSgUser);
    // Not even the login notification was posted, although the password was right. Announcements
    // wait until the old registration has been unbound, so observers don't hear of a user who
    // doesn't become current.
    EXPECT_TRUE(notifications.names.empty());
}

TEST_F(PassportFlowTest, AskedLogoutUnbindsLogsOutAndKeepsTheHistory) {
    login(kSgUser, "sg");
    // Kept by the test because the manager drops its pointer on logout. The checks below need the
    // object to see that its state and session were invalidated too.
    auto account = manager().currentAccount();
    Notifications notifications;
    bool completed = false;
    manager().logoutWithCompletion([&] { completed = true; });
    ASSERT_TRUE(runUntil([&] { return completed; }));

    EXPECT_EQ(count("cloud", "/app/zopush/unreg"), 1u);
    EXPECT_EQ(manager().currentAccount(), nullptr);
    EXPECT_EQ(account->state(), QZAccount::StateInvalid);
    EXPECT_FALSE(account->passport()->isSessionValid());
    EXPECT_EQ(QZAccountStorage::loadCurrentUserId(), std::nullopt);
    // Logout writes an empty dictionary over the record and doesn't remove the key. Deleting an
    // account is different: it leaves no record.
    EXPECT_EQ(group()->objectForKey("passport"), platform::Value::dictionary());
    EXPECT_EQ(historyIds(), std::vector<std::string>{kSgUser});
    EXPECT_EQ(delegate_->events.back(), "logout:1000001");
    EXPECT_EQ(notifications.names, std::vector<std::string>{"QZNotification_Account_Logout"});
}

// A logout depends on the unbind. If that fails, the session, the hand-off record and the valid
// state all stay, the completion is not called, and the delegate is the one place where the
// failure shows.
TEST_F(PassportFlowTest, LogoutWhosePushUnbindFailsLeavesTheAccountSignedIn) {
    login(kSgUser, "sg");
    unbindFault();
    Notifications notifications;
    bool completed = false;
    manager().logoutWithCompletion([&] { completed = true; });
    ASSERT_TRUE(runUntil([&] { return delegate_->events.size() == 2; }));
    drain();

    EXPECT_EQ(delegate_->events.back(), "unbindFailed");
    EXPECT_EQ(delegate_->errors.back().code(), QZPassportManager::kErrorUnbindFailed);
    // Read after draining, so a completion that merely came late would be caught as well.
    EXPECT_FALSE(completed);
    ASSERT_TRUE(manager().currentAccount());
    EXPECT_EQ(manager().currentAccount()->state(), QZAccount::StateValid);
    EXPECT_EQ(handOffUser(), kSgUser);
    EXPECT_TRUE(notifications.names.empty());

    // The plain logout waits on the unbind just the same.
    manager().logout();
    // No new fault is needed: the one set at the start of the test is still active and makes this
    // unbind fail too, which gives the third event.
    ASSERT_TRUE(runUntil([&] { return delegate_->events.size() == 3; }));
    EXPECT_EQ(delegate_->events.back(), "unbindFailed");
    EXPECT_TRUE(manager().currentAccount());
}

TEST_F(PassportFlowTest, ForcedLogoutSkipsTheUnbindAndAnnouncesItself) {
    login(kSgUser, "sg");
    Notifications notifications;
    // Takes effect before it returns, which is why the checks follow without running the loop. It
    // asks nothing of the network, unlike the ordinary logout.
    manager().forceLogout();
    EXPECT_EQ(manager().currentAccount(), nullptr);
    EXPECT_EQ(notifications.names,
              (std::vector<std::string>{"QZNotification_Account_Logout", "QZNotification_Force_Logout"}));
    EXPECT_EQ(group()->objectForKey("passport"), platform::Value::dictionary());
    // The absence of an unbind request can only be judged once pending work has finished.
    drain();
    EXPECT_EQ(count("cloud", "/app/zopush/unreg"), 0u);
}

TEST_F(PassportFlowTest, DeletingAHistoryAccountOfAnotherUserKeepsTheCurrentOneButDropsTheHandOff) {
    login(kCnUser, "cn");
    login(kSgUser, "sg");
    // The sg login came last and stands first, so index 1 is the cn user, who is in the history
    // but not signed in.
    const auto other = manager().historyAccounts()[1];
    ASSERT_EQ(uidOf(other), kCnUser);
    // The switch from cn to sg has already made one unbind request. Comparing with this number,
    // not with zero, isolates what the deletion does.
    const auto unregs = count("cloud", "/app/zopush/unreg");
    bool done = false;
    manager().deleteAccount(other, [&] { done = true; });

    // Already true when deleteAccount returns: deleting an account that isn't current needs no
    // unbind and so no waiting.
    EXPECT_TRUE(done);
    EXPECT_EQ(historyIds(), std::vector<std::string>{kSgUser});
    EXPECT_EQ(storedIds(), std::vector<std::string>{kSgUser});
    EXPECT_EQ(uidOf(manager().currentAccount()), kSgUser);
    // The record belonged to the sg user, who is still signed in, yet deleting the other account
    // removes it as well.
    EXPECT_TRUE(group()->objectForKey("passport").isNull());
    drain();
    EXPECT_EQ(count("cloud", "/app/zopush/unreg"), unregs);
}

// Runs the same deletion twice, first with a failing unbind and then without. The first attempt
// must change nothing, so that the second can start from the same account and history.
TEST_F(PassportFlowTest, DeletingTheCurrentAccountUnbindsLogsOutAndRemovesIt) {
    login(kCnUser, "cn");
    login(kSgUser, "sg");
    const auto current = manager().currentAccount();
    Notifications notifications;

    // A failed unbind deletes nothing.
    unbindFault();
    bool done = false;
    manager().deleteAccount(current, [&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return delegate_->events.back() == "unbindFailed"; }));
    // The completion reports a finished deletion and stays silent on failure; the failed attempt
    // is seen only through the delegate's event.
    EXPECT_FALSE(done);
    EXPECT_EQ(historyIds(), (std::vector<std::string>{kSgUser, kCnUser}));
    EXPECT_EQ(manager().currentAccount(), current);

    // The unbind fault has no count and would stop the second attempt in the same way.
    sim_->clearFaults();
    manager().deleteAccount(current, [&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
    EXPECT_EQ(manager().currentAccount(), nullptr);
    EXPECT_EQ(historyIds(), std::vector<std::string>{kCnUser});
    EXPECT_EQ(storedIds(), std::vector<std::string>{kCnUser});
    EXPECT_EQ(QZAccountStorage::loadCurrentUserId(), std::nullopt);
    // The deletion includes a logout, which on its own leaves an empty record. Null here shows
    // that the key was removed and not just emptied.
    EXPECT_TRUE(group()->objectForKey("passport").isNull());
    EXPECT_EQ(delegate_->events.back(), "logout:1000001");
    // One logout notification for two attempts: the failed one announced nothing.
    EXPECT_EQ(notifications.names, std::vector<std::string>{"QZNotification_Account_Logout"});
}

TEST_F(PassportFlowTest, TheStoredAccountsAreReloggedInAtStart) {
    login(kCnUser, "cn");
    login(kSgUser, "sg");
    drain();
    // Taken after both logins are complete, so the check below counts only what the restart adds.
    const auto passLogins = count("account", "/pass/serviceLogin");

    // The application starts again: a fresh manager reads what was stored.
    freshContext();
    // The new manager knows nothing of the fixture's delegate. A separate recorder also starts
    // with an empty list, free of the two login events from before the restart.
    auto delegate = std::make_shared<RecordingDelegate>();
    manager().setDelegate(delegate);
    Notifications notifications;
    manager().loadAllAccounts();
    EXPECT_EQ(historyIds(), (std::vector<std::string>{kSgUser, kCnUser}));
    auto current = manager().currentAccount();
    ASSERT_TRUE(current);
    EXPECT_EQ(uidOf(current), kSgUser);
    // Read before the loop has run: the stored account is current at once, but marked as being
    // logged in again until the account service has answered.
    EXPECT_EQ(current->state(), QZAccount::StateRelogin);
    EXPECT_FALSE(manager().isManualLogin());

    ASSERT_TRUE(runUntil([&] { return !notifications.names.empty(); }));
    drain();
    // One more login for two stored accounts. Only the current user is logged in again; the cn
    // user is merely listed in the history.
    EXPECT_EQ(count("account", "/pass/serviceLogin"), passLogins + 1);
    EXPECT_EQ(manager().currentAccount(), current);
    EXPECT_EQ(current->state(), QZAccount::StateValid);
    // The same user again: announced, no push rebinding, the delegate not told of a switch.
    EXPECT_EQ(notifications.accountNames(), std::vector<std::string>{"QZNotification_Account_Login"});
    EXPECT_TRUE(delegate->events.empty());
}

TEST_F(PassportFlowTest, AStoredAccountThatCannotBeReloggedInIsReportedInvalid) {
    // An account with a user id and nothing else, written straight into storage. It has no session
    // to renew, which no ordinary login in these tests would leave behind.
    auto broken = std::make_shared<QZAccount>();
    broken->setUserId(std::string("1000009"));
    QZAccountStorage::saveAccounts({broken});
    QZAccountStorage::saveCurrentUserId(std::string("1000009"));

    manager().loadAllAccounts();
    // Checked without running the loop, so the report comes from within loadAllAccounts. A
    // delegate must therefore be set before loading, or it would miss this event.
    EXPECT_EQ(delegate_->events, std::vector<std::string>{"invalid:1000009"});
    EXPECT_EQ(delegate_->errors[0].domain(), QZPassportManager::kDefaultErrorDomain);
    EXPECT_EQ(delegate_->errors[0].code(), QZPassportManager::kErrorAccountInvalid);
    EXPECT_EQ(manager().currentAccount(), nullptr);
    // The account loses its place as the current one but remains in the history.
    EXPECT_EQ(historyIds(), std::vector<std::string>{"1000009"});
    drain();
    EXPECT_EQ(count("account", "/pass/serviceLogin"), 0u);
}

TEST_F(PassportFlowTest, TheErrorDomainIsASetting) {
    sandbox().setInfo(QZPassportManager::kErrorDomainKey, platform::Value(std::string("org.example.sessions")));
    // An empty account is the quickest way to an error: the relogin fails at once and needs no
    // reply from the simulator. The domain set just above must already apply to it.
    manager().reloginAccount(std::make_shared<QZAccount>());
    ASSERT_EQ(delegate_->errors.size(), 1u);
    EXPECT_EQ(delegate_->errors[0].domain(), "org.example.sessions");
}

TEST_F(PassportFlowTest, AWrongPasswordReachesTheDelegateAsAFailedLogin) {
    manager().loginWithUserId(std::string(kSgUser), std::string("wrong"), tokenCallback());
    ASSERT_TRUE(runUntil([&] { return !delegate_->events.empty(); }));
    drain();
    // The failure carries an account with the attempted user id although no session was created,
    // so the delegate can tell whose login went wrong.
    EXPECT_EQ(delegate_->events, std::vector<std::string>{"failed:1000001"});
    EXPECT_EQ(manager().currentAccount(), nullptr);
    EXPECT_TRUE(group()->objectForKey("passport").isNull());
}

TEST_F(PassportFlowTest, ATwoStepLoginFinishesWithTheCodeOnTheSameSession) {
    QZCountryManager::sharedInstance()->setCurCountryCode(std::string("cn"));
    manager().loginWithUserId(std::string(kTwoStepUser), passwordOf(kTwoStepUser), tokenCallback());
    ASSERT_TRUE(runUntil([&] { return !delegate_->events.empty(); }));
    ASSERT_EQ(delegate_->events[0], "failed:1000003");
    // The refused first step leaves its state in the session of the account given to the delegate.
    // The code has to be checked on that session; a new one would know nothing of the first step.
    auto session = delegate_->accounts[0]->passport();
    ASSERT_TRUE(session);

    manager().checkOTPCode(std::string(kOtpCode), true, session);
    ASSERT_TRUE(runUntil([&] { return delegate_->events.size() == 2; }));
    drain();
    EXPECT_EQ(delegate_->events[1], "login:1000003");
    EXPECT_EQ(uidOf(manager().currentAccount()), kTwoStepUser);
    EXPECT_EQ(manager().currentAccount()->state(), QZAccount::StateValid);
    EXPECT_EQ(handOffUser(), kTwoStepUser);
}

TEST_F(PassportFlowTest, ACaptchaLoginGoesThroughWithTheCode) {
    QZCountryManager::sharedInstance()->setCurCountryCode(std::string("cn"));
    manager().loginWithUserId(std::string(kCaptchaUser), passwordOf(kCaptchaUser), tokenCallback());
    ASSERT_TRUE(runUntil([&] { return !delegate_->events.empty(); }));
    // The missing captcha code is reported as an ordinary failed login. Unlike the two-step case,
    // the next call is a complete new login with the code added, not a continuation of this
    // session.
    EXPECT_EQ(delegate_->events[0], "failed:1000004");

    manager().loginWithUserId(std::string(kCaptchaUser), passwordOf(kCaptchaUser), tokenCallback(),
                              std::string(kCaptchaAnswer));
    ASSERT_TRUE(runUntil([&] { return delegate_->events.size() == 2; }));
    drain();
    EXPECT_EQ(delegate_->events[1], "login:1000004");
    EXPECT_EQ(uidOf(manager().currentAccount()), kCaptchaUser);
}

TEST_F(PassportFlowTest, AFailedProfileFetchChangesNothing) {
    login(kSgUser, "sg");
    auto account = manager().currentAccount();
    // The login has already filled in the profile, so both fields are set to values that a
    // successful fetch would change: the nick name would become "Sg" again and the flag true.
    account->setNickName(std::string("kept"));
    account->setProfileUpdated(false);
    std::string error;
    ASSERT_TRUE(sim_->addFault(Json{{"service", "cloud"}, {"path", "/app/home/profile"}, {"status", 500}}, &error));
    Notifications notifications;
    manager().requestBasicInfoForAccount(account);
    drain();
    EXPECT_EQ(account->nickName(), "kept");
    EXPECT_FALSE(account->profileUpdated());
    EXPECT_TRUE(notifications.names.empty());

    // A reply about another user changes nothing either.
    auto other = std::make_shared<QZAccount>();
    other->setUserId(std::string("1000009"));
    manager().requestBasicInfoForAccount(other);
    drain();
    EXPECT_FALSE(other->profileUpdated());
    EXPECT_TRUE(notifications.names.empty());
}

TEST_F(PassportFlowTest, TheSecurePhoneComesFromTheCoreInfoOfTheSession) {
    login(kSgUser, "sg");
    sandbox().setInfo("ZoPassportUserAPIURL",
                      platform::Value("https://" + sim_->authority(sim_->hosts().account)));
    // Done after the address has been set, so that settings created earlier can't go on using the
    // old one.
    RYPassportSettings::setCurrent(nullptr);
    struct Got {
        int calls = 0;
        platform::Value securePhone;
        std::vector<std::string> phones;
        std::optional<platform::Error> error;
    };
    // Runs one fetch to its end and returns what came back. Either callback adds to the same
    // counter, so one check covers a repeated call as well as a success followed by a failure.
    auto fetch = [&](const std::shared_ptr<QZAccount>& account) {
        auto got = std::make_shared<Got>();
        account->startFetchSecurePhoneNumber(
            [got](const platform::Value& securePhone, const platform::Value& phones) {
                ++got->calls;
                got->securePhone = securePhone;
                if (const auto* list = phones.asList()) {
                    // An entry that isn't text is recorded as "?" and not left out, so it breaks
                    // the comparison of the lists and doesn't go unnoticed.
                    for (const auto& p : *list) got->phones.push_back(p.asString() ? *p.asString() : "?");
                }
            },
            [got](const platform::Error& error) {
                ++got->calls;
                got->error = error;
            });
        EXPECT_TRUE(runUntil([&] { return got->calls > 0; }));
        drain();
        EXPECT_EQ(got->calls, 1);
        return got;
    };

    auto got = fetch(manager().currentAccount());
    ASSERT_FALSE(got->error) << got->error->description();
    ASSERT_TRUE(got->securePhone.asString());
    EXPECT_EQ(*got->securePhone.asString(), "+65 8***0002");
    // The secure phone is moved to the front: the scenario lists it second.
    EXPECT_EQ(got->phones, (std::vector<std::string>{"+65 8***0002", "+65 8***0001"}));

    // The kit's failure comes through unchanged; without a session the fetch fails at once.
    std::string error;
    ASSERT_TRUE(sim_->addFault(Json{{"service", "account"}, {"path", "/pass/v2/safe/user/coreInfo"}, {"status", 503}},
                               &error));
    got = fetch(manager().currentAccount());
    EXPECT_TRUE(got->error);
    got = fetch(std::make_shared<QZAccount>());
    ASSERT_TRUE(got->error);
    // The manager's own code, in contrast to the failure before it, where the service's error is
    // passed on and only its presence is checked.
    EXPECT_EQ(got->error->code(), QZPassportManager::kErrorAccountInvalid);
}

// --- The social login ----------------------------------------------------

struct TokenOutcome {
    bool done = false;
    bool succeeded = false;
    platform::Value result;
    platform::Error error;
};

class SocialLoginTest : public PassportFlowTest {
protected:
    // Waits for the answer, as each code exchange ends in one of the two callbacks. session()
    // below can't do that, since a successful sign-in calls neither.
    std::shared_ptr<TokenOutcome> exchange(const std::string& code) {
        auto outcome = std::make_shared<TokenOutcome>();
        QZNetworkEngine::sharedInstance()->getWeiXinAccessTokenWithCode(
            code,
            [outcome](const platform::Value& result) {
                outcome->done = outcome->succeeded = true;
                outcome->result = result;
            },
            [outcome](const platform::Error& error) {
                outcome->done = true;
                outcome->error = error;
            });
        EXPECT_TRUE(runUntil([&] { return outcome->done; }));
        return outcome;
    }

    // Uses a non-fatal check because a fatal one isn't allowed in a function that returns a value.
    // A failed exchange gives an empty token, and the test continues with the failure already
    // noted.
    std::string accessToken(const std::string& code) {
        auto outcome = exchange(code);
        EXPECT_TRUE(outcome->succeeded) << outcome->error.description();
        return outcome->result.getString("access_token").value_or("");
    }

    // The success callback here doesn't mean that the user is signed in: it hands over a page for
    // linking the account. A real sign-in leaves calls at 0 and is reported through the manager's
    // delegate.
    struct SessionOutcome {
        int calls = 0;
        std::optional<std::string> page;
        std::optional<platform::Error> error;
    };
    std::shared_ptr<SessionOutcome> session(const std::string& token) {
        auto outcome = std::make_shared<SessionOutcome>();
        platform::Value params = platform::Value::dictionary();
        params.set("access_token", token);
        QZNetworkEngine::sharedInstance()->getWeiXinPassportWithAccessToken(
            params,
            [outcome](const std::string& page) {
                ++outcome->calls;
                outcome->page = page;
            },
            [outcome](const platform::Error& error) {
                ++outcome->calls;
                outcome->error = error;
            });
        return outcome;
    }
};

TEST_F(SocialLoginTest, TheCodeExchangeGoesOverHttpsAndReportsEachReplyOnce) {
    // A null fault leaves the simulator as it is. An empty domain means that the row only demands
    // a failure, because the error then comes from the transport or the parser and not from the
    // engine's own checks.
    struct Case {
        const char* name;
        std::string code;
        Json fault;
        bool succeeds;
        std::string domain;
        std::int64_t errorCode;
    };
    // The rows follow the checks on a reply in turn. A non-zero code such as 40029 becomes the
    // error code itself; code 0 without a result, or a reply that isn't an object, counts as a
    // missing field.
    const Case cases[] = {
        {"linked code", kCnSocialCode, Json(), true, "", 0},
        {"unknown code", "no-such-code", Json(), false, QZNetworkEngine::kRemoteErrorDomain, 40029},
        {"reply not JSON", kCnSocialCode, Json{{"malformedJson", true}}, false, "", 0},
        {"status 500", kCnSocialCode, Json{{"status", 500}}, false, "", 0},
        {"code 0 without result", kCnSocialCode, Json{{"status", 200}, {"body", "{\"code\":0}"}}, false,
         QZNetworkEngine::kSocialLoginErrorDomain, QZNetworkEngine::kSocialLoginMissingField},
        {"JSON but not an object", kCnSocialCode, Json{{"status", 200}, {"body", "[0]"}}, false,
         QZNetworkEngine::kSocialLoginErrorDomain, QZNetworkEngine::kSocialLoginMissingField},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->clearFaults();
        sim_->clearRequests();
        if (!c.fault.is_null()) {
            // Copied because the table is constant. The service and path are the same for every
            // fault and are added here, so the rows hold only what differs.
            Json fault = c.fault;
            fault["service"] = "cloud";
            fault["path"] = QZNetworkEngine::kSocialTokenPath;
            std::string error;
            ASSERT_TRUE(sim_->addFault(fault, &error)) << error;
        }
        auto outcome = exchange(c.code);
        drain();
        EXPECT_EQ(outcome->succeeded, c.succeeds) << outcome->error.description();
        if (c.succeeds) {
            EXPECT_TRUE(outcome->result.getString("access_token").has_value());
            EXPECT_TRUE(outcome->result.getString("openid").has_value());
        } else if (!c.domain.empty()) {
            EXPECT_EQ(outcome->error.domain(), c.domain);
            EXPECT_EQ(outcome->error.code(), c.errorCode);
        }
        const auto sent = requests("cloud", QZNetworkEngine::kSocialTokenPath);
        // Exactly one request in every row, the failing ones included: the exchange is not
        // repeated after an error.
        ASSERT_EQ(sent.size(), 1u);
        // No country label on the host; the code never reaches the log in the clear.
        EXPECT_EQ(sent[0].value("host", ""), sim_->hosts().api);
        if (c.fault.is_null()) {
            EXPECT_EQ(sent[0]["query"].value("code", ""), "(set)");
        }
    }
}

TEST_F(SocialLoginTest, StatusZeroStartsTheSocialReloginAndSignsTheUserIn) {
    Notifications notifications;
    auto outcome = session(accessToken(kCnSocialCode));
    // Waits on the delegate, not on the outcome: with status 0 the engine passes control to the
    // manager's relogin and calls neither of its own callbacks.
    ASSERT_TRUE(runUntil([&] { return !delegate_->events.empty(); }));
    drain();

    EXPECT_EQ(outcome->calls, 0);
    EXPECT_EQ(delegate_->events, std::vector<std::string>{"login:1000002"});
    auto account = manager().currentAccount();
    ASSERT_TRUE(account);
    EXPECT_EQ(uidOf(account), kCnUser);
    EXPECT_EQ(account->state(), QZAccount::StateValid);
    EXPECT_EQ(account->serviceToken(), sim_->serviceToken(kCnUser));
    // Same end state as a password login, but the flag stays false because the user gave no
    // password here.
    EXPECT_FALSE(manager().isManualLogin());
    EXPECT_EQ(handOffUser(), kCnUser);
    EXPECT_EQ(notifications.accountNames(), (std::vector<std::string>{"QZNotification_Account_Login",
                                                                      "QZNotification_Account_Switch"}));
    // The relogin carried the cookies the account service left.
    const auto logins = requests("account", "/pass/serviceLogin");
    ASSERT_FALSE(logins.empty());
    // Identifies the user from the request itself. The test passed only a social code and an
    // access token, so the id must have come from the earlier replies.
    EXPECT_EQ(logins.back().value("userId", ""), kCnUser);
    // The service token came over HTTPS (the simulator serves no plain HTTP there).
    EXPECT_FALSE(requests("token", "/sts*").empty());
}

TEST_F(SocialLoginTest, WithoutTheLoginCookiesTheSocialReloginEndsInvalid) {
    // The social relogin has nothing but these cookies to tell it who the user is. Without them it
    // must give up before it contacts the account service, as the last check confirms.
    platform::CookieStore::shared()->deleteAllCookies();
    manager().weixinLoginSuccess();
    ASSERT_TRUE(runUntil([&] { return !delegate_->events.empty(); }));
    drain();
    // No user id is known at this point, so the reported account has none and appears as "none".
    EXPECT_EQ(delegate_->events, std::vector<std::string>{"invalid:none"});
    EXPECT_EQ(manager().currentAccount(), nullptr);
    EXPECT_TRUE(requests("account", "/pass/serviceLogin").empty());
}

TEST_F(SocialLoginTest, StatusOneHandsOverTheLinkPage) {
    auto outcome = session(accessToken("unbound-identity"));
    ASSERT_TRUE(runUntil([&] { return outcome->calls > 0; }));
    drain();
    EXPECT_EQ(outcome->calls, 1);
    ASSERT_TRUE(outcome->page);
    // Searching backwards from position 0 can only match at the very start, so this is a test for
    // the prefix. The value after "t=" is left open.
    EXPECT_EQ(outcome->page->rfind("https://" + sim_->authority(sim_->hosts().account) + "/pass/sns/link?t=", 0), 0u);
    // Receiving the page is not a sign-in: until the identity is linked there is no relogin, no
    // event and no current account.
    EXPECT_TRUE(delegate_->events.empty());
    EXPECT_EQ(manager().currentAccount(), nullptr);
    EXPECT_TRUE(requests("account", "/pass/serviceLogin").empty());
}

TEST_F(SocialLoginTest, OtherSessionRepliesAreFailuresAndNeverASignIn) {
    struct Case {
        const char* name;
        Json fault;
        bool revoke;
        std::string domain;
        std::int64_t code;
    };
    // In the row with code 70016 the Status is 0, which alone would start a sign-in. It shows that
    // the code is judged first. The first row uses a revoked pass token in place of a fault and
    // expects an error code 2 below the status base.
    const Case cases[] = {
        {"other status", Json(), true, QZNetworkEngine::kSocialLoginErrorDomain,
         QZNetworkEngine::kSocialLoginStatusBase - 2},
        {"reply not JSON", Json{{"malformedJson", true}}, false, "", 0},
        {"plain text", Json{{"status", 200}, {"body", "signed in"}}, false, "", 0},
        {"non-zero code", Json{{"status", 200}, {"body", "{\"code\":70016,\"Status\":0}"}}, false,
         QZNetworkEngine::kRemoteErrorDomain, 70016},
        {"status 1 without a page", Json{{"status", 200}, {"body", "{\"code\":0,\"Status\":1}"}}, false,
         QZNetworkEngine::kSocialLoginErrorDomain, QZNetworkEngine::kSocialLoginMissingField},
        {"transport failure", Json{{"drop", "before"}}, false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->clearFaults();
        sim_->clearRequests();
        // Set on every pass, with false in all rows but the first, so the revocation doesn't carry
        // over into the rows that test something else.
        ASSERT_TRUE(sim_->setPassTokenRevoked(kCnUser, c.revoke));
        // Fetched before the fault is added, so that the code exchange succeeds and the failure
        // can only come from the session step.
        const std::string token = accessToken(kCnSocialCode);
        if (!c.fault.is_null()) {
            Json fault = c.fault;
            fault["service"] = "account";
            fault["path"] = QZNetworkEngine::kSocialSessionPath;
            std::string error;
            ASSERT_TRUE(sim_->addFault(fault, &error)) << error;
        }
        auto outcome = session(token);
        ASSERT_TRUE(runUntil([&] { return outcome->calls > 0; }));
        // A wrongly started relogin would take time to reach the log or the delegate. Draining
        // first gives the three checks at the end of the loop their weight.
        drain();
        EXPECT_EQ(outcome->calls, 1);
        ASSERT_TRUE(outcome->error);
        if (!c.domain.empty()) {
            EXPECT_EQ(outcome->error->domain(), c.domain);
            EXPECT_EQ(outcome->error->code(), c.code);
        }
        EXPECT_TRUE(requests("account", "/pass/serviceLogin").empty());
        EXPECT_TRUE(delegate_->events.empty());
        EXPECT_EQ(manager().currentAccount(), nullptr);
    }
}

}  // namespace
}  // namespace cloud_test
