/*
 * Checks the account kit's helpers for the device id, keychain items, stored preferences, cookies,
 * the user agent and nonces. The suites but one are other names for the AccountKitTest fixture,
 * whose facts_ and sandbox() let a test change what the device, the bundle and the file system
 * report. The device id tests follow one path: the value cached in the process, then the keychain
 * item, then an id computed from the vendor identifier or, without one, from the MAC text. The
 * nonce test runs without the fixture, so it installs its own clock and has to take it out again.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "account/KNPassport.h"
#include "account/NSData+Vaultic.h"
#include "account/RYCookieUtil.h"
#include "account/RYKNEnDecryptUtil.h"
#include "account/RYKNPreferenceUtil.h"
#include "account/RYKeyChainUtil.h"
#include "account/RYNonceUtil.h"
#include "account/RYUDIDKeyChainUtil.h"
#include "account/RYUserAgentUtil.h"
#include "account/UIDevice+RYIdentifierAddition.h"
#include "account/tests/AccountTestSupport.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"

using account_test::AccountKitTest;
using platform::Value;
using Text = std::optional<std::string>;

using DeviceIdTest = AccountKitTest;

// The keychain has to be empty at the start; otherwise the read after uniqueDeviceId() would not
// show that this call wrote the item.
TEST_F(DeviceIdTest, FirstRunComputesAndKeepsTheId) {
    EXPECT_EQ(RYUDIDKeyChainUtil::getUDIDFromKeyChain(), std::nullopt);
    EXPECT_EQ(KNPassport::uniqueDeviceId(), account_test::kVendorDeviceId);
    EXPECT_EQ(RYUDIDKeyChainUtil::getUDIDFromKeyChain(), account_test::kVendorDeviceId);

    // The item as stored: description and generic attribute "UUID", empty account and label.
    platform::KeychainQuery query;
    // The search names only the description, so the other attributes are read from the item found
    // and not presupposed by the query.
    query.match.description = "UUID";
    platform::KeychainItem item;
    ASSERT_EQ(platform::Keychain::defaultKeychain()->copyMatching(query, &item), platform::Keychain::kSuccess);
    EXPECT_EQ(item.attributes.generic, (platform::Bytes{'U', 'U', 'I', 'D'}));
    EXPECT_EQ(item.attributes.account, "");
    EXPECT_EQ(item.attributes.label, "");
    // The service was never set, which is different from the empty text that account and label
    // hold.
    EXPECT_EQ(item.attributes.service, std::nullopt);

    // Later calls in this process use the cached value without the keychain.
    ASSERT_TRUE(RYUDIDKeyChainUtil::removeUDIDFromKeyChain());
    // The item is gone and the vendor identifier is another one, so the old id can now come only
    // from the cached value.
    facts_->vendorIdentifierValue = "00000000-0000-0000-0000-000000000000";
    EXPECT_EQ(KNPassport::uniqueDeviceId(), account_test::kVendorDeviceId);
    // An answer from the cache does not write the item back.
    EXPECT_EQ(RYUDIDKeyChainUtil::getUDIDFromKeyChain(), std::nullopt);
}

TEST_F(DeviceIdTest, ANewProcessReadsTheKeptId) {
    // This text is not derived from the vendor identifier, so getting it back below means that the
    // keychain is asked before an id is computed.
    ASSERT_TRUE(RYUDIDKeyChainUtil::setUDIDToKeyChain("FEDCBA9876543210"));
    freshContext();
    EXPECT_EQ(KNPassport::uniqueDeviceId(), "FEDCBA9876543210");
}

TEST_F(DeviceIdTest, AnEmptyKeptValueIsReplacedThroughTheUpdatePath) {
    // An empty text can be stored and reads back as "", not as none. uniqueDeviceId() still counts
    // it as no id, and since the item already exists, the computed id has to replace its value and
    // not add a second item.
    ASSERT_TRUE(RYUDIDKeyChainUtil::setUDIDToKeyChain(""));
    EXPECT_EQ(RYUDIDKeyChainUtil::getUDIDFromKeyChain(), "");
    EXPECT_EQ(KNPassport::uniqueDeviceId(), account_test::kVendorDeviceId);
    EXPECT_EQ(RYUDIDKeyChainUtil::getUDIDFromKeyChain(), account_test::kVendorDeviceId);
    // Still one item.
    platform::KeychainQuery query;
    query.match.generic = platform::Bytes{'U', 'U', 'I', 'D'};
    EXPECT_EQ(platform::Keychain::defaultKeychain()->remove(query), platform::Keychain::kSuccess);
    EXPECT_EQ(platform::Keychain::defaultKeychain()->remove(query), platform::Keychain::kItemNotFound);
}

TEST_F(DeviceIdTest, WithoutAVendorIdentifierTheMacTextIsTheSource) {
    facts_->vendorIdentifierValue.reset();
    // The MAC text may or may not be available where the test runs, so both outcomes have their
    // own checks.
    auto mac = RYIdentifierAddition::ryMacaddress();
    std::string id = KNPassport::uniqueDeviceId();
    if (mac) {
        EXPECT_TRUE(std::regex_match(*mac, std::regex("([0-9A-F]{2}:){5}[0-9A-F]{2}")));
        // The id is the first 16 characters of the MD5 text of the MAC, colons and upper-case
        // digits included. A change in how the MAC is written would therefore change the id.
        EXPECT_EQ(id, RYKNEnDecryptUtil::md5String(*mac)->substr(0, 16));
    } else {
        // No source at all: the empty id, nothing kept, and the next call tries again.
        EXPECT_EQ(id, "");
        EXPECT_EQ(RYUDIDKeyChainUtil::getUDIDFromKeyChain(), std::nullopt);
        facts_->vendorIdentifierValue = account_test::kVendorIdentifier;
        // Had the empty id been cached as a result, this call would still return it.
        EXPECT_EQ(KNPassport::uniqueDeviceId(), account_test::kVendorDeviceId);
    }
}

TEST_F(DeviceIdTest, AccessGroupIsPartOfTheItem) {
    // The group in force at the time of each call counts: an item written under group.a is not
    // found while group.b is set.
    KNPassport::setKeyChainAccessGroup("group.a");
    ASSERT_TRUE(RYUDIDKeyChainUtil::setUDIDToKeyChain("AAAAAAAAAAAAAAAA"));
    KNPassport::setKeyChainAccessGroup("group.b");
    EXPECT_EQ(RYUDIDKeyChainUtil::getUDIDFromKeyChain(), std::nullopt);
    // The update finds the item whatever its group.
    EXPECT_TRUE(RYUDIDKeyChainUtil::updateUDIDInKeyChain("BBBBBBBBBBBBBBBB"));
    KNPassport::setKeyChainAccessGroup("group.a");
    // The update replaced the value but left the item in group.a, so it is found there again.
    EXPECT_EQ(RYUDIDKeyChainUtil::getUDIDFromKeyChain(), "BBBBBBBBBBBBBBBB");
    // With no group set, the search is not limited by group and finds the item of group.a as well.
    KNPassport::setKeyChainAccessGroup(std::nullopt);
    EXPECT_EQ(RYUDIDKeyChainUtil::getUDIDFromKeyChain(), "BBBBBBBBBBBBBBBB");
}

TEST_F(DeviceIdTest, KeychainWritesReportTheirRealOutcome) {
    auto util = RYKeyChainUtil::utilForKeyChainItemIdentifier("CATOKEN");
    // None is refused before anything is stored, which is why the update on the next line still
    // finds no item.
    EXPECT_FALSE(util->setToKeyChain(std::nullopt));
    EXPECT_FALSE(util->updateInKeyChain("x"));  // nothing to update
    EXPECT_TRUE(util->setToKeyChain("first"));
    EXPECT_TRUE(util->setToKeyChain("second"));  // the update path
    EXPECT_EQ(util->getFromKeyChain(), "second");
    EXPECT_TRUE(util->removeFromKeyChain());
    // The second removal returns false because the first one has already taken the item away.
    EXPECT_FALSE(util->removeFromKeyChain());
    EXPECT_EQ(RYKeyChainUtil::initWithKeyChainItemIdentifier(nullptr), nullptr);
}

TEST_F(DeviceIdTest, AnUnwritableKeychainIsReportedAsAFailure) {
    // The keychain's folder is taken by a file.
    sandbox().writeFile("keychain", "not a folder");
    auto util = RYKeyChainUtil::utilForKeyChainItemIdentifier("CATOKEN");
    // Both writers must pass the failure on as false, and the read that follows must not give back
    // a text that never reached the keychain.
    EXPECT_FALSE(util->setToKeyChain("third"));
    EXPECT_FALSE(RYUDIDKeyChainUtil::setUDIDToKeyChain("CCCCCCCCCCCCCCCC"));
    EXPECT_EQ(util->getFromKeyChain(), std::nullopt);
    // The device id is still made; it is kept for this process only.
    EXPECT_EQ(KNPassport::uniqueDeviceId(), account_test::kVendorDeviceId);
}

TEST_F(DeviceIdTest, SharedUtilsAreMadeOnce) {
    // Compares the pointers: two calls have to return the same object.
    EXPECT_EQ(RYKeyChainUtil::sharedUtilForKeyChainItemIdentifierUUID(),
              RYKeyChainUtil::sharedUtilForKeyChainItemIdentifierUUID());
    EXPECT_EQ(RYKeyChainUtil::sharedUtilForKeyChainItemIdentifierUUID()->keyString(), "UUID");
    EXPECT_EQ(RYKeyChainUtil::sharedUtilForKeyChainItemIdentifierUUID()->keyChainAccessGroup(), std::nullopt);
    EXPECT_EQ(RYKeyChainUtil::sharedUtilForKeyChainItemIdentifierCATOKEN()->keyString(), "CATOKEN");
    // Only the presence of a group is checked here, in contrast to the UUID util, which has none.
    EXPECT_TRUE(RYKeyChainUtil::sharedUtilForKeyChainItemIdentifierCATOKEN()->keyChainAccessGroup());
}

using PreferenceTest = AccountKitTest;

TEST_F(PreferenceTest, KeyedEntries) {
    // One key holds a dictionary with an entry for each keying string, so "u1" and "u2" must not
    // overwrite each other under "K".
    RYKNPreferenceUtil::setKey("K", Value("a"), "u1", true);
    RYKNPreferenceUtil::setKey("K", Value("b"), "u2", true);
    EXPECT_EQ(RYKNPreferenceUtil::getKey("K", "u1"), Value("a"));
    EXPECT_EQ(RYKNPreferenceUtil::getKey("K", "u2"), Value("b"));

    // None removes only that keying string's entry.
    RYKNPreferenceUtil::setKey("K", Value(), "u1", true);
    EXPECT_TRUE(RYKNPreferenceUtil::getKey("K", "u1").isNull());
    EXPECT_EQ(RYKNPreferenceUtil::getKey("K", "u2"), Value("b"));

    // None on a key that holds nothing stores an empty dictionary.
    RYKNPreferenceUtil::setKey("Empty", Value(), "u1", true);
    // Reads the store directly, because getKey() gives none both for an absent key and for an
    // empty dictionary.
    Value stored = platform::UserDefaults::standardUserDefaults()->objectForKey("Empty");
    EXPECT_TRUE(stored.isDictionary());
    EXPECT_TRUE(stored.empty());

    // Missing or empty key or keying string: nothing written, none read.
    for (const auto& [key, user] : std::vector<std::pair<Text, Text>>{
             {std::nullopt, "u"}, {"", "u"}, {"Other", std::nullopt}, {"Other", ""}}) {
        RYKNPreferenceUtil::setKey(key, Value("v"), user, true);
        EXPECT_TRUE(RYKNPreferenceUtil::getKey(key, user).isNull());
    }
    // getKey() gives none for a bad keying string in any case, so only the store itself can show
    // that nothing was written under "Other".
    EXPECT_TRUE(platform::UserDefaults::standardUserDefaults()->objectForKey("Other").isNull());

    // A stored object that is no dictionary reads as none and is replaced on write.
    EXPECT_TRUE(platform::UserDefaults::standardUserDefaults()->setObject(Value("text"), "Odd").ok());
    EXPECT_TRUE(RYKNPreferenceUtil::getKey("Odd", "u").isNull());
    RYKNPreferenceUtil::setKey("Odd", Value(1), "u", false);
    EXPECT_EQ(RYKNPreferenceUtil::getKey("Odd", "u"), Value(1));
}

TEST_F(PreferenceTest, IntegerEntries) {
    // An absent entry reads as 0, so a caller cannot tell it from a stored zero.
    EXPECT_EQ(RYKNPreferenceUtil::getLongLongKey("N", "never"), 0);
    // The number is -(2^53 + 1), which a double cannot hold: on a way through floating point it
    // would come back as -9007199254740992.
    RYKNPreferenceUtil::setLongLongKey("N", -9007199254740993LL, "u", true);
    EXPECT_EQ(RYKNPreferenceUtil::getLongLongKey("N", "u"), -9007199254740993LL);
    EXPECT_EQ(RYKNPreferenceUtil::longForKey("next_ca_enabled_time"), 0);
    // This pair of calls takes no keying string: the integer lies directly under its key, where
    // integerForKey() finds it below. The value needs more than 32 bits.
    RYKNPreferenceUtil::setLong(1700000000123LL, "next_ca_enabled_time", true);
    EXPECT_EQ(RYKNPreferenceUtil::longForKey("next_ca_enabled_time"), 1700000000123LL);
    // A fresh object over the same store sees it.
    auto fresh = platform::UserDefaults::atPath(platform::UserDefaults::standardUserDefaults()->path());
    EXPECT_EQ(fresh->integerForKey("next_ca_enabled_time"), 1700000000123LL);
}

using CookieUtilTest = AccountKitTest;

TEST_F(CookieUtilTest, Cookies) {
    // Of this URL only the host goes into the cookie: port, path and query are dropped, and the
    // cookie's path is "/" whatever the URL's path is.
    auto made = RYCookieUtil::newHTTPCookieWithUrl("http://c.example:8080/pass/x?y=1", "deviceId", "D1");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->domain, "c.example");
    EXPECT_EQ(made->path, "/");
    EXPECT_TRUE(made->isSessionOnly());
    EXPECT_TRUE(platform::CookieStore::shared()->cookies().empty());  // not stored
    EXPECT_FALSE(RYCookieUtil::newHTTPCookieWithUrl("not a url", "n", "v"));
    EXPECT_FALSE(RYCookieUtil::newHTTPCookieWithUrl("http://h/", std::nullopt, "v"));
    EXPECT_FALSE(RYCookieUtil::newHTTPCookieWithUrl("http://h/", "n", std::nullopt));

    // Both cookies have the same name, so the order in the list decides and the domain plays no
    // part.
    std::vector<platform::HttpCookie> list{account_test::makeCookie("a", "first", "x.example"),
                                           account_test::makeCookie("a", "second", "y.example")};
    EXPECT_EQ(RYCookieUtil::getCookieForName("a", list), "first");
    EXPECT_EQ(RYCookieUtil::getCookieForName("b", list), std::nullopt);

    RYCookieUtil::setSharedCookiesValue("v1", "name", ".ombrik.example");
    // An empty or missing value is ignored and does not delete the cookie, so "v1" outlives both
    // calls.
    RYCookieUtil::setSharedCookiesValue("", "name", ".ombrik.example");
    RYCookieUtil::setSharedCookiesValue(std::nullopt, "name", ".ombrik.example");
    EXPECT_EQ(RYCookieUtil::getSharedCookiesValueForKey("name"), "v1");
    RYCookieUtil::setSharedCookiesValue("v2", "name", ".ombrik.example");
    EXPECT_EQ(RYCookieUtil::getSharedCookiesValueForKey("name"), "v2");
    // The same name and domain replace the earlier cookie. The count of one also shows that the
    // ignored calls left nothing behind.
    EXPECT_EQ(RYCookieUtil::getAllSharedCookies().size(), 1u);
    EXPECT_EQ(RYCookieUtil::getSharedCookiesValueForKey(""), std::nullopt);

    RYCookieUtil::setSharedCookiesValue("secret", "token", ".ombrik.example", /*secure=*/true);
    // The domain's leading dot lets the host account.ombrik.example match. A secure cookie is
    // given out for the https address only, so the same host over http gets none.
    EXPECT_EQ(RYCookieUtil::getSharedCookiesValueForKey("token", "https://account.ombrik.example/p"), "secret");
    EXPECT_EQ(RYCookieUtil::getSharedCookiesValueForKey("token", "http://account.ombrik.example/p"), std::nullopt);
    EXPECT_EQ(RYCookieUtil::getSharedCookiesValueForKey("name", "https://elsewhere.example/"), std::nullopt);

    auto copy = RYCookieUtil::copyCookie(made, "D2");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->value, "D2");
    EXPECT_EQ(copy->domain, "c.example");
    EXPECT_FALSE(RYCookieUtil::copyCookie(std::nullopt, "x"));
    RYCookieUtil::saveSharedCookie(*copy);
    // The port in the URL that the cookie was made from does not matter: made for port 8080, it is
    // found for the host without a port.
    EXPECT_EQ(RYCookieUtil::getSharedCookiesValueForKey("deviceId", "http://c.example/"), "D2");
}

using UserAgentTest = AccountKitTest;

TEST_F(UserAgentTest, ComposedFromBundleAndSystem) {
    sandbox().setInfo("CFBundleName", "Widget");
    sandbox().setInfo("CFBundleShortVersionString", "3.0");
    facts_->systemNameValue = "iPhone OS";
    facts_->systemVersionValue = "9.3";
    // The first part comes from the two bundle entries and the last from facts_; the middle part
    // depends on neither.
    EXPECT_EQ(RYUserAgentUtil::getUserAgent(), "Widget/3.0 zadUzodovorARI/0.1.9 iPhone OS/9.3");
    RYUserAgentUtil::setCustomizedUserAgent("Custom/1");
    EXPECT_EQ(RYUserAgentUtil::getUserAgent(), "Custom/1");
    // The customized text is set through a static call and does not end with this test object, so
    // it is cleared here.
    RYUserAgentUtil::setCustomizedUserAgent(std::nullopt);
    EXPECT_EQ(RYUserAgentUtil::sharedInstance(), RYUserAgentUtil::sharedInstance());
}

TEST(RYNonceUtil, RandomPartThenWholeSeconds) {
    // The fraction shows that the seconds are cut and not rounded: 1700000000.75 has to give
    // 1700000000, while rounding would give 1700000001 and fail the pattern below.
    auto clock = std::make_shared<platform::ManualClock>(1700000000.75);
    platform::Clock::setShared(clock);
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        std::string nonce = RYNonceUtil::generateNonce();
        EXPECT_TRUE(std::regex_match(nonce, std::regex("[A-Za-z0-9+/]+={0,2}"))) << nonce;
        // The nonce is Base64 over a decimal text: a random number that may be negative, followed
        // by the seconds without a separator. A random part of -42 would give "-421700000000".
        platform::Bytes raw = Vaultic::initWithBase64EncodedString(nonce);
        std::string text(raw.begin(), raw.end());
        EXPECT_TRUE(std::regex_match(text, std::regex("-?[0-9]+1700000000"))) << text;
        seen.insert(nonce);
    }
    // The checks in the loop are EXPECTs, which carry on after a failure, so this line is still
    // reached and the manual clock does not stay in place for later tests.
    platform::Clock::setShared(nullptr);
    // Within one second the random part tells them apart.
    EXPECT_GT(seen.size(), 1u);
}
