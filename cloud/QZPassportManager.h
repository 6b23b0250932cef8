#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/RYSessionDelegate.h"
#include "cloud/QZPassportDelegate.h"
#include "cloud/QZWidgetSessionStore.h"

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

    // Information keys of the manager's settings.
    // The reverse-DNS domain of the manager's own errors.
    static constexpr const char* kErrorDomainKey = "OmbrikPassportManagerErrorDomain";
    static constexpr const char* kDefaultErrorDomain = "com.ombrik.passport-manager";
    // The cookie domain of the social login's "passToken" (default: the
    // account service's host) and of its "userId" (default: the account
    // kit's parent cookie domain).
    static constexpr const char* kSocialPassTokenDomainKey = "OmbrikSocialPassTokenCookieDomain";
    static constexpr const char* kSocialUserIdDomainKey = "OmbrikSocialUserIdCookieDomain";
    // Where the social login's session fetches its service token (default:
    // "https://" + the IoT-cloud host + "/sts").
    static constexpr const char* kSocialServiceTokenUrlKey = "OmbrikSocialServiceTokenURL";
    static constexpr const char* kSocialLoginEvent = "login_activity_wx_login_success";

    // The manager's error codes.
    // The stored account lacks a user id, a pass token or a service token.
    static constexpr std::int64_t kErrorAccountInvalid = 1;
    // The push unbind before a logout, switch or delete failed.
    static constexpr std::int64_t kErrorUnbindFailed = 3;
    static std::string errorDomain();
    // An error of the manager's domain, without user info.
    static platform::Error errorWithCode(std::int64_t code);

    // Rebuilds the current account from the hand-off record in the group's
    // shared defaults: valid when the record holds a user id, a pass token and
    // a service token; its country code is the record's ("cn" when there is
    // no record at all). While the record names the user and pass token that
    // the widget's own last relogin started from, the session that relogin
    // obtained (kept in the widget's protected store) is used instead.
    // Writes nothing.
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

    // The main application's start: the stored history; the account of the
    // stored current user id becomes current and is relogged in silently.
    void loadAllAccounts();
    // Silent relogin of a stored account (not a manual login). An account that
    // is not valid goes to the delegate's accountInvalidWithError with error 1
    // and leaves no current account.
    void reloginAccount(const std::shared_ptr<QZAccount>& account);

    // Password logins with a new session of the service "korvanio"; the
    // outcome arrives at the session-delegate callbacks.
    void loginWithUserId(const std::optional<std::string>& userId, const std::optional<std::string>& password,
                         const std::optional<std::string>& callbackUrl);
    void loginWithUserId(const std::optional<std::string>& userId, const std::optional<std::string>& password,
                         const std::optional<std::string>& callbackUrl, const std::optional<std::string>& verifyCode);
    // The second step of a login that asked for one, on that login's session.
    void checkOTPCode(const std::optional<std::string>& code, bool trust, const std::shared_ptr<KNPassport>& passport);
    // The social login left "passToken" and "userId" in the shared cookie
    // store: a new session of that user relogs in silently with them.
    void weixinLoginSuccess();

    // Unbinds the push registration, then logs out. A failed unbind leaves the
    // account signed in and reaches accountUnbindFailedWithError.
    void logout();
    void logoutWithCompletion(std::function<void()> completion);
    // A login other than the 401 relogin succeeded: the account becomes
    // current (after the push unbind of another user's account).
    void switchAccount(const std::shared_ptr<QZAccount>& account);
    // Deletes an account from the history; the current one is logged out
    // first (after the push unbind). `succeed` runs once it is done.
    void deleteAccount(const std::shared_ptr<QZAccount>& account, std::function<void()> succeed);
    void deleteHistoryAccount(const std::shared_ptr<QZAccount>& account);
    // The push unbind; `completion` runs only when it succeeded.
    void unbindDeviceWithCompletion(std::function<void()> completion);
    void bindDevice();
    // Fetches the account's profile; a reply for the same user sets its nick
    // name and image and posts "QZNotification_UserProfileUpdate".
    void requestBasicInfoForAccount(const std::shared_ptr<QZAccount>& account);

    // Called by the network engine on the main thread when a cloud request
    // met HTTP 401 with a reply body: one silent relogin of the current
    // account at a time; later calls while it runs change nothing.
    void reloginCurrentAccountWhen401();
    // The same for a request that went out with this service token: a 401
    // for a token the current account no longer holds (a relogin has renewed
    // it since) starts nothing.
    void reloginCurrentAccountWhen401(const std::optional<std::string>& sentServiceToken);
    // After a relogin that failed without a refusal, 401 replies start no
    // other relogin until the widget loads its account again or this many
    // seconds have passed.
    static constexpr double kReloginRetryDelaySeconds = 60;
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
    // After a successful 401 relogin of the widget's account: keeps the new
    // session in the widget's protected store, and hands a renewed pass token
    // back through the hand-off record.
    void keepWidgetSession(const std::shared_ptr<QZAccount>& account);
    // Logs why (no secrets), then forceLogout.
    void forceLogoutBecause(const std::string& reason);
    static std::string describe(const platform::Error& error);

    // Clears isReloginWith401 and answers whether it was set.
    bool takeReloginWith401();
    // The first (or last) history account with the session's user id.
    std::shared_ptr<QZAccount> historyAccountFor(const std::shared_ptr<KNPassport>& passport, bool last) const;

    // The session of a login in progress, kept until its outcome arrives.
    void holdLoginPassport(std::shared_ptr<KNPassport> passport);
    void releaseLoginPassport(const std::shared_ptr<KNPassport>& passport);

    mutable std::mutex mutex_;
    std::shared_ptr<KNPassport> loginPassport_;
    std::shared_ptr<QZAccount> currentAccount_;
    std::vector<std::shared_ptr<QZAccount>> historyAccounts_;
    bool isReloginWith401_ = false;
    // When a failed relogin allows the next one (clock seconds); 0 for at once.
    double nextReloginAt_ = 0;
    bool isManualLogin_ = false;
    std::weak_ptr<QZPassportDelegate> delegate_;
    // What the hand-off record that the widget's account was loaded from held.
    std::optional<QZWidgetSessionStore::Basis> widgetBasis_;
    std::shared_ptr<platform::ObservationToken> profileObservation_;
};
