/*
 * Checks the parts of the network engine that work without sending anything: host choice, URLs,
 * User-Agent texts, RPC ids, the server time difference and cookies. Several of these read
 * process-wide state, namely the current account, the shared cookie store, the device facts and
 * the app settings. The fixture therefore puts known device facts in place and clears account and
 * cookies around each test. A test then loads an account or changes a setting before it calls the
 * engine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/QZAccount.h"
#include "cloud/QZNetworkEngine.h"
#include "cloud/QZPassportManager.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatSDK.h"
#include "platform/Clock.h"
#include "platform/CookieStore.h"
#include "platform/DeviceFacts.h"
#include "testing/Sandbox.h"

using Text = std::optional<std::string>;

namespace {

class NetworkEngineTest : public ombrik::test::SandboxTest {
protected:
    void SetUp() override {
        facts_ = std::make_shared<platform::FakeDeviceFacts>();
        // Fixed values let the expected User-Agent strings be written out in full, whatever
        // machine runs the tests.
        facts_->systemVersionValue = "9.3.2";
        facts_->machineValue = "x86_64";
        platform::DeviceFacts::setShared(facts_);
        platform::CookieStore::shared()->deleteAllCookies();
        QZPassportManager::sharedSingleton()->setCurrentAccount(nullptr);
    }
    void TearDown() override {
        // Account, cookies and device facts outlive the test object, so anything left here would
        // reach the next test.
        QZPassportManager::sharedSingleton()->setCurrentAccount(nullptr);
        platform::CookieStore::shared()->deleteAllCookies();
        platform::DeviceFacts::setShared(nullptr);
    }

    // Makes the account current as well as returning it. No service token is set, which the cookie
    // test depends on.
    static std::shared_ptr<QZAccount> loadAccount(Text userId, Text country) {
        auto account = std::make_shared<QZAccount>();
        account->setUserId(std::move(userId));
        account->setCountryCode(std::move(country));
        account->setState(QZAccount::StateValid);
        QZPassportManager::sharedSingleton()->setCurrentAccount(account);
        return account;
    }

    // Matches by name on every domain, so one name can give several cookies.
    static std::vector<platform::HttpCookie> cookiesNamed(const std::string& name) {
        std::vector<platform::HttpCookie> found;
        for (const auto& c : platform::CookieStore::shared()->cookies()) {
            if (c.name == name) found.push_back(c);
        }
        return found;
    }

    std::shared_ptr<platform::FakeDeviceFacts> facts_;
};

// A valid code becomes a label in front of the host, so "sg" gives sg.api.iot.test. No code, an
// empty one and "cn" all use the plain host. The "s@" row has the right length and fails only on
// its second character, so checking the length would not be enough.
TEST_F(NetworkEngineTest, CountryCodeChoosesTheHostLabelOnlyWhenItIsAPlainTwoLetterCode) {
    struct Case {
        Text code;
        const char* root;
    };
    const Case cases[] = {
        {std::nullopt, "https://api.iot.test/app"},
        {std::string(""), "https://api.iot.test/app"},
        {std::string("cn"), "https://api.iot.test/app"},
        {std::string("sg"), "https://sg.api.iot.test/app"},
        {std::string("us"), "https://us.api.iot.test/app"},
        // Anything that is not two lower-case letters can't change the host.
        {std::string("CN"), "https://api.iot.test/app"},
        {std::string("evil.example/x#"), "https://api.iot.test/app"},
        {std::string("s"), "https://api.iot.test/app"},
        {std::string("s@"), "https://api.iot.test/app"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QZNetworkEngine::baseUrlWithCountryCode(c.code), c.root) << c.code.value_or("(none)");
    }
}

// One engine object gives three different answers, so the account and the host setting are looked
// up on each call and not kept from construction. The region label is put in front of the
// configured host too.
TEST_F(NetworkEngineTest, FullUrlFollowsTheCurrentAccountAndTheHostSetting) {
    auto engine = std::make_shared<QZNetworkEngine>();
    EXPECT_EQ(engine->fullURLWithCommand("/home/device_list"), "https://api.iot.test/app/home/device_list");
    loadAccount(std::string("1000001"), std::string("sg"));
    EXPECT_EQ(engine->fullURLWithCommand("/home/rpc/123"), "https://sg.api.iot.test/app/home/rpc/123");
    sandbox().setInfo(QZNetworkEngine::kIoTCloudHostKey, platform::Value("cloud.example.test"));
    EXPECT_EQ(engine->fullURLWithCommand("/home/rpc/123"), "https://sg.cloud.example.test/app/home/rpc/123");
}

TEST_F(NetworkEngineTest, UserAgentCarriesSystemVersionMachineDeviceIdAndUser) {
    sandbox().setInfo("CFBundleShortVersionString", platform::Value("3.4.5"));
    std::string deviceId = ZoStatSDK::getDeviceID();
    std::transform(deviceId.begin(), deviceId.end(), deviceId.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });

    // Without an account the last field is the literal text "(null)", so the number of fields
    // stays the same.
    EXPECT_EQ(QZNetworkEngine::getOmbrikUserAgent(), "iOS-9.3.2-3.4.5-x86_64--" + deviceId + "-(null)");
    loadAccount(std::string("1000002"), std::string("cn"));
    EXPECT_EQ(QZNetworkEngine::getOmbrikUserAgent(), "iOS-9.3.2-3.4.5-x86_64--" + deviceId + "-1000002");
    // The web view variant carries the same facts as name/value pairs separated by spaces.
    EXPECT_EQ(QZNetworkEngine::getOmbrikWebViewUserAgent(),
              "iOS/9.3.2 Ombrik/3.4.5 iPhone/x86_64 DeviceId/" + deviceId + " UserId/1000002");
}

TEST_F(NetworkEngineTest, RpcIdsStartAtOneAndSkipZeroWhenWrapping) {
    auto engine = std::make_shared<QZNetworkEngine>();
    EXPECT_EQ(engine->getRPCNonce(), 1);
    EXPECT_EQ(engine->getRPCNonce(), 2);
    // The value set here is the last id handed out. From -1 the next step would be 0, which is
    // skipped, so the result is 1.
    engine->setRPCNonceForTesting(-1);
    EXPECT_EQ(engine->getRPCNonce(), 1);
    // Past the largest value the counter wraps to the smallest, so ids can be negative and callers
    // can't take the sign as an error mark.
    engine->setRPCNonceForTesting(INT64_MAX);
    EXPECT_EQ(engine->getRPCNonce(), INT64_MIN);
}

TEST_F(NetworkEngineTest, RpcIdsAreNeverHandedOutTwiceAcrossThreads) {
    auto engine = std::make_shared<QZNetworkEngine>();
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    // One list per thread, created before the threads start, means that only the engine's counter
    // is shared and the test needs no lock of its own.
    std::vector<std::vector<std::int64_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) seen[t].push_back(engine->getRPCNonce());
        });
    }
    for (auto& th : threads) th.join();
    std::vector<std::int64_t> all;
    for (const auto& s : seen) all.insert(all.end(), s.begin(), s.end());
    std::sort(all.begin(), all.end());
    // adjacent_find compares neighbours only, so the ids have to be sorted before duplicates can
    // be found this way.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    // Four threads with 500 ids each make 2000. A highest id of exactly 2000 shows that no number
    // was skipped.
    EXPECT_EQ(all.back(), kThreads * kEach);
}

TEST_F(NetworkEngineTest, ServerTimeSetsTheDifferenceAndNoDateKeepsIt) {
    // A clock that stands still makes the difference exact: 1700000030 minus 1700000000 is 30.
    auto clock = std::make_shared<platform::ManualClock>(1'700'000'000.0);
    platform::Clock::setShared(clock);
    auto engine = std::make_shared<QZNetworkEngine>();
    EXPECT_EQ(engine->timeDiffWithServer(), 0);
    engine->setServerTime(1'700'000'030.0);
    EXPECT_DOUBLE_EQ(engine->timeDiffWithServer(), 30);
    // A reply without a date must not reset the difference to zero; the last known value stays in
    // use.
    engine->setServerTime(std::nullopt);
    EXPECT_DOUBLE_EQ(engine->timeDiffWithServer(), 30);
    platform::Clock::setShared(nullptr);

    // The result is in seconds since 1970 in GMT. Text that is not a date gives no value, which
    // setServerTime accepts as "keep the old difference".
    EXPECT_EQ(QZNetworkEngine::dateFromString("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777.0);
    EXPECT_EQ(QZNetworkEngine::dateFromString("yesterday"), std::nullopt);
}

// The loaded account has no service token, so the older cookie must survive and not be overwritten
// with an empty one. The cookies are set on .api.iot.test without the region label, and that
// domain also covers sg.api.iot.test.
TEST_F(NetworkEngineTest, RequestCookiesGoOnTheCloudDomainAndAMissingTokenKeepsTheOldOne) {
    platform::HttpCookie old;
    old.name = "serviceToken";
    old.value = "older-token";
    old.domain = ".api.iot.test";
    platform::CookieStore::shared()->setCookies({old});

    loadAccount(std::string("1000001"), std::string("sg"));
    QZNetworkEngine::setRequestCookies();

    auto tokens = cookiesNamed("serviceToken");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].value, "older-token");
    auto users = cookiesNamed("userId");
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].value, "1000001");
    EXPECT_EQ(users[0].domain, ".api.iot.test");
    // A session cookie has no expiry date, so the user id is not meant to outlast the session.
    EXPECT_TRUE(users[0].isSessionOnly());
    EXPECT_FALSE(users[0].secure);
    // The locale goes to the cloud and to the web home.
    auto locales = cookiesNamed("locale");
    ASSERT_EQ(locales.size(), 2u);
    EXPECT_EQ(locales[0].value, "en");
}

// The two cookies differ only in their domain. Only the one on account.test may go, so the name
// alone does not decide what is removed.
TEST_F(NetworkEngineTest, LoginCookiesAreClearedByName) {
    loadAccount(std::string("1000001"), std::string("sg"));
    platform::HttpCookie pass;
    pass.name = "passToken";
    pass.value = "p";
    pass.domain = "account.test";
    platform::HttpCookie elsewhere = pass;
    elsewhere.domain = "other.test";
    platform::CookieStore::shared()->setCookies({pass, elsewhere});
    QZNetworkEngine::clearLoginCookies();
    auto left = cookiesNamed("passToken");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].domain, "other.test");
}

TEST_F(NetworkEngineTest, AppIdIsKept) {
    auto engine = std::make_shared<QZNetworkEngine>();
    // Before registration there is no id at all, which is distinct from an empty text.
    EXPECT_EQ(engine->appId(), std::nullopt);
    engine->registerAppId("app-1");
    EXPECT_EQ(engine->appId(), "app-1");
}

}  // namespace
