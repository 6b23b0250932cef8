/*
 * Checks that device facts come from the settings where given and otherwise from the Linux host,
 * with the languages read from the process's locale variables. Tests that depend on those
 * variables change them through a guard object, because the environment is shared by the whole
 * process and a leftover value would reach later tests. The shared provider is global in the same
 * way, so the test that replaces it also resets it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/DeviceFacts.h"

using platform::DeviceFacts;
using platform::FakeDeviceFacts;
using platform::HostDeviceFacts;
using platform::Value;

namespace {

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    // A null value removes the variable, which is different from setting it to an empty string.
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        // The old value is copied before the change, since setenv or unsetenv may invalidate the
        // pointer from getenv. An empty optional records that the variable was not set.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        // Undoing in reverse order lets the oldest saved value win when a name was set more than
        // once. LC_ALL set to null, then fr_FR.UTF-8, then C is undone as fr_FR.UTF-8, unset, and
        // finally its value from before the test.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
            else unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(DeviceFacts, PosixLocaleNamesBecomeLanguageTags) {
    struct Case {
        const char* name;
        std::optional<std::string> tag;
    } cases[] = {
        {"en_US.UTF-8", "en-US"},    {"zh_CN.UTF-8", "zh-Hans-CN"}, {"zh_TW", "zh-Hant-TW"},
        {"zh_HK.UTF-8", "zh-Hant-HK"}, {"zh", "zh-Hans"},          {"de_DE@euro", "de-DE"},
        {"fr", "fr"},                {"C", std::nullopt},          {"POSIX", std::nullopt},
        {"C.UTF-8", std::nullopt},   {"", std::nullopt},           {"1_2", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HostDeviceFacts::languageTagFromPosixLocale(c.name), c.tag) << c.name;
    }
}

TEST(DeviceFacts, HostAnswersFromTheLocaleVariables) {
    ScopedEnv env;
    // LC_ALL and LC_MESSAGES rank above LANG, so values inherited from the shell would hide the
    // one set here.
    env.set("LC_ALL", nullptr);
    env.set("LC_MESSAGES", nullptr);
    env.set("LANG", "zh_TW.UTF-8");
    // The repeated zh_TW must appear only once in the result, at its first place.
    env.set("LANGUAGE", "zh_TW:en_GB:zh_TW");
    HostDeviceFacts facts;
    EXPECT_EQ(facts.preferredLanguages(), (std::vector<std::string>{"zh-Hant-TW", "en-GB"}));
    EXPECT_EQ(facts.localeIdentifier(), "zh_Hant_TW");

    // The same object must give new answers after each change, so it cannot keep the languages it
    // read earlier.
    env.set("LANGUAGE", nullptr);
    env.set("LC_ALL", "fr_FR.UTF-8");
    EXPECT_EQ(facts.preferredLanguages(), (std::vector<std::string>{"fr-FR"}));

    // With the C locale the system has no language, and LANGUAGE is not read.
    env.set("LC_ALL", "C");
    env.set("LANGUAGE", "de_DE");
    EXPECT_TRUE(facts.preferredLanguages().empty());
    EXPECT_EQ(facts.localeIdentifier(), "en_US_POSIX");
}

TEST(DeviceFacts, SettingsWinOverTheHost) {
    Value settings;
    settings.set("vendorIdentifier", "0a1b2c3d-0000-4000-8000-00000000abcd");
    settings.set("systemVersion", "9.3.2");
    settings.set("machine", "iPhone8,1");
    settings.set("screenWidth", platform::Value(320));
    settings.set("screenHeight", platform::Value(568));
    Value languages = Value::list();
    languages.push_back("en-GB");
    // An entry that is not a string is skipped, leaving en-GB as the only language.
    languages.push_back(platform::Value(5));
    settings.set("preferredLanguages", languages);
    settings.set("localeIdentifier", "en_GB");
    Value schemes = Value::list();
    schemes.push_back("prefs");
    settings.set("openableURLSchemes", schemes);
    HostDeviceFacts facts(settings);
    EXPECT_EQ(facts.vendorIdentifier(), "0A1B2C3D-0000-4000-8000-00000000ABCD");
    EXPECT_EQ(facts.systemVersion(), "9.3.2");
    EXPECT_EQ(facts.machine(), "iPhone8,1");
    EXPECT_EQ(facts.screenBounds(), (platform::ScreenBounds{0, 0, 320, 568}));
    EXPECT_EQ(facts.preferredLanguages(), (std::vector<std::string>{"en-GB"}));
    EXPECT_EQ(facts.localeIdentifier(), "en_GB");
    EXPECT_TRUE(facts.canOpenURL("prefs:root=WIFI"));
    // The scheme is the part before the colon and matches regardless of case.
    EXPECT_TRUE(facts.openURL("PREFS:root=WIFI"));
    EXPECT_FALSE(facts.canOpenURL("ombrik://did=1"));
    EXPECT_FALSE(facts.openURL("no scheme"));
}

TEST(DeviceFacts, HostDefaultsComeFromLinux) {
    HostDeviceFacts facts;
    EXPECT_FALSE(facts.vendorIdentifier());
    EXPECT_FALSE(facts.machine().empty());
    EXPECT_FALSE(facts.systemName().empty());
    // The kernel release without its build suffix.
    EXPECT_EQ(facts.systemVersion().find_first_not_of("0123456789."), std::string::npos);
    EXPECT_EQ(facts.screenBounds().height, HostDeviceFacts::kDefaultScreenHeight);
}

TEST(DeviceFacts, SharedProviderCanBeReplaced) {
    auto fake = std::make_shared<FakeDeviceFacts>();
    fake->machineValue = "test-machine";
    DeviceFacts::setShared(fake);
    EXPECT_EQ(DeviceFacts::shared()->machine(), "test-machine");
    // Null brings back a host provider and keeps the fake from leaking into other tests.
    DeviceFacts::setShared(nullptr);
    EXPECT_NE(DeviceFacts::shared(), fake);
    EXPECT_TRUE(std::dynamic_pointer_cast<HostDeviceFacts>(DeviceFacts::shared()));
}
