/*
 * Checks that the preference helpers write each kind of value through to the shared defaults, and
 * how they treat empty keys, empty values and missing entries. The tests read back through the
 * helpers and, where storage itself matters, through a second object opened over the same path.
 * Each test runs in a sandbox, so it starts with nothing stored.
 */
#include <gtest/gtest.h>

#include "diagnostics/ZoAnalyticsSDK/ZoStatPreferenceUtil.h"
#include "platform/Files.h"
#include "platform/UserDefaults.h"
#include "testing/Sandbox.h"

using platform::List;
using platform::Value;

namespace {

class ZoStatPreferenceUtilTest : public ombrik::test::SandboxTest {
  protected:
    // What another object over the same store reads.
    Value stored(const char* key) {
        // Opened by path instead of asking the shared object, so a value the helper merely kept in
        // memory would not show up here.
        auto fresh =
            platform::UserDefaults::atPath(platform::UserDefaults::standardUserDefaults()->path());
        return fresh->objectForKey(key);
    }
};

}  // namespace

TEST_F(ZoStatPreferenceUtilTest, TextsAreStoredAtOnceAndEmptyRemoves) {
    ZoStatPreferenceUtil::setKeyStringValue("ZOSTAT_SDK_C_APP_VERSION", "412");
    EXPECT_EQ(stored("ZOSTAT_SDK_C_APP_VERSION"), Value("412"));
    EXPECT_EQ(ZoStatPreferenceUtil::getStringWithKey("ZOSTAT_SDK_C_APP_VERSION"), "412");
    ZoStatPreferenceUtil::setKeyStringValue("ZOSTAT_SDK_C_APP_VERSION", "");
    EXPECT_TRUE(stored("ZOSTAT_SDK_C_APP_VERSION").isNull());
    EXPECT_FALSE(ZoStatPreferenceUtil::getStringWithKey("ZOSTAT_SDK_C_APP_VERSION"));
}

TEST_F(ZoStatPreferenceUtilTest, Numbers) {
    // Nothing is stored yet, so a missing number reads as zero and a caller cannot tell it from a
    // stored zero.
    EXPECT_EQ(ZoStatPreferenceUtil::getDoubleWithKey("ban"), 0.0);
    EXPECT_EQ(ZoStatPreferenceUtil::getIntWithKey("sample"), 0);
    // The half second shows that the value is not cut to a whole number on the way.
    ZoStatPreferenceUtil::setKeyDoubleValue("ban", 1700000000.5);
    ZoStatPreferenceUtil::setKeyIntValue("sample", 5000);
    EXPECT_EQ(ZoStatPreferenceUtil::getDoubleWithKey("ban"), 1700000000.5);
    EXPECT_EQ(ZoStatPreferenceUtil::getIntWithKey("sample"), 5000);
    EXPECT_EQ(stored("sample"), Value(5000));
}

TEST_F(ZoStatPreferenceUtilTest, EmptyKeysAreIgnored) {
    ZoStatPreferenceUtil::setKeyStringValue("", "x");
    ZoStatPreferenceUtil::setKeyIntValue("", 3);
    ZoStatPreferenceUtil::setKeyAppendArrayItem("", "x");
    // Compares the whole store, so a write under some other key would fail here too.
    EXPECT_EQ(platform::UserDefaults::standardUserDefaults()->dictionaryRepresentation(),
              Value::dictionary());
    EXPECT_FALSE(ZoStatPreferenceUtil::getStringWithKey(""));
    EXPECT_EQ(ZoStatPreferenceUtil::getIntWithKey(""), 0);
    EXPECT_FALSE(ZoStatPreferenceUtil::getArrayWithKey(""));
}

TEST_F(ZoStatPreferenceUtilTest, ArrayItems) {
    ZoStatPreferenceUtil::setKeyAppendArrayItem("list", "a");
    ZoStatPreferenceUtil::setKeyAppendArrayItem("list", "b");
    ZoStatPreferenceUtil::setKeyAppendArrayItem("list", "");
    EXPECT_EQ(ZoStatPreferenceUtil::getArrayWithKey("list"), (List{"a", "b"}));

    // An item already there writes nothing at all.
    const std::string path = platform::UserDefaults::standardUserDefaults()->path();
    // Taken after the list is complete, so equal stamps mean the repeated append left the file
    // alone.
    const auto before = platform::files::stamp(path);
    ZoStatPreferenceUtil::setKeyAppendArrayItem("list", "a");
    EXPECT_EQ(platform::files::stamp(path), before);

    ZoStatPreferenceUtil::setKeyRemoveArrayItem("list", "a");
    ZoStatPreferenceUtil::setKeyRemoveArrayItem("list", "b");
    // Removing the last item leaves an empty list stored.
    EXPECT_EQ(stored("list"), Value(List{}));

    ZoStatPreferenceUtil::setKeyArrayValue("list", Value(List{"x"}));
    EXPECT_EQ(ZoStatPreferenceUtil::getArrayWithKey("list"), (List{"x"}));
    // Setting an empty list removes the key, unlike taking the items out one by one, which keeps
    // an empty list.
    ZoStatPreferenceUtil::setKeyArrayValue("list", Value(List{}));
    EXPECT_TRUE(stored("list").isNull());
}

TEST_F(ZoStatPreferenceUtilTest, Dictionaries) {
    Value d = Value::dictionary();
    d.set("a", platform::Value(1));
    ZoStatPreferenceUtil::setKeyDictionaryValue("d", d);
    EXPECT_EQ(ZoStatPreferenceUtil::getDictionaryWithKey("d"), d);
    // A missing dictionary comes back as no value, not as an empty dictionary.
    EXPECT_FALSE(ZoStatPreferenceUtil::getDictionaryWithKey("missing"));
}
