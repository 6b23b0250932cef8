// The server-side send API: message forms, argument checks and sends against
// the simulator.
#include <gtest/gtest.h>

#include "PushKitFixture.h"
#include "ZoPushSDK/ZoPushNetworkServerUtils.h"
#include "ZoPushSDK/ZoPushSDKPreferenceUtil.h"
#include "ZoPushSDK/ZoPushServerSDK.h"

namespace pushkit_test {
namespace {

// Tests that drive the server-side send API from message objects down to the HTTP requests that
// the simulator records. The delegate keeps each callback as a Call tagged "send" or "stats". The
// fixture's controller reports to that delegate, so tests read results there and read the outgoing
// traffic from service(). Refused arguments are checked straight after the call, while real sends
// need waitForCalls to run the loop first. The recorded calls pile up over a test, so later steps
// index them by position.
class RecordingServerDelegate : public ZoPushServerSDKDelegate {
  public:
    struct Call {
        std::string kind;
        std::int32_t code;
        Value data;
    };
    void zoPushServerSendWithResult(std::int32_t code, const Value& data) override {
        calls.push_back({"send", code, data});
    }
    void zoPushServerStatsWithResult(std::int32_t code, const Value& data) override {
        calls.push_back({"stats", code, data});
    }
    std::vector<Call> calls;
};

TEST(ZoPushMessageForms, IosAndAndroidForms) {
    ZoPushIOSMessage ios(std::string("title"), std::string("desc"));
    ios.setBadge(5);
    ios.setSound("ding.caf");
    // One call has an empty key and the other an empty value; either is enough for the item to be
    // dropped.
    ios.addExtraItem("", "x");
    ios.addExtraItem("k", "");
    // Comparing the whole dictionary also checks what is absent: the title given to the
    // constructor and both half-empty extras. Numbers are held as text here, so badge 5 becomes
    // "5".
    EXPECT_EQ(ios.getMessage(), Value(platform::Dictionary{{"description", Value("desc")},
                                                           {"timeToLive", Value("0")},
                                                           {"extra.badge", Value("5")},
                                                           {"extra.sound_url", Value("ding.caf")}}));
    // The TTL is set in seconds and held in milliseconds: 1.5 becomes "1500".
    ios.setTTL(1.5);
    EXPECT_EQ(ios.getMessage().getString("timeToLive"), "1500");

    // Without a title and description their keys are left out, while the four numeric settings
    // still appear with "0".
    ZoPushAndroidMessage bare(std::nullopt, std::nullopt);
    EXPECT_EQ(bare.getMessage(), Value(platform::Dictionary{{"notify_type", Value("0")},
                                                            {"time_to_live", Value("0")},
                                                            {"pass_through", Value("0")},
                                                            {"notify_id", Value("0")}}));
    ZoPushAndroidMessage android(std::string("t"), std::string("d"));
    android.setTTL(3600);
    android.setPayload(std::string("p"));
    android.setCollapseKey(std::string(""));
    android.setNotifyType(2);
    android.addExtraItem("k", "v");
    // Setting the same key again replaces the value, so "extra.k" ends as "w".
    android.addExtraItem("k", "w");
    Value form = android.getMessage();
    // 3600 seconds times 1000, read back as a number.
    EXPECT_EQ(form.getDouble("time_to_live"), 3600000);
    EXPECT_EQ(form.getInt("notify_type"), 2);
    EXPECT_EQ(form.getString("title"), "t");
    EXPECT_EQ(form.getString("payload"), "p");
    // An empty collapse key counts as not set.
    EXPECT_FALSE(form.contains("collapse_key"));
    EXPECT_EQ(form.getString("extra.k"), "w");
    // The base message has a null form, not an empty dictionary, so code that merges forms must
    // accept null.
    EXPECT_TRUE(ZoPushMessage().getMessage().isNull());
}

class ZoPushServerSDKTest : public PushKitTest {
  protected:
    ZoPushServerSDKTest() : PushKitTest("127.0.0.65") {}
    void SetUp() override {
        PushKitTest::SetUp();
        // Without a secret for the platform a request goes out with no Authorization header, and
        // the header checks below would fail.
        sandbox().setInfo("ZoSDKAppSecretIOS", Value(service().app().secretIos));
        sandbox().setInfo("ZoSDKAppSecretANDROID", Value(service().app().secretAndroid));
        controller_ = std::make_shared<ZoPushServerSDKController>(std::make_shared<ZoPushNetworkServerUtils>());
        delegate_ = std::make_shared<RecordingServerDelegate>();
        controller_->setDelegate(delegate_);
    }
    // The count covers all calls since SetUp, not just new ones, so successive sends in one test
    // wait for 1, 2, 3 and so on.
    bool waitForCalls(std::size_t n) { return runUntil([&] { return delegate_->calls.size() >= n; }); }
    std::shared_ptr<ZoPushServerSDKController> controller_;
    std::shared_ptr<RecordingServerDelegate> delegate_;
};

TEST_F(ZoPushServerSDKTest, BadArgumentsAreRefusedAtOnceWithoutTraffic) {
    auto message = std::make_shared<ZoPushIOSMessage>(std::string("t"), std::string("d"));
    std::shared_ptr<const ZoPushMessage> none;
    // Each entry but the last spoils one argument: a missing or empty target, an empty list, a
    // string where a list belongs, a null message or a missing end date. The last has valid dates
    // and is refused for the run mode alone.
    const std::function<void()> calls[] = {
        [&] { controller_->sendWithRegid(std::nullopt, message); },
        [&] { controller_->sendWithRegid(std::string(), message); },
        [&] { controller_->sendWithRegid(std::string("r"), none); },
        [&] { controller_->sendWithRegidList(Value::list(), message); },
        [&] { controller_->sendWithRegidList(Value(std::string("r")), message); },
        [&] { controller_->sendWithAlias(std::string(), message); },
        [&] { controller_->sendWithAlias(std::string("a"), none); },
        [&] { controller_->sendWithAliasList(Value(platform::List{Value("a")}), none); },
        [&] { controller_->sendWithTopic(std::string(), message); },
        [&] { controller_->sendWithTopic(std::string("t"), none); },
        [&] { controller_->getSendStatsWithStart(std::string("20160101"), std::nullopt); },
        // Counters only in the run mode "online".
        [&] { controller_->getSendStatsWithStart(std::string("20160101"), std::string("20160102")); },
    };
    std::size_t n = 0;
    for (const auto& call : calls) {
        SCOPED_TRACE(n);
        call();
        // The loop is not run between the call and this check, so the refusal has to arrive before
        // the call returns. The exact count also rules out a second callback.
        ASSERT_EQ(delegate_->calls.size(), ++n);
        // This holds for the two statistics calls as well: their refusal comes through the send
        // callback, not the stats one.
        EXPECT_EQ(delegate_->calls.back().kind, "send");
        EXPECT_EQ(delegate_->calls.back().code, -5);
        EXPECT_TRUE(delegate_->calls.back().data.isNull());
    }
    EXPECT_TRUE(service().requests().empty());
}

TEST_F(ZoPushServerSDKTest, SendsCarryTheFormAndTheSecretOfThePlatform) {
    auto ios = std::make_shared<ZoPushIOSMessage>(std::string("t"), std::string("d"));
    controller_->sendWithRegidList(Value(platform::List{Value("r1"), Value("r2")}), ios);
    ASSERT_TRUE(waitForCalls(1));
    EXPECT_EQ(delegate_->calls[0].code, 0);
    // A list of targets is joined with commas into one value.
    EXPECT_EQ(delegate_->calls[0].data.getString("regid"), "r1,r2");
    EXPECT_TRUE(delegate_->calls[0].data.getString("id"));
    auto sent = service().requests("/v2/message/regid").at(0);
    EXPECT_EQ(sent.formField("registration_id"), "r1,r2");
    EXPECT_EQ(sent.formField("description"), "d");
    // The platform entry serves to pick the secret and is taken out before the form is sent.
    EXPECT_FALSE(sent.formField("platform"));
    EXPECT_FALSE(sent.formField("title"));
    EXPECT_EQ(sent.header("Authorization"), "key=" + service().app().secretIos);

    // A plain message goes as "android" and adds nothing.
    controller_->sendWithAlias(std::string("al"), std::make_shared<ZoPushMessage>());
    ASSERT_TRUE(waitForCalls(2));
    EXPECT_EQ(delegate_->calls[1].data.getString("alias"), "al");
    auto alias = service().requests("/v2/message/alias").at(0);
    EXPECT_EQ(alias.form.size(), 1u);
    EXPECT_EQ(alias.header("Authorization"), "key=" + service().app().secretAndroid);

    controller_->sendWithTopic(std::string("news"), std::make_shared<ZoPushAndroidMessage>(std::nullopt, std::nullopt));
    ASSERT_TRUE(waitForCalls(3));
    // Unlike the regid and alias replies, the topic reply does not name its target.
    EXPECT_FALSE(delegate_->calls[2].data.contains("topic"));
    EXPECT_EQ(service().requests("/v2/message/topic").at(0).formField("notify_id"), "0");

    sandbox().setInfo("ZoSDKRun", Value(std::string("online")));
    // A network object keeps the URL prefix it first worked out, so the new run mode gets a fresh
    // controller and network object.
    auto online = std::make_shared<ZoPushServerSDKController>(std::make_shared<ZoPushNetworkServerUtils>());
    online->setDelegate(delegate_);
    online->getSendStatsWithStart(std::string("20160101"), std::string("20160102"));
    // The new controller reports to the same delegate, so its first callback is the fourth call.
    ASSERT_TRUE(waitForCalls(4));
    EXPECT_EQ(delegate_->calls[3].kind, "stats");
    EXPECT_EQ(delegate_->calls[3].code, 0);
    auto stats = service().requests("/v1/stats/message/counters").at(0);
    EXPECT_EQ(stats.method, "GET");
    EXPECT_EQ(stats.queryItem("start_date"), "20160101");
    EXPECT_EQ(stats.queryItem("restricted_package_name"), ombrik::test::Sandbox::kBundleIdentifier);
    EXPECT_FALSE(stats.queryItem("platform"));
}

TEST_F(ZoPushServerSDKTest, RegistrationStoresTheFlagWithoutResetting) {
    // Registration overwrites this flag with "debug". The user id set next must survive, which
    // shows that the changed flag clears no stored identity.
    ZoPushSDKPreferenceUtil::setKeyStringValue(ZoPushSDKPreferenceUtil::kServiceUrlFlag, std::string("online"));
    ZoPushSDKPreferenceUtil::setKeyStringValue(ZoPushSDKPreferenceUtil::kUserId, std::string("1"));
    ZoPushServerSDK::registerZoPushServer(delegate_);
    EXPECT_EQ(ZoPushSDKPreferenceUtil::getStringWithKey(ZoPushSDKPreferenceUtil::kServiceUrlFlag), "debug");
    EXPECT_EQ(ZoPushSDKPreferenceUtil::getStringWithKey(ZoPushSDKPreferenceUtil::kUserId), "1");
    // The static call reports to the delegate given at registration, and at once, so back() can be
    // read without waiting.
    ZoPushServerSDK::sendWithRegid(std::string(), std::make_shared<ZoPushMessage>());
    EXPECT_EQ(delegate_->calls.back().code, -5);
}

}  // namespace
}  // namespace pushkit_test
