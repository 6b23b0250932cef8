/*
 * Answers questions about the device from a settings value first and from uname() or the locale
 * environment variables where a setting is absent, though some answers skip the settings and
 * others skip the system. One instance is shared through a slot guarded by a mutex, made on first
 * demand and replaceable with setShared(). Locale names pass through one converter to language
 * tags, which feeds both the language list and the locale identifier. A second implementation
 * answers from plain lists and records the URLs it was asked to open.
 */
#include "platform/DeviceFacts.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/Log.h"
#include "platform/Text.h"

namespace platform {

namespace {

std::mutex& sharedMutex() {
    static std::mutex m;
    return m;
}
// Take sharedMutex() before touching the slot. The pointer is allocated and not destroyed, so
// threads still running at exit can go on using it.
std::shared_ptr<DeviceFacts>& sharedSlot() {
    static std::shared_ptr<DeviceFacts>& facts = *new std::shared_ptr<DeviceFacts>;
    return facts;
}

// An empty string counts as not set, so callers fall back to their default for it just as they do
// for a missing key.
std::optional<std::string> settingText(const Value& settings, const char* key) {
    auto text = settings.getString(key);
    if (text && !text->empty()) return text;
    return std::nullopt;
}

struct utsname unameFacts() {
    struct utsname u {};
    // On failure the structure is zeroed, so its fields read as empty strings.
    if (uname(&u) != 0) u = {};
    return u;
}

// Unset and empty variables look the same to callers. The null test matters because a std::string
// cannot be built from a null pointer.
std::string envText(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The locale name in force for messages: LC_ALL, then LC_MESSAGES, then LANG.
std::string posixLocaleName() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        std::string v = envText(name);
        if (!v.empty()) return v;
    }
    return {};
}

std::string schemeOf(const std::string& url) {
    auto colon = url.find(':');
    if (colon == std::string::npos) return {};
    std::string scheme = url.substr(0, colon);
    return asciiLower(scheme);
}

}  // namespace

std::shared_ptr<DeviceFacts> DeviceFacts::shared() {
    std::lock_guard lock(sharedMutex());
    auto& slot = sharedSlot();
    // Holding the lock across test and creation keeps two threads from each making an instance.
    // Callers get their own reference, so an instance replaced by setShared() lives until they let
    // go of it, and setting null makes the next call build a fresh one.
    if (!slot) slot = std::make_shared<HostDeviceFacts>();
    return slot;
}

void DeviceFacts::setShared(std::shared_ptr<DeviceFacts> facts) {
    std::lock_guard lock(sharedMutex());
    sharedSlot() = std::move(facts);
}

HostDeviceFacts::HostDeviceFacts(Value settings) : settings_(std::move(settings)) {}

std::optional<std::string> HostDeviceFacts::vendorIdentifier() const {
    auto id = settingText(settings_, "vendorIdentifier");
    if (!id) return std::nullopt;
    return asciiUpper(*id);
}

std::string HostDeviceFacts::systemName() const {
    if (auto v = settingText(settings_, "systemName")) return *v;
    return unameFacts().sysname;
}

std::string HostDeviceFacts::systemVersion() const {
    if (auto v = settingText(settings_, "systemVersion")) return *v;
    // The release without its build suffix: "6.1.0-13-amd64" gives "6.1.0".
    std::string release = unameFacts().release;
    auto end = release.find_first_not_of("0123456789.");
    // When the release is all digits and dots, end is npos and substr() keeps the whole text.
    return release.substr(0, end);
}

std::string HostDeviceFacts::model() const {
    if (auto v = settingText(settings_, "model")) return *v;
    return "Linux";
}

std::string HostDeviceFacts::machine() const {
    if (auto v = settingText(settings_, "machine")) return *v;
    return unameFacts().machine;
}

namespace {
// Reads no further than the array's size, even if no terminating NUL is found within it.
std::string field(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }
}  // namespace

// Unlike machine(), this ignores the settings and reports what the kernel says; the three kernel
// methods below do the same.
std::string HostDeviceFacts::architecture() const {
    const auto u = unameFacts();
    return field(u.machine, sizeof u.machine);
}

std::string HostDeviceFacts::kernelName() const {
    const auto u = unameFacts();
    return field(u.sysname, sizeof u.sysname);
}

std::string HostDeviceFacts::kernelRelease() const {
    const auto u = unameFacts();
    return field(u.release, sizeof u.release);
}

std::string HostDeviceFacts::kernelVersion() const {
    const auto u = unameFacts();
    return field(u.version, sizeof u.version);
}

ScreenBounds HostDeviceFacts::screenBounds() const {
    auto width = settings_.getDouble("screenWidth");
    auto height = settings_.getDouble("screenHeight");
    // Each dimension falls back on its own, so setting just the width keeps the default height.
    return ScreenBounds{0, 0, width.value_or(kDefaultScreenWidth),
                        height.value_or(kDefaultScreenHeight)};
}

std::vector<std::string> HostDeviceFacts::preferredLanguages() const {
    std::vector<std::string> out;
    // A list in the settings wins even when it is empty: the environment is then not consulted.
    // Entries that are empty or not strings are dropped.
    if (const auto* list = settings_.getList("preferredLanguages")) {
        for (const auto& v : *list) {
            if (const auto* s = v.asString(); s && !s->empty()) out.push_back(*s);
        }
        return out;
    }
    // LANGUAGE lists several names separated by ":"; it counts only with a
    // locale other than C, as in gettext.
    std::string primary = posixLocaleName();
    if (!languageTagFromPosixLocale(primary)) return out;
    std::string languages = envText("LANGUAGE");
    std::size_t start = 0;
    while (start <= languages.size() && !languages.empty()) {
        auto colon = languages.find(':', start);
        // For the last name colon is npos, and the oversized count makes substr() take the rest.
        // "de_DE:fr:de_DE" gives "de-DE" and "fr", the repeat being skipped below.
        std::string name = languages.substr(start, colon - start);
        if (auto tag = languageTagFromPosixLocale(name)) {
            if (std::find(out.begin(), out.end(), *tag) == out.end()) out.push_back(*tag);
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    // The dereference relies on the check above, which returned early if primary had no tag.
    if (out.empty()) out.push_back(*languageTagFromPosixLocale(primary));
    return out;
}

std::string HostDeviceFacts::localeIdentifier() const {
    if (auto v = settingText(settings_, "localeIdentifier")) return *v;
    auto tag = languageTagFromPosixLocale(posixLocaleName());
    if (!tag) return "en_US_POSIX";
    std::string id = *tag;
    // "zh_CN.UTF-8" becomes the tag "zh-Hans-CN" and then the identifier "zh_Hans_CN".
    std::replace(id.begin(), id.end(), '-', '_');
    return id;
}

bool HostDeviceFacts::canOpenURL(const std::string& url) const {
    std::string scheme = schemeOf(url);
    if (scheme.empty()) return false;
    if (const auto* list = settings_.getList("openableURLSchemes")) {
        for (const auto& v : *list) {
            if (const auto* s = v.asString(); s && schemeOf(*s + ":") == scheme) return true;
        }
    }
    return false;
}

// Nothing is launched: true means that the scheme is on the list. The log line carries the scheme
// and leaves out the rest of the URL.
bool HostDeviceFacts::openURL(const std::string& url) {
    if (!canOpenURL(url)) return false;
    log::info("DeviceFacts", "open URL with scheme " + schemeOf(url));
    return true;
}

std::optional<std::string> HostDeviceFacts::languageTagFromPosixLocale(const std::string& name) {
    // language[_territory][.codeset][@modifier]
    std::string base = name.substr(0, name.find_first_of(".@"));
    if (base.empty() || base == "C" || base == "POSIX") return std::nullopt;
    std::string language = base.substr(0, base.find('_'));
    std::string territory;
    if (auto underscore = base.find('_'); underscore != std::string::npos) {
        territory = base.substr(underscore + 1);
    }
    for (char c : language) {
        if (!std::isalpha(static_cast<unsigned char>(c))) return std::nullopt;
    }
    if (language.empty()) return std::nullopt;
    language = asciiLower(language);
    territory = asciiUpper(territory);
    std::string tag = language;
    // Chinese needs its script spelled out, and the territory decides it: "zh_TW" gives
    // "zh-Hant-TW", while "zh" alone gives "zh-Hans".
    if (language == "zh") {
        bool traditional = territory == "TW" || territory == "HK" || territory == "MO";
        tag += traditional ? "-Hant" : "-Hans";
    }
    if (!territory.empty()) tag += "-" + territory;
    return tag;
}

bool FakeDeviceFacts::canOpenURL(const std::string& url) const {
    std::lock_guard lock(mutex_);
    // Compares whole URLs exactly, where the host version compares schemes, so a test must list
    // the very text it will ask about.
    return std::find(openableURLs.begin(), openableURLs.end(), url) != openableURLs.end();
}

bool FakeDeviceFacts::openURL(const std::string& url) {
    // canOpenURL() locks mutex_ itself, so it has to run before this method takes the lock.
    if (!canOpenURL(url)) return false;
    std::lock_guard lock(mutex_);
    openedURLs.push_back(url);
    return true;
}

}  // namespace platform
