/*
 * Exercises a session object with no server behind it: setters, validity, save and load, logout,
 * description and use from several threads. The cookie store, the plain defaults and the protected
 * store are shared by the whole process, so what one object writes is checked through a second
 * object or in the raw file. Stored entries are keyed by user id, or by user id and sid, and for
 * that reason a test that reads back builds a new session with the same ids. Setters and a save
 * must come before the load that is checked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "account/KNPassport.h"
#include "account/RYKNPreferenceUtil.h"
#include "account/RYPassportSettings.h"
#include "account/tests/AccountTestSupport.h"
#include "platform/Environment.h"
#include "platform/ProtectedStore.h"
#include "platform/UserDefaults.h"

using account_test::AccountKitTest;
using platform::Value;
using Text = std::optional<std::string>;

namespace {

// Returns the raw text so a test can search it whatever key a value sits under. A file that cannot
// be opened gives the empty string, which makes every "not found" check pass, so such a check
// needs a "found" check on the same file beside it.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Fills the three fields that validity needs, plus security, nonce and callback. The sid is
// appended to the service token and the security: "svcA" gives "service-token-svcA". Two sessions
// of the same user can thus be told apart after a load, while their pass token is the same.
std::shared_ptr<KNPassport> signedIn(const char* sid = "korvanio") {
    auto p = KNPassport::initWithUserId("1001", std::string(sid));
    p->setPassToken("pass-token-value");
    p->setServiceToken(std::string("service-token-") + sid);
    p->setSSecurity(std::string("c2VjdXJpdHk") + sid);
    // This is 2^53 + 1, the first whole number a double cannot hold. A store that passed the nonce
    // through a double would give back 9007199254740992, and the load checks would fail.
    p->setNonce(9007199254740993LL);
    p->setCallbackUrl("https://svc.example/sts");
    return p;
}

}  // namespace

using KNPassportTest = AccountKitTest;

TEST_F(KNPassportTest, FreshSessionIsEmptyAndTouchesNothing) {
    auto p = KNPassport::init();
    EXPECT_EQ(p->userId(), std::nullopt);
    EXPECT_EQ(p->sid(), std::nullopt);
    EXPECT_EQ(p->uniqueIdentifier(), std::nullopt);
    EXPECT_FALSE(p->isSessionValid());
    EXPECT_EQ(p->callbackUrl(), "");
    EXPECT_TRUE(p->allowUIDuringReLogin());
    EXPECT_FALSE(p->forTest());
    EXPECT_EQ(p->deviceId(), account_test::kVendorDeviceId);
    // The device id comes in as a plain field: no cookie yet.
    EXPECT_FALSE(cookie("deviceId"));
    // The session has no identifier yet, so save and load both answer false, and the refused save
    // must not leave even an empty entry in the defaults.
    EXPECT_FALSE(p->saveToLocalSettings());
    EXPECT_FALSE(p->loadFromLocalSettings());
    EXPECT_TRUE(platform::UserDefaults::standardUserDefaults()->dictionaryRepresentation().empty());
}

// A session is valid only when user id, pass token and service token are all present and
// non-empty. After the good first row, each row spoils one field, once as none and once as the
// empty text. Security and nonce are never set here, so validity does not depend on them.
TEST_F(KNPassportTest, Validity) {
    struct Case {
        Text userId, passToken, serviceToken;
        bool valid;
    } cases[] = {
        {"1", "p", "s", true},        {std::nullopt, "p", "s", false}, {"", "p", "s", false},
        {"1", std::nullopt, "s", false}, {"1", "", "s", false},     {"1", "p", std::nullopt, false},
        {"1", "p", "", false},
    };
    for (const auto& c : cases) {
        auto p = KNPassport::init();
        p->setUserId(c.userId);
        p->setPassToken(c.passToken);
        p->setServiceToken(c.serviceToken);
        EXPECT_EQ(p->isSessionValid(), c.valid);
    }
}

TEST_F(KNPassportTest, SettersWriteSharedCookies) {
    auto p = KNPassport::init();
    p->setUserId("1001");
    p->setPassToken("pt");
    p->setDeviceId("ABCDEF0123456789");
    for (const char* name : {"userId", "passToken", "deviceId"}) {
        auto c = cookie(name);
        // Has to stop the test on a missing cookie, because the lines below read through c.
        ASSERT_TRUE(c) << name;
        EXPECT_EQ(c->domain, RYPassportSettings::current()->accountCookieDomain);
        EXPECT_EQ(c->path, "/");
        EXPECT_TRUE(c->isSessionOnly());
    }
    EXPECT_EQ(cookie("userId")->value, "1001");
    // The pass token is only ever sent over HTTPS.
    EXPECT_TRUE(cookie("passToken")->secure);
    EXPECT_FALSE(cookie("userId")->secure);

    // None or the empty text leaves the earlier cookie as it was.
    for (const Text& v : {Text(), Text("")}) {
        p->setUserId(v);
        p->setPassToken(v);
        p->setDeviceId(v);
        EXPECT_EQ(cookie("userId")->value, "1001");
        EXPECT_EQ(cookie("passToken")->value, "pt");
        EXPECT_EQ(cookie("deviceId")->value, "ABCDEF0123456789");
    }
    // The field did take the empty text from the last pass of the loop, so the session and the
    // shared cookie now disagree: "" here, "1001" in the store.
    EXPECT_EQ(p->userId(), "");

    // A test session sends to the test host's own domain.
    auto test = KNPassport::init();
    // The flag belongs to one object. The session p, made without it, still answers the ordinary
    // base URL in the last check.
    test->setForTest(true);
    EXPECT_EQ(test->strAccountDomain(), RYPassportSettings::current()->accountTestBaseURL);
    EXPECT_EQ(test->strAccountDomainSimple(), "account.preview.ombrik.example");
    EXPECT_EQ(p->strAccountDomain(), RYPassportSettings::current()->accountBaseURL);
}

TEST_F(KNPassportTest, LocalSettingsSurviveAFreshProcessAndSecretsStayProtected) {
    auto saved = signedIn();
    // Without this flag the save would answer false even with an encrypted user id set; the table
    // in the next test has that row.
    saved->setUserIdNeedEncrypt(true);
    saved->setCUserId("encrypted-user");
    EXPECT_TRUE(saved->saveToLocalSettings());

    // A new object over the same root folder, as the next process would have.
    platform::CookieStore::shared()->deleteAllCookies();
    // Only the two ids are given, so every other value must come from the stores. The cookies were
    // wiped just before, which means the passToken cookie found further down can only have been
    // written by the load.
    auto loaded = KNPassport::initWithUserId("1001", std::string("korvanio"));
    EXPECT_TRUE(loaded->loadFromLocalSettings());
    EXPECT_TRUE(loaded->isSessionValid());
    EXPECT_EQ(loaded->passToken(), "pass-token-value");
    EXPECT_EQ(loaded->serviceToken(), "service-token-korvanio");
    EXPECT_EQ(loaded->sSecurity(), "c2VjdXJpdHkkorvanio");
    EXPECT_EQ(loaded->nonce(), 9007199254740993LL);
    EXPECT_EQ(loaded->callbackUrl(), "https://svc.example/sts");
    EXPECT_EQ(loaded->cUserId(), "encrypted-user");
    // Loading the pass token writes its cookie too.
    EXPECT_EQ(cookie("passToken")->value, "pass-token-value");

    // The secrets are in protected storage, never in the plain defaults.
    std::string plain = fileText(platform::UserDefaults::standardUserDefaults()->path());
    std::string protectedFile = fileText(platform::ProtectedStore::standardStore()->path());
    // Each secret must be missing from one file and present in the other. Looking only at the
    // plain file would also pass for a secret that was never saved at all.
    for (const char* secret : {"pass-token-value", "service-token-korvanio", "c2VjdXJpdHkkorvanio"}) {
        EXPECT_EQ(plain.find(secret), std::string::npos) << secret;
        EXPECT_NE(protectedFile.find(secret), std::string::npos) << secret;
    }
    // These two finds also prove that the plain file was read; an unreadable one would have passed
    // the checks above as empty text.
    EXPECT_NE(plain.find("encrypted-user"), std::string::npos);
    EXPECT_NE(plain.find("ZoPassport_Nonce"), std::string::npos);
}

// True needs all four conditional entries: the encrypted user id with its flag set, the pass
// token, the service token and the security. False does not mean that nothing was stored: session
// 8 below has none of the four, yet its callback and nonce are written.
TEST_F(KNPassportTest, SaveAnswersWhetherEveryConditionalEntryWasWritten) {
    struct Case {
        const char* name;
        bool needEncrypt;
        Text cUserId, passToken, serviceToken, sSecurity;
        bool result;
    } cases[] = {
        {"all present", true, "c", "p", "s", "x", true},
        {"encrypted user id not asked for", false, "c", "p", "s", "x", false},
        {"no encrypted user id", true, std::nullopt, "p", "s", "x", false},
        {"no pass token", true, "c", std::nullopt, "s", "x", false},
        {"no service token", true, "c", "p", "", "x", false},
        {"no security", true, "c", "p", "s", std::nullopt, false},
    };
    for (const auto& c : cases) {
        // All rows save under user 7 and "svc", and the first row has already stored everything. A
        // later false must therefore come from the fields of this object, not from what the store
        // holds.
        auto p = KNPassport::initWithUserId("7", std::string("svc"));
        p->setUserIdNeedEncrypt(c.needEncrypt);
        p->setCUserId(c.cUserId);
        p->setPassToken(c.passToken);
        p->setServiceToken(c.serviceToken);
        p->setSSecurity(c.sSecurity);
        EXPECT_EQ(p->saveToLocalSettings(), c.result) << c.name;
    }
    // The callback is stored as the empty text when there is none.
    auto p = KNPassport::initWithUserId("8", std::string("svc"));
    p->saveToLocalSettings();
    // The key is the user id, "@" and the sid. An unset nonce is stored as the number 0 in the
    // same way.
    EXPECT_EQ(RYKNPreferenceUtil::getKey(KNPassport::kCallbackKey, std::string("8@svc")), Value(""));
    EXPECT_EQ(RYKNPreferenceUtil::getKey(KNPassport::kNonceKey, std::string("8@svc")), Value(0));
}

TEST_F(KNPassportTest, SessionsOfOneUserShareThePassTokenButNotTheServiceToken) {
    auto a = signedIn("svcA");
    auto b = signedIn("svcB");
    a->setUserIdNeedEncrypt(true);
    a->setCUserId("shared-cuser");
    b->setPassToken("newer-pass-token");
    b->setNonce(5);
    // The order of the two saves decides the result. Session b goes second, so its
    // "newer-pass-token" replaces the "pass-token-value" that a has just written.
    a->saveToLocalSettings();
    b->saveToLocalSettings();

    auto la = KNPassport::initWithUserId("1001", std::string("svcA"));
    auto lb = KNPassport::initWithUserId("1001", std::string("svcB"));
    EXPECT_TRUE(la->loadFromLocalSettings());
    EXPECT_TRUE(lb->loadFromLocalSettings());
    // Pass token and encrypted user id are keyed by the user alone: the last write wins for both.
    EXPECT_EQ(la->passToken(), "newer-pass-token");
    EXPECT_EQ(lb->passToken(), "newer-pass-token");
    EXPECT_EQ(la->cUserId(), "shared-cuser");
    // Session b never had an encrypted user id, so its later save must leave the one stored by a
    // alone instead of clearing it.
    EXPECT_EQ(lb->cUserId(), "shared-cuser");
    // The rest is per service.
    EXPECT_EQ(la->serviceToken(), "service-token-svcA");
    EXPECT_EQ(lb->serviceToken(), "service-token-svcB");
    EXPECT_EQ(la->sSecurity(), "c2VjdXJpdHksvcA");
    EXPECT_EQ(lb->sSecurity(), "c2VjdXJpdHksvcB");
    EXPECT_EQ(la->nonce(), 9007199254740993LL);
    EXPECT_EQ(lb->nonce(), 5);
}

TEST_F(KNPassportTest, SecretsKeptInThePlainDefaultsByAnOlderVersionAreStillRead) {
    // An older version kept the secrets in the plain defaults.
    auto defaults = platform::UserDefaults::standardUserDefaults();
    Value pass, service, security;
    // The old entries use the same keys as today: the pass token under "1001", the other two under
    // "1001@korvanio".
    pass.set("1001", "old-pass");
    service.set("1001@korvanio", "old-service");
    security.set("1001@korvanio", "old-security");
    EXPECT_TRUE(defaults->setObject(pass, KNPassport::kPassTokenKey).ok());
    EXPECT_TRUE(defaults->setObject(service, KNPassport::kServiceTokenKey).ok());
    EXPECT_TRUE(defaults->setObject(security, KNPassport::kSSecurityKey).ok());

    auto p = KNPassport::initWithUserId("1001", std::string("korvanio"));
    // Answers true although no encrypted user id, nonce or callback is stored, so the load's
    // answer rests on less than the save's does.
    EXPECT_TRUE(p->loadFromLocalSettings());
    EXPECT_EQ(p->passToken(), "old-pass");
    EXPECT_EQ(p->serviceToken(), "old-service");
    EXPECT_EQ(p->sSecurity(), "old-security");

    // Writing them again moves them out of the plain defaults.
    p->setServiceToken("new-service");
    // Only the service token was changed, but the save writes all three secrets, so the old pass
    // token and security leave the plain file as well.
    p->saveToLocalSettings();
    std::string plain = fileText(defaults->path());
    for (const char* secret : {"old-pass", "old-service", "old-security", "new-service"}) {
        EXPECT_EQ(plain.find(secret), std::string::npos) << secret;
    }
    auto again = KNPassport::initWithUserId("1001", std::string("korvanio"));
    EXPECT_TRUE(again->loadFromLocalSettings());
    EXPECT_EQ(again->serviceToken(), "new-service");
    // The untouched pass token was moved and not just deleted: it can still be loaded after
    // leaving the plain defaults.
    EXPECT_EQ(again->passToken(), "old-pass");
}

TEST_F(KNPassportTest, LogoutKeepsIckCookiesAndIdentity) {
    auto p = signedIn();
    p->setDeviceId("0123456789ABCDEF");
    p->saveToLocalSettings();
    auto ick = account_test::makeCookie("ick", "keep-me", ".other.example");
    auto ickLong = account_test::makeCookie("ick_session", "keep-too", ".ombrik.example");
    // Belongs to a domain that has nothing to do with this session. Logout clears the whole shared
    // store except the ick cookies, whatever their domain.
    auto other = account_test::makeCookie("serviceToken", "drop-me", "api.other.example");
    platform::CookieStore::shared()->setCookie(ick);
    platform::CookieStore::shared()->setCookie(ickLong);
    platform::CookieStore::shared()->setCookie(other);

    p->logOut();

    EXPECT_FALSE(p->isSessionValid());
    EXPECT_EQ(p->passToken(), std::nullopt);
    EXPECT_EQ(p->serviceToken(), std::nullopt);
    EXPECT_EQ(p->sSecurity(), std::nullopt);
    EXPECT_EQ(p->nonce(), 0);
    // Logout turns the three secrets into none and the nonce into 0, but user id, sid, callback
    // and device id stay in the object.
    EXPECT_EQ(p->userId(), "1001");
    EXPECT_EQ(p->sid(), "korvanio");
    EXPECT_EQ(p->callbackUrl(), "https://svc.example/sts");
    EXPECT_EQ(p->deviceId(), "0123456789ABCDEF");

    std::vector<std::string> left;
    for (const auto& c : platform::CookieStore::shared()->cookies()) left.push_back(c.name);
    // The list is compared whole and in order, so the session's own userId, passToken and deviceId
    // cookies must be gone too.
    EXPECT_EQ(left, (std::vector<std::string>{"ick", "ick_session"}));

    // The stored tokens are empty texts now.
    auto reloaded = KNPassport::initWithUserId("1001", std::string("korvanio"));
    EXPECT_FALSE(reloaded->loadFromLocalSettings());
    // In the logged-out object the token is none, but after a reload it is the empty text. Callers
    // have to treat both as "no token", as isSessionValid does.
    EXPECT_EQ(reloaded->passToken(), "");
    EXPECT_EQ(reloaded->serviceToken(), "");
    EXPECT_EQ(reloaded->nonce(), 0);
}

TEST_F(KNPassportTest, DescriptionMasksSecrets) {
    auto p = signedIn();
    p->setDeviceId("0123456789ABCDEF");
    std::string text = p->description();
    // With a start position of 0, rfind can only match at the very beginning, so this is a prefix
    // check.
    EXPECT_EQ(text.rfind("passport:0x", 0), 0u);
    EXPECT_NE(text.find(",\n userId:1001,\n sid:korvanio,\n deviceId:0123456789ABCDEF,\n passToken:"),
              std::string::npos);
    for (const char* secret : {"pass-token-value", "service-token-korvanio", "c2VjdXJpdHkkorvanio"}) {
        EXPECT_EQ(text.find(secret), std::string::npos);
    }
    EXPECT_EQ(text.substr(text.size() - 2), "\n ");

    auto empty = KNPassport::init();
    // A new session already carries the vendor's device id; it is removed so that this description
    // is built from an object without one.
    empty->setDeviceId(std::nullopt);
    EXPECT_NE(empty->description().find(" passToken:(null),\n serviceToken:(null),\n sSecurity:(null),\n "),
              std::string::npos);
    EXPECT_NE(text.find(" passToken:<set>,\n serviceToken:<set>,\n sSecurity:<set>,\n "), std::string::npos);
}

TEST_F(KNPassportTest, LoginMetadata) {
    // With no sid, the reset falls back to "passport". The callback comes from the session itself,
    // not from the "c" passed to the update.
    auto p = KNPassport::initWithUserId("1", std::nullopt);
    p->setCallbackUrl("https://cb");
    p->updateLoginRuntimeMetaData("x", "q", "s", "c");
    p->resetLoginRuntimeMetaData();
    auto meta = p->loginRuntimeMetaData();
    EXPECT_EQ(meta.sid(), "passport");
    EXPECT_EQ(meta.callback(), "https://cb");
    EXPECT_EQ(meta.qs(), std::nullopt);
    // A copy: changing it leaves the session's record alone.
    meta.setQs("changed");
    EXPECT_EQ(p->loginRuntimeMetaData().qs(), std::nullopt);
}

// The readers throw their results away, so a data race shows only as a crash or in a race
// detector. Each setter is a call of its own, and a reader may well see token-5 beside security-4;
// the test does not ask for fields that match each other.
TEST_F(KNPassportTest, FieldsMayBeUsedFromSeveralThreads) {
    auto p = signedIn();
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                (void)p->isSessionValid();
                (void)p->description();
                (void)p->uniqueIdentifier();
                (void)KNPassport::jsonObjectQZ(p, std::nullopt);
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        p->setServiceToken("token-" + std::to_string(i));
        p->setSSecurity("security-" + std::to_string(i));
        p->setNonce(i);
        p->setCallbackUrl("https://cb/" + std::to_string(i));
    }
    // Must come before the joins: the readers loop until they see it, and join would otherwise
    // wait for ever.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(p->serviceToken(), "token-199");
    EXPECT_EQ(p->nonce(), 199);
}
