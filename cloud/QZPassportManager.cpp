/*
 * Runs the account session: it starts logins and relogins through KNPassport, receives their
 * callbacks, and keeps the current account, the history, their stored copies and the widget's
 * hand-off record in step. An ordinary login ends in switchAccount, which unbinds push for a
 * different old user before switchCurrentAccount replaces and stores the account. A relogin after
 * a 401 is marked by isReloginWith401_; its callback consumes the mark and updates the session in
 * place. mutex_ guards the shared fields and is released before delegates, notifications, storage
 * and network calls run, since these can lead back into this class.
 */
#include "cloud/QZPassportManager.h"

#include "account/KNPassport.h"
#include "account/KNPassportError.h"
#include "cloud/QZAccount.h"
#include "cloud/QZAccountStorage.h"
#include "account/RYPassportSettings.h"
#include "cloud/QZCountryManager.h"
#include "cloud/QZGetUserProfileRequest.h"
#include "cloud/QZGetUserProfileResponse.h"
#include "cloud/QZDataAccountBasic.h"
#include "cloud/QZNetworkEngine.h"
#include "cloud/QZPushBinding.h"
#include "cloud/QZStatEventSink.h"
#include "cloud/QZWidgetSessionStore.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Context.h"
#include "platform/CookieStore.h"
#include "platform/DispatchQueue.h"
#include "platform/HttpClient.h"
#include "platform/HttpRequestSerializer.h"
#include "platform/HttpResponseSerializer.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Text.h"

namespace {
constexpr const char* kLogTag = "passport";

// Lets an entry in the main bundle's info replace a built-in default, such as the error domain or
// a cookie domain.
std::string setting(const char* key, const std::string& fallback) {
    return platform::Bundle::mainBundle()->stringForInfoKey(key, fallback);
}

// An account notification; the account travels as an object of the user info.
void postAccountNotification(const char* name, const void* sender, const std::shared_ptr<QZAccount>& account) {
    platform::Notification notification;
    notification.name = name;
    notification.sender = sender;
    // Without an account the entry is left out altogether, so an observer has to look the key up
    // rather than assume it is there.
    if (account) notification.objects[QZPassportManager::kUserInfoAccountKey] = account;
    platform::NotificationCenter::defaultCenter().post(std::move(notification));
}

// The value of the last cookie in the store's order with that name and domain.
std::optional<std::string> lastCookieValue(const std::string& name, const std::string& domain) {
    std::optional<std::string> value;
    for (const auto& cookie : platform::CookieStore::shared()->cookies()) {
        // The name must match exactly, the domain apart from ASCII case. A leading dot counts as
        // part of the domain, so ".a.b" and "a.b" differ.
        if (cookie.name == name && platform::asciiLower(cookie.domain) == platform::asciiLower(domain)) {
            value = cookie.value;
        }
    }
    return value;
}
}  // namespace

std::shared_ptr<QZPassportManager> QZPassportManager::sharedSingleton() {
    return platform::Context::current()->instance<QZPassportManager>();
}

// Subscribes to the notification that requestBasicInfoForAccount posts, so that a freshly fetched
// nickname and image are written to storage by userProfileUpdated.
QZPassportManager::QZPassportManager() {
    // The observation holds the manager only by address; the manager removes
    // it before it goes.
    profileObservation_ = platform::NotificationCenter::defaultCenter().addObserver(
        this, kNotificationUserProfileUpdate, nullptr, nullptr,
        [this](const platform::Notification& notification) { userProfileUpdated(notification); });
}

QZPassportManager::~QZPassportManager() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

std::string QZPassportManager::describe(const platform::Error& error) {
    return error.domain() + " " + std::to_string(error.code());
}

// Sets up the current account from the hand-off record alone: no relogin is started and the
// history is not touched.
void QZPassportManager::loadWidgetAccount() {
    const platform::Value record = KNPassport::loadRecordForWidget();
    // The session the widget's own relogin obtained for this very record (same
    // user, same pass token) is used in its place: the record still holds the
    // service token that expired, and the main application may not run for days.
    const auto kept = QZWidgetSessionStore::recordFor(record);
    auto session = KNPassport::dataWithJSONObjectQZ(kept ? *kept : record);
    auto account = QZAccount::initWithPassport(session);
    account->setCountryCode(KNPassport::getCountryCode());
    {
        std::lock_guard lock(mutex_);
        // The basis is taken from the record itself, not from a kept session, because
        // keepWidgetSession later compares it with what the record holds then.
        widgetBasis_ = QZWidgetSessionStore::Basis::of(record);
        // A new appearance may try a relogin again at once.
        nextReloginAt_ = 0;
    }
    setCurrentAccount(std::move(account));
}

// Stores the session of a finished or partly finished relogin for the widget. Without a basis from
// loadWidgetAccount it does nothing, so a process that never loads the widget account is
// unaffected.
void QZPassportManager::keepWidgetSession(const std::shared_ptr<QZAccount>& account) {
    std::optional<QZWidgetSessionStore::Basis> basis;
    {
        std::lock_guard lock(mutex_);
        basis = widgetBasis_;
    }
    auto passport = account ? account->passport() : nullptr;
    // A session of another user must not be stored under this basis, nor one that is no longer
    // valid.
    if (!basis || !passport || !passport->isSessionValid() || passport->userId() != basis->userId) return;
    if (passport->passToken().value_or("") != basis->passToken) {
        // The service handed out a new pass token and no longer takes the one
        // in the hand-off record: the main application would be left with a
        // dead session, so the new one goes back through the record, unless the
        // main application has replaced the record meanwhile.
        const platform::Value record = KNPassport::loadRecordForWidget();
        if (QZWidgetSessionStore::Basis::of(record) != basis) return;
        // The record's own country code is written back, so only the session part changes.
        KNPassport::saveAccountForWidget(passport, record.getString("countryCode"));
        platform::log::info(kLogTag, "the relogin renewed the pass token; the hand-off record now holds the new session");
        // The basis is read again from the record just written. The session saved below is then
        // tied to the new pass token, and the next loadWidgetAccount can match it to the record.
        basis = QZWidgetSessionStore::Basis::of(KNPassport::loadRecordForWidget());
        if (!basis) return;
        std::lock_guard lock(mutex_);
        widgetBasis_ = basis;
    }
    QZWidgetSessionStore::save(passport, *basis);
}

std::shared_ptr<QZAccount> QZPassportManager::currentAccount() const {
    std::lock_guard lock(mutex_);
    return currentAccount_;
}

// Replaces the pointer only. Storage, history and the hand-off record are the work of
// switchCurrentAccount.
void QZPassportManager::setCurrentAccount(std::shared_ptr<QZAccount> account) {
    std::lock_guard lock(mutex_);
    currentAccount_ = std::move(account);
}

// Returns a copy made under the lock, so a caller can walk the list while another thread changes
// it. The accounts in it are shared, not copied.
std::vector<std::shared_ptr<QZAccount>> QZPassportManager::historyAccounts() const {
    std::lock_guard lock(mutex_);
    return historyAccounts_;
}

void QZPassportManager::setHistoryAccounts(std::vector<std::shared_ptr<QZAccount>> accounts) {
    std::lock_guard lock(mutex_);
    historyAccounts_ = std::move(accounts);
}

// The delegate is held weakly, so this is null once it is gone. Callers keep the returned pointer
// for the length of the call, which keeps the delegate alive meanwhile.
std::shared_ptr<QZPassportDelegate> QZPassportManager::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void QZPassportManager::setDelegate(std::weak_ptr<QZPassportDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

bool QZPassportManager::isManualLogin() const {
    std::lock_guard lock(mutex_);
    return isManualLogin_;
}

// The flag decides in switchAccount whether the account takes the currently chosen country code.
void QZPassportManager::setIsManualLogin(bool v) {
    std::lock_guard lock(mutex_);
    isManualLogin_ = v;
}

bool QZPassportManager::isReloginWith401() const {
    std::lock_guard lock(mutex_);
    return isReloginWith401_;
}

// Writes the whole history and the current account's hand-off record again, since the notification
// does not say here which account changed.
void QZPassportManager::userProfileUpdated(const platform::Notification&) {
    QZAccountStorage::saveAccounts(historyAccounts());
    auto account = currentAccount();
    KNPassport::saveAccountForWidget(account ? account->passport() : nullptr,
                                     account ? account->countryCode() : std::nullopt);
}

// Reads and clears the mark in one locked step, so one callback alone handles the 401 relogin. A
// second callback gets false and is treated as belonging to an ordinary login.
bool QZPassportManager::takeReloginWith401() {
    std::lock_guard lock(mutex_);
    const bool was = isReloginWith401_;
    isReloginWith401_ = false;
    return was;
}

// Finds the history entry of the passport's user: the first match, or the last one with last set.
// For users A, B, A that is the first or the third entry. Null means no passport or no such user.
std::shared_ptr<QZAccount> QZPassportManager::historyAccountFor(const std::shared_ptr<KNPassport>& passport,
                                                                bool last) const {
    if (!passport) return nullptr;
    const auto userId = passport->userId();
    std::shared_ptr<QZAccount> found;
    for (const auto& account : historyAccounts()) {
        if (account && account->userId() == userId) {
            found = account;
            if (!last) break;
        }
    }
    return found;
}

void QZPassportManager::reloginCurrentAccountWhen401(const std::optional<std::string>& sentServiceToken) {
    auto account = currentAccount();
    // A reply to a request sent before a relogin renewed the token says
    // nothing about the session in use: one relogin per expiry.
    if (account && sentServiceToken && account->serviceToken() != sentServiceToken) return;
    reloginCurrentAccountWhen401();
}

// Starts at most one relogin for a burst of 401 replies. The outcome arrives in one of the
// passport callbacks, which must take the mark again or later 401 replies would be ignored.
void QZPassportManager::reloginCurrentAccountWhen401() {
    std::shared_ptr<QZAccount> account;
    {
        std::lock_guard lock(mutex_);
        if (isReloginWith401_) return;
        // A relogin failed a moment ago (the account was kept): the other
        // replies of the same moment don't try again at once.
        if (nextReloginAt_ > platform::now()) return;
        isManualLogin_ = false;
        if (!currentAccount_) return;
        // Set under the same lock as the test above, so two threads with a 401 cannot both get
        // past it.
        isReloginWith401_ = true;
        account = currentAccount_;
    }
    if (!account->passport()) {
        // Nothing could ever answer this relogin: it ends as a failed one.
        takeReloginWith401();
        forceLogoutBecause("the account has no session to relogin");
        return;
    }
    // Cookies and delegate are put in place before reLogin, which runs outside the lock because
    // the callbacks take the mutex themselves.
    QZNetworkEngine::resetCookiesForAccount(account);
    account->setPassportDelegate(weak_from_this());
    account->reLogin();
}

// Finishes either kind of login. A 401 relogin only gives the current account its new session; any
// other login finds or creates the account, sets the server time and goes on to switchAccount.
void QZPassportManager::passportDidLogin(const std::shared_ptr<KNPassport>& passport) {
    QZNetworkEngine::clearLoginCookies();
    if (takeReloginWith401()) {
        // The history and the server time stay as they are. The new tokens are
        // kept in the widget's own protected store (and a renewed pass token
        // is handed back through the hand-off record), so that the next
        // appearance, which reads the record afresh, does not lose them.
        if (auto account = currentAccount()) {
            // Must come before keepWidgetSession, which reads the passport from the account.
            account->setPassport(passport);
            keepWidgetSession(account);
        }
        return;
    }
    releaseLoginPassport(passport);
    // The existing history object is reused because switchCurrentAccount removes the old entry by
    // pointer. A new object for a known user would leave that user in the list twice.
    auto account = historyAccountFor(passport, false);
    if (account) {
        account->setPassport(passport);
    } else {
        account = QZAccount::initWithPassport(passport);
    }
    if (auto date = passport ? passport->serverDate() : std::nullopt) {
        // The server time is set before switchAccount, which sends the profile request, so that
        // request already goes out with the corrected time.
        QZNetworkEngine::sharedInstance()->setServerTime(date->secondsSince1970);
        switchAccount(account);
        return;
    }
    // The callback holds the manager weakly and the account strongly: a late reply finds either a
    // live manager or nothing to do.
    std::weak_ptr<QZPassportManager> weak = weak_from_this();
    QZNetworkEngine::sharedInstance()->getServerTimeFromLoginServerFinish([weak, account](std::optional<double> date) {
        auto self = weak.lock();
        if (!self) return;
        // The date may be absent; the login is completed all the same.
        QZNetworkEngine::sharedInstance()->setServerTime(date);
        self->switchAccount(account);
    });
}

void QZPassportManager::passportFailedWithError(const std::shared_ptr<KNPassport>& passport,
                                                const platform::Error& error) {
    QZNetworkEngine::clearLoginCookies();
    if (takeReloginWith401()) {
        // Only the service's own refusal of the session ends the account; a
        // relogin that could not reach the account service, met a proxy or a
        // firewall, could not read its reply or could not show a page keeps
        // the account and its hand-off record, and a later 401 tries again.
        if (KNPassportErrorRefusesSession(error)) {
            forceLogoutBecause("the account service refused the session (" + describe(error) + ")");
        } else {
            platform::log::warning(kLogTag, "the relogin failed (" + describe(error) + "); the account is kept");
            {
                std::lock_guard lock(mutex_);
                // reloginCurrentAccountWhen401 ignores 401 replies until this time.
                nextReloginAt_ = platform::now() + kReloginRetryDelaySeconds;
            }
            if (auto account = currentAccount()) {
                account->setPassport(account->passport());
                // The login step may have gone through and rotated the pass
                // token before a later step failed: the new one is the only one
                // the service takes now, so it is kept (and handed back) too.
                keepWidgetSession(account);
            }
        }
        return;
    }
    releaseLoginPassport(passport);
    auto account = historyAccountFor(passport, false);
    if (account) {
        account->setPassport(passport);
    } else {
        // An account made here exists only to tell the delegate which login failed; it enters
        // neither the history nor storage.
        account = QZAccount::initWithPassport(passport);
    }
    if (auto d = delegate()) d->accountLoginFailedWithError(account, error);
}

void QZPassportManager::passportPassSessionInvalidOrExpired(const std::shared_ptr<KNPassport>& passport,
                                                            const platform::Error& error) {
    // A 401 relogin that ends here ends like a failed one, so that no request
    // waits on a relogin that never finishes and a later 401 can start another.
    if (takeReloginWith401()) {
        QZNetworkEngine::clearLoginCookies();
        // The method goes on after this, so the delegate first hears of the logout and then gets
        // accountInvalidWithError.
        forceLogoutBecause("the session has no pass token to relogin with (" + describe(error) + ")");
    }
    releaseLoginPassport(passport);
    auto account = historyAccountFor(passport, true);
    if (!account) account = QZAccount::initWithPassport(passport);
    if (auto d = delegate()) d->accountInvalidWithError(account, error);
}

void QZPassportManager::passportWillShowWebView() {
    if (auto d = delegate()) d->accountWillLoadWebview();
}

// The reason is the first half of the logged sentence, so it is passed without a closing stop.
void QZPassportManager::forceLogoutBecause(const std::string& reason) {
    platform::log::warning(kLogTag, reason + "; the account is logged out");
    forceLogout();
}

// Skips the push unbind that logout waits for, so the account goes even when the push side cannot
// be reached. Observers get the plain logout notification first and the forced one after it.
void QZPassportManager::forceLogout() {
    logoutPassport();
    platform::NotificationCenter::defaultCenter().post(kNotificationForceLogout, this);
}

void QZPassportManager::logoutPassport() {
    // Fetched before the switch below clears it, because the delegate is told about it at the end.
    // It may be null, and the rest still runs.
    auto account = currentAccount();
    if (account) account->Logout();
    KNPassport::clearAccountForWidget();
    QZWidgetSessionStore::clear();
    {
        std::lock_guard lock(mutex_);
        // Without a basis, a relogin that finishes later cannot put a session back into the widget
        // store just cleared.
        widgetBasis_.reset();
    }
    // Passing null clears the current account and its stored user id but leaves the history as it
    // is, so the user stays listed after a logout.
    switchCurrentAccount(nullptr);
    // The delegate hears which account was logged out.
    if (auto d = delegate()) d->accountDidLogout(account);
    platform::NotificationCenter::defaultCenter().post(kNotificationAccountLogout);
}

// Makes the account current and moves it to the front of the history: with A, B, C listed,
// switching to C gives C, A, B. The list is copied under the lock and stored after its release.
void QZPassportManager::switchCurrentAccount(std::shared_ptr<QZAccount> account) {
    std::vector<std::shared_ptr<QZAccount>> history;
    {
        std::lock_guard lock(mutex_);
        currentAccount_ = account;
        if (account) {
            std::erase(historyAccounts_, account);
            historyAccounts_.insert(historyAccounts_.begin(), account);
        }
        history = historyAccounts_;
    }
    QZAccountStorage::saveCurrentUserId(account ? account->userId() : std::nullopt);
    QZAccountStorage::saveAccounts(history);
    KNPassport::saveAccountForWidget(account ? account->passport() : nullptr,
                                     account ? account->countryCode() : std::nullopt);
}

std::string QZPassportManager::errorDomain() { return setting(kErrorDomainKey, kDefaultErrorDomain); }

platform::Error QZPassportManager::errorWithCode(std::int64_t code) { return platform::Error(errorDomain(), code); }

// During a login no account owns the KNPassport yet, so the manager keeps a reference until a
// callback releases it. A new login takes the place of the one held.
void QZPassportManager::holdLoginPassport(std::shared_ptr<KNPassport> passport) {
    std::lock_guard lock(mutex_);
    loginPassport_ = std::move(passport);
}

void QZPassportManager::releaseLoginPassport(const std::shared_ptr<KNPassport>& passport) {
    std::lock_guard lock(mutex_);
    // The comparison keeps a late callback of an earlier login from dropping the passport of a
    // newer one.
    if (loginPassport_ == passport) loginPassport_.reset();
}

// Restores the stored state at start. The current account is the very object from the loaded list,
// which the removal by pointer in switchCurrentAccount depends on. Without a stored list the
// history becomes empty.
void QZPassportManager::loadAllAccounts() {
    auto list = QZAccountStorage::loadAccounts();
    const auto uid = QZAccountStorage::loadCurrentUserId();
    std::shared_ptr<QZAccount> current;
    if (list && uid) {
        for (const auto& account : *list) {
            if (account && account->userId() == uid) {
                current = account;
                break;
            }
        }
    }
    if (current) {
        setCurrentAccount(current);
        reloginAccount(current);
    }
    setHistoryAccounts(list ? *list : std::vector<std::shared_ptr<QZAccount>>{});
}

// Renews a session without the 401 mark, so success takes the ordinary path through
// passportDidLogin. After loadAllAccounts the user is already current, and switchAccount then only
// posts the login notification and asks for the profile.
void QZPassportManager::reloginAccount(const std::shared_ptr<QZAccount>& account) {
    setIsManualLogin(false);
    if (account && account->isAccountValid()) {
        QZNetworkEngine::resetCookiesForAccount(account);
        account->setPassportDelegate(weak_from_this());
        account->reLogin();
        return;
    }
    // The delegate is told before the current account is cleared. Only the field is cleared here;
    // the stored user id stays.
    if (auto d = delegate()) d->accountInvalidWithError(account, errorWithCode(kErrorAccountInvalid));
    setCurrentAccount(nullptr);
}

void QZPassportManager::loginWithUserId(const std::optional<std::string>& userId,
                                        const std::optional<std::string>& password,
                                        const std::optional<std::string>& callbackUrl) {
    // Set before the login starts, because switchAccount reads it when the login succeeds.
    setIsManualLogin(true);
    auto passport = KNPassport::initWithUserId(userId, std::string(QZAccount::kServiceId), weak_from_this());
    passport->setCallbackUrl(callbackUrl);
    holdLoginPassport(passport);
    passport->loginWithPassword(password, false);
}

void QZPassportManager::loginWithUserId(const std::optional<std::string>& userId,
                                        const std::optional<std::string>& password,
                                        const std::optional<std::string>& callbackUrl,
                                        const std::optional<std::string>& verifyCode) {
    setIsManualLogin(true);
    auto passport = KNPassport::initWithUserId(userId, std::string(QZAccount::kServiceId), weak_from_this());
    passport->setCallbackUrl(callbackUrl);
    holdLoginPassport(passport);
    // Differs from the login above only in passing the verify code along.
    passport->loginWithPassword(password, false, verifyCode);
}

// Carries on a login whose passport the caller still has. The passport is held again because the
// callback that ended the previous step released it. The manual-login flag keeps the value that
// step gave it.
void QZPassportManager::checkOTPCode(const std::optional<std::string>& code, bool trust,
                                     const std::shared_ptr<KNPassport>& passport) {
    if (!passport) return;
    passport->setSessionDelegate(weak_from_this());
    holdLoginPassport(passport);
    passport->checkOTPCode(code, trust);
}

void QZPassportManager::weixinLoginSuccess() {
    if (auto sink = QZStatEventSink::current())
        sink->appendEventStatType(std::string(kSocialLoginEvent), platform::Value(), platform::Value());
    // The web login leaves its result in the shared cookie store: the pass token and the user id
    // come from there, each under its own domain. A missing cookie leaves that value absent.
    const auto passToken = lastCookieValue(
        "passToken", setting(kSocialPassTokenDomainKey, QZNetworkEngine::cookieHost(QZNetworkEngine::accountServiceHost())));
    const auto userId =
        lastCookieValue("userId", setting(kSocialUserIdDomainKey, RYPassportSettings::current()->accountCookieDomain));
    auto passport = KNPassport::initWithUserId(userId, std::string(QZAccount::kServiceId), weak_from_this());
    passport->setPassToken(passToken);
    // The service token is fetched over HTTPS: the step carries the login's proof.
    passport->setCallbackUrl(setting(kSocialServiceTokenUrlKey, "https://" + QZNetworkEngine::iotCloudHost() + "/sts"));
    holdLoginPassport(passport);
    // The pass token stands in for a password. No 401 mark is set here, so the result is handled
    // as an ordinary login.
    passport->reLogin();
}

void QZPassportManager::logout() {
    std::weak_ptr<QZPassportManager> weak = weak_from_this();
    unbindDeviceWithCompletion([weak] {
        if (auto self = weak.lock()) self->logoutPassport();
    });
}

// The completion runs only after a finished logout. If the unbind fails, the account stays and the
// delegate's accountUnbindFailedWithError is the only answer.
void QZPassportManager::logoutWithCompletion(std::function<void()> completion) {
    std::weak_ptr<QZPassportManager> weak = weak_from_this();
    unbindDeviceWithCompletion([weak, completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return;
        self->logoutPassport();
        if (completion) completion();
    });
}

// Gates logout, switch and delete: the completion runs after a successful unbind, or at once
// without a push side. On failure it is dropped, so whatever it would have done to the account
// does not happen.
void QZPassportManager::unbindDeviceWithCompletion(std::function<void()> completion) {
    std::weak_ptr<QZPassportManager> weak = weak_from_this();
    auto push = QZPushBinding::current();
    // Without a push side nothing was bound: the account goes at once.
    if (!push) {
        if (completion) completion();
        return;
    }
    push->unbindDeviceSuccess(
        [completion = std::move(completion)](const QZSafeDictionary&) {
            if (completion) completion();
        },
        [weak](const platform::Error& error) {
            platform::log::warning(kLogTag, "push unbind failed (" + error.domain() + " " +
                                                std::to_string(error.code()) + "); the account is kept");
            auto self = weak.lock();
            if (!self) return;
            if (auto d = self->delegate()) d->accountUnbindFailedWithError(errorWithCode(kErrorUnbindFailed));
        });
}

void QZPassportManager::bindDevice() {
    if (auto push = QZPushBinding::current()) push->bindDevice();
}

// Makes a logged-in account current in one of three ways: the same user is only announced, a
// different one waits for the old user's push unbind, and with no current account the switch
// happens at once.
void QZPassportManager::switchAccount(const std::shared_ptr<QZAccount>& account) {
    if (!account) return;
    if (isManualLogin()) account->setCountryCode(QZCountryManager::sharedInstance()->curCountryCode());
    std::weak_ptr<QZPassportManager> weak = weak_from_this();
    auto step = [weak, account] {
        auto self = weak.lock();
        if (!self) return;
        // Read inside the step, not taken from the check below, because the current account may
        // have changed while the unbind was under way.
        const auto old = self->currentAccount();
        self->switchCurrentAccount(account);
        if (auto d = self->delegate()) d->accountDidLogin(account);
        const auto current = self->currentAccount();
        postAccountNotification(kNotificationAccountLogin, nullptr, current);
        self->requestBasicInfoForAccount(current);
        // Push is bound again only for a new user, the same case in which the old binding was
        // removed.
        if (!old || old->userId() != account->userId()) {
            postAccountNotification(kNotificationAccountSwitch, nullptr, account);
            self->bindDevice();
        }
    };
    const auto current = currentAccount();
    // The same user needs no unbind, and neither history nor storage is rewritten here.
    if (current && current->userId() == account->userId()) {
        postAccountNotification(kNotificationAccountLogin, nullptr, current);
        requestBasicInfoForAccount(account);
    } else if (current) {
        unbindDeviceWithCompletion(std::move(step));
    } else {
        step();
    }
}

// The current user is unbound and logged out first, and removed from the history last, since
// logging out keeps the entry. Any other user is removed directly. With a null account, or after a
// failed unbind, succeed is not called.
void QZPassportManager::deleteAccount(const std::shared_ptr<QZAccount>& account, std::function<void()> succeed) {
    if (!account) return;
    const auto current = currentAccount();
    std::weak_ptr<QZPassportManager> weak = weak_from_this();
    if (current && current->userId() == account->userId()) {
        unbindDeviceWithCompletion([weak, account, succeed = std::move(succeed)] {
            auto self = weak.lock();
            if (!self) return;
            self->logoutPassport();
            self->deleteHistoryAccount(account);
            if (succeed) succeed();
        });
        return;
    }
    deleteHistoryAccount(account);
    if (succeed) succeed();
}

void QZPassportManager::deleteHistoryAccount(const std::shared_ptr<QZAccount>& account) {
    std::vector<std::shared_ptr<QZAccount>> history;
    bool removed = false;
    {
        std::lock_guard lock(mutex_);
        if (account) {
            for (auto it = historyAccounts_.begin(); it != historyAccounts_.end(); ++it) {
                // Matches by user id rather than by pointer, so the caller may pass another object
                // for the same user. The loop stops after the erase, which makes the iterator
                // invalid.
                if (*it && (*it)->userId() == account->userId()) {
                    historyAccounts_.erase(it);
                    removed = true;
                    break;
                }
            }
        }
        history = historyAccounts_;
    }
    if (removed) QZAccountStorage::saveAccounts(history);
    KNPassport::clearAccountForWidget();
}

// Fetches the nickname and image and writes them into the account object, which the history may
// share. A failed request changes nothing, and the account keeps what it had.
void QZPassportManager::requestBasicInfoForAccount(const std::shared_ptr<QZAccount>& account) {
    if (!account) return;
    auto request = std::make_shared<QZGetUserProfileRequest>();
    request->setUserId(account->userId());
    std::weak_ptr<QZPassportManager> weak = weak_from_this();
    QZNetworkEngine::sharedInstance()->sendRequest(
        request,
        [weak, account](const QZSafeDictionary& reply) {
            auto response = QZGetUserProfileResponse::responseWithJSONObject(reply);
            const auto& basic = response ? response->accountBasic() : nullptr;
            // A reply for another user, or without a user id, must not overwrite this account's
            // profile.
            if (!basic || !basic->userId() || basic->userId() != account->userId()) return;
            account->setNickName(basic->nickName());
            account->setImageUrl(basic->imageUrl());
            account->setProfileUpdated(true);
            auto self = weak.lock();
            // This brings the observer from the constructor into play, which stores the changed
            // accounts. If the manager is gone the account is still updated, and the sender is
            // null.
            platform::NotificationCenter::defaultCenter().post(kNotificationUserProfileUpdate, self.get());
        },
        [](const platform::Error&) {});
}

