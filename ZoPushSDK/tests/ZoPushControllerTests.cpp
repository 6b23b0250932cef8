// The controller's flows against the push-service simulator: registration,
// token registration, tags and cached lists, unregistration, recovery from
// 66007, the run-mode reset, the connection start and the notification intake.
#include <gtest/gtest.h>

#include "PushKitFixture.h"
#include "ZoPushSDK/KNXmppMessageFilter.h"
#include "ZoPushSDK/ZoPushNetState.h"
#include "ZoPushSDK/ZoPushNetWorkUtils.h"
#include "ZoPushSDK/ZoPushSDK.h"
#include "ZoPushSDK/ZoPushSDKController.h"
#include "ZoPushSDK/ZoPushSDKPreferenceUtil.h"
#include "platform/ApplicationNotifications.h"
#include "platform/NotificationCenter.h"
#include "testing/ManualTime.h"

namespace pushkit_test {
namespace {

using Json = pushsim::Json;
using Prefs = ZoPushSDKPreferenceUtil;
using Call = platform::RemoteNotifications::Call;

// Drives a controller through registration, tags, unregistration, error recovery and connection
// start, checking three things each time: the recorded delegate calls, the stored preferences
// (read through this helper) and the requests the simulator received. Refusals and answers from
// storage reach the delegate inside the call itself, while answers from the service need the main
// loop to run, so tests check the first kind directly and wait for the second. Connections are
// replaced by fakes that log the controller's orders. Most flows need a registered user and token
// first, which registerFully provides.
std::optional<std::string> stored(const char* key) { return Prefs::getStringWithKey(key); }

// A connector and channel that record what the controller asks of them.
struct FakeConnector : ZoPushXmppConnecting {
    ZoPushXmppAddress address;
    // Keeps the orders in the sequence they came, so a test can check that the channel is added
    // before the connect and that a replaced connector ends with a disconnect.
    std::vector<std::string> events;
    std::shared_ptr<ZoPushXmppChanneling> channel;
    void addXmppChannel(std::shared_ptr<ZoPushXmppChanneling> c) override {
        // The connector owns its channel, while the fake channel points back weakly, so the two do
        // not keep each other alive.
        channel = c;
        events.push_back("add");
    }
    void connectServer() override { events.push_back("connect"); }
    void disconnectServer() override { events.push_back("disconnect"); }
    void checkConnectionWhileBecomeActive() override { events.push_back("active"); }
    void checkConnectionWhileResignActive() override { events.push_back("resign"); }
};

struct FakeChannel : ZoPushXmppChanneling {
    std::weak_ptr<ZoPushXmppConnecting> connector;
    std::weak_ptr<ZoPushSDKDelegate> delegate;
    void setObjXmppConnector(std::weak_ptr<ZoPushXmppConnecting> c) override { connector = c; }
    void setObjConnectDelegate(std::weak_ptr<ZoPushSDKDelegate> d) override { delegate = d; }
};

// Holds on to each connector it makes, including replaced ones, so a test can still read the
// events of a connector the controller has let go. Channels are not listed here: a test reaches
// them through the connector they were added to.
struct FakeFactory : ZoPushXmppFactory {
    std::vector<std::shared_ptr<FakeConnector>> connectors;
    std::shared_ptr<ZoPushXmppConnecting> makeConnector(const ZoPushXmppAddress& address) override {
        auto connector = std::make_shared<FakeConnector>();
        connector->address = address;
        connectors.push_back(connector);
        return connector;
    }
    std::shared_ptr<ZoPushXmppChanneling> makeChannel() override { return std::make_shared<FakeChannel>(); }
};

class ZoPushControllerTest : public PushKitTest {
  protected:
    ZoPushControllerTest() : PushKitTest("127.0.0.64") {}
    // The base SetUp comes first so that the bundle settings and the shared fakes are in place
    // before the controller is created.
    void SetUp() override {
        PushKitTest::SetUp();
        controller_ = ZoPushSDKController::create(std::make_shared<ZoPushNetWorkUtils>());
        delegate_ = std::make_shared<RecordingDelegate>();
        controller_->setDelegate(delegate_);
    }
    // The fixture gives up its controller while the simulator and the shared fakes still exist,
    // and only then lets the base class take them away.
    void TearDown() override {
        controller_.reset();
        PushKitTest::TearDown();
    }

    // The count is the total since the delegate was made, not the number of new calls, so callers
    // take the current size and add what they expect. It also returns at once when that many calls
    // are already recorded.
    bool waitForCalls(std::size_t count) { return runUntil([&] { return delegate_->calls.size() >= count; }); }
    // Needs at least one recorded call, since back() on an empty vector is undefined.
    const RecordingDelegate::Call& last() const { return delegate_->calls.back(); }

    // Turns a JSON description into a simulator fault, where "path" picks the request to answer
    // differently and the other keys give the status, body or code. A description that does not
    // parse fails the test with the parser's message.
    void fault(Json json) {
        std::string error;
        auto parsed = pushsim::Fault::fromJson(json, &error);
        ASSERT_TRUE(parsed) << error;
        service().addFault(*parsed);
    }

    // Registration and token registration, both answered by the service.
    void registerFully(const std::string& token = "00ff10") {
        controller_->syncSDKFlag();
        controller_->requestRegisterZoPushWithLogName("registerZoPush:");
        ASSERT_TRUE(waitForCalls(delegate_->calls.size() + 1));
        controller_->reqeustRegisterToken(token, std::string("bindDeviceToken:"));
        // Reading the size after the request works because the service's answer can only be
        // recorded once the loop runs. It needs a token that is not yet stored: a stored one is
        // answered inside the call, and the wait would then look for a further call that never
        // comes.
        const std::size_t before = delegate_->calls.size();
        ASSERT_TRUE(waitForCalls(before + 1));
        ASSERT_EQ(last().kind, "succ");
    }

    std::shared_ptr<ZoPushSDKController> controller_;
    std::shared_ptr<RecordingDelegate> delegate_;
};

TEST_F(ZoPushControllerTest, RegistrationStoresTheUserAndIsAnsweredFromStorageAfterwards) {
    controller_->syncSDKFlag();
    controller_->requestRegisterZoPushWithLogName("registerZoPush:");
    // Sent while the first request is still unanswered, so it gets -4 within the call, ahead of
    // the first one's success. That makes two calls in total, refusal first.
    controller_->requestRegisterZoPushWithLogName("registerZoPush:");
    ASSERT_EQ(delegate_->calls.size(), 1u);  // the second is refused at once
    EXPECT_EQ(last().code, -4);
    EXPECT_TRUE(last().data.isNull());
    ASSERT_TRUE(waitForCalls(2));
    EXPECT_EQ(last().kind, "succ");
    EXPECT_EQ(last().selector, "registerZoPush:");
    // The id is 2^53 + 1, the first whole number a double cannot hold. A detour through a double
    // would give ...992, so this shows that the id stays an integer from the reply to the stored
    // text.
    EXPECT_EQ(last().data.find("userId")->asUInt(), 9007199254740993ull);
    EXPECT_EQ(stored(Prefs::kUserId), "9007199254740993");
    EXPECT_TRUE(stored(Prefs::kUserSecurity));
    EXPECT_TRUE(stored(Prefs::kUserToken));
    // The fixture sets no ZoSDKRun, and syncSDKFlag then stores "debug".
    EXPECT_EQ(stored(Prefs::kServiceUrlFlag), "debug");
    EXPECT_EQ(stored(Prefs::kSdkVersion), "2.2.160531");

    auto form = service().requests("/pass/register").at(0);
    EXPECT_EQ(form.formField("appid"), service().app().appId);
    EXPECT_EQ(form.formField("platform"), "ios9.3.2");
    EXPECT_EQ(form.formField("sdkversion"), "2.2.160531");
    // The vendor identifier with its four dashes taken out, 36 characters down to 32.
    EXPECT_EQ(form.formField("devid"), "6F1C2B3A4D5E4F60817293A4B5C6D7E8");
    EXPECT_EQ(form.formField("appversion"), "42");
    EXPECT_EQ(controller_->notificationType(), 7u);
    // Two register requests led to one round of system calls, settings first and then remote
    // notifications. The request answered from storage below adds a second round, hence the four
    // calls at the end.
    EXPECT_EQ(notifications_->calls(), (std::vector<Call>{{Call::Kind::RegisterUserNotificationSettings, 7},
                                                          {Call::Kind::RegisterForRemoteNotifications, 0}}));

    // The user is stored by now, so the answer comes without running the loop, under the new
    // selector, and the service still has just one register request.
    controller_->requestRegisterZoPushWithLogName("registerZoPush:type:");
    ASSERT_EQ(delegate_->calls.size(), 3u);
    EXPECT_EQ(last().selector, "registerZoPush:type:");
    EXPECT_EQ(last().data.getString("userId"), "9007199254740993");
    EXPECT_TRUE(last().data.getString("ssecurity"));
    EXPECT_EQ(service().requests("/pass/register").size(), 1u);
    EXPECT_EQ(notifications_->calls().size(), 4u);
}

// On system version 7.1 the types go out in one call, instead of the settings call followed by a
// plain registration seen in the test above.
TEST_F(ZoPushControllerTest, OlderSystemsRegisterTheTypesDirectly) {
    notifications_->setSystemVersion(7.1);
    controller_->setNotificationType(3);
    controller_->registerAPNS();
    EXPECT_EQ(notifications_->calls(), (std::vector<Call>{{Call::Kind::RegisterForRemoteNotificationTypes, 3}}));
    EXPECT_EQ(controller_->notificationType(), 3u);
}

TEST_F(ZoPushControllerTest, NetworkStateFollowsTheRoute) {
    using Status = platform::NetworkFacts::ReachabilityStatus;
    // Unknown counts as no network, the same 0 as NotReachable. The value changes between rounds
    // on one shared object, so the state has to be read anew on each call.
    const std::pair<Status, std::int32_t> cases[] = {
        {Status::NotReachable, 0}, {Status::Unknown, 0}, {Status::ViaWiFi, 1}, {Status::ViaWWAN, 2}};
    for (const auto& [status, state] : cases) {
        network_->internetStatusValue = status;
        EXPECT_EQ(ZoPushNetState::sharedSingleton()->getNetworkStatus(), state);
    }
}

TEST_F(ZoPushControllerTest, TokenRegistrationChecksItsArgumentsAndStoresTheRegistration) {
    // No user is registered yet, but an empty token still gives -5 and not -100, so the token is
    // checked before the user.
    controller_->reqeustRegisterToken(std::string(), std::string("bindDeviceToken:"));
    EXPECT_EQ(last().code, -5);
    controller_->reqeustRegisterToken(std::string("00ff"), std::string("bindDeviceToken:"));
    EXPECT_EQ(last().code, -100);
    controller_->reqeustRegisterToken(std::string("00ff"), std::nullopt);
    EXPECT_EQ(delegate_->calls.size(), 2u);  // no log name: reported to nobody

    registerFully("00ff10");
    const auto regId = stored(Prefs::kRegId);
    ASSERT_TRUE(regId);
    EXPECT_EQ(last().data.getString("regid"), regId);
    EXPECT_TRUE(stored(Prefs::kRegSecret));
    // The registration time is kept as text, equal to the service's own JSON value written out.
    EXPECT_EQ(stored(Prefs::kRegAt), pushsim::Json(service().state()["registrations"][*regId]["regat"]).dump());
    EXPECT_EQ(stored(Prefs::kDeviceToken), "00ff10");
    auto sent = service().requests("/v1/ios/register").at(0);
    EXPECT_EQ(sent.formField("userid"), "9007199254740993");
    // A first registration has no id to send. The later request with a new token does carry one,
    // which lets the service tell an update from a new registration.
    EXPECT_FALSE(sent.formField("regid"));
    EXPECT_TRUE(sent.formField("resourceid"));

    // The same token again is answered from storage.
    const std::size_t before = delegate_->calls.size();
    controller_->reqeustRegisterToken(std::string("00ff10"), std::string("bindDeviceToken:"));
    ASSERT_EQ(delegate_->calls.size(), before + 1);
    EXPECT_EQ(last().data.getString("regid"), regId);
    EXPECT_EQ(service().requests("/v1/ios/register").size(), 1u);

    // A new token carries the stored registration id.
    controller_->reqeustRegisterToken(std::string("aa"), std::string("bindDeviceToken:"));
    controller_->reqeustRegisterToken(std::string("bb"), std::string("bindDeviceToken:"));
    EXPECT_EQ(last().code, -4);
    // Three calls since the count was taken: the answer from storage, the refusal of "bb" and the
    // reply for "aa". The request at index 1 is therefore the one for "aa".
    ASSERT_TRUE(waitForCalls(before + 3));
    EXPECT_EQ(service().requests("/v1/ios/register").at(1).formField("regid"), regId);
}

TEST_F(ZoPushControllerTest, ASuccessWithoutTheSecretStoresNothing) {
    controller_->requestRegisterZoPushWithLogName("registerZoPush:");
    ASSERT_TRUE(waitForCalls(1));
    // The reply says "ok" but has an id and a time without a secret. The delegate still hears a
    // success, yet neither the id nor the device token is stored, so no partial registration is
    // left behind.
    fault(Json{{"path", "/v1/ios/register"}, {"body", R"({"result":"ok","data":{"regid":"r1","regat":5}})"}});
    controller_->reqeustRegisterToken(std::string("00"), std::string("bindDeviceToken:"));
    ASSERT_TRUE(waitForCalls(2));
    EXPECT_EQ(last().kind, "succ");
    EXPECT_EQ(stored(Prefs::kRegId), std::nullopt);
    EXPECT_EQ(stored(Prefs::kDeviceToken), std::nullopt);
}

TEST_F(ZoPushControllerTest, TagsListsAndTheirCache) {
    // Puts the clock that dates the cached lists under the test's control. The waits for callbacks
    // still run in real time.
    ombrik::test::ManualTime time;
    controller_->requestSetAlias(std::string("a1"), "setAlias:");
    EXPECT_EQ(last().code, -101);
    registerFully();
    std::size_t n = delegate_->calls.size();

    controller_->requestSetAlias(std::string(), "setAlias:");
    EXPECT_EQ(last().code, -5);
    controller_->requestSetAlias(std::string("a1"), "setAlias:");
    controller_->requestSetAlias(std::string("a1"), "setAlias:");
    controller_->requestSetAccount(std::string("acc"), "setAccount:");
    // Four calls since n: the refusal of the empty alias at index n, then two alias answers and
    // the account answer. Index n + 1 is thus the first alias answer.
    ASSERT_TRUE(waitForCalls(n + 4));
    EXPECT_EQ(delegate_->calls[n + 1].data.getString("alias"), "a1");
    EXPECT_EQ(last().data.getString("account"), "acc");
    // Set twice, listed once: the local list does not take a duplicate.
    EXPECT_EQ(ZoPushSDK::getAllAlias(), (platform::List{Value("a1")}));
    EXPECT_EQ(Prefs::getDoubleWithKey(Prefs::kAliasListTTL), 0);
    EXPECT_EQ(service().requests("/v1/ios/command/set-account").at(0).formField("useraccount"), "acc");

    // The cache is stale (0): the list is asked for, then answered for 1800 s.
    auto listRequests = [&] { return service().requests("/v1/client/api/alias/all").size(); };
    n = delegate_->calls.size();
    controller_->requestAliasListWithLogName("getAllAliasAsync");
    ASSERT_TRUE(waitForCalls(n + 1));
    EXPECT_EQ(listRequests(), 1u);
    EXPECT_EQ(*last().data.getList("list"), (platform::List{Value("a1")}));
    // Despite its name, this preference holds the moment the list was fetched, not a length of
    // time. Age is the current time minus this value.
    EXPECT_EQ(Prefs::getDoubleWithKey(Prefs::kAliasListTTL), time.now());
    auto query = service().requests("/v1/client/api/alias/all").at(0);
    EXPECT_EQ(query.queryItem("appkey"), service().app().appToken);
    EXPECT_EQ(query.queryItem("regid"), stored(Prefs::kRegId));

    struct Step {
        double advance;
        std::size_t requests;
    };
    // The requests are running totals. At age 1799 the stored list still answers and the count
    // stays at 1; one second later the age is 1800, which is already too old, and the count goes
    // to 2. The fresh range is therefore from 0 up to but not including 1800.
    for (const Step step : {Step{1799, 1}, Step{1, 2}}) {
        SCOPED_TRACE(step.advance);
        time.advance(step.advance);
        n = delegate_->calls.size();
        controller_->requestAliasListWithLogName("getAllAliasAsync");
        ASSERT_TRUE(waitForCalls(n + 1));
        EXPECT_EQ(listRequests(), step.requests);
        EXPECT_EQ(last().code, 0);
    }
    // A clock set back gives a negative age: asked again.
    Prefs::setKeyDoubleValue(Prefs::kAliasListTTL, time.now() + 60);
    n = delegate_->calls.size();
    controller_->requestAliasListWithLogName("getAllAliasAsync");
    ASSERT_TRUE(waitForCalls(n + 1));
    EXPECT_EQ(listRequests(), 3u);

    // Topics: the service gets them trimmed, the cache as given.
    n = delegate_->calls.size();
    // The text splits into " ", "t1" and " t2". The service is sent "t1,t2", with the blank piece
    // dropped, while the cache keeps all three pieces with their spaces.
    controller_->requestSubscribe(ZoPushSDK::splitTopics(std::string(" ,t1, t2")), "subscribe:");
    ASSERT_TRUE(waitForCalls(n + 1));
    EXPECT_EQ(last().data.getString("topic"), "t1,t2");
    EXPECT_EQ(ZoPushSDK::getAllTopic(), (platform::List{Value(" "), Value("t1"), Value(" t2")}));
    // Here the pieces go out as given, with the space. They also match the cached spellings "t1"
    // and " t2" exactly, so both leave the cache and only the blank piece remains.
    controller_->requestUnsubscribe(ZoPushSDK::splitTopics(std::string("t1, t2")), "unsubscribe:");
    ASSERT_TRUE(waitForCalls(n + 2));
    EXPECT_EQ(service().requests("/v1/ios/unsubscribe").at(0).formField("topic"), "t1, t2");
    EXPECT_EQ(ZoPushSDK::getAllTopic(), (platform::List{Value(" ")}));
    controller_->requestSubscribe(ZoPushSDK::splitTopics(std::string("")), "subscribe:");
    EXPECT_EQ(last().code, -5);

    // A click report, with and without a message id.
    controller_->requestAppNotifyMsgID(std::nullopt, "openAppNotify:");
    controller_->requestAppNotifyMsgID(std::string("m1"), "openAppNotify:");
    // Five calls since n: the subscription, the unsubscription, the refusal of the empty text and
    // the two click reports.
    ASSERT_TRUE(waitForCalls(n + 5));
    auto clicks = service().requests("/v1/ios/notify");
    EXPECT_FALSE(clicks.at(0).formField("messageid"));
    EXPECT_EQ(clicks.at(1).formField("messageid"), "m1");
    EXPECT_EQ(clicks.at(1).formField("type"), "bar:click");
}

TEST_F(ZoPushControllerTest, UnregistrationEndsEverythingWhateverTheReply) {
    auto factory = std::make_shared<FakeFactory>();
    controller_->setXmppFactory(factory);
    // The online mode and enableConnect come before the registration so that a connector exists by
    // the time unregistration has to close it.
    sandbox().setInfo("ZoSDKRun", Value(std::string("online")));
    controller_->enableConnect();
    registerFully();
    controller_->requestSetAlias(std::string("a1"), "setAlias:");
    ASSERT_TRUE(waitForCalls(delegate_->calls.size() + 1));
    // The service fails the request, so what is cleared below cannot depend on a good reply.
    fault(Json{{"path", "/v1/ios/unregister"}, {"status", 500}, {"body", "down"}});

    const std::size_t n = delegate_->calls.size();
    controller_->requestUnregisterTokenWithLogName("unregisterZoPush");
    controller_->requestUnregisterTokenWithLogName("unregisterZoPush");
    EXPECT_EQ(last().code, -4);
    ASSERT_TRUE(waitForCalls(n + 2));
    // The failure is reported as -6, yet the registration, token and alias list are gone, the
    // connector is closed and the system registration is withdrawn. The user id stays, so a later
    // token registration need not register the user again.
    EXPECT_EQ(last().code, -6);
    EXPECT_EQ(stored(Prefs::kRegId), std::nullopt);
    EXPECT_EQ(stored(Prefs::kDeviceToken), std::nullopt);
    EXPECT_EQ(ZoPushSDK::getAllAlias(), std::nullopt);
    EXPECT_TRUE(stored(Prefs::kUserId));
    EXPECT_EQ(factory->connectors.back()->events.back(), "disconnect");
    EXPECT_EQ(notifications_->calls().back().kind, Call::Kind::UnregisterForRemoteNotifications);

    controller_->requestAliasListWithLogName("getAllAliasAsync");
    EXPECT_EQ(last().code, -101);
    // Nothing left to end: success at once, nothing sent.
    controller_->requestUnregisterTokenWithLogName("unregisterZoPush");
    EXPECT_EQ(last().code, 0);
    EXPECT_EQ(service().requests("/v1/ios/unregister").size(), 1u);
}

TEST_F(ZoPushControllerTest, UnregistrationWithoutADeviceTokenStillEndsTheRegistration) {
    registerFully();
    const auto regId = *stored(Prefs::kRegId);
    // Leaves a registration id without a token. The id alone is enough for the request, and the
    // service drops the registration.
    Prefs::setKeyStringValue(Prefs::kDeviceToken, std::nullopt);
    const std::size_t n = delegate_->calls.size();
    controller_->requestUnregisterTokenWithLogName("unregisterZoPush");
    ASSERT_TRUE(waitForCalls(n + 1));
    EXPECT_EQ(last().code, 0);
    EXPECT_EQ(service().requests("/v1/ios/unregister").at(0).formField("regid"), regId);
    EXPECT_FALSE(service().state()["registrations"].contains(regId));
    EXPECT_EQ(stored(Prefs::kRegId), std::nullopt);

    // A device token without a registration id is cleared locally.
    Prefs::setKeyStringValue(Prefs::kDeviceToken, std::string("00ff"));
    controller_->requestUnregisterTokenWithLogName("unregisterZoPush");
    EXPECT_EQ(last().code, 0);
    EXPECT_EQ(stored(Prefs::kDeviceToken), std::nullopt);
}

TEST_F(ZoPushControllerTest, Code66007RegistersTheStoredTokenAgain) {
    registerFully("00ff10");
    const auto oldRegId = *stored(Prefs::kRegId);
    controller_->requestSetAlias(std::string("a1"), "setAlias:");
    ASSERT_TRUE(waitForCalls(delegate_->calls.size() + 1));
    // Only the service forgets the registration. The controller still holds the old id and learns
    // of the loss from the next reply.
    ASSERT_TRUE(service().dropRegistration(oldRegId));

    std::size_t n = delegate_->calls.size();
    controller_->requestSetAlias(std::string("a2"), "setAlias:");
    ASSERT_TRUE(waitForCalls(n + 1));
    EXPECT_EQ(last().code, -5);
    EXPECT_EQ(last().data.find("code")->asInt(), 66007);
    EXPECT_EQ(last().data.getString("alias"), "a2");
    EXPECT_EQ(ZoPushSDK::getAllAlias(), std::nullopt);  // the caches went with the registration
    // The new registration runs on its own after the error callback, so the test waits for an id
    // to appear and then checks that it differs from the old one.
    ASSERT_TRUE(runUntil([&] { return stored(Prefs::kRegId).has_value(); }));
    EXPECT_NE(stored(Prefs::kRegId), oldRegId);
    auto again = service().requests("/v1/ios/register");
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].formField("devicetoken"), "00ff10");
    // The old id was cleared before the request was built, so the stored token is registered as
    // new and not as an update.
    EXPECT_FALSE(again[1].formField("regid"));
    EXPECT_EQ(delegate_->calls.size(), n + 1);  // the re-registration reports to nobody

    // The code as text does not count.
    fault(Json{{"path", "/v1/ios/command/set-alias"}, {"code", "66007"}});
    const auto regId = stored(Prefs::kRegId);
    n = delegate_->calls.size();
    controller_->requestSetAlias(std::string("a3"), "setAlias:");
    ASSERT_TRUE(waitForCalls(n + 1));
    EXPECT_EQ(last().code, -5);
    EXPECT_EQ(stored(Prefs::kRegId), regId);

    // A code far outside the integers is a large number, not 66007; a whole
    // double that is 66007 counts.
    service().clearFaults();
    fault(Json{{"path", "/v1/ios/command/set-alias"}, {"code", 1e300}});
    n = delegate_->calls.size();
    controller_->requestSetAlias(std::string("a3b"), "setAlias:");
    ASSERT_TRUE(waitForCalls(n + 1));
    EXPECT_EQ(last().code, -5);
    EXPECT_EQ(stored(Prefs::kRegId), regId);
    EXPECT_EQ(service().requests("/v1/ios/register").size(), 2u);
    service().clearFaults();
    fault(Json{{"path", "/v1/ios/command/set-alias"}, {"code", 66007.0}});
    n = delegate_->calls.size();
    controller_->requestSetAlias(std::string("a3c"), "setAlias:");
    ASSERT_TRUE(waitForCalls(n + 1));
    // Two waits, because the request reaches the service before its answer is stored. The next
    // step would otherwise begin with the registration still under way.
    ASSERT_TRUE(runUntil([&] { return service().requests("/v1/ios/register").size() == 3u; }));
    ASSERT_TRUE(runUntil([&] { return stored(Prefs::kRegId).has_value(); }));
    n = delegate_->calls.size();

    // Without a stored token nothing is sent.
    service().clearFaults();
    fault(Json{{"path", "/v1/ios/command/set-alias"}, {"code", 66007}});
    // With the token gone, 66007 still clears the registration id, but there is nothing to
    // register again and the count of register requests stays at 3.
    Prefs::setKeyStringValue(Prefs::kDeviceToken, std::nullopt);
    controller_->requestSetAlias(std::string("a4"), "setAlias:");
    ASSERT_TRUE(waitForCalls(n + 1));
    EXPECT_EQ(stored(Prefs::kRegId), std::nullopt);
    EXPECT_EQ(service().requests("/v1/ios/register").size(), 3u);
}

// The service's code as the reply's JSON gives it: a whole double is the
// code, a number beyond the integers' range is none (and no crash).
TEST_F(ZoPushControllerTest, ErrorCodeAsADoubleCountsOnlyWhenInRange) {
    // 9.3e18 lies just above the largest signed 64-bit integer, about 9.22e18, and the other two
    // are far outside on either side. Converting such a double to an integer is undefined in C++,
    // so the range has to be checked first.
    for (double code : {1e300, -1e300, 9.3e18}) {
        SCOPED_TRACE(code);
        // Stored again on each round, so that its survival shows the code was not taken for 66007.
        Prefs::setKeyStringValue(Prefs::kRegId, std::string("reg-1"));
        Value data = Value::dictionary();
        data.set("code", Value(code));
        controller_->operateError(data);
        EXPECT_EQ(stored(Prefs::kRegId), "reg-1");
    }
    Value data = Value::dictionary();
    data.set("code", Value(66007.0));
    controller_->operateError(data);
    EXPECT_EQ(stored(Prefs::kRegId), std::nullopt);
}

TEST_F(ZoPushControllerTest, ARunModeChangeResetsTheStoredState) {
    registerFully();
    // The same mode again resets nothing.
    controller_->syncSDKFlag();
    EXPECT_TRUE(stored(Prefs::kRegId));
    // The resource id is the one value expected to outlive the change of mode, so it is noted here
    // and compared at the end.
    const std::string resource = *stored(Prefs::kResourceId);

    sandbox().setInfo("ZoSDKRun", Value(std::string("online")));
    controller_->syncSDKFlag();
    for (const char* key : {Prefs::kUserId, Prefs::kUserSecurity, Prefs::kUserToken, Prefs::kRegId,
                            Prefs::kRegSecret, Prefs::kRegAt, Prefs::kDeviceToken}) {
        EXPECT_EQ(stored(key), std::nullopt) << key;
    }
    EXPECT_EQ(stored(Prefs::kServiceUrlFlag), "online");
    EXPECT_EQ(stored(Prefs::kResourceId), resource);
}

TEST_F(ZoPushControllerTest, ConnectionStartsOnlyWhenAllowedAndFollowsTheLifeCycle) {
    auto factory = std::make_shared<FakeFactory>();
    controller_->setXmppFactory(factory);
    auto& center = platform::NotificationCenter::defaultCenter();
    center.post(platform::kApplicationDidEnterBackgroundNotification);  // nothing to tell yet

    controller_->enableConnect();  // debug: not allowed
    registerFully();
    EXPECT_FALSE(controller_->enableXMPP());
    EXPECT_TRUE(factory->connectors.empty());

    sandbox().setInfo("ZoSDKRun", Value(std::string("online")));
    controller_->enableConnect();
    // The user is already stored, so both calls are answered at once and two connectors exist
    // without the loop running. The second call replaces the first one's connector.
    controller_->requestRegisterZoPushWithLogName("registerZoPush:type:connect:");
    controller_->requestRegisterZoPushWithLogName("registerZoPush:type:connect:");
    ASSERT_EQ(factory->connectors.size(), 2u);
    auto first = factory->connectors[0];
    auto second = factory->connectors[1];
    EXPECT_EQ(first->address.user, "9007199254740993");
    EXPECT_EQ(first->address.domain, "zopush.ombrik.com");
    EXPECT_EQ(first->address.resource, *stored(Prefs::kResourceId));
    // The channel has to be attached before connecting, so that it is there when the connection
    // comes up.
    EXPECT_EQ(second->events, (std::vector<std::string>{"add", "connect"}));
    // The cast holds because FakeFactory makes no other kind of channel.
    auto channel = std::static_pointer_cast<FakeChannel>(second->channel);
    EXPECT_EQ(channel->connector.lock(), second);
    EXPECT_EQ(channel->delegate.lock(), delegate_);
    EXPECT_EQ(controller_->getXMPP(), second->channel);

    center.post(platform::kApplicationWillEnterForegroundNotification);
    center.post(platform::kApplicationDidEnterBackgroundNotification);
    EXPECT_EQ(second->events, (std::vector<std::string>{"add", "connect", "active", "resign"}));
    // The replaced connector was closed before the new one started.
    EXPECT_EQ(first->events, (std::vector<std::string>{"add", "connect", "disconnect"}));
}

TEST_F(ZoPushControllerTest, RemoteNotificationsReachTheDelegateOnce) {
    // The filter is one object for the whole process, so ids seen in other tests may still be in
    // it. The prefix keeps these apart.
    const std::string prefix = "controller-intake-";
    controller_->handleReceiveRemoteNotification(Value(platform::Dictionary{{"aps", Value::dictionary()}}));
    controller_->handleReceiveRemoteNotification(Value::dictionary());
    // An absent id and a number as id are both dropped without a call, as the single delivery
    // counted below confirms.
    controller_->handleReceiveRemoteNotification(Value(platform::Dictionary{{"_id_", Value(7)}}));

    auto push = [&](int i) {
        controller_->handleReceiveRemoteNotification(
            Value(platform::Dictionary{{"_id_", Value(prefix + std::to_string(i))}, {"p", Value("x,y")}}));
    };
    push(0);
    push(0);
    EXPECT_TRUE(delegate_->calls.empty());  // delivered on the main queue, later
    ASSERT_TRUE(waitForCalls(1));
    // Runs whatever is still queued, so a wrongly accepted repeat would show up in the count.
    platform::RunLoop::main()->runUntilIdle();
    ASSERT_EQ(delegate_->calls.size(), 1u);
    EXPECT_EQ(last().kind, "push");
    EXPECT_EQ(last().data.getString("p"), "x,y");

    // The filter remembers the last 21 ids: after 21 others the first is new again.
    for (int i = 1; i <= 20; ++i) push(i);
    push(0);
    ASSERT_TRUE(waitForCalls(21));
    platform::RunLoop::main()->runUntilIdle();
    EXPECT_EQ(delegate_->calls.size(), 21u);
    push(21);
    push(0);
    ASSERT_TRUE(waitForCalls(23));
    EXPECT_EQ(last().data.getString("_id_"), prefix + "0");
    EXPECT_FALSE(KNXmppMessageFilter::sharedSingleton()->select(""));
}

TEST_F(ZoPushControllerTest, TheClassApiNamesItselfAndTurnsTheTokenIntoHex) {
    auto delegate = std::make_shared<RecordingDelegate>();
    // No token and no delegate yet: nothing is reported later either, since the first recorded
    // call is the registration.
    ZoPushSDK::bindDeviceToken(std::nullopt);
    ZoPushSDK::registerZoPush(delegate, 0);
    ASSERT_TRUE(runUntil([&] { return delegate->calls.size() >= 1; }));
    EXPECT_EQ(delegate->calls[0].selector, "registerZoPush:type:");
    // Each byte becomes two lowercase hex digits with leading zeros kept, so 0x00 gives "00" and
    // 0xAB gives "ab".
    ZoPushSDK::bindDeviceToken(platform::Bytes{0x00, 0xAB, 0x10, 0xFF});
    ASSERT_TRUE(runUntil([&] { return delegate->calls.size() >= 2; }));
    EXPECT_EQ(delegate->calls[1].selector, "bindDeviceToken:");
    EXPECT_EQ(service().requests("/v1/ios/register").at(0).formField("devicetoken"), "00ab10ff");
    ZoPushSDK::subscribe(std::string("a,b"));
    ZoPushSDK::getAllTopicAsync();
    // Counts from the start of the test: registration, token, subscription and then the topic list
    // at index 3, which already includes both new topics.
    ASSERT_TRUE(runUntil([&] { return delegate->calls.size() >= 4; }));
    EXPECT_EQ(delegate->calls[3].selector, "getAllTopicAsync");
    EXPECT_EQ(*delegate->calls[3].data.getList("list"), (platform::List{Value("a"), Value("b")}));
    EXPECT_EQ(ZoPushSDK::getSDKVersion(), "2.2.160531");
}

}  // namespace
}  // namespace pushkit_test
