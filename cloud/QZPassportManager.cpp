#include "cloud/QZPassportManager.h"

#include "account/KNPassport.h"
#include "account/KNPassportError.h"
#include "cloud/QZAccount.h"
#include "cloud/QZAccountStorage.h"
#include "cloud/QZNetworkEngine.h"
#include "platform/Context.h"
#include "platform/DispatchQueue.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"

namespace {
constexpr const char* kLogTag = "passport";
}  // namespace

std::shared_ptr<QZPassportManager> QZPassportManager::sharedSingleton() {
    return platform::Context::current()->instance<QZPassportManager>();
}

QZPassportManager::QZPassportManager() {
    // The observation holds the manager only by address; the manager removes
    // it before it goes.
    profileObservation_ = platform::NotificationCenter::defaultCenter().addObserver(
        this, kNotificationUserProfileUpdate, nullptr, nullptr,
        [this](const platform::Notification& notification) { userProfileUpdated(notification); });
}

QZPassportManager::~QZPassportManager() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

void QZPassportManager::loadWidgetAccount() {
    auto session = KNPassport::loadAccountForWidget();
    auto account = QZAccount::initWithPassport(session);
    account->setCountryCode(KNPassport::getCountryCode());
    setCurrentAccount(std::move(account));
}

std::shared_ptr<QZAccount> QZPassportManager::currentAccount() const {
    std::lock_guard lock(mutex_);
    return currentAccount_;
}

void QZPassportManager::setCurrentAccount(std::shared_ptr<QZAccount> account) {
    std::lock_guard lock(mutex_);
    currentAccount_ = std::move(account);
}

std::vector<std::shared_ptr<QZAccount>> QZPassportManager::historyAccounts() const {
    std::lock_guard lock(mutex_);
    return historyAccounts_;
}

void QZPassportManager::setHistoryAccounts(std::vector<std::shared_ptr<QZAccount>> accounts) {
    std::lock_guard lock(mutex_);
    historyAccounts_ = std::move(accounts);
}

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

void QZPassportManager::setIsManualLogin(bool v) {
    std::lock_guard lock(mutex_);
    isManualLogin_ = v;
}

bool QZPassportManager::isReloginWith401() const {
    std::lock_guard lock(mutex_);
    return isReloginWith401_;
}

void QZPassportManager::userProfileUpdated(const platform::Notification&) {
    QZAccountStorage::saveAccounts(historyAccounts());
    auto account = currentAccount();
    KNPassport::saveAccountForWidget(account ? account->passport() : nullptr,
                                     account ? account->countryCode() : std::nullopt);
}

bool QZPassportManager::takeReloginWith401() {
    std::lock_guard lock(mutex_);
    const bool was = isReloginWith401_;
    isReloginWith401_ = false;
    return was;
}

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

void QZPassportManager::reloginCurrentAccountWhen401() {
    std::shared_ptr<QZAccount> account;
    {
        std::lock_guard lock(mutex_);
        if (isReloginWith401_) return;
        isManualLogin_ = false;
        if (!currentAccount_) return;
        isReloginWith401_ = true;
        account = currentAccount_;
    }
    if (!account->passport()) {
        // Nothing could ever answer this relogin: it ends as a failed one.
        takeReloginWith401();
        forceLogout();
        return;
    }
    QZNetworkEngine::resetCookiesForAccount(account);
    account->setPassportDelegate(weak_from_this());
    account->reLogin();
}

void QZPassportManager::passportDidLogin(const std::shared_ptr<KNPassport>& passport) {
    QZNetworkEngine::clearLoginCookies();
    if (takeReloginWith401()) {
        // The new tokens live in memory only: the hand-off record, the
        // history and the server time stay as they are.
        if (auto account = currentAccount()) account->setPassport(passport);
        return;
    }
    // The main application's logins continue with the account switch, which
    // the widget never reaches.
    auto account = historyAccountFor(passport, false);
    if (account) {
        account->setPassport(passport);
    }
}

void QZPassportManager::passportFailedWithError(const std::shared_ptr<KNPassport>& passport,
                                                const platform::Error& error) {
    QZNetworkEngine::clearLoginCookies();
    if (takeReloginWith401()) {
        // Only a refusal of the session ends the account; a relogin that could
        // not reach the account service or read its reply keeps the account
        // and its hand-off record, and the next 401 tries again.
        if (KNPassportErrorRefusesSession(error)) {
            forceLogout();
        } else {
            platform::log::warning(kLogTag, "relogin did not reach the account service (" + error.domain() + " " +
                                                std::to_string(error.code()) + "); the account is kept");
            if (auto account = currentAccount()) account->setPassport(account->passport());
        }
        return;
    }
    auto account = historyAccountFor(passport, false);
    if (account) {
        account->setPassport(passport);
    } else {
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
        forceLogout();
    }
    auto account = historyAccountFor(passport, true);
    if (!account) account = QZAccount::initWithPassport(passport);
    if (auto d = delegate()) d->accountInvalidWithError(account, error);
}

void QZPassportManager::passportWillShowWebView() {
    if (auto d = delegate()) d->accountWillLoadWebview();
}

void QZPassportManager::forceLogout() {
    logoutPassport();
    platform::NotificationCenter::defaultCenter().post(kNotificationForceLogout, this);
}

void QZPassportManager::logoutPassport() {
    auto account = currentAccount();
    if (account) account->Logout();
    KNPassport::clearAccountForWidget();
    switchCurrentAccount(nullptr);
    // The delegate hears which account was logged out.
    if (auto d = delegate()) d->accountDidLogout(account);
    platform::NotificationCenter::defaultCenter().post(kNotificationAccountLogout);
}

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
