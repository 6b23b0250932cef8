/*
 * Checks how a bundle finds its information keys, strings, images and other resources, using real
 * files in a throwaway folder. A Sandbox is built before the first lookup, because it supplies the
 * bundle that Bundle::mainBundle() then resolves through the process-wide Environment. A lookup
 * that finds nothing gives a null value, the caller's default or an error code, depending on the
 * method. The last test turns to the Sandbox itself and checks that the Environment is put back
 * once it is destroyed.
 */
#include <gtest/gtest.h>

#include "platform/Bundle.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "testing/Sandbox.h"

namespace {

using namespace platform;
using ombrik::test::Sandbox;

Sandbox::Options widgetOptions() {
    Sandbox::Options o;
    o.bundleIdentifier = "com.example.widget";
    o.info["CFBundleName"] = "Widget";
    o.info["CFBundleShortVersionString"] = "3.0";
    o.info["CFBundleVersion"] = "301";
    o.info["ZoSDKRun"] = "Online";
    o.info["ZoSDKAppID"] = "";
    // Deliberately a number: the raw lookup returns it as Value(12), while the text lookup treats
    // it as unusable and gives the fallback.
    o.info["ZoSDKAppKey"] = 12;
    o.strings["widget.locked.know.content"] = "Shown on the lock screen";
    o.strings["empty"] = "";
    return o;
}

TEST(Bundle, InfoKeysAndSettingsReadFromTheInformationFile) {
    Sandbox sandbox(widgetOptions());
    auto main = Bundle::mainBundle();
    // Fatal on failure, since the pointer is dereferenced from here on.
    ASSERT_TRUE(main);
    EXPECT_EQ(main->bundlePath(), sandbox.bundlePath());
    EXPECT_EQ(main->bundleIdentifier(), "com.example.widget");
    EXPECT_EQ(main->objectForInfoDictionaryKey(Bundle::kNameKey), Value("Widget"));
    EXPECT_EQ(main->objectForInfoDictionaryKey(Bundle::kShortVersionKey), Value("3.0"));
    EXPECT_EQ(main->objectForInfoDictionaryKey(Bundle::kVersionKey), Value("301"));
    EXPECT_EQ(main->objectForInfoDictionaryKey("ZoSDKAppKey"), Value(12));
    // An absent key reads as a null Value, so a caller can tell it from a stored one without
    // handling an error.
    EXPECT_TRUE(main->objectForInfoDictionaryKey("Missing").isNull());

    struct Case {
        const char* key;
        const char* fallback;
        const char* expected;
    } cases[] = {
        {"ZoSDKRun", "debug", "Online"},
        {"ZoSDKAppID", "fallback", "fallback"},   // empty text
        {"ZoSDKAppKey", "fallback", "fallback"},  // not a text
        {"IoTCloudHost", "api.example.net", "api.example.net"},
        {"Missing", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(main->stringForInfoKey(c.key, c.fallback), c.expected) << c.key;

    // A setting changed in the file is read when the bundle is loaded again.
    sandbox.setInfo("IoTCloudHost", "api.test.local");
    // Asks mainBundle() afresh instead of using the older pointer. The table above got
    // api.example.net for this same key and fallback, so a different answer now shows that the
    // file was read again.
    EXPECT_EQ(Bundle::mainBundle()->stringForInfoKey("IoTCloudHost", "api.example.net"), "api.test.local");
}

TEST(Bundle, StringsFallBackToTheDefaultPassed) {
    Sandbox sandbox(widgetOptions());
    // The part of the file name before .strings.json is the table name that localizedString takes
    // as its third argument.
    sandbox.writeBundleFile("Errors.strings.json", R"({"e1": "First error"})");
    auto main = Bundle::mainBundle();
    EXPECT_EQ(main->localizedString("widget.locked.know.content", ""), "Shown on the lock screen");
    EXPECT_EQ(main->localizedString("widget.unknown", ""), "");
    EXPECT_EQ(main->localizedString("widget.unknown", "fallback"), "fallback");
    EXPECT_EQ(main->localizedString("empty", "fallback"), "");  // present, though empty
    EXPECT_EQ(main->localizedString("e1", "", "Errors"), "First error");
    // The key exists in Errors alone. Naming another table does not search the rest, so the
    // default comes back.
    EXPECT_EQ(main->localizedString("e1", "-", "Localizable"), "-");
    EXPECT_EQ(main->localizedString("e1", "-", "NoSuchTable"), "-");
    EXPECT_EQ(main->localizedString("e1", "-", "../Errors"), "-");
}

// Damage is never reported as an error here: the main bundle can still be used and its lookups act
// as if nothing had been stored.
TEST(Bundle, DamagedOrMissingFilesReadAsEmpty) {
    Sandbox sandbox;
    sandbox.writeBundleFile("Info.json", "{ not json");
    // Valid JSON of the wrong shape: a list has no keys, so the lookup of "k" ends at its default
    // "d".
    sandbox.writeBundleFile("Localizable.strings.json", "[1, 2]");
    auto main = Bundle::mainBundle();
    EXPECT_TRUE(main->infoDictionary().empty());
    // The identifier comes from the information file. The one the sandbox gave to the Environment
    // does not stand in when that file cannot be read.
    EXPECT_FALSE(main->bundleIdentifier());
    EXPECT_EQ(main->localizedString("k", "d"), "d");

    // A bundle object is returned even for a folder that does not exist; the absence shows later,
    // in what its lookups return.
    auto nowhere = Bundle::bundleWithPath(sandbox.root() + "/no/such/bundle");
    EXPECT_TRUE(nowhere->infoDictionary().empty());
    EXPECT_FALSE(nowhere->imagePathNamed("x").ok());
}

TEST(Bundle, ImagesAreFoundByCheckedNames) {
    Sandbox sandbox;
    sandbox.writeBundleFile("widget_icon_empty_tip.png", "png1");
    sandbox.writeBundleFile("widget_icon_locked_know@2x.png", "png2");
    sandbox.writeBundleFile("ZoPassport.bundle/images/close.png", "png3");
    auto main = Bundle::mainBundle();
    const std::string base = sandbox.bundlePath() + "/";

    EXPECT_EQ(*main->imagePathNamed("widget_icon_empty_tip"), base + "widget_icon_empty_tip.png");
    EXPECT_EQ(*main->imagePathNamed("widget_icon_empty_tip.png"), base + "widget_icon_empty_tip.png");
    // Just the @2x file exists, so the plain name must also try that suffix, and the path returned
    // is that of the file found.
    EXPECT_EQ(*main->imagePathNamed("widget_icon_locked_know"), base + "widget_icon_locked_know@2x.png");
    auto missing = main->imagePathNamed("nothing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code(), files::kNoSuchFileError);
    // An image name may not hold a folder part, even a harmless one such as "a/b". Refusal has its
    // own code, distinct from that of a well-formed name with no file.
    for (const char* bad : {"", "../Info", "a/b", "..", "images/../../x"}) {
        auto refused = main->imagePathNamed(bad);
        ASSERT_FALSE(refused.ok()) << bad;
        EXPECT_EQ(refused.error().code(), files::kInvalidFileNameError) << bad;
    }
    // Folders go in the third argument, where a slash is allowed as long as the path stays inside
    // the bundle.
    EXPECT_EQ(*main->pathForResource("close", "png", "ZoPassport.bundle/images"),
              base + "ZoPassport.bundle/images/close.png");
    EXPECT_FALSE(main->pathForResource("close", "png", "ZoPassport.bundle/../..").ok());
    EXPECT_FALSE(main->pathForResource("images", "", "ZoPassport.bundle").ok());  // a folder
}

TEST(Bundle, MainBundleFollowsTheCurrentBundleUnlessSet) {
    Sandbox sandbox;
    std::string otherPath = sandbox.makeBundle("com.example.other", Value::dictionary());
    // Clears any bundle set explicitly, since a set one wins over the Environment's current
    // bundle.
    Bundle::setMainBundle(nullptr);
    EXPECT_EQ(Bundle::mainBundle()->bundlePath(), sandbox.bundlePath());
    Environment::setCurrentBundle("com.example.other", otherPath);
    EXPECT_EQ(Bundle::mainBundle()->bundleIdentifier(), "com.example.other");
    Environment::setCurrentBundle("com.example.bare", "");
    EXPECT_EQ(Bundle::mainBundle()->bundleIdentifier(), "com.example.bare");
    Value info;
    info["CFBundleIdentifier"] = "in.memory";
    // The Environment still names com.example.bare, yet the bundle set here answers, with its
    // identifier taken from the in-memory dictionary.
    Bundle::setMainBundle(Bundle::bundleWithInfo(info));
    EXPECT_EQ(Bundle::mainBundle()->bundleIdentifier(), "in.memory");
}

TEST(SandboxHelper, RestoresTheProcessStateAndRemovesItsFolder) {
    std::string rootBefore = Environment::root();
    std::string idBefore = Environment::currentBundleIdentifier();
    // Kept outside the block because the path is needed after the sandbox has gone.
    std::string root;
    {
        Sandbox sandbox;
        root = sandbox.root();
        EXPECT_EQ(Environment::root(), root);
        EXPECT_EQ(Environment::currentBundleIdentifier(), Sandbox::kBundleIdentifier);
        EXPECT_EQ(Bundle::mainBundle()->bundleIdentifier(), Sandbox::kBundleIdentifier);
        ASSERT_TRUE(Environment::documentsDirectory().ok());
    }
    // These checks must follow the closing brace, as the sandbox's destructor does the removing
    // and restoring.
    EXPECT_FALSE(files::exists(root));
    EXPECT_EQ(Environment::root(), rootBefore);
    EXPECT_EQ(Environment::currentBundleIdentifier(), idBefore);
}

}  // namespace
