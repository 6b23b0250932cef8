#include "cloud/QZNetworkEngine.h"

#include <cstdio>
#include <vector>

#include "cloud/QZAccount.h"
#include "cloud/QZDeviceUtil.h"
#include "cloud/QZPassportManager.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatSDK.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/CookieStore.h"
#include "platform/Dates.h"
#include "platform/DeviceFacts.h"

namespace {

constexpr const char* kNull = "(null)";

std::string setting(const char* key, const char* fallback) {
    if (auto bundle = platform::Bundle::mainBundle()) {
        const platform::Value v = bundle->objectForInfoDictionaryKey(key);
        if (const std::string* s = v.asString(); s && !s->empty()) return *s;
    }
    return fallback;
}

std::string orNull(const std::optional<std::string>& text) { return text ? *text : std::string(kNull); }

std::shared_ptr<QZAccount> currentAccount() { return QZPassportManager::sharedSingleton()->currentAccount(); }

std::optional<std::string> bundleVersion() {
    auto bundle = platform::Bundle::mainBundle();
    if (!bundle) return std::nullopt;
    for (const char* key : {"CFBundleShortVersionString", "CFBundleVersion"}) {
        const platform::Value value = bundle->objectForInfoDictionaryKey(key);
        if (const std::string* s = value.asString()) return *s;
    }
    return std::nullopt;
}

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

bool isCountryLabel(const std::string& code) {
    return code.size() == 2 && code[0] >= 'a' && code[0] <= 'z' && code[1] >= 'a' && code[1] <= 'z';
}

// A session cookie; a missing value stores nothing and keeps any older cookie.
void storeCookie(const std::shared_ptr<platform::CookieStore>& store, const std::string& name,
                 const std::optional<std::string>& value, const std::string& domain) {
    if (!value) return;
    platform::HttpCookie cookie;
    cookie.name = name;
    cookie.value = *value;
    cookie.domain = domain;
    cookie.path = "/";
    store->setCookies({cookie});
}

}  // namespace

const std::shared_ptr<QZNetworkEngine>& QZNetworkEngine::sharedInstance() {
    static const std::shared_ptr<QZNetworkEngine> instance = std::make_shared<QZNetworkEngine>();
    return instance;
}

QZNetworkEngine::QZNetworkEngine() = default;

std::string QZNetworkEngine::iotCloudHost() { return setting(kIoTCloudHostKey, kDefaultIoTCloudHost); }
std::string QZNetworkEngine::webHomeHost() { return setting(kWebHomeHostKey, kDefaultWebHomeHost); }
std::string QZNetworkEngine::accountServiceHost() {
    return setting(kAccountServiceHostKey, kDefaultAccountServiceHost);
}
std::string QZNetworkEngine::makerWebDomain() { return setting(kMakerWebDomainKey, kDefaultMakerWebDomain); }

std::string QZNetworkEngine::baseUrlWithCountryCode(const Text& countryCode) {
    const std::string root = iotCloudHost() + "/app";
    // The code becomes a host label: only a plain two-letter code may do so.
    if (!countryCode || *countryCode == kChinaCountryCode || !isCountryLabel(*countryCode)) {
        return "https://" + root;
    }
    return "https://" + *countryCode + "." + root;
}

std::string QZNetworkEngine::fullURLWithCommand(const std::string& api) const {
    auto account = currentAccount();
    return baseUrlWithCountryCode(account ? account->countryCode() : std::nullopt) + api;
}

std::string QZNetworkEngine::getOmbrikUserAgent() {
    auto facts = platform::DeviceFacts::shared();
    auto account = currentAccount();
    const std::string os = facts ? facts->systemVersion() : std::string(kNull);
    const std::string machine = facts ? facts->machine() : std::string(kNull);
    return "iOS-" + os + "-" + orNull(bundleVersion()) + "-" + machine + "--" + upper(ZoStatSDK::getDeviceID()) + "-" +
           orNull(account ? account->userId() : std::nullopt);
}

std::string QZNetworkEngine::getOmbrikWebViewUserAgent() {
    auto facts = platform::DeviceFacts::shared();
    auto account = currentAccount();
    const std::string os = facts ? facts->systemVersion() : std::string(kNull);
    const std::string machine = facts ? facts->machine() : std::string(kNull);
    return "iOS/" + os + " Ombrik/" + orNull(bundleVersion()) + " iPhone/" + machine + " DeviceId/" +
           upper(ZoStatSDK::getDeviceID()) + " UserId/" + orNull(account ? account->userId() : std::nullopt);
}

std::int64_t QZNetworkEngine::getRPCNonce() {
    std::int64_t current = nonce_.load();
    std::int64_t next = 0;
    do {
        // Wraps through the negative numbers and skips 0.
        next = current == -1 ? 1 : static_cast<std::int64_t>(static_cast<std::uint64_t>(current) + 1u);
    } while (!nonce_.compare_exchange_weak(current, next));
    return next;
}

void QZNetworkEngine::setServerTime(std::optional<double> date) {
    if (!date) return;
    timeDiffWithServer_.store(*date - platform::now());
}

std::optional<double> QZNetworkEngine::dateFromString(const std::string& text) {
    auto parsed = platform::parseHttpDate(text);
    if (!parsed) return std::nullopt;
    return parsed->secondsSince1970;
}

void QZNetworkEngine::registerAppId(const std::string& appId) {
    std::lock_guard lock(mutex_);
    appId_ = appId;
}

QZNetworkEngine::Text QZNetworkEngine::appId() const {
    std::lock_guard lock(mutex_);
    return appId_;
}

void QZNetworkEngine::setRequestCookies() {
    const auto& store = platform::CookieStore::shared();
    auto account = currentAccount();
    const std::string domain = "." + iotCloudHost();
    storeCookie(store, "serviceToken", account ? account->serviceToken() : std::nullopt, domain);
    storeCookie(store, "userId", account ? account->userId() : std::nullopt, domain);
    setCookiesForLocale(store);
}

void QZNetworkEngine::setCookiesForLocale(const std::shared_ptr<platform::CookieStore>& store) {
    auto language = QZDeviceUtil::systemLanguage();
    if (!store || !language || language->empty()) return;
    storeCookie(store, "locale", language, "." + iotCloudHost());
    storeCookie(store, "locale", language, "." + webHomeHost());
}

void QZNetworkEngine::setLoginCookies() {
    const auto& store = platform::CookieStore::shared();
    auto account = currentAccount();
    const std::string domain = accountServiceHost();
    storeCookie(store, "passToken", account ? account->passToken() : std::nullopt, domain);
    storeCookie(store, "userId", account ? account->userId() : std::nullopt, domain);
    setCookiesForLocale(store);
}

void QZNetworkEngine::clearLoginCookies() {
    const std::string host = accountServiceHost();
    platform::CookieStore::shared()->deleteCookies(
        [&](const platform::HttpCookie& c) { return c.domain == host && c.name == "passToken"; });
}

void QZNetworkEngine::resetCookiesForAccount(const std::shared_ptr<QZAccount>& account) {
    const auto& store = platform::CookieStore::shared();
    const std::string makerDomain = "." + makerWebDomain();
    store->deleteCookies(
        [&](const platform::HttpCookie& c) { return c.domain.find(makerDomain) != std::string::npos; });
    if (account) {
        storeCookie(store, "userId", account->userId(), makerDomain);
        storeCookie(store, "passToken", account->passToken(), accountServiceHost());
        storeCookie(store, "deviceId", account->deviceId(), makerDomain);
    }
    setCookiesForLocale(store);
}
