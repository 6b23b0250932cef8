/*
 * Answers questions about the application, device and network by asking the platform's bundle,
 * device, network and process services at the time of the call. The channel is the only state kept
 * here, and its setter and getter share one mutex, so they may be called from different threads.
 */
#include "diagnostics/ZoAnalyticsSDK/ZoStatCoreParam.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "diagnostics/ZoAnalyticsSDK/ZoStatSharedDeviceIdentifier.h"
#include "platform/Bundle.h"
#include "platform/DeviceFacts.h"
#include "platform/NetworkFacts.h"
#include "platform/Process.h"
#include "platform/Text.h"

namespace {

// Created on first use, so it is ready even for a caller that runs during static initialization.
std::mutex& channelMutex() {
    static std::mutex m;
    return m;
}

// Hands out a bare reference, so callers must hold channelMutex() for as long as they use it.
std::optional<std::string>& channel() {
    static std::optional<std::string> value;
    return value;
}

std::string infoText(const char* key) {
    auto bundle = platform::Bundle::mainBundle();
    return bundle ? bundle->stringForInfoKey(key, "") : std::string();
}

}  // namespace

void ZoStatCoreParam::setChannel(std::optional<std::string> value) {
    std::lock_guard lock(channelMutex());
    channel() = std::move(value);
}

std::optional<std::string> ZoStatCoreParam::getChannel() {
    std::lock_guard lock(channelMutex());
    // The copy is made before the lock is released, so the caller never shares the stored text.
    return channel();
}

std::string ZoStatCoreParam::getServiceURLFlag() {
    const std::string run = infoText(kRunKey);
    // A missing key or any other value falls back to debug, while "Online" and "ONLINE" both count
    // as online.
    return !run.empty() && platform::asciiLower(run) == kOnline ? kOnline : kDebug;
}

bool ZoStatCoreParam::isDistribution() {
    return getServiceURLFlag() == kOnline;
}

std::string ZoStatCoreParam::getDevicePlatform() {
    return "ios" + platform::DeviceFacts::shared()->systemVersion();
}

std::string ZoStatCoreParam::getDeviceID() {
    return ZoStatSharedDeviceIdentifier::value();
}

std::string ZoStatCoreParam::getDeviceModel() {
    return getSysCTL("hw.machine");
}

std::string ZoStatCoreParam::getSysCTL(const std::string& name) {
    // Names are matched against a fixed set, so a new system value needs its own line here.
    const auto facts = platform::DeviceFacts::shared();
    if (name == "hw.machine") return facts->machine();
    if (name == "kern.osversion") return facts->kernelVersion();
    if (name == "kern.osrelease") return facts->kernelRelease();
    if (name == "kern.ostype") return facts->kernelName();
    if (name == "kern.hostname") return platform::net::hostName().value_or("");
    return {};
}

std::string ZoStatCoreParam::getProcessName() {
    const std::string name = platform::process::parentName();
    if (name.empty()) return "unknown";
    // The kernel keeps at most 15 characters of the command name.
    return name.substr(0, 16);
}

std::string ZoStatCoreParam::getAppPackageName() {
    return infoText(platform::Bundle::kIdentifierKey);
}
std::string ZoStatCoreParam::getAppID() {
    return infoText(kAppIDKey);
}
std::string ZoStatCoreParam::getAppToken() {
    return infoText(kAppKeyKey);
}
std::string ZoStatCoreParam::getAppVersion() {
    return infoText(platform::Bundle::kVersionKey);
}

std::string ZoStatCoreParam::getNetType() {
    using Status = platform::NetworkFacts::ReachabilityStatus;
    const auto facts = platform::NetworkFacts::shared();
    // Wi-Fi is tested first and wins even when a mobile connection is up as well.
    if (facts->localWiFiStatus() != Status::NotReachable) return "WIFI";
    if (facts->internetStatus() == Status::NotReachable) return "NULL";
    const std::string version = platform::DeviceFacts::shared()->systemVersion();
    // strtod reads only the leading number: "6.1.3" gives 6.1 and answers "MOBILE", while "10.2"
    // goes on to the radio technology. Version text that doesn't start with a number reads as 0
    // and also answers "MOBILE".
    if (std::strtod(version.c_str(), nullptr) < 7) return "MOBILE";
    constexpr std::string_view kPrefix = "CTRadioAccessTechnology";
    const auto technology = facts->radioAccessTechnology();
    // The text must be longer than the prefix, or the result would be empty.
    // "CTRadioAccessTechnologyLTE" gives "LTE"; a missing or differently named technology ends in
    // "NULL" although the internet is reachable.
    if (technology && technology->size() > kPrefix.size() && technology->starts_with(kPrefix)) {
        return technology->substr(kPrefix.size());
    }
    return "NULL";
}

std::string ZoStatCoreParam::getSystemLanguage() {
    const auto languages = platform::DeviceFacts::shared()->preferredLanguages();
    // front() on an empty list is undefined, hence the test.
    return languages.empty() ? std::string() : languages.front();
}

std::string ZoStatCoreParam::getOperate() {
    const auto carrier = platform::NetworkFacts::shared()->carrier();
    if (!carrier) return {};
    // Either code may be missing and then adds nothing; "310" and "260" give "310260".
    return carrier->mobileCountryCode.value_or("") + carrier->mobileNetworkCode.value_or("");
}
