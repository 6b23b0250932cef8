// The push connection end to end: the kit's controller starts the real
// connector against the push server's stream simulator and the push service
// simulator (resolver and send API), with timers on the manual clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "PushKitFixture.h"
#include "ZoPushSDK/WBXmppConnector.h"
#include "ZoPushSDK/ZoPushSDKController.h"
#include "ZoPushSDK/ZoPushSDKPreferenceUtil.h"
#include "ZoPushSDK/ZoPushSettings.h"
#include "platform/Pasteboard.h"
#include "push-sim/stream/StreamSimulator.h"
#include "testing/ManualTime.h"
#include "testing/NetworkTestSupport.h"

namespace pushkit_test {

using Prefs = ZoPushSDKPreferenceUtil;

// Each test's stream server on an address of its own (tests run side by
// side, here and in other checkouts): the first one free on the kit's port,
// from a place chosen by the test's name.
inline std::unique_ptr<pushsim::StreamSimulator> streamServerOnAFreeAddress(const pushsim::StreamScript& script) {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::size_t first = std::hash<std::string>{}(name) % 240;
    for (std::size_t i = 0; i < 240; ++i) {
        const std::string address = "127.0.92." + std::to_string(10 + (first + i) % 240);
        try {
            return std::make_unique<pushsim::StreamSimulator>(
                pushsim::StreamSimulator::Options{address, 5222, std::nullopt}, script);
        } catch (const std::runtime_error&) {
            // Taken: the next one.
        }
    }
    return nullptr;
}
inline constexpr const char* kStreamUserSecurity = "c2VjcmV0LXNlY3VyaXR5";

class PushConnectionEndToEnd : public PushKitTest {
  protected:
    PushConnectionEndToEnd() : PushKitTest("127.0.0.91") {}

    void SetUp() override {
        PushKitTest::SetUp();
        pushsim::StreamScript script;
        script.domain = "push.test";
        script.userSecurity = kStreamUserSecurity;
        stream_ = streamServerOnAFreeAddress(script);
        ASSERT_TRUE(stream_) << "no free address for the stream server";
        sandbox().setInfo("ZoSDKRun", Value(std::string("online")));
        sandbox().setInfo("ZoSDKAppSecretIOS", Value(service().app().secretIos));
        sandbox().setInfo("ZoPushXMPPDomain", Value(std::string("push.test")));
        sandbox().setInfo("ZoPushXMPPHost", Value(stream_->address()));
        sandbox().setInfo("ZoPushHostResolver", Value(std::string(kApiHost) + ":" + std::to_string(sim_->port())));
        Prefs::setKeyStringValue(Prefs::kUserId, std::string("u1"));
        Prefs::setKeyStringValue(Prefs::kUserSecurity, std::string(kStreamUserSecurity));
        Prefs::setKeyStringValue(Prefs::kUserToken, std::string("user-token"));
        controller_ = ZoPushSDKController::create();
        delegate_ = std::make_shared<RecordingDelegate>();
        controller_->setDelegate(delegate_);
    }
    void TearDown() override {
        if (controller_) controller_->endXMPP();
        if (auto c = connector()) c->disconnectServerAndWait();
        controller_.reset();
        stream_.reset();
        (void)platform::Pasteboard::remove(ZoPushSettings::udidStoreName());
        PushKitTest::TearDown();
    }

    std::shared_ptr<WBXmppConnector> connector() {
        return controller_ ? std::dynamic_pointer_cast<WBXmppConnector>(controller_->xmppConnector()) : nullptr;
    }
    // Waits in real time (the main queue served meanwhile); time itself stands.
    bool waitFor(const std::function<bool()>& done, double seconds = 10) { return time_.runMainUntil(done, seconds); }
    std::size_t pushes() {
        std::size_t n = 0;
        for (const auto& call : delegate_->calls) n += call.kind == "push";
        return n;
    }
    void start() {
        controller_->enableConnect();
        controller_->checkOrStartXMPP();
        ASSERT_TRUE(connector());
        ASSERT_TRUE(waitFor([&] { return connector()->state() == WBXmppConnector::kOnline; }))
            << "state " << connector()->state();
    }

    // The kit rests: offline, its watchdog waiting for a tick still to come,
    // and no connection open at the server. (The connection queue is run
    // through twice, so a tick that just fired has started its attempt.)
    bool resting() {
        auto c = connector();
        if (!c) return false;
        const auto next = c->fireHouseDog()->nextTickDate();
        for (int i = 0; i < 2; ++i) c->connectionManager()->connectionQueue()->sync([] {});
        return next && *next > time_.now() && c->fireHouseDog()->nextTickDate() == next &&
               c->state() == WBXmppConnector::kOffline && stream_->openConnectionCount() == 0;
    }
    // Waits until the kit rests; answers the time of the watchdog's next tick.
    double waitForRest() {
        EXPECT_TRUE(waitFor([&] { return resting(); }))
            << "state " << connector()->state() << ", connections " << stream_->connectionCount() << " ("
            << stream_->openConnectionCount() << " open)";
        return connector()->fireHouseDog()->nextTickDate().value_or(time_.now());
    }
    void advanceTo(double date) { time_.advance(date - time_.now()); }
    // Sends a push from the server and waits until the application has it and
    // the server has its acknowledgement (so every write of the kit before
    // it is done, and the clock may move on).
    void pushAndConfirm(const std::string& messageId) {
        const std::size_t before = pushes();
        pushsim::PushSpec push;
        push.messageId = messageId;
        push.createAt = 1700000000000;
        push.description = "push " + messageId;
        ASSERT_TRUE(stream_->sendPush(push)) << messageId;
        ASSERT_TRUE(waitFor([&] { return pushes() == before + 1; })) << messageId;
        ASSERT_TRUE(stream_->waitUntil([&] {
            for (const auto& ack : stream_->acks())
                if (ack.id == messageId) return true;
            return false;
        })) << messageId;
        ombrik::test::settleSocketCompletions();
    }

    ombrik::test::ManualTime time_;
    std::unique_ptr<pushsim::StreamSimulator> stream_;
    std::shared_ptr<ZoPushSDKController> controller_;
    std::shared_ptr<RecordingDelegate> delegate_;
};

}  // namespace pushkit_test
