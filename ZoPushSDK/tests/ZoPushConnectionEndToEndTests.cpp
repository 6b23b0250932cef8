// The push connection end to end: the kit's controller starts the real
// connector against the push server's stream simulator and the push service
// simulator (resolver and send API), with timers on the manual clock.
#include <gtest/gtest.h>

#include "PushEndToEndFixture.h"
#include "ZoPushSDK/ZoPushNetworkServerUtils.h"

namespace {

using namespace pushkit_test;

TEST_F(PushConnectionEndToEnd, BindsRegistersAndDeliversPushesOnce) {
    start();
    auto binds = stream_->binds();
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_TRUE(binds[0].signatureChecked);
    EXPECT_TRUE(binds[0].signatureValid) << "the server's own check of the signature";
    EXPECT_EQ(binds[0].chid, "5");
    EXPECT_EQ(binds[0].token, "user-token");
    ASSERT_FALSE(stream_->headers().empty());
    EXPECT_NE(stream_->headers()[0].find("version='105'"), std::string::npos);

    // Online: the channel registers, and the server's answer is stored.
    ASSERT_TRUE(waitFor([] { return Prefs::getStringWithKey(Prefs::kRegSecret).has_value(); }));
    EXPECT_EQ(Prefs::getStringWithKey(Prefs::kRegId), "sim-reg-0001");
    EXPECT_EQ(Prefs::getStringWithKey(Prefs::kRegSecret), "MDEyMzQ1Njc4OWFiY2RlZg==");

    pushsim::PushSpec push;
    push.messageId = "m-100";
    push.createAt = 1700000000999;
    push.description = "Door opened";
    push.extra = {{"badge", "2"}, {"did", "12345"}};
    auto stanzaId = stream_->sendPush(push);
    ASSERT_TRUE(stanzaId);
    ASSERT_TRUE(waitFor([&] { return pushes() == 1; }));
    const Value& delivered = delegate_->calls.back().data;
    EXPECT_EQ(delivered.getString("_id_"), *stanzaId);
    EXPECT_EQ(delivered.getString("did"), "12345");
    EXPECT_EQ(delivered.getDictionary("aps")->getString("alert"), "Door opened");
    ASSERT_TRUE(stream_->waitUntil([&] { return !stream_->acks().empty(); }));
    EXPECT_EQ(stream_->acks()[0].id, "m-100");
    EXPECT_EQ(stream_->acks()[0].messageTs, 1700000000999);

    // The same push through the platform's notification route is not delivered again.
    controller_->handleReceiveRemoteNotification(
        Value(platform::Dictionary{{"_id_", Value(*stanzaId)}, {"aps", Value::dictionary()}}));
    time_.runUntilIdle();
    EXPECT_EQ(pushes(), 1u);

    // The server-side send API triggers a push that arrives the same way.
    Value form = Value::dictionary();
    form.set("registration_id", Value(std::string("sim-reg-0001")));
    form.set("platform", Value(std::string("ios")));
    form.set("description", Value(std::string("From the API")));
    service().setSendHook([this](const pushsim::Json& send) {
        pushsim::PushSpec p;
        p.messageId = send.value("id", "");
        p.createAt = 42;
        p.description = send["form"].value("description", "");
        (void)stream_->sendPush(p);
    });
    Value output;
    EXPECT_EQ(ZoPushNetworkServerUtils::sharedNetworkSingleton()->doPerformRequest(
                  ZoPushNetworkServerUtils::kSendWithRegID, form, output),
              0);
    ASSERT_TRUE(waitFor([&] { return pushes() == 2; }));
    EXPECT_EQ(delegate_->calls.back().data.getDictionary("aps")->getString("alert"), "From the API");
    service().setSendHook(nullptr);
}

// Pushes that arrive in one burst (one of them twice) reach the application
// one call each, in the order they came, and each arrival is acknowledged
// once, in that order too.
TEST_F(PushConnectionEndToEnd, ABurstOfPushesIsDeliveredAndAcknowledgedInOrder) {
    start();
    ASSERT_TRUE(waitFor([] { return Prefs::getStringWithKey(Prefs::kRegSecret).has_value(); }));
    std::string burst, again;
    std::vector<std::string> stanzaIds;
    for (int i = 0; i < 40; ++i) {
        pushsim::PushSpec push;
        push.messageId = "b" + std::to_string(i);
        push.createAt = 1700000000000 + i;
        push.description = "burst " + std::to_string(i);
        push.stanzaId = pushsim::PushFrames::freshStanzaId();
        stanzaIds.push_back(push.stanzaId);
        const std::string stanza = pushsim::PushFrames::pushStanza(push, kStreamUserSecurity, ':', "push.test", "");
        if (i == 30) again = stanza;
        burst += stanza;
    }
    burst += again;  // seen just before: acknowledged, not delivered again
    const std::size_t before = pushes();
    ASSERT_TRUE(stream_->sendRaw(burst));
    ASSERT_TRUE(waitFor([&] { return pushes() == before + 40; })) << pushes() - before;
    ASSERT_TRUE(stream_->waitUntil([&] { return stream_->acks().size() >= 41; })) << stream_->acks().size();
    std::vector<std::string> delivered;
    for (const auto& call : delegate_->calls)
        if (call.kind == "push") delivered.push_back(call.data.getString("_id_").value_or(""));
    delivered.erase(delivered.begin(), delivered.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(delivered, stanzaIds);
    auto acks = stream_->acks();
    ASSERT_EQ(acks.size(), 41u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(acks[i].id, "b" + std::to_string(i));
    EXPECT_EQ(acks[40].id, "b30");
    EXPECT_FALSE(waitFor([&] { return pushes() > before + 40; }, 0.3));
}

TEST_F(PushConnectionEndToEnd, LostServerGetsAnImmediateRetryThenWatchdogTicks) {
    start();
    // A connection that has proved itself (past the stability window), its
    // writes done before the clock moves (the registration has its answer).
    ASSERT_TRUE(waitFor([] { return Prefs::getStringWithKey(Prefs::kRegSecret).has_value(); }));
    time_.advance(WBXmppConnector::kStableOnlineSeconds);
    const std::size_t before = stream_->connectionCount();
    auto script = stream_->script();
    script.onConnect = pushsim::StreamScript::OnConnect::Refuse;
    stream_->setScript(script);
    ASSERT_TRUE(stream_->closeConnection());
    // The immediate retry, the watchdog's first tick at once, and that tick's own retry.
    ASSERT_TRUE(stream_->waitUntil([&] { return stream_->connectionCount() >= before + 3; }));
    ASSERT_TRUE(waitFor([&] {
        return connector()->state() == WBXmppConnector::kOffline && connector()->reconnectCount() == 0;
    }));
    EXPECT_TRUE(connector()->fireHouseDog()->isActive());
    EXPECT_FALSE(stream_->waitUntil([&] { return stream_->connectionCount() > before + 3; }, 0.3))
        << "nothing more until the next tick";
    // The tick asked the resolver, whose reply is kept.
    ASSERT_TRUE(waitFor([] { return Prefs::getDictionaryWithKey(Prefs::kHostCacheList).has_value(); }));
    EXPECT_FALSE(service().requests("/gslb/gslb/getbucket.asp").empty());

    time_.advance(8);
    ASSERT_TRUE(stream_->waitUntil([&] { return stream_->connectionCount() >= before + 5; }));
    // Both of this tick's attempts are over before time moves on.
    ASSERT_TRUE(waitFor([&] {
        return connector()->state() == WBXmppConnector::kOffline && connector()->reconnectCount() == 0;
    }));

    // The server answers again: the next tick (16 s later) brings the connection back.
    script.onConnect = pushsim::StreamScript::OnConnect::Serve;
    stream_->setScript(script);
    time_.advance(16);
    ASSERT_TRUE(waitFor([&] { return connector()->state() == WBXmppConnector::kOnline; }))
        << "state " << connector()->state() << ", connections " << stream_->connectionCount() - before
        << ", watchdog " << connector()->fireHouseDog()->isActive() << " next at "
        << connector()->fireHouseDog()->nextTickDate().value_or(0) - time_.now();
    EXPECT_TRUE(waitFor([&] { return !connector()->fireHouseDog()->isActive(); }));
}

// A server that takes the bind and then ends the stream, in each of the ways
// it can: the connection is tried again on the watchdog's backoff (at once,
// then 8, 16, 32 s later), not at once after every drop.
TEST_F(PushConnectionEndToEnd, StreamEndedRightAfterTheBindIsRetriedOnTheBackoff) {
    using AfterBind = pushsim::StreamScript::AfterBind;
    controller_->enableConnect();
    for (auto how : {AfterBind::Close, AfterBind::EndStream, AfterBind::Malformed, AfterBind::BadUtf8,
                     AfterBind::UndeclaredEntity, AfterBind::StreamError, AfterBind::DeepNesting}) {
        SCOPED_TRACE(pushsim::StreamScript::afterBindName(how));
        auto script = stream_->script();
        script.afterBind = how;
        stream_->setScript(script);
        const std::size_t connections = stream_->connectionCount();
        const std::size_t binds = stream_->binds().size();
        // A fresh connector each time, with a fresh watchdog.
        controller_->checkOrStartXMPP();
        ASSERT_TRUE(connector());
        const double begin = time_.now();
        std::vector<double> ticks;
        for (double next = waitForRest(); next - begin <= 60 && ticks.size() < 10; next = waitForRest()) {
            ticks.push_back(next - begin);
            advanceTo(next);
        }
        // Attempts at 0 (the start), 0 (the first tick), 8, 24 and 56 s.
        EXPECT_EQ(ticks, (std::vector<double>{8, 24, 56}));
        EXPECT_EQ(stream_->connectionCount() - connections, 5u);
        EXPECT_EQ(stream_->binds().size() - binds, 5u) << "one bind (one token) per connection";
    }
}

TEST_F(PushConnectionEndToEnd, MultiLoginStopsRetries) {
    start();
    ASSERT_TRUE(stream_->sendError("cancel", "multi-login"));
    ASSERT_TRUE(waitFor([&] { return connector()->state() == WBXmppConnector::kStoppedByServer; }));
    const std::size_t before = stream_->connectionCount();
    ASSERT_TRUE(stream_->closeConnection());
    ASSERT_TRUE(waitFor([&] { return connector()->state() == WBXmppConnector::kOffline; }));
    time_.advance(60);
    EXPECT_FALSE(stream_->waitUntil([&] { return stream_->connectionCount() > before; }, 0.5));
    EXPECT_FALSE(connector()->fireHouseDog()->isActive());
}

TEST_F(PushConnectionEndToEnd, UnansweredBindTimesOutAndRetries) {
    auto script = stream_->script();
    script.bindReply = pushsim::StreamScript::BindReply::None;
    stream_->setScript(script);
    controller_->enableConnect();
    controller_->checkOrStartXMPP();
    ASSERT_TRUE(stream_->waitUntil([&] { return stream_->binds().size() == 1; }));
    ASSERT_TRUE(waitFor([&] { return connector()->state() == WBXmppConnector::kOpen; }));
    script.bindReply = pushsim::StreamScript::BindReply::Result;
    stream_->setScript(script);
    time_.advance(30);
    ASSERT_TRUE(waitFor([&] { return connector()->state() == WBXmppConnector::kOnline; }));
    EXPECT_EQ(stream_->connectionCount(), 2u);
}

TEST_F(PushConnectionEndToEnd, ReplacedConnectorClosesBeforeTheNewOneBinds) {
    start();
    auto first = connector();
    controller_->checkOrStartXMPP();
    ASSERT_NE(connector(), first);
    // Closed (and stopped for good) by the time the new connector exists.
    EXPECT_EQ(first->state(), WBXmppConnector::kStoppedByServer);
    EXPECT_FALSE(first->fireHouseDog()->isActive());
    ASSERT_TRUE(waitFor([&] { return first->isServerDisconnected(); }));
    ASSERT_TRUE(waitFor([&] { return connector()->state() == WBXmppConnector::kOnline; }));
    EXPECT_EQ(stream_->binds().size(), 2u);
    // The new connection's writes finish before time jumps (a pending write would time out).
    time_.runMainUntil([] { return false; }, 0.3);
    time_.advance(60);
    EXPECT_FALSE(stream_->waitUntil([&] { return stream_->connectionCount() > 2; }, 0.3))
        << "the old connector never comes back";
}

}  // namespace
