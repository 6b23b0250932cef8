/*
 * Exercises the path an account takes between the main application and the widget: a "passport"
 * dictionary in the shared defaults group becomes a KNPassport session, a QZAccount around it and
 * a set of cookies, and can be written back. Other tests cover the account object itself, the
 * history kept in account.plist, the current user id in the standard defaults, and the profile
 * notification that triggers both stores. The shared cookie store, device facts and log sink
 * outlive a single test, so each must be put back afterwards. The last test checks that tokens
 * stay out of descriptions and logs.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "account/KNPassport.h"
#include "account/UIDevice+RYIdentifierAddition.h"
#include "cloud/QZAccount.h"
#include "cloud/QZAccountStorage.h"
#include "cloud/QZPassportManager.h"
#include "core/QZCoreContext.h"
#include "platform/CookieStore.h"
#include "platform/DeviceFacts.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "testing/Sandbox.h"

using platform::Value;
using Text = std::optional<std::string>;

namespace {

// SetUp hands this to the fake device facts. The device id below is derived from it, so the two
// constants have to change together.
constexpr const char* kVendorIdentifier = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
// The first 16 upper-case hexadecimal digits of the MD5 of the vendor identifier.
constexpr const char* kKeychainDeviceId = "C199E4F4EED5309B";

// Common fixture of both suites in the file; HandOffTest and QZAccountTest are aliases of it,
// which only gives the tests two suite names in the report. It replaces the process-wide device
// facts and empties the cookie store around each test, so that the expected device id and cookie
// sets depend on the test's own input.
class AccountTest : public ombrik::test::SandboxTest {
protected:
    // Cookies live in one shared store. One left over from an earlier test would turn up in
    // cookieNames() and break the exact set comparison.
    void SetUp() override {
        auto facts = std::make_shared<platform::FakeDeviceFacts>();
        facts->vendorIdentifierValue = kVendorIdentifier;
        platform::DeviceFacts::setShared(facts);
        platform::CookieStore::shared()->deleteAllCookies();
    }
    // Takes the fake facts out again, so that a later test in the same process does not get this
    // fixture's vendor identifier.
    void TearDown() override {
        platform::DeviceFacts::setShared(nullptr);
        platform::CookieStore::shared()->deleteAllCookies();
    }

    // The session manager and the cached device id of this test alone.
    QZCoreContext context_;
    // Declared after context_ on purpose: members are built in order and destroyed in reverse, so
    // the scope ends while the context it refers to still exists.
    QZCoreContext::Scope installed_{context_};

    // Looks the suite up afresh on each call, because the group identifier comes from a setting
    // that a test can change.
    static std::shared_ptr<platform::UserDefaults> group() {
        return platform::UserDefaults::withSuiteName(KNPassport::widgetGroupIdentifier());
    }

    // What the main application stores.
    static Value fullRecord() {
        Value r;
        r.set("userId", "1001");
        r.set("cUserId", "enc-1001");
        r.set("sid", "korvanio");
        r.set("callbackUrl", "https://sts.example/sts");
        r.set("deviceId", "0A1B2C3D4E5F6071");
        r.set("passToken", "secret-pass-token");
        r.set("serviceToken", "secret-service-token");
        // Base64 of the 15 bytes that rawSSecurityData() is compared with further down.
        r.set("sSecurity", "c2DrurG7IBLmA7IuqEM9");
        r.set("maskedPhone", "138****0000");
        // Stored as a real Date and with half a second, so a loss of type or of the fraction would
        // show in the comparisons.
        r.set("serverDate", platform::Date{1700000000.5});
        // This is 2^53 + 1, which a double cannot hold. If the nonce passed through floating point
        // on its way it would come back as 9007199254740992 and the tests would fail.
        r.set("nonce", 9007199254740993LL);
        r.set("countryCode", "sg");
        return r;
    }

    // Returns a set, so the order of the cookies does not matter, but two cookies of the same name
    // count as one.
    static std::set<std::string> cookieNames() {
        std::set<std::string> names;
        for (const auto& c : platform::CookieStore::shared()->cookies()) names.insert(c.name);
        return names;
    }

    // Gives the first cookie of that name. The marker text for a missing one makes a failed
    // comparison readable.
    static std::string cookieValue(const std::string& name) {
        for (const auto& c : platform::CookieStore::shared()->cookies()) {
            if (c.name == name) return c.value;
        }
        return "(none)";
    }
};

using HandOffTest = AccountTest;

// Runs one table of stored records through loadWidgetAccount(). Three near-empty inputs come out
// differently: without an entry the country code is "cn" and the device id comes from the device;
// an empty dictionary gives neither; an entry of the wrong type gives no country code but still
// the device id.
TEST_F(HandOffTest, RecordsBecomeAccounts) {
    Value withoutServiceToken = fullRecord();
    withoutServiceToken.erase("serviceToken");
    Value numericUserId = fullRecord();
    // The number is not turned into the text "1001". The account then has no user id and no
    // "userId" cookie and is invalid, while the other two cookies are still set.
    numericUserId.set("userId", platform::Value(1001));
    Value textNonce = fullRecord();
    // Text is accepted for the nonce and read leniently: the leading space is skipped and reading
    // stops at the first letter, which leaves -42.
    textNonce.set("nonce", " -42abc");
    Value dateAsNumber = fullRecord();
    // The same instant as a bare number is not taken for a date. The server date is then missing,
    // but the account stays valid.
    dateAsNumber.set("serverDate", platform::Value(1700000000.5));

    // The expected state is a plain number; 2 is what the loading test below names StateValid. In
    // cookies, an empty set means that loading must not create a single cookie.
    struct Case {
        const char* name;
        std::optional<Value> record;  // none: no entry at all
        std::uint64_t state;
        Text userId;
        Text countryCode;
        std::set<std::string> cookies;
        Text deviceId;
        std::int64_t nonce;
        std::optional<platform::Date> serverDate;
    } cases[] = {
        {"full record", fullRecord(), 2, "1001", "sg", {"userId", "passToken", "deviceId"}, "0A1B2C3D4E5F6071",
         9007199254740993LL, platform::Date{1700000000.5}},
        {"no service token", withoutServiceToken, 0, "1001", "sg", {"userId", "passToken", "deviceId"},
         "0A1B2C3D4E5F6071", 9007199254740993LL, platform::Date{1700000000.5}},
        {"empty dictionary", Value::dictionary(), 0, std::nullopt, std::nullopt, {}, std::nullopt, 0, std::nullopt},
        {"no record", std::nullopt, 0, std::nullopt, "cn", {}, kKeychainDeviceId, 0, std::nullopt},
        {"record of the wrong type", Value("passport"), 0, std::nullopt, std::nullopt, {}, kKeychainDeviceId, 0,
         std::nullopt},
        {"user id of the wrong type", numericUserId, 0, std::nullopt, "sg", {"passToken", "deviceId"},
         "0A1B2C3D4E5F6071", 9007199254740993LL, platform::Date{1700000000.5}},
        {"nonce as text", textNonce, 2, "1001", "sg", {"userId", "passToken", "deviceId"}, "0A1B2C3D4E5F6071", -42,
         platform::Date{1700000000.5}},
        {"date of the wrong type", dateAsNumber, 2, "1001", "sg", {"userId", "passToken", "deviceId"},
         "0A1B2C3D4E5F6071", 9007199254740993LL, std::nullopt},
    };
    // The cases share one defaults group and one cookie store, so each iteration clears the
    // cookies and then sets or removes the record itself. Otherwise a case would see what the
    // previous one left.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::CookieStore::shared()->deleteAllCookies();
        if (c.record) {
            ASSERT_TRUE(group()->setObject(*c.record, "passport"));
        } else {
            // Needed because the case before "no record" has stored an empty dictionary, which
            // loads differently from a missing entry.
            EXPECT_TRUE(group()->removeObjectForKey("passport").ok());
        }

        // Every iteration gets its manager from the same test context, so this also shows that a
        // new load leaves nothing of the previous account behind.
        auto manager = QZPassportManager::sharedSingleton();
        manager->loadWidgetAccount();
        auto account = manager->currentAccount();
        ASSERT_TRUE(account);
        EXPECT_EQ(account->state(), c.state);
        // Straight after loading the two answers agree. They can differ for accounts read from the
        // history, as the round trip test shows.
        EXPECT_EQ(account->isAccountValid(), c.state == 2);
        EXPECT_EQ(account->userId(), c.userId);
        EXPECT_EQ(account->countryCode(), c.countryCode);
        EXPECT_EQ(cookieNames(), c.cookies);
        EXPECT_EQ(account->deviceId(), c.deviceId);
        // 0 doubles as "no nonce": the cases without a usable record expect it, and saving leaves
        // the key out for it.
        EXPECT_EQ(account->passport()->nonce(), c.nonce);
        EXPECT_EQ(account->passport()->serverDate(), c.serverDate);
        EXPECT_EQ(account->profileUpdated(), false);
    }
}

// Follows one complete record through to the account's getters and the cookies, then checks that
// loading only reads: the stored record must be the same afterwards.
TEST_F(HandOffTest, LoadingTheWidgetAccountGivesAValidAccountWithItsCookies) {
    ASSERT_TRUE(group()->setObject(fullRecord(), "passport"));
    auto manager = QZPassportManager::sharedSingleton();
    manager->loadWidgetAccount();
    auto account = manager->currentAccount();
    ASSERT_TRUE(account);
    EXPECT_TRUE(account->isAccountValid());
    EXPECT_EQ(account->state(), QZAccount::StateValid);
    EXPECT_EQ(account->userId(), "1001");
    EXPECT_EQ(account->countryCode(), "sg");
    EXPECT_TRUE(account->isLoginForeign());
    EXPECT_EQ(account->serviceToken(), "secret-service-token");
    // The account hands out the decoded bytes, not the Base64 text that the record holds.
    EXPECT_EQ(account->rawSSecurityData(), (platform::Bytes{'s', 'e', 'c', 'r', 'e', 't', '-', 's', 'e', 'c', 'u',
                                                           'r', 'i', 't', 'y'}));
    EXPECT_EQ(cookieValue("userId"), "1001");
    EXPECT_EQ(cookieValue("passToken"), "secret-pass-token");
    EXPECT_EQ(cookieValue("deviceId"), "0A1B2C3D4E5F6071");
    // Each cookie is bound to the same domain. Only the pass token is required to be secure; the
    // flag of the others is not checked here.
    for (const auto& c : platform::CookieStore::shared()->cookies()) {
        EXPECT_EQ(c.domain, ".ombrik.example");
        if (c.name == "passToken") {
            EXPECT_TRUE(c.secure);
        }
    }
    // The session has no delegate; nothing was written.
    EXPECT_EQ(account->passport()->sessionDelegate(), nullptr);
    // Compared as a whole, so a key that loading added, dropped or rewrote would be noticed.
    EXPECT_EQ(group()->objectForKey("passport"), fullRecord());

    // Every appearance replaces the account object.
    manager->loadWidgetAccount();
    // The variable still holds the first account, so its address cannot be reused and comparing
    // pointers really tells the two objects apart.
    EXPECT_NE(manager->currentAccount(), account);
    EXPECT_EQ(manager->currentAccount()->userId(), "1001");
}

// Covers loading and saving as inverses, then the sparse and empty ends of the format, where a
// missing entry and an empty one must remain distinguishable.
TEST_F(HandOffTest, SavedRecordsRoundTrip) {
    EXPECT_TRUE(group()->setObject(fullRecord(), "passport").ok());
    auto session = KNPassport::loadAccountForWidget();
    // The country code travels beside the session as its own argument. It has to repeat the
    // record's "sg" for the round trip to compare equal.
    KNPassport::saveAccountForWidget(session, std::string("sg"));
    EXPECT_EQ(group()->objectForKey("passport"), fullRecord());

    // A nonce of 0 and absent fields leave their keys out.
    auto sparse = KNPassport::initWithUserId("9", std::nullopt);
    // Cleared by hand, since a session can have a device id without any stored record, as the "no
    // record" case above does. It would otherwise appear as a second key.
    sparse->setDeviceId(std::nullopt);
    Value expected;
    expected.set("userId", "9");
    EXPECT_EQ(KNPassport::jsonObjectQZ(sparse, std::nullopt), expected);

    // No session and no country code store an empty dictionary, not nothing.
    KNPassport::saveAccountForWidget(nullptr, std::nullopt);
    EXPECT_EQ(group()->objectForKey("passport"), Value::dictionary());
    EXPECT_EQ(KNPassport::getCountryCode(), std::nullopt);

    // Clearing removes the entry, whereas saving nothing leaves an empty dictionary. The country
    // code shows the difference: none before this call, the default "cn" after it.
    KNPassport::clearAccountForWidget();
    EXPECT_TRUE(group()->objectForKey("passport").isNull());
    EXPECT_EQ(KNPassport::getCountryCode(), "cn");
}

// The identifier is looked up when it is used, so an override moves the hand-off record to the
// other group. The default group must stay empty, which rules out writing to both.
TEST_F(HandOffTest, TheGroupIsASetting) {
    sandbox().setInfo("OmbrikAppGroupIdentifier", "group.other.ombrik");
    EXPECT_EQ(KNPassport::widgetGroupIdentifier(), "group.other.ombrik");
    KNPassport::saveAccountForWidget(nullptr, std::string("in"));
    EXPECT_EQ(platform::UserDefaults::withSuiteName("group.other.ombrik")->objectForKey("passport").getString(
                  "countryCode"),
              "in");
    EXPECT_TRUE(platform::UserDefaults::withSuiteName(KNPassport::kDefaultGroupIdentifier)
                    ->objectForKey("passport")
                    .isNull());
}

using QZAccountTest = AccountTest;

// Case does not matter for "cn", and a missing code counts as China. An empty code is neither
// China nor foreign, so one answer must not be computed as the negation of the other.
TEST_F(QZAccountTest, CountryTests) {
    struct Case {
        Text code;
        bool china;
        bool foreign;
    } cases[] = {
        {"cn", true, false}, {"CN", true, false}, {std::nullopt, true, false},
        {"sg", false, true}, {"", false, false},
    };
    for (const auto& c : cases) {
        auto account = QZAccount::initWithPassport(KNPassport::init());
        // A new account already starts with "cn". The case without a code therefore tests a code
        // that was taken away, not one that was never set.
        EXPECT_EQ(account->countryCode(), "cn");
        account->setCountryCode(c.code);
        EXPECT_EQ(account->isLoginChina(), c.china) << c.code.value_or("(none)");
        EXPECT_EQ(account->isLoginForeign(), c.foreign) << c.code.value_or("(none)");
    }
}

// Separates "nothing there" from "unreadable": missing or empty text gives an empty byte string,
// malformed Base64 gives no value at all. "QUJD" is four characters of 6 bits, hence the three
// bytes ABC; "QUJ" lacks its padding and "QU JD" contains a space, and both are refused. The
// router's own security text follows the same rules.
TEST_F(QZAccountTest, SessionSecurityBytes) {
    struct Case {
        Text security;
        std::optional<platform::Bytes> bytes;
    } cases[] = {
        {"QUJD", platform::Bytes{'A', 'B', 'C'}},
        {std::nullopt, platform::Bytes{}},
        {"", platform::Bytes{}},
        {"QUJ", std::nullopt},
        {"QU JD", std::nullopt},
    };
    for (const auto& c : cases) {
        auto session = KNPassport::init();
        session->setSSecurity(c.security);
        auto account = QZAccount::initWithPassport(session);
        EXPECT_EQ(account->rawSSecurityData(), c.bytes) << c.security.value_or("(none)");
        account->setZoWifiSSecurity(c.security);
        EXPECT_EQ(account->zowifiRawSSecurityData(), c.bytes);
    }
}

// The state is worked out when a session is handed to the account, not when it is asked for.
// Whoever changes tokens on a session has to pass it to setPassport() again before state()
// reflects them.
TEST_F(QZAccountTest, StateFollowsTheSession) {
    auto session = KNPassport::initWithUserId("5", std::string("korvanio"));
    auto account = QZAccount::initWithPassport(session);
    EXPECT_EQ(account->state(), QZAccount::StateInvalid);
    EXPECT_EQ(account->userId(), "5");
    session->setPassToken("p");
    session->setServiceToken("s");
    EXPECT_EQ(account->state(), QZAccount::StateInvalid);  // only setPassport looks again
    account->setPassport(session);
    EXPECT_EQ(account->state(), QZAccount::StateValid);
    // No setPassport() is needed here: logging out resets the state itself and also removes the
    // pass token.
    account->Logout();
    EXPECT_EQ(account->state(), QZAccount::StateInvalid);
    EXPECT_FALSE(account->isAccountValid());
    EXPECT_EQ(account->passToken(), std::nullopt);
}

// Saves one account with tokens and one without. The archive may hold the visible profile but none
// of the secrets, yet the tokens must be back on the first account after loading.
TEST_F(QZAccountTest, HistoryRoundTripsWithoutTokensAndStartsInvalid) {
    auto session = KNPassport::initWithUserId("1001", std::string("korvanio"));
    session->setPassToken("secret-pass-token");
    session->setServiceToken("secret-service-token");
    session->setSSecurity("c2VjcmV0");
    auto first = QZAccount::initWithPassport(session);
    first->setNickName("Nick");
    first->setImageUrl("https://img.example/a.png");
    first->setProfileUpdated(true);
    first->setCountryCode(std::string("sg"));
    auto second = QZAccount::initWithPassport(KNPassport::initWithUserId("2002", std::string("korvanio")));
    second->setCountryCode(std::nullopt);

    QZAccountStorage::saveAccounts({first, second});

    auto documents = platform::Environment::documentsDirectory();
    ASSERT_TRUE(documents);
    std::ifstream in(*documents + "/account.plist");
    std::stringstream archive;
    archive << in.rdbuf();
    // Checked before the secrets, because a file that could not be read would give an empty
    // string, in which no secret would be found either.
    EXPECT_NE(archive.str().find("QZAccount"), std::string::npos);
    for (const char* secret : {"secret-pass-token", "secret-service-token", "c2VjcmV0"}) {
        EXPECT_EQ(archive.str().find(secret), std::string::npos) << secret;
    }

    auto loaded = QZAccountStorage::loadAccounts();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 2u);
    const auto& a = (*loaded)[0];
    EXPECT_EQ(a->userId(), "1001");
    EXPECT_EQ(a->nickName(), "Nick");
    EXPECT_EQ(a->imageUrl(), "https://img.example/a.png");
    EXPECT_TRUE(a->profileUpdated());
    EXPECT_EQ(a->countryCode(), "sg");
    // Decoded accounts start invalid although their sessions came back from
    // the local settings with valid tokens.
    EXPECT_EQ(a->state(), QZAccount::StateInvalid);
    // Here the two checks part: state() is still invalid while isAccountValid() is already true.
    // Code that works on a freshly loaded history gets a different answer depending on which one
    // it asks.
    EXPECT_TRUE(a->isAccountValid());
    EXPECT_EQ(a->serviceToken(), "secret-service-token");
    EXPECT_EQ(a->passport()->sid(), "korvanio");
    // A missing country code reads back as "cn".
    EXPECT_EQ((*loaded)[1]->countryCode(), "cn");
    // The second account never had a pass or service token, so there was nothing to bring back for
    // it.
    EXPECT_FALSE((*loaded)[1]->isAccountValid());
}

// A missing file and an unreadable one are both reported as no value, which the caller can tell
// apart from a list without accounts.
TEST_F(QZAccountTest, MissingOrDamagedHistoryLoadsAsNone) {
    EXPECT_EQ(QZAccountStorage::loadAccounts(), std::nullopt);
    auto documents = platform::Environment::documentsDirectory();
    ASSERT_TRUE(documents);
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the next load. Its closing brace is missing, which makes it malformed as well as unknown.
    std::ofstream(*documents + "/account.plist") << "{\"format\": \"something else\"";
    EXPECT_EQ(QZAccountStorage::loadAccounts(), std::nullopt);
}

TEST_F(QZAccountTest, CurrentUserId) {
    EXPECT_EQ(QZAccountStorage::loadCurrentUserId(), std::nullopt);
    QZAccountStorage::saveCurrentUserId(std::string("1001"));
    EXPECT_EQ(QZAccountStorage::loadCurrentUserId(), "1001");
    // It lives in the standard defaults, not the group's.
    EXPECT_EQ(platform::UserDefaults::standardUserDefaults()->objectForKey("currentUser"), Value("1001"));
    EXPECT_TRUE(group()->objectForKey("currentUser").isNull());
    // Saving no id removes the key instead of storing an empty text, as the last check of this
    // test confirms.
    QZAccountStorage::saveCurrentUserId(std::nullopt);
    EXPECT_EQ(QZAccountStorage::loadCurrentUserId(), std::nullopt);
    EXPECT_TRUE(platform::UserDefaults::standardUserDefaults()->objectForKey("currentUser").isNull());
}

// One posted notification has to cause two writes: the history archive and the hand-off record of
// the current account.
TEST_F(QZAccountTest, ProfileUpdateStoresTheHistoryAndTheHandOffRecord) {
    EXPECT_TRUE(group()->setObject(fullRecord(), "passport").ok());
    auto manager = QZPassportManager::sharedSingleton();
    manager->loadWidgetAccount();
    // Changes the account in memory only. The group still holds "sg" at this point, so finding
    // "tw" there later proves that the record was written again.
    manager->currentAccount()->setCountryCode(std::string("tw"));
    manager->setHistoryAccounts({manager->currentAccount()});

    // The results are read directly after this call, so the handler must have finished both writes
    // by the time post() returns.
    platform::NotificationCenter::defaultCenter().post(QZPassportManager::kNotificationUserProfileUpdate,
                                                       manager.get());

    Value expected = fullRecord();
    expected.set("countryCode", "tw");
    EXPECT_EQ(group()->objectForKey("passport"), expected);
    auto history = QZAccountStorage::loadAccounts();
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ((*history)[0]->userId(), "1001");
}

// Collects every log line written while a scenario runs.
std::vector<std::string>& logLines() {
    static std::vector<std::string> lines;
    return lines;
}

// Ignores the level, so lines of each level are kept, and includes the tag so that a secret in it
// would be found too.
void collect(platform::log::Level, std::string_view tag, std::string_view message) {
    logLines().push_back(std::string(tag) + ": " + std::string(message));
}

// Takes an account through loading, describing, saving, reloading and logging out with debug
// logging on, then searches the collected texts for five known secrets. A new secret field needs a
// distinctive value here and a place in the list at the end.
TEST_F(QZAccountTest, NoSecretAppearsInAnyDescriptionOrLogLine) {
    auto previous = platform::log::level();
    platform::log::setLevel(platform::log::Level::Debug);
    logLines().clear();
    platform::log::setSink(collect);

    std::vector<std::string> texts;
    EXPECT_TRUE(group()->setObject(fullRecord(), "passport").ok());
    auto manager = QZPassportManager::sharedSingleton();
    manager->loadWidgetAccount();
    auto account = manager->currentAccount();
    account->setZoWifiServiceToken("secret-router-token");
    account->setZoWifiSSecurity("secret-router-security");
    auto session = account->passport();
    session->setUserIdNeedEncrypt(true);
    texts.push_back(session->description());
    texts.push_back(account->description());
    // Sends the tokens through the local settings into a second session object, so that a
    // description built from restored values is covered as well.
    session->saveToLocalSettings();
    auto reloaded = KNPassport::initWithUserId("1001", std::string("korvanio"));
    reloaded->loadFromLocalSettings();
    texts.push_back(reloaded->description());
    QZAccountStorage::saveAccounts({account});
    QZAccountStorage::loadAccounts();
    KNPassport::saveAccountForWidget(session, std::string("sg"));
    // Comes last because logging out drops the pass token. Done earlier, the descriptions would
    // have less to give away and the test would prove less.
    account->Logout();
    texts.push_back(account->description());

    // The sink and level are restored before the assertions, since a failing ASSERT leaves the
    // function at once and would skip anything placed after it.
    platform::log::setSink(nullptr);
    platform::log::setLevel(previous);
    texts.insert(texts.end(), logLines().begin(), logLines().end());
    ASSERT_FALSE(texts.empty());
    for (const auto& text : texts) {
        for (const char* secret : {"secret-pass-token", "secret-service-token", "c2DrurG7IBLmA7IuqEM9",
                                   "secret-router-token", "secret-router-security"}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in: " << text;
        }
    }
}

}  // namespace
