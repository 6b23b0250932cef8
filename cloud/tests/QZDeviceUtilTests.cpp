/*
 * Checks the device helper's answers about language, locale, identity, screen and settings links
 * against fake device facts. The fixture installs a new fake as the shared facts before each of
 * its tests and withdraws it afterwards, so a test sets the facts first and then calls the static
 * helpers. The language tests also write the AppleLanguages default, which is consulted ahead of
 * the fake's preferred languages. The MD5 test at the end needs no fixture.
 */
#include <gtest/gtest.h>

#include "cloud/NSString+MD5.h"
#include "cloud/QZDeviceUtil.h"
#include "platform/DeviceFacts.h"
#include "platform/UserDefaults.h"
#include "testing/Sandbox.h"

using platform::Value;

namespace {

// The fixture and DeviceFacts hold the same fake, so a test can change a value between two calls
// and the next call must answer from the new one.
class DeviceUtilTest : public ombrik::test::SandboxTest {
protected:
    void SetUp() override {
        facts_ = std::make_shared<platform::FakeDeviceFacts>();
        platform::DeviceFacts::setShared(facts_);
    }
    void TearDown() override { platform::DeviceFacts::setShared(nullptr); }

    // A failed ASSERT_TRUE leaves only this helper, not the calling test, and it needs a function
    // that returns void.
    void setAppleLanguages(std::vector<std::string> languages) {
        Value list = Value::list();
        for (auto& l : languages) list.push_back(l);
        ASSERT_TRUE(platform::UserDefaults::standardUserDefaults()->setObject(list, "AppleLanguages"));
    }

    std::shared_ptr<platform::FakeDeviceFacts> facts_;
};

}  // namespace

// For Chinese the script decides before the region: zh-Hant-HK gives zh_TW, while zh-HK without a
// script gives zh_HK. ZH-HANS shows that letter case does not matter. English loses its region,
// and the French and German tags pass through unchanged.
TEST_F(DeviceUtilTest, LanguageInTheCloudsForm) {
    struct Case {
        const char* language;
        std::optional<std::string> cloud;
    } cases[] = {
        {"zh-Hans-CN", "zh_CN"}, {"zh-Hant-HK", "zh_TW"}, {"zh-HK", "zh_HK"},
        {"zh-TW", "zh_TW"},      {"ZH-HANS", "zh_CN"},     {"en-GB", "en"},
        {"fr-FR", "fr-FR"},      {"de-DE", "de-DE"},
    };
    for (const auto& c : cases) {
        // The second entry is there to show that only the first language counts.
        setAppleLanguages({c.language, "en-US"});
        EXPECT_EQ(QZDeviceUtil::systemLanguageInternal1(), c.language);
        EXPECT_EQ(QZDeviceUtil::systemLanguage(), c.cloud) << c.language;
    }
}

TEST_F(DeviceUtilTest, LanguageFallsBackToThePreferredLanguages) {
    setAppleLanguages({});
    facts_->preferredLanguagesValue = {"zh-Hans-CN", "en"};
    EXPECT_FALSE(QZDeviceUtil::systemLanguageInternal1());
    EXPECT_EQ(QZDeviceUtil::systemLanguageInternal2(), "zh-Hans-CN");
    EXPECT_EQ(QZDeviceUtil::systemLanguage(), "zh_CN");
    // An empty first entry counts as no language, so the answer still comes from the preferred
    // languages set above.
    setAppleLanguages({""});
    EXPECT_EQ(QZDeviceUtil::systemLanguage(), "zh_CN");
    // AppleLanguages still holds only the empty text here, so now neither source has a language to
    // give.
    facts_->preferredLanguagesValue = {};
    EXPECT_FALSE(QZDeviceUtil::systemLanguage());
}

// The result depends on the system version: at 9.3.2 the last dash and what follows are cut, at
// 8.4 the tag stays whole. A tag without a dash, or with nothing before it, gives none.
TEST_F(DeviceUtilTest, LanguageAbbreviation) {
    facts_->systemVersionValue = "9.3.2";
    EXPECT_EQ(QZDeviceUtil::getSystemLanguageAbbr("zh-Hans-CN"), "zh-Hans");
    EXPECT_EQ(QZDeviceUtil::getSystemLanguageAbbr("en-US"), "en");
    EXPECT_FALSE(QZDeviceUtil::getSystemLanguageAbbr("en"));
    EXPECT_FALSE(QZDeviceUtil::getSystemLanguageAbbr("-x"));
    facts_->systemVersionValue = "8.4";
    EXPECT_EQ(QZDeviceUtil::getSystemLanguageAbbr("en-US"), "en-US");
}

// Underscore and dash both separate the parts, and a suffix such as "@euro" is not taken into the
// country. A missing part is none, not empty text.
TEST_F(DeviceUtilTest, LocaleComponentsAndRegion) {
    struct Case {
        const char* locale;
        std::optional<std::string> language, script, country;
    } cases[] = {
        {"zh_Hans_CN", "zh", "Hans", "CN"},
        {"en_US", "en", std::nullopt, "US"},
        {"en-GB", "en", std::nullopt, "GB"},
        {"fr", "fr", std::nullopt, std::nullopt},
        {"de_DE@euro", "de", std::nullopt, "DE"},
        {"", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        facts_->localeIdentifierValue = c.locale;
        EXPECT_EQ(QZDeviceUtil::localeComponentWithKey(QZDeviceUtil::kLocaleLanguageCode), c.language)
            << c.locale;
        EXPECT_EQ(QZDeviceUtil::localeComponentWithKey(QZDeviceUtil::kLocaleScriptCode), c.script)
            << c.locale;
        EXPECT_EQ(QZDeviceUtil::systemRegion(), c.country) << c.locale;
    }
    EXPECT_FALSE(QZDeviceUtil::localeComponentWithKey("unknown"));
}

TEST_F(DeviceUtilTest, IdentityModelAndScreen) {
    EXPECT_FALSE(QZDeviceUtil::deviceUniqueId());
    // Without a vendor identifier the result is empty text, not the digest of empty text, which
    // would be 32 digits long.
    EXPECT_EQ(QZDeviceUtil::uniqueGlobalDeviceIdentifier(), "");
    facts_->vendorIdentifierValue = "0A1B2C3D-0000-4000-8000-00000000ABCD";
    EXPECT_EQ(QZDeviceUtil::deviceUniqueId(), "0A1B2C3D-0000-4000-8000-00000000ABCD");
    EXPECT_EQ(QZDeviceUtil::uniqueGlobalDeviceIdentifier(),
              MD5::qz_md5String("0A1B2C3D-0000-4000-8000-00000000ABCD"));
    EXPECT_EQ(QZDeviceUtil::uniqueGlobalDeviceIdentifier().size(), 32u);
    EXPECT_EQ(QZDeviceUtil::deviceModel(), "iPhone");
    EXPECT_EQ(QZDeviceUtil::osVersion(), "9.3.2");

    facts_->screenBoundsValue = {0, 0, 320, 480};
    EXPECT_FALSE(QZDeviceUtil::isDeviceLongScreen());
    facts_->screenBoundsValue = {0, 0, 320, 568};
    EXPECT_TRUE(QZDeviceUtil::isDeviceLongScreen());
    EXPECT_EQ(QZDeviceUtil::getDeviceBounds().width, 320);
}

TEST_F(DeviceUtilTest, WifiSettingsJump) {
    EXPECT_FALSE(QZDeviceUtil::canJumpWifiSettingPage());
    // The jump makes its own check, so calling it without asking first opens nothing when the link
    // cannot be opened.
    QZDeviceUtil::jumpWifiSettingPage();
    EXPECT_TRUE(facts_->openedURLs.empty());
    facts_->openableURLs = {"prefs:root=WIFI"};
    EXPECT_TRUE(QZDeviceUtil::canJumpWifiSettingPage());
    QZDeviceUtil::jumpWifiSettingPage();
    EXPECT_EQ(facts_->openedURLs, (std::vector<std::string>{"prefs:root=WIFI"}));
}

// The preferred zh-Hans-CN matches the less specific zh-Hans of the bundle. French matches
// nothing, and the answer is then "en", which is both the development region and the first
// localisation listed.
TEST_F(DeviceUtilTest, BundleLocalisationTheUserPrefers) {
    Value localizations = Value::list();
    localizations.push_back("en");
    localizations.push_back("zh-Hans");
    sandbox().setInfo("CFBundleLocalizations", localizations);
    sandbox().setInfo("CFBundleDevelopmentRegion", "en");
    facts_->preferredLanguagesValue = {"zh-Hans-CN", "en"};
    EXPECT_EQ(QZDeviceUtil::systemLanguageInternal3(), "zh-Hans");
    facts_->preferredLanguagesValue = {"fr-FR"};
    EXPECT_EQ(QZDeviceUtil::systemLanguageInternal3(), "en");
}

// The digits must be upper case, because digests are compared as text.
TEST(MD5Text, UpperCaseDigits) {
    EXPECT_EQ(MD5::qz_md5String(""), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(MD5::qz_md5String("abc"), "900150983CD24FB0D6963F7D28E17F72");
}
