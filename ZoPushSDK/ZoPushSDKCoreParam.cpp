/*
 * Gathers the values the push kit reports about the app, the device and itself. App values go
 * through bundleText, which turns a missing bundle into the empty text. The run mode is derived
 * from one such value, and isDistribution rests on it. Most getters only read, but getDeviceID and
 * getResourceID may also write, so a call can change what is stored.
 */
#include "ZoPushSDK/ZoPushSDKCoreParam.h"

#include <charconv>
#include <cmath>

#include "ZoPushSDK/ZoPushSDKPreferenceUtil.h"
#include "ZoPushSDK/ZoPushSettings.h"
#include "ZoPushSDK/ZoPushSharedUDID.h"
#include "ZoPushSDK/ZoPushUDID.h"
#include "platform/Bundle.h"
#include "platform/Crypto.h"
#include "platform/DeviceFacts.h"
#include "platform/Text.h"

std::string ZoPushSDKCoreParam::bundleText(const char* key) {
    auto bundle = platform::Bundle::mainBundle();
    if (!bundle) return {};
    return bundle->stringForInfoKey(key, "");
}

std::string ZoPushSDKCoreParam::textForm(const platform::Value& value) {
    if (const std::string* text = value.asString()) return *text;
    if (auto i = value.asInt()) return std::to_string(*i);
    if (auto u = value.asUInt()) return std::to_string(*u);
    if (value.type() == platform::Value::Type::Double) {
        double d = *value.asDouble();
        char buffer[64];
        // The fixed format keeps whole values free of an exponent: 3.0 gives "3" and 1e20 gives
        // "100000000000000000000". Infinity equals its own truncation, so the isfinite test is
        // what keeps it out of this branch.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e300) {
            auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed, 0);
            if (ec == std::errc()) return std::string(buffer, end);
        }
        // Also reached by whole doubles too long for the 64-character buffer: 1e70 needs 71
        // digits, so the fixed attempt fails and this gives "1e+70".
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
        if (ec == std::errc()) return std::string(buffer, end);
    }
    return {};
}

std::string ZoPushSDKCoreParam::getServiceURLFlag() {
    const std::string mode = bundleText(kRunModeKey);
    // Letter case is ignored, so "Online" counts as online. A missing, empty or different value
    // falls back to debug.
    if (!mode.empty() && platform::asciiLower(mode) == kRunModeOnline) return kRunModeOnline;
    return kRunModeDebug;
}

bool ZoPushSDKCoreParam::isDistribution() { return getServiceURLFlag() == kRunModeOnline; }

std::string ZoPushSDKCoreParam::getSDKVersion() { return kSDKVersion; }

std::string ZoPushSDKCoreParam::getDevicePlatform() {
    std::string text = kPlatformPrefix;
    auto facts = platform::DeviceFacts::shared();
    if (facts) text += facts->systemVersion();
    return text;
}

std::string ZoPushSDKCoreParam::getDeviceID() {
    if (auto shared = ZoPushSharedUDID::getExistValue(); shared && !shared->empty()) {
        // A shared value wins over the app's own one and is handed to ZoPushUDID on each such
        // call.
        ZoPushUDID::save(*shared);
        return *shared;
    }
    std::string own = ZoPushUDID::value();
    return own;
}

std::string ZoPushSDKCoreParam::getDeviceIMEI() { return getDeviceID(); }

std::string ZoPushSDKCoreParam::getDeviceModel() {
    auto facts = platform::DeviceFacts::shared();
    return facts ? facts->machine() : std::string();
}

std::string ZoPushSDKCoreParam::getSystemLanguage() {
    auto facts = platform::DeviceFacts::shared();
    if (!facts) return {};
    auto languages = facts->preferredLanguages();
    return languages.empty() ? std::string() : languages.front();
}

std::string ZoPushSDKCoreParam::getAppPackageName() { return bundleText(kPackageNameKey); }
std::string ZoPushSDKCoreParam::getAppID() { return bundleText(kAppIdKey); }
std::string ZoPushSDKCoreParam::getAppToken() { return bundleText(kAppKeyKey); }
std::string ZoPushSDKCoreParam::getAppSecretIOS() { return bundleText(kAppSecretIosKey); }
std::string ZoPushSDKCoreParam::getAppSecretANDROID() { return bundleText(kAppSecretAndroidKey); }
std::string ZoPushSDKCoreParam::getAppVersion() { return bundleText(kAppVersionKey); }

std::string ZoPushSDKCoreParam::getResourceID() {
    if (auto stored = ZoPushSDKPreferenceUtil::getStringWithKey(ZoPushSDKPreferenceUtil::kResourceId);
        stored && !stored->empty()) {
        return *stored;
    }
    std::string id = kResourceIdPrefix;
    // Digits are appended one at a time, so leading zeros stay and the length is fixed, as in
    // "ip004217". The id is stored at once so that later calls return the same one; if the write
    // fails, the next call makes a new id.
    for (int i = 0; i < kResourceIdDigits; ++i) id += static_cast<char>('0' + platform::randomUniform(10));
    ZoPushSDKPreferenceUtil::setKeyStringValue(ZoPushSDKPreferenceUtil::kResourceId, id);
    return id;
}

std::string ZoPushSDKCoreParam::getXMPPDomain() { return ZoPushSettings::xmppDomain(); }
