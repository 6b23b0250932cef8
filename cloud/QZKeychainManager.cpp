/*
 * Serves two keychain texts from memory: each ItemWrapper reads its item once when built, answers
 * later reads from value_ and writes changes through. The manager adds the rule that a missing
 * unique id is filled from the device and saved on first use.
 */
#include "cloud/QZKeychainManager.h"
#include "platform/Context.h"

#include "cloud/QZDeviceUtil.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatSDK.h"
#include "platform/Keychain.h"
#include "platform/Log.h"

// Without a keychain or a stored item value_ stays empty, so an empty text stands for "nothing
// stored" in getUUID and loadRegId.
QZKeychainManager::ItemWrapper::ItemWrapper(std::string account, std::string service)
    : account_(std::move(account)), service_(std::move(service)) {
    if (auto keychain = platform::Keychain::defaultKeychain()) {
        if (auto stored = keychain->passwordForService(service_, account_)) value_ = *stored;
    }
}

std::string QZKeychainManager::ItemWrapper::value() const {
    std::lock_guard lock(mutex_);
    return value_;
}

void QZKeychainManager::ItemWrapper::setValue(const std::string& value) {
    // The lock is held through the keychain write, so writes reach the keychain in the order in
    // which value_ changed.
    std::lock_guard lock(mutex_);
    if (value == value_) return;
    value_ = value;
    // A failed write is not reported to the caller: the new value is kept for
    // this process, and the failure goes to the log.
    if (auto keychain = platform::Keychain::defaultKeychain()) {
        if (keychain->setPassword(value_, service_, account_) != platform::Keychain::kSuccess) {
            platform::log::warning("QZKeychainManager", "The keychain item could not be written");
        }
    }
}

std::shared_ptr<QZKeychainManager> QZKeychainManager::sharedInstance() {
    return platform::Context::current()->instance<QZKeychainManager>();
}

QZKeychainManager::QZKeychainManager()
    : uuidItem_(kUniqueIdentifierAccount, kService), regIdItem_(kRegIdentifierAccount, kService) {}

// No value leaves the stored id as it is, while an empty text replaces it and makes getUUID ask
// the device again.
void QZKeychainManager::saveUUID(const Text& uuid) {
    if (uuid) uuidItem_.setValue(*uuid);
}

QZKeychainManager::Text QZKeychainManager::getUUID() {
    std::string stored = uuidItem_.value();
    if (!stored.empty()) return stored;
    Text vendor = QZDeviceUtil::deviceUniqueId();
    // Nothing is saved when the device gives no id, so the next call tries again.
    if (!vendor || vendor->empty()) return std::nullopt;
    saveUUID(vendor);
    return vendor;
}

void QZKeychainManager::saveRegId(const Text& regId) {
    if (regId) regIdItem_.setValue(*regId);
}

std::string QZKeychainManager::loadRegId() const { return regIdItem_.value(); }

std::string QZKeychainManager::getZoStatDeviceID() { return ZoStatSDK::getDeviceID(); }
