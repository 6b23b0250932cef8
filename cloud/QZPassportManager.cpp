#include "cloud/QZPassportManager.h"

#include "account/KNPassport.h"
#include "cloud/QZAccount.h"
#include "cloud/QZAccountStorage.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"

const std::shared_ptr<QZPassportManager>& QZPassportManager::sharedSingleton() {
    static const std::shared_ptr<QZPassportManager> manager = std::make_shared<QZPassportManager>();
    return manager;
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
