#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "account/RYSessionDelegate.h"
#include "cloud/QZPassportDelegate.h"

namespace platform {
struct Notification;
class ObservationToken;
}  // namespace platform

class QZAccount;

// The session manager: the current account that cloud requests are made
// for, the history of accounts, and the widget's account hand-off.
//
// The manager runs on the main thread; the network engine reads the current
// account from its own queues, so that one field is swapped under a lock.
class QZPassportManager : public RYSessionDelegate, public std::enable_shared_from_this<QZPassportManager> {
public:
    // The current core context's manager, made on first use.
    static std::shared_ptr<QZPassportManager> sharedSingleton();

    QZPassportManager();
    ~QZPassportManager() override;

    // Rebuilds the current account from the hand-off record in the group's
    // shared defaults: valid when the record holds a user id, a pass token and
    // a service token; its country code is the record's ("cn" when there is
    // no record at all). Writes nothing.
    void loadWidgetAccount();

    std::shared_ptr<QZAccount> currentAccount() const;
    void setCurrentAccount(std::shared_ptr<QZAccount> account);
    std::vector<std::shared_ptr<QZAccount>> historyAccounts() const;
    void setHistoryAccounts(std::vector<std::shared_ptr<QZAccount>> accounts);
    std::shared_ptr<QZPassportDelegate> delegate() const;
    void setDelegate(std::weak_ptr<QZPassportDelegate> delegate);
    bool isManualLogin() const;
    void setIsManualLogin(bool v);
    bool isReloginWith401() const;

    // The handler of the profile-update notification: saves the history and
    // stores the hand-off record of the current account.
    void userProfileUpdated(const platform::Notification& notification);

    // Called by the network engine on the main thread when a cloud request
    // met HTTP 401 with a reply body: one silent relogin of the current
    // account at a time; later calls while it runs change nothing.
    void reloginCurrentAccountWhen401();
    // logoutPassport, then "QZNotification_Force_Logout" with the manager as sender.
    void forceLogout();
    // Logs the current account out, stores the empty hand-off record, leaves
    // no current account and posts "QZNotification_Account_Logout".
    void logoutPassport();
    // The current account becomes the argument (or none), the history and
    // the current user id are saved and the hand-off record is stored.
    void switchCurrentAccount(std::shared_ptr<QZAccount> account);

    // Session-delegate callbacks.
    void passportDidLogin(const std::shared_ptr<KNPassport>& passport) override;
    void passportFailedWithError(const std::shared_ptr<KNPassport>& passport, const platform::Error& error) override;
    void passportPassSessionInvalidOrExpired(const std::shared_ptr<KNPassport>& passport,
                                             const platform::Error& error) override;
    void passportWillShowWebView() override;

    static constexpr const char* kNotificationAccountLogin = "QZNotification_Account_Login";
    static constexpr const char* kNotificationAccountSwitch = "QZNotification_Account_Switch";
    static constexpr const char* kNotificationAccountLogout = "QZNotification_Account_Logout";
    static constexpr const char* kNotificationForceLogout = "QZNotification_Force_Logout";
    static constexpr const char* kNotificationUserProfileUpdate = "QZNotification_UserProfileUpdate";
    static constexpr const char* kUserInfoAccountKey = "QZUserInfo_Account";

private:
    // Clears isReloginWith401 and answers whether it was set.
    bool takeReloginWith401();
    // The first (or last) history account with the session's user id.
    std::shared_ptr<QZAccount> historyAccountFor(const std::shared_ptr<KNPassport>& passport, bool last) const;

    mutable std::mutex mutex_;
    std::shared_ptr<QZAccount> currentAccount_;
    std::vector<std::shared_ptr<QZAccount>> historyAccounts_;
    bool isReloginWith401_ = false;
    bool isManualLogin_ = false;
    std::weak_ptr<QZPassportDelegate> delegate_;
    std::shared_ptr<platform::ObservationToken> profileObservation_;
};
