#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace platform {
class CookieStore;
}

class QZAccount;

// The one client of the IoT cloud: its URL rule, User-Agent, cookies, RPC ids
// and server time.
class QZNetworkEngine {
public:
    using Text = std::optional<std::string>;

    // Information keys of the main bundle naming the endpoints, with their defaults.
    static constexpr const char* kIoTCloudHostKey = "QZIoTCloudHost";
    static constexpr const char* kWebHomeHostKey = "QZWebHomeHost";
    static constexpr const char* kAccountServiceHostKey = "QZAccountServiceHost";
    static constexpr const char* kMakerWebDomainKey = "QZMakerWebDomain";
    static constexpr const char* kDefaultIoTCloudHost = "api.iot.test";
    static constexpr const char* kDefaultWebHomeHost = "home.iot.test";
    static constexpr const char* kDefaultAccountServiceHost = "account.test";
    static constexpr const char* kDefaultMakerWebDomain = "iot.test";

    static constexpr const char* kChinaCountryCode = "cn";
    static constexpr const char* kInvalidAccountDomain = "invalidAccount";
    static constexpr const char* kRemoteErrorDomain = "OmbrikNetworkErrorRemote";

    static const std::shared_ptr<QZNetworkEngine>& sharedInstance();

    QZNetworkEngine();

    // The IoT-cloud API root for a country code. Only two lower-case letters
    // become a host label; anything else counts as no country code.
    static std::string baseUrlWithCountryCode(const Text& countryCode);
    // The root for the current account's country followed by the path.
    std::string fullURLWithCommand(const std::string& api) const;

    static std::string getOmbrikUserAgent();
    static std::string getOmbrikWebViewUserAgent();

    std::int64_t getRPCNonce();
    // Test hook: sets the last id handed out.
    void setRPCNonceForTesting(std::int64_t value) { nonce_.store(value); }

    // Server time minus phone time, in seconds.
    double timeDiffWithServer() const { return timeDiffWithServer_.load(); }
    // Date in seconds since 1970; none changes nothing.
    void setServerTime(std::optional<double> date);
    // Parses an HTTP date ("EEE, dd MMM yyyy HH:mm:ss zzz"), seconds since 1970.
    static std::optional<double> dateFromString(const std::string& text);

    void registerAppId(const std::string& appId);
    Text appId() const;

    // Cookies of the shared store.
    static void setRequestCookies();
    static void setCookiesForLocale(const std::shared_ptr<platform::CookieStore>& store);
    static void setLoginCookies();
    static void clearLoginCookies();
    static void resetCookiesForAccount(const std::shared_ptr<QZAccount>& account);

    // Endpoint settings.
    static std::string iotCloudHost();
    static std::string webHomeHost();
    static std::string accountServiceHost();
    static std::string makerWebDomain();

private:
    std::atomic<double> timeDiffWithServer_{0};
    std::atomic<std::int64_t> nonce_{0};
    mutable std::mutex mutex_;
    Text appId_;
};
