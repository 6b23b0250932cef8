/*
 * Reads the kit's settings from the main bundle's information keys, falling back to built-in
 * defaults. The named getters go through infoString or infoCount, and nothing is cached here, so
 * each call asks the bundle again.
 */
#include "diagnostics/ZoAnalyticsSDK/ZoStatSettings.h"

#include "platform/Bundle.h"

std::string ZoStatSettings::infoString(const char* key, const char* fallback) {
    auto bundle = platform::Bundle::mainBundle();
    if (!bundle) return fallback;
    return bundle->stringForInfoKey(key, fallback);
}

std::string ZoStatSettings::serverHost() {
    return infoString(kServerHostKey, kDefaultServerHost);
}

std::string ZoStatSettings::storeFolderName() {
    return infoString(kStoreFolderKey, kDefaultStoreFolder);
}

std::string ZoStatSettings::localPoolQueueLabel() {
    return infoString(kLocalPoolQueueKey, kDefaultLocalPoolQueue);
}

std::string ZoStatSettings::makePoolQueueLabel() {
    return infoString(kMakePoolQueueKey, kDefaultMakePoolQueue);
}

std::string ZoStatSettings::crashReportQueueLabel() {
    return infoString(kCrashReportQueueKey, kDefaultCrashReportQueue);
}

std::string ZoStatSettings::deviceIdentifierService() {
    return infoString(kDeviceIdentifierServiceKey, kDefaultDeviceIdentifierService);
}

std::size_t ZoStatSettings::infoCount(const char* key, std::size_t fallback) {
    auto bundle = platform::Bundle::mainBundle();
    if (!bundle) return fallback;
    const platform::Value value = bundle->objectForInfoDictionaryKey(key);
    // A number of 0 is not accepted: it falls through to the default, so a limit can't be
    // configured as zero.
    if (auto number = value.asUInt(); number && *number > 0) return static_cast<std::size_t>(*number);
    if (const std::string* text = value.asString()) {
        // The checks keep std::stoul from throwing. It would throw on an empty text, and nine
        // digits at most, up to 999999999, fit even a 32-bit unsigned long. "0500" gives 500,
        // while "-5", "12 " and "0" give the fallback.
        if (!text->empty() && text->size() < 10 && text->find_first_not_of("0123456789") == std::string::npos) {
            const auto parsed = std::stoul(*text);
            if (parsed > 0) return parsed;
        }
    }
    return fallback;
}

std::size_t ZoStatSettings::maxStoredPoints() { return infoCount(kMaxStoredPointsKey, kDefaultMaxStoredPoints); }

std::size_t ZoStatSettings::maxStoredRequests() {
    return infoCount(kMaxStoredRequestsKey, kDefaultMaxStoredRequests);
}
