/*
 * Each named getter pairs one information key with its default and passes both to infoString, the
 * one place that touches the bundle. Nothing is cached here, so each call looks the setting up
 * again and returns its own copy.
 */
#include "ZoPushSDK/ZoPushSettings.h"

#include "platform/Bundle.h"

// `fallback` must not be null, because a std::string is built from it when there is no bundle.
std::string ZoPushSettings::infoString(const char* key, const char* fallback) {
    auto bundle = platform::Bundle::mainBundle();
    if (!bundle) return fallback;
    return bundle->stringForInfoKey(key, fallback);
}

std::string ZoPushSettings::apiHostOnline() { return infoString(kApiHostOnlineKey, kDefaultApiHostOnline); }
std::string ZoPushSettings::apiHostSandbox() { return infoString(kApiHostSandboxKey, kDefaultApiHostSandbox); }
std::string ZoPushSettings::xmppDomain() { return infoString(kXmppDomainKey, kDefaultXmppDomain); }
std::string ZoPushSettings::udidStoreName() { return infoString(kUdidStoreNameKey, kDefaultUdidStoreName); }
std::string ZoPushSettings::taskQueueLabel() { return infoString(kTaskQueueKey, kDefaultTaskQueue); }
std::string ZoPushSettings::aesKey() { return infoString(kAesKeyKey, ""); }
std::string ZoPushSettings::aesDefaultIv() { return infoString(kAesDefaultIvKey, kDefaultAesDefaultIv); }
std::string ZoPushSettings::aesFixedIv() { return infoString(kAesFixedIvKey, kDefaultAesFixedIv); }
std::string ZoPushSettings::xmppHost() { return infoString(kXmppHostKey, kDefaultXmppHost); }
std::string ZoPushSettings::hostResolver() { return infoString(kHostResolverKey, kDefaultHostResolver); }
std::string ZoPushSettings::connectionQueueLabel() {
    return infoString(kConnectionQueueKey, kDefaultConnectionQueue);
}
std::string ZoPushSettings::hostQueueLabel() { return infoString(kHostQueueKey, kDefaultHostQueue); }
char ZoPushSettings::frameKeySeparator() {
    const std::string value = infoString(kFrameKeySeparatorKey, kDefaultFrameKeySeparator);
    // size() counts bytes, so "|" is accepted, while "::" or a non-ASCII character of two UTF-8
    // bytes gives the default ':'.
    return value.size() == 1 ? value[0] : kDefaultFrameKeySeparator[0];
}
