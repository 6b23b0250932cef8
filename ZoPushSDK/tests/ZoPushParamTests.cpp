// Parameters, the preference store and the device identifier chain.
#include <gtest/gtest.h>

#include <regex>

#include "ZoPushSDK/ZoPushSDKCoreParam.h"
#include "ZoPushSDK/ZoPushSDKPreferenceUtil.h"
#include "ZoPushSDK/ZoPushSettings.h"
#include "ZoPushSDK/ZoPushSharedUDID.h"
#include "ZoPushSDK/ZoPushUDID.h"
#include "platform/Context.h"
#include "platform/DeviceFacts.h"
#include "platform/Keychain.h"
#include "platform/Pasteboard.h"
#include "platform/ProtectedStore.h"
#include "platform/UserDefaults.h"
#include "testing/Sandbox.h"

namespace {

using platform::Value;
using Prefs = ZoPushSDKPreferenceUtil;

// Runs each test against fake device facts and a context of its own, so that system version,
// languages and vendor identifier are set by the test and not by the machine.
class ZoPushParamTest : public ombrik::test::SandboxTest {
  protected:
    void SetUp() override {
        facts_ = std::make_shared<platform::FakeDeviceFacts>();
        platform::DeviceFacts::setShared(facts_);
    }
    // The shared facts are global; resetting them keeps this test's fake from reaching later
    // tests.
    void TearDown() override { platform::DeviceFacts::setShared(nullptr); }
    // The same object that SetUp installs as shared, so a test can change a value midway and the
    // next read sees it.
    std::shared_ptr<platform::FakeDeviceFacts> facts_;
    // The identifiers the kit keeps once worked out live in the context: each
    // test starts without another's.
    platform::CurrentContext context_;
};

TEST_F(ZoPushParamTest, RunModeAndBundleParameters) {
    struct Case {
        Value run;
        const char* mode;
    };
    // Only the string "online", in upper or lower case, selects the online mode. Surrounding space
    // is not trimmed, and a missing entry, another string or a number falls back to debug.
    const Case cases[] = {
        {Value(), "debug"},
        {Value(std::string("online")), "online"},
        {Value(std::string("ONLINE")), "online"},
        {Value(std::string(" online")), "debug"},
        {Value(std::string("debug")), "debug"},
        {Value(1), "debug"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.run.debugDescription());
        // The entry changes on each pass within one context, so the mode has to be read afresh on
        // every call; a value kept from the first pass would fail the second row.
        sandbox().setInfo("ZoSDKRun", c.run);
        EXPECT_EQ(ZoPushSDKCoreParam::getServiceURLFlag(), c.mode);
        EXPECT_EQ(ZoPushSDKCoreParam::isDistribution(), std::string(c.mode) == "online");
    }
    sandbox().setInfo("ZoSDKAppID", Value(42));
    sandbox().setInfo("ZoSDKAppKey", Value(std::string("key")));
    // A number is not converted for the app ID: 42 reads as empty text, the same as the secret
    // below, which is never set.
    EXPECT_EQ(ZoPushSDKCoreParam::getAppID(), "");
    EXPECT_EQ(ZoPushSDKCoreParam::getAppToken(), "key");
    EXPECT_EQ(ZoPushSDKCoreParam::getAppSecretIOS(), "");
    EXPECT_EQ(ZoPushSDKCoreParam::getAppPackageName(), ombrik::test::Sandbox::kBundleIdentifier);
    EXPECT_EQ(ZoPushSDKCoreParam::getSDKVersion(), "2.2.160531");

    facts_->systemVersionValue = "9.3.2";
    EXPECT_EQ(ZoPushSDKCoreParam::getDevicePlatform(), "ios9.3.2");
    // An empty system version leaves just the prefix, and an empty language list gives empty text
    // instead of an out-of-range read.
    facts_->systemVersionValue = "";
    EXPECT_EQ(ZoPushSDKCoreParam::getDevicePlatform(), "ios");
    facts_->preferredLanguagesValue = {};
    EXPECT_EQ(ZoPushSDKCoreParam::getSystemLanguage(), "");
    EXPECT_EQ(ZoPushSDKCoreParam::getDeviceModel(), "x86_64");
}

TEST_F(ZoPushParamTest, TextFormKeepsLargeNumbersExact) {
    // This is 2^64 - 1, which fits neither a signed 64-bit integer nor a double exactly, so
    // unsigned values need a path of their own.
    EXPECT_EQ(ZoPushSDKCoreParam::textForm(Value(std::uint64_t{18446744073709551615ull})), "18446744073709551615");
    // 2^53 + 1 is the first whole number a double cannot hold; going through one would end in 992
    // instead of 993.
    EXPECT_EQ(ZoPushSDKCoreParam::textForm(Value(std::int64_t{9007199254740993})), "9007199254740993");
    // A whole-number double prints without a decimal point or exponent.
    EXPECT_EQ(ZoPushSDKCoreParam::textForm(Value(1465381234567.0)), "1465381234567");
    // 1e21 is beyond the unsigned 64-bit range of about 1.8e19, so casting to an integer first
    // would not work for it.
    EXPECT_EQ(ZoPushSDKCoreParam::textForm(Value(1e21)), "1000000000000000000000");
    EXPECT_EQ(ZoPushSDKCoreParam::textForm(Value(std::string("x"))), "x");
    // A boolean has no text form, so it gives empty text and not "true" or "1".
    EXPECT_EQ(ZoPushSDKCoreParam::textForm(Value(true)), "");
    auto parsed = Value::fromJson(R"({"userId": 9007199254740993})");
    ASSERT_TRUE(parsed.ok());
    // The JSON parser must also keep the number as an integer; a digit lost there could not be
    // restored by textForm.
    EXPECT_EQ(ZoPushSDKCoreParam::textForm(*parsed.value().find("userId")), "9007199254740993");
}

// The id is "ip" and six digits. It is written to the preference store under kResourceId, and
// later calls return the same one.
TEST_F(ZoPushParamTest, ResourceIdIsMadeOnceAndKept) {
    const std::string id = ZoPushSDKCoreParam::getResourceID();
    EXPECT_TRUE(std::regex_match(id, std::regex("ip[0-9]{6}"))) << id;
    EXPECT_EQ(ZoPushSDKCoreParam::getResourceID(), id);
    EXPECT_EQ(Prefs::getStringWithKey(Prefs::kResourceId), id);
}

TEST_F(ZoPushParamTest, StoreKindsAndTheirRules) {
    Prefs::setKeyStringValue("k", std::string("v"));
    EXPECT_EQ(Prefs::getStringWithKey("k"), "v");
    // Setting an empty string removes the entry, so a reader gets nullopt and never sees "".
    Prefs::setKeyStringValue("k", std::string());
    EXPECT_EQ(Prefs::getStringWithKey("k"), std::nullopt);
    // An empty key is ignored on writing and finds nothing on reading.
    Prefs::setKeyStringValue("", std::string("v"));
    EXPECT_EQ(Prefs::getStringWithKey(""), std::nullopt);

    Prefs::setKeyDoubleValue("d", 0);
    // getDoubleWithKey returns 0 for a stored zero and for a missing key alike, so the raw store
    // is checked to show that zero, unlike an empty string, is really written.
    EXPECT_TRUE(platform::UserDefaults::standardUserDefaults()->objectForKey("d").isNumber());
    EXPECT_EQ(Prefs::getDoubleWithKey("d"), 0);
    EXPECT_EQ(Prefs::getDoubleWithKey("missing"), 0);
    Prefs::setKeyDoubleValue("n", 12);
    EXPECT_EQ(Prefs::getStringWithKey("n"), "12");  // a number reads as its text
    Prefs::setKeyStringValue("s", std::string("text"));
    EXPECT_EQ(Prefs::getArrayWithKey("s"), std::nullopt);  // of another kind

    // The first append creates the list. Repeated and empty items are dropped, so a, b, a, ""
    // leaves [a, b] in order of first insertion.
    Prefs::setKeyAppendArrayItem("l", "a");
    Prefs::setKeyAppendArrayItem("l", "b");
    Prefs::setKeyAppendArrayItem("l", "a");
    Prefs::setKeyAppendArrayItem("l", "");
    EXPECT_EQ(Prefs::getArrayWithKey("l"), (platform::List{Value("a"), Value("b")}));
    Prefs::setKeyRemoveArrayItem("l", "a");
    EXPECT_EQ(Prefs::getArrayWithKey("l"), (platform::List{Value("b")}));
    // Removing from a key that does not exist leaves an empty list behind, so the read gives a
    // list and not nullopt.
    Prefs::setKeyRemoveArrayItem("none", "a");
    EXPECT_EQ(Prefs::getArrayWithKey("none"), platform::List{});
    // Storing an empty list clears the key, unlike the removal above: this read gives nullopt.
    Prefs::setKeyArrayValue("l", Value::list());
    EXPECT_EQ(Prefs::getArrayWithKey("l"), std::nullopt);

    Prefs::setKeyDictionaryValue("dict", Value(platform::Dictionary{{"a", Value(1)}}));
    EXPECT_EQ(Prefs::getDictionaryWithKey("dict")->getInt("a"), 1);
}

// The preference store routes these four keys to protected storage. Callers use the same get and
// set methods for them, so only the raw stores reveal where a value went.
TEST_F(ZoPushParamTest, SecretsLiveInProtectedStorageOnly) {
    for (const char* key : {Prefs::kUserSecurity, Prefs::kUserToken, Prefs::kRegSecret, Prefs::kDeviceToken}) {
        SCOPED_TRACE(key);
        Prefs::setKeyStringValue(key, std::string("secret-value"));
        EXPECT_EQ(Prefs::getStringWithKey(key), "secret-value");
        // Nothing may be left in the user defaults, where the value would lie in plain form.
        EXPECT_TRUE(platform::UserDefaults::standardUserDefaults()->objectForKey(key).isNull());
        EXPECT_EQ(platform::ProtectedStore::standardStore()->stringForKey(key), "secret-value");
        // Clearing has to follow the same route as writing, or the old secret would still be
        // readable.
        Prefs::setKeyStringValue(key, std::nullopt);
        EXPECT_EQ(Prefs::getStringWithKey(key), std::nullopt);
    }
    // The user id is not one of the protected keys and stays in the ordinary defaults.
    Prefs::setKeyStringValue(Prefs::kUserId, std::string("1"));
    EXPECT_EQ(platform::UserDefaults::standardUserDefaults()->stringForKey(Prefs::kUserId), "1");
}

TEST_F(ZoPushParamTest, IdentifierChainTakesTheFirstSourceAndWritesAllStores) {
    const std::string store = ZoPushSettings::udidStoreName();
    auto keychain = platform::Keychain::defaultKeychain();
    auto defaults = platform::UserDefaults::standardUserDefaults();
    auto fromPasteboard = [&]() { return ZoPushUDID::udidInPasteboard(); };

    struct Case {
        const char* name;
        std::optional<std::string> keychain, pasteboard, defaults, vendor;
        std::string expected;  // empty: a fresh random identifier
    };
    // Each row empties one more source from the front and leaves the later ones filled with
    // different values, so the result shows which source won. Hyphens are dropped whatever the
    // source: "AAAA-1111" becomes "AAAA1111".
    const Case cases[] = {
        {"keychain first", "AAAA-1111", "BBBB", "CCCC", "DDDD", "AAAA1111"},
        {"then pasteboard", {}, "BB-BB", "CCCC", "DDDD", "BBBB"},
        {"then defaults", {}, {}, "CC-CC", "DDDD", "CCCC"},
        {"then vendor", {}, {}, {}, "6F1C2B3A-4D5E-4F60-8172-93A4B5C6D7E8", "6F1C2B3A4D5E4F60817293A4B5C6D7E8"},
        {"then random", {}, {}, {}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)keychain->deletePassword(store, store);
        // The previous pass wrote its identifier to the keychain, pasteboard and defaults, so all
        // three are cleared first; otherwise the keychain would win every later row.
        platform::Pasteboard::remove(store);
        (void)defaults->removeObjectForKey(store);
        if (c.keychain) (void)keychain->setPassword(*c.keychain, store, store);
        if (c.pasteboard) ZoPushUDID::saveUDIDToPasteboard(*c.pasteboard);
        if (c.defaults) (void)defaults->setObject(Value(*c.defaults), store);
        facts_->vendorIdentifierValue = c.vendor;

        // An empty current identifier makes resolve walk the chain.
        const std::string id = ZoPushUDID::resolve("");
        if (c.expected.empty()) {
            // A random identifier has the form of a UUID without its 4 hyphens: 36 - 4 = 32
            // upper-case hex digits.
            EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{32}"))) << id;
        } else {
            EXPECT_EQ(id, c.expected);
        }
        // Whichever source won, all three stores must now agree, including those that held another
        // value: in the first row "BBBB" and "CCCC" are overwritten.
        EXPECT_EQ(ZoPushUDID::udidInKeychain(), id);
        EXPECT_EQ(fromPasteboard(), id);
        EXPECT_EQ(ZoPushUDID::udidInUserDefaults(), id);
        // iOS drops a named pasteboard that is not persistent when the app that made it quits, and
        // the identifier would go with it.
        EXPECT_TRUE(platform::Pasteboard::withName(store, false)->isPersistent());
    }
    // A known current identifier skips the chain but still rewrites the stores.
    EXPECT_EQ(ZoPushUDID::resolve("EE-EE"), "EEEE");
    // The last row left a random identifier in the keychain; it is replaced, which shows that the
    // current one takes precedence over every store.
    EXPECT_EQ(ZoPushUDID::udidInKeychain(), "EEEE");
}

TEST_F(ZoPushParamTest, SharedIdentifierPrefersTheDefaultsThenTheMostCommonSlot) {
    // With no slots and no defaults entry, the lookup reports nothing and does not make up an
    // identifier.
    EXPECT_EQ(ZoPushSharedUDID::lookUp(), std::nullopt);
    // Fills one numbered pasteboard with a dictionary holding the identifier, in the form lookUp
    // reads. A failed ASSERT leaves only this lambda, not the test.
    auto slot = [](int number, const std::string& id) {
        auto board = platform::Pasteboard::withName(ZoPushSharedUDID::kSlotPrefix + std::to_string(number), true);
        ASSERT_TRUE(board);
        ASSERT_TRUE(board->setValue(Value(platform::Dictionary{{ZoPushSharedUDID::kIdentifierEntry, Value(id)}}),
                                    ZoPushSharedUDID::kSlotType)
                        .ok());
    };
    // "one" sits in the lowest slot but appears once, while "two" appears twice, so taking the
    // first filled slot would give the wrong answer.
    slot(3, "one");
    slot(40, "two");
    slot(99, "two");
    EXPECT_EQ(ZoPushSharedUDID::lookUp(), "two");
    (void)platform::UserDefaults::standardUserDefaults()->setObject(
        Value(platform::Dictionary{{ZoPushSharedUDID::kIdentifierEntry, Value("mine")}}),
        ZoPushSharedUDID::kDefaultsKey);
    // The defaults entry wins even though it stands alone against two matching slots.
    EXPECT_EQ(ZoPushSharedUDID::lookUp(), "mine");

    // getDeviceID copies a shared identifier into the kit's own stores.
    EXPECT_EQ(ZoPushSDKCoreParam::getDeviceID(), "mine");
    EXPECT_EQ(ZoPushUDID::udidInKeychain(), "mine");
    EXPECT_EQ(ZoPushUDID::udidInUserDefaults(), "mine");
}

TEST_F(ZoPushParamTest, DeviceIdFallsBackToTheKitsOwnIdentifier) {
    // No shared identifier and no stored one exist here, so getDeviceID goes through the kit's own
    // chain down to the vendor identifier and returns it without hyphens.
    facts_->vendorIdentifierValue = "0A1B2C3D-0000-4000-8000-00000000000F";
    const std::string id = ZoPushSDKCoreParam::getDeviceID();
    EXPECT_EQ(id, "0A1B2C3D00004000800000000000000F");
    // getDeviceIMEI gives the same identifier as getDeviceID, not a hardware number.
    EXPECT_EQ(ZoPushSDKCoreParam::getDeviceIMEI(), id);
}

}  // namespace
