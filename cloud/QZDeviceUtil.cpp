/*
 * Answers questions about the phone by asking the shared DeviceFacts object, the user defaults and
 * the main bundle at each call, so nothing is cached here. The language comes from the user
 * defaults first and from the platform's preferred languages second, and is then mapped to the
 * form the cloud expects. Locale parts are cut out of the locale's identifier by hand. An optional
 * result is empty where the source has no answer.
 */
#include "cloud/QZDeviceUtil.h"

#include <cctype>
#include <cstdlib>
#include <vector>

#include "cloud/NSString+MD5.h"
#include "platform/Bundle.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"

namespace {

std::shared_ptr<platform::DeviceFacts> facts() { return platform::DeviceFacts::shared(); }

bool containsIgnoringCase(std::string_view text, std::string_view part) {
    return platform::asciiLower(text).find(platform::asciiLower(part)) != std::string::npos;
}

// Turns an empty text into none, so that callers fall through to their next source on either.
std::optional<std::string> nonEmpty(std::optional<std::string> s) {
    if (s && s->empty()) return std::nullopt;
    return s;
}

// The language part of a tag or locale name ("zh" of "zh-Hans-CN").
std::string languageOf(std::string_view tag) {
    // Without a separator `end` is npos and substr keeps the whole tag.
    auto end = tag.find_first_of("-_");
    return platform::asciiLower(tag.substr(0, end));
}

}  // namespace

std::optional<std::string> QZDeviceUtil::deviceUniqueId() { return facts()->vendorIdentifier(); }

std::string QZDeviceUtil::uniqueGlobalDeviceIdentifier() {
    auto id = deviceUniqueId();
    return id ? MD5::qz_md5String(*id) : std::string();
}

std::string QZDeviceUtil::deviceModel() { return facts()->model(); }

std::string QZDeviceUtil::osVersion() { return facts()->systemVersion(); }

platform::ScreenBounds QZDeviceUtil::getDeviceBounds() { return facts()->screenBounds(); }

// The limit itself is not long: a height of 480 gives false, 568 gives true.
bool QZDeviceUtil::isDeviceLongScreen() { return getDeviceBounds().height > kShortScreenHeight; }

bool QZDeviceUtil::canJumpWifiSettingPage() { return facts()->canOpenURL(kWifiSettingsURL); }

void QZDeviceUtil::jumpWifiSettingPage() {
    if (canJumpWifiSettingPage()) facts()->openURL(kWifiSettingsURL);
}

std::optional<std::string> QZDeviceUtil::systemLanguageInternal1() {
    auto defaults = platform::UserDefaults::standardUserDefaults();
    if (!defaults) return std::nullopt;
    auto languages = defaults->arrayForKey(kAppleLanguagesKey);
    if (!languages || languages->empty()) return std::nullopt;
    // An entry that is not a string gives none; later entries are not tried.
    const auto* first = languages->front().asString();
    return first ? std::optional<std::string>(*first) : std::nullopt;
}

std::optional<std::string> QZDeviceUtil::systemLanguageInternal2() {
    auto languages = facts()->preferredLanguages();
    if (languages.empty()) return std::nullopt;
    return languages.front();
}

std::optional<std::string> QZDeviceUtil::systemLanguageInternal3() {
    auto bundle = platform::Bundle::mainBundle();
    if (!bundle) return std::nullopt;
    std::vector<std::string> localizations;
    const platform::Value info = bundle->objectForInfoDictionaryKey("CFBundleLocalizations");
    if (const auto* list = info.asList()) {
        for (const auto& v : *list) {
            if (const auto* s = v.asString()) localizations.push_back(*s);
        }
    }
    // The user's order outranks the quality of the match: both passes run for one preferred
    // language before the next is looked at. With localisations en and fr and preferences fr-CA,
    // en, the answer is fr, although en would match exactly.
    for (const auto& preferred : facts()->preferredLanguages()) {
        for (const auto& l : localizations) {
            if (platform::asciiLower(l) == platform::asciiLower(preferred)) return l;
        }
        // Reached only when no localisation equals the whole tag; the first one listed with the
        // same language wins.
        for (const auto& l : localizations) {
            if (languageOf(l) == languageOf(preferred)) return l;
        }
    }
    return nonEmpty(bundle->stringForInfoKey("CFBundleDevelopmentRegion"));
}

std::optional<std::string> QZDeviceUtil::localeComponentWithKey(std::string_view key) {
    // language[_Script][_COUNTRY][_variant], written with "_" or "-".
    std::string id = facts()->localeIdentifier();
    std::replace(id.begin(), id.end(), '-', '_');
    // Drops keywords after "@"; without one, find gives npos and the whole text stays.
    // zh-Hans_CN@calendar=gregorian ends as the parts zh, Hans and CN.
    id = id.substr(0, id.find('@'));
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto sep = id.find('_', start);
        parts.push_back(id.substr(start, sep - start));
        if (sep == std::string::npos) break;
        start = sep + 1;
    }
    std::optional<std::string> language, script, country;
    if (!parts.empty() && !parts[0].empty()) language = parts[0];
    std::size_t i = 1;
    // Four characters starting with a letter are a script. A variant such as 1996 in de_1996
    // starts with a digit, so it is not taken for one.
    if (i < parts.size() && parts[i].size() == 4 && std::isalpha(static_cast<unsigned char>(parts[i][0]))) {
        script = parts[i++];
    }
    // `i` has moved past a script if there was one, so en_US and zh_Hans_CN both find their
    // country here. Three characters allow numeric regions such as 419.
    if (i < parts.size() && (parts[i].size() == 2 || parts[i].size() == 3)) country = parts[i];
    if (key == kLocaleLanguageCode) return language;
    if (key == kLocaleScriptCode) return script;
    if (key == kLocaleCountryCode) return country;
    return std::nullopt;
}

std::optional<std::string> QZDeviceUtil::getSystemLanguageAbbr(std::string_view language) {
    // atoi stops at the first dot, so 10.3.1 gives 10; text without a leading number gives 0 and
    // counts as below 9.
    int major = std::atoi(osVersion().c_str());
    if (major < 9) return std::string(language);
    // Only the last part goes, whatever it is: zh-Hans gives zh.
    auto dash = language.rfind('-');
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    return std::string(language.substr(0, dash));
}

std::optional<std::string> QZDeviceUtil::systemLanguage() {
    auto language = nonEmpty(systemLanguageInternal1());
    if (!language) language = nonEmpty(systemLanguageInternal2());
    if (!language) return std::nullopt;
    static const std::pair<const char*, const char*> kForms[] = {
        {"zh-Hans", "zh_CN"}, {"zh-Hant", "zh_TW"}, {"zh-TW", "zh_TW"},
        {"zh-HK", "zh_HK"},   {"en", "en"},
    };
    // The order of the table matters, as the first part found in the language wins: zh-Hant-HK
    // becomes zh_TW because zh-Hant stands before zh-HK.
    for (const auto& [part, form] : kForms) {
        if (containsIgnoringCase(*language, part)) return std::string(form);
    }
    return language;
}

std::optional<std::string> QZDeviceUtil::systemRegion() {
    return localeComponentWithKey(kLocaleCountryCode);
}
