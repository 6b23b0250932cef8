/*
 * Checks the values the analytics kit reports about the application, device, network and user, and
 * where each comes from: the sandbox's bundle info, fake device and network facts, or the
 * keychain. Most tests set a source and then call a static getter, often several times in one test
 * with the source changed in between. The device identifier is the stateful case, since it is
 * created on demand, kept in the keychain and shared with other applications. The fixture removes
 * the fakes and clears the channel after each test.
 */
#include <gtest/gtest.h>

#include "diagnostics/ZoAnalyticsSDK/ZoANetworkUtils.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatCoreParam.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatSDK.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatSettings.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatSharedDeviceIdentifier.h"
#include "platform/DeviceFacts.h"
#include "platform/Environment.h"
#include "platform/Keychain.h"
#include "platform/NetworkFacts.h"
#include "testing/Sandbox.h"

using platform::Value;
using Status = platform::NetworkFacts::ReachabilityStatus;

namespace {

class ZoStatCoreParamTest : public ombrik::test::SandboxTest {
  protected:
    void SetUp() override {
        device_ = std::make_shared<platform::FakeDeviceFacts>();
        network_ = std::make_shared<platform::FakeNetworkFacts>();
        platform::DeviceFacts::setShared(device_);
        platform::NetworkFacts::setShared(network_);
    }
    void TearDown() override {
        platform::DeviceFacts::setShared(nullptr);
        platform::NetworkFacts::setShared(nullptr);
        // The channel is static, and ApplicationFactsFromTheBundle expects it to be unset at its
        // start.
        ZoStatCoreParam::setChannel(std::nullopt);
    }

    std::shared_ptr<platform::FakeDeviceFacts> device_;
    std::shared_ptr<platform::FakeNetworkFacts> network_;
};

}  // namespace

// The text must equal "online" as a whole, with upper and lower case treated alike. Everything
// else tried here means "debug": a trailing space, an empty text, a number and a missing value.
TEST_F(ZoStatCoreParamTest, RunModeFromTheBundle) {
    struct Case {
        Value run;
        const char* flag;
    } cases[] = {
        {"online", "online"}, {"Online", "online"}, {"ONLINE", "online"}, {"online ", "debug"},
        {"debug", "debug"},   {"", "debug"},        {Value(1), "debug"},  {Value(), "debug"},
    };
    for (const auto& c : cases) {
        sandbox().setInfo(ZoStatCoreParam::kRunKey, c.run);
        EXPECT_EQ(ZoStatCoreParam::getServiceURLFlag(), c.flag) << c.run.debugDescription();
        EXPECT_EQ(ZoStatCoreParam::isDistribution(), std::string(c.flag) == "online");
    }
}

TEST_F(ZoStatCoreParamTest, ApplicationFactsFromTheBundle) {
    // Missing bundle keys give empty texts instead of failing.
    EXPECT_EQ(ZoStatCoreParam::getAppID(), "");
    EXPECT_EQ(ZoStatCoreParam::getAppToken(), "");
    sandbox().setInfo("ZoSDKAppID", "2882303761517");
    sandbox().setInfo("ZoSDKAppKey", "5841751736517");
    sandbox().setInfo("CFBundleVersion", "412");
    EXPECT_EQ(ZoStatCoreParam::getAppID(), "2882303761517");
    EXPECT_EQ(ZoStatCoreParam::getAppToken(), "5841751736517");
    EXPECT_EQ(ZoStatCoreParam::getAppVersion(), "412");
    EXPECT_EQ(ZoStatCoreParam::getAppPackageName(), sandbox().bundleIdentifier());
    // The kit's own version, which does not follow the bundle version of 412 set above.
    EXPECT_EQ(ZoStatCoreParam::getSDKVersion(), "2.1.150812");

    EXPECT_FALSE(ZoStatCoreParam::getChannel());
    ZoStatCoreParam::setChannel(std::string("store"));
    EXPECT_EQ(ZoStatCoreParam::getChannel(), "store");
}

TEST_F(ZoStatCoreParamTest, DeviceFacts) {
    device_->systemVersionValue = "9.3.2";
    device_->machineValue = "iPhone8,1";
    device_->preferredLanguagesValue = {"zh-Hans-CN", "en-US"};
    EXPECT_EQ(ZoStatCoreParam::getDevicePlatform(), "ios9.3.2");
    EXPECT_EQ(ZoStatCoreParam::getDeviceModel(), "iPhone8,1");
    // The fake's machine value answers this name, so it agrees with getDeviceModel. A name that is
    // not known gives an empty text.
    EXPECT_EQ(ZoStatCoreParam::getSysCTL("hw.machine"), "iPhone8,1");
    EXPECT_FALSE(ZoStatCoreParam::getSysCTL("kern.osversion").empty());
    EXPECT_EQ(ZoStatCoreParam::getSysCTL("no.such.value"), "");
    // The first preferred language is reported unshortened, region included.
    EXPECT_EQ(ZoStatCoreParam::getSystemLanguage(), "zh-Hans-CN");

    device_->systemVersionValue = "";
    device_->preferredLanguagesValue = {};
    // The prefix stays even when the system version is empty.
    EXPECT_EQ(ZoStatCoreParam::getDevicePlatform(), "ios");
    EXPECT_EQ(ZoStatCoreParam::getSystemLanguage(), "");

    const std::string parent = ZoStatCoreParam::getProcessName();
    EXPECT_FALSE(parent.empty());
    EXPECT_LE(parent.size(), 16u);
}

// Wi-Fi is looked at first, and each status tried other than NotReachable counts as "WIFI", even
// Unknown. Next, no internet gives "NULL". System version 6.1 then gives "MOBILE" whatever the
// radio says. On 9.3 the prefix CTRadioAccessTechnology is cut off, turning
// CTRadioAccessTechnologyLTE into "LTE"; a radio text without that prefix, or none, gives "NULL".
TEST_F(ZoStatCoreParamTest, NetworkType) {
    struct Case {
        Status wifi;
        Status internet;
        const char* version;
        std::optional<std::string> radio;
        const char* type;
    } cases[] = {
        {Status::ViaWiFi, Status::ViaWWAN, "9.3", "CTRadioAccessTechnologyLTE", "WIFI"},
        {Status::Unknown, Status::NotReachable, "9.3", std::nullopt, "WIFI"},
        {Status::NotReachable, Status::NotReachable, "9.3", "CTRadioAccessTechnologyLTE", "NULL"},
        {Status::NotReachable, Status::ViaWWAN, "6.1", "CTRadioAccessTechnologyLTE", "MOBILE"},
        {Status::NotReachable, Status::ViaWWAN, "9.3", "CTRadioAccessTechnologyLTE", "LTE"},
        {Status::NotReachable, Status::ViaWWAN, "9.3", "CTRadioAccessTechnologyHSDPA", "HSDPA"},
        {Status::NotReachable, Status::ViaWWAN, "9.3", "LTE", "NULL"},
        {Status::NotReachable, Status::ViaWWAN, "9.3", std::nullopt, "NULL"},
    };
    for (const auto& c : cases) {
        // All four sources are set for each case, so nothing carries over from the one before.
        network_->localWiFiStatusValue = c.wifi;
        network_->internetStatusValue = c.internet;
        network_->radioAccessTechnologyValue = c.radio;
        device_->systemVersionValue = c.version;
        EXPECT_EQ(ZoStatCoreParam::getNetType(), c.type) << c.type;
    }
}

// The two carrier codes are joined without a separator, "460" and "01" giving "46001". A part that
// is missing or empty adds nothing, and no carrier at all gives an empty text.
TEST_F(ZoStatCoreParamTest, Operator) {
    using Carrier = platform::NetworkFacts::Carrier;
    struct Case {
        std::optional<Carrier> carrier;
        const char* text;
    } cases[] = {
        {Carrier{"460", "01"}, "46001"},
        {Carrier{"460", std::nullopt}, "460"},
        {Carrier{"", "01"}, "01"},
        {std::nullopt, ""},
    };
    for (const auto& c : cases) {
        network_->carrierValue = c.carrier;
        EXPECT_EQ(ZoStatCoreParam::getOperate(), c.text);
    }
}

TEST_F(ZoStatCoreParamTest, DeviceIdentifierIsSharedBetweenApplications) {
    // The first call has to come up with an identifier. The later getters, under their different
    // names, must return that same one.
    const std::string id = ZoStatCoreParam::getDeviceID();
    EXPECT_TRUE(ZoStatSharedDeviceIdentifier::isWellFormed(id)) << id;
    EXPECT_EQ(ZoStatCoreParam::getDeviceIMEI(), id);
    EXPECT_EQ(ZoStatSDK::getDeviceID(), id);

    // Another application of the maker under the same root reads it from the
    // keychain (whatever it has in memory).
    auto keychain = platform::Keychain::defaultKeychain();
    ASSERT_TRUE(keychain);
    // Reads the keychain entry directly, which shows that the identifier was written there and not
    // just kept in memory.
    EXPECT_EQ(keychain->passwordForService(ZoStatSettings::kDefaultDeviceIdentifierService,
                                           ZoStatSharedDeviceIdentifier::kAccount),
              id);
}

TEST_F(ZoStatCoreParamTest, DeviceIdentifierStoredByAnotherApplication) {
    auto keychain = platform::Keychain::defaultKeychain();
    // Forty zeros are a well-formed identifier, so they are handed on and not replaced by a new
    // one.
    const std::string theirs(40, '0');  // a user who opted out: passed on as it is
    // Has to be stored before the first getDeviceID() call, which would otherwise create an
    // identifier of its own.
    ASSERT_EQ(keychain->setPassword(theirs, ZoStatSettings::kDefaultDeviceIdentifierService,
                                    ZoStatSharedDeviceIdentifier::kAccount),
              platform::Keychain::kSuccess);
    EXPECT_EQ(ZoStatSDK::getDeviceID(), theirs);
}

TEST_F(ZoStatCoreParamTest, MalformedDeviceIdentifierIsReplaced) {
    auto keychain = platform::Keychain::defaultKeychain();
    // The stored text has line breaks and characters outside the permitted digits, so it is not
    // well formed.
    ASSERT_EQ(keychain->setPassword("abc\r\nX-Injected: 1",
                                    ZoStatSettings::kDefaultDeviceIdentifierService,
                                    ZoStatSharedDeviceIdentifier::kAccount),
              platform::Keychain::kSuccess);
    const std::string id = ZoStatSDK::getDeviceID();
    EXPECT_TRUE(ZoStatSharedDeviceIdentifier::isWellFormed(id)) << id;
    // The replacement must also overwrite the keychain entry, or another application would go on
    // reading the malformed text.
    EXPECT_EQ(keychain->passwordForService(ZoStatSettings::kDefaultDeviceIdentifierService,
                                           ZoStatSharedDeviceIdentifier::kAccount),
              id);
}

// Well formed means exactly 40 lower-case hexadecimal digits: upper-case 'A', a length of 39 and
// the letter 'g' are each refused.
TEST(ZoStatSharedDeviceIdentifier, WellFormedTexts) {
    EXPECT_TRUE(ZoStatSharedDeviceIdentifier::isWellFormed(std::string(40, 'a')));
    EXPECT_TRUE(
        ZoStatSharedDeviceIdentifier::isWellFormed("0123456789abcdef0123456789abcdef01234567"));
    EXPECT_FALSE(ZoStatSharedDeviceIdentifier::isWellFormed(std::string(40, 'A')));
    EXPECT_FALSE(ZoStatSharedDeviceIdentifier::isWellFormed(std::string(39, 'a')));
    EXPECT_FALSE(ZoStatSharedDeviceIdentifier::isWellFormed(std::string(40, 'g')));
}

TEST_F(ZoStatCoreParamTest, KitSettingsFromTheBundle) {
    // A bundle without the host key (test bundles name a test host).
    sandbox().setInfo(ZoStatSettings::kServerHostKey, platform::Value());
    // Without a host in the bundle the prefix is built from the default host, and the scheme is
    // https in both cases.
    EXPECT_EQ(ZoANetworkUtils().getURLPerfix(),
              std::string("https://") + ZoStatSettings::kDefaultServerHost);
    EXPECT_EQ(ZoStatSettings::storeFolderName(), ZoStatSettings::kDefaultStoreFolder);
    sandbox().setInfo(ZoStatSettings::kServerHostKey, "stats.test");
    sandbox().setInfo(ZoStatSettings::kStoreFolderKey, "org.example.stats");
    // A new object picks up the changed host, so the base URL is kept by each transport and not
    // for the whole process.
    ZoANetworkUtils transport;
    EXPECT_EQ(transport.getURLPerfix(), "https://stats.test");
    // The base URL is kept once made.
    sandbox().setInfo(ZoStatSettings::kServerHostKey, "other.test");
    EXPECT_EQ(transport.getURLPerfix(), "https://stats.test");
    // The folder name is looked up anew on each call: it was the default above and now follows the
    // bundle.
    EXPECT_EQ(ZoStatSettings::storeFolderName(), "org.example.stats");
}
