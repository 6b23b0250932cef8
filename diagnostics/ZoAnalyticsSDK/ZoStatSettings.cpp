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
