#include "diagnostics/ZoAnalyticsSDK/ZoStatCoreParam.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "diagnostics/ZoAnalyticsSDK/ZoStatSharedDeviceIdentifier.h"
#include "platform/Bundle.h"
#include "platform/DeviceFacts.h"
#include "platform/NetworkFacts.h"

namespace {

std::mutex& channelMutex() {
    static std::mutex m;
    return m;
}

std::optional<std::string>& channel() {
    static std::optional<std::string> value;
    return value;
}

std::string infoText(const char* key) {
    auto bundle = platform::Bundle::mainBundle();
    return bundle ? bundle->stringForInfoKey(key, "") : std::string();
}

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A NUL-terminated text read from a fixed-size field.
std::string fieldText(const char* field, std::size_t size) {
    return std::string(field, strnlen(field, size));
}

}  // namespace

void ZoStatCoreParam::setChannel(std::optional<std::string> value) {
    std::lock_guard lock(channelMutex());
    channel() = std::move(value);
}

std::optional<std::string> ZoStatCoreParam::getChannel() {
    std::lock_guard lock(channelMutex());
    return channel();
}

std::string ZoStatCoreParam::getServiceURLFlag() {
    const std::string run = infoText(kRunKey);
    return !run.empty() && lowercased(run) == kOnline ? kOnline : kDebug;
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
    if (name == "hw.machine") return platform::DeviceFacts::shared()->machine();
    utsname names{};
    if (uname(&names) != 0) return {};
    if (name == "kern.osversion") return fieldText(names.version, sizeof names.version);
    if (name == "kern.osrelease") return fieldText(names.release, sizeof names.release);
    if (name == "kern.ostype") return fieldText(names.sysname, sizeof names.sysname);
    if (name == "kern.hostname") return fieldText(names.nodename, sizeof names.nodename);
    return {};
}

std::string ZoStatCoreParam::getProcessName() {
    std::ifstream comm("/proc/" + std::to_string(getppid()) + "/comm");
    std::string name;
    if (!comm || !std::getline(comm, name)) return "unknown";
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
    if (facts->localWiFiStatus() != Status::NotReachable) return "WIFI";
    if (facts->internetStatus() == Status::NotReachable) return "NULL";
    const std::string version = platform::DeviceFacts::shared()->systemVersion();
    if (std::strtod(version.c_str(), nullptr) < 7) return "MOBILE";
    constexpr std::string_view kPrefix = "CTRadioAccessTechnology";
    const auto technology = facts->radioAccessTechnology();
    if (technology && technology->size() > kPrefix.size() && technology->starts_with(kPrefix)) {
        return technology->substr(kPrefix.size());
    }
    return "NULL";
}

std::string ZoStatCoreParam::getSystemLanguage() {
    const auto languages = platform::DeviceFacts::shared()->preferredLanguages();
    return languages.empty() ? std::string() : languages.front();
}

std::string ZoStatCoreParam::getOperate() {
    const auto carrier = platform::NetworkFacts::shared()->carrier();
    if (!carrier) return {};
    return carrier->mobileCountryCode.value_or("") + carrier->mobileNetworkCode.value_or("");
}
