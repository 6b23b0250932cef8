#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/DeviceFacts.h"

// Facts about the phone that other parts need: its vendor identifier and a
// hashed form of it, model and system version, screen, the user's language
// in the form the cloud expects, the region, and a jump to the system's
// Wi-Fi settings. Answers come from the platform's device-facts provider.
class QZDeviceUtil {
public:
    static constexpr const char* kWifiSettingsURL = "prefs:root=WIFI";
    static constexpr const char* kAppleLanguagesKey = "AppleLanguages";
    // Keys of the locale's components.
    static constexpr const char* kLocaleLanguageCode = "kCFLocaleLanguageCodeKey";
    static constexpr const char* kLocaleCountryCode = "kCFLocaleCountryCodeKey";
    static constexpr const char* kLocaleScriptCode = "kCFLocaleScriptCodeKey";
    // A screen taller than this many points is a long screen.
    static constexpr double kShortScreenHeight = 480;

    // The vendor identifier (upper-case UUID text); none when there is none.
    static std::optional<std::string> deviceUniqueId();
    // MD5 of the vendor identifier as 32 upper-case hex digits; the empty text
    // without one.
    static std::string uniqueGlobalDeviceIdentifier();
    static std::string deviceModel();
    static std::string osVersion();
    static platform::ScreenBounds getDeviceBounds();
    static bool isDeviceLongScreen();
    static bool canJumpWifiSettingPage();
    static void jumpWifiSettingPage();

    // The first entry of "AppleLanguages" in the standard user defaults.
    static std::optional<std::string> systemLanguageInternal1();
    // The first of the platform's preferred languages.
    static std::optional<std::string> systemLanguageInternal2();
    // The first of the main bundle's localisations that the user prefers
    // (the bundle's "CFBundleLocalizations" against the preferred languages),
    // else its "CFBundleDevelopmentRegion".
    static std::optional<std::string> systemLanguageInternal3();
    // A component of the current locale's identifier (language, country,
    // script keys above).
    static std::optional<std::string> localeComponentWithKey(std::string_view key);
    // The language without its last "-" part (zh-Hans-CN gives zh-Hans, en
    // gives none); unchanged below system version 9.
    static std::optional<std::string> getSystemLanguageAbbr(std::string_view language);
    // The user's language as the cloud wants it: "zh_CN", "zh_TW", "zh_HK",
    // "en", or the language unchanged; none when there is none.
    static std::optional<std::string> systemLanguage();
    // The current locale's country code.
    static std::optional<std::string> systemRegion();
};
