// A sandbox whose bundle points the push kit at a loopback push-service
// simulator, with fake device and network facts and a fresh remote-notification
// stand-in.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZoPushSDK/ZoPushSDKDelegate.h"
#include "platform/DeviceFacts.h"
#include "platform/NetworkFacts.h"
#include "platform/RemoteNotifications.h"
#include "platform/RunLoop.h"
#include "platform/TlsSettings.h"
#include "push-sim/Simulator.h"
#include "testing/Sandbox.h"

namespace pushkit_test {

using platform::Value;

// Runs the push kit against a local simulator in place of the real service and records what the
// kit tells its delegate. SetUp starts the simulator, then writes its address, port and app
// identity into the TLS settings and the sandboxed bundle, and installs fakes as the shared
// platform objects. A test then calls the kit, turns the main loop with runUntil until an expected
// callback has arrived, and compares the recorded calls with the requests the simulator received.
// TearDown clears the process-wide objects again.
inline constexpr const char* kApiHost = "api.push.test";

// Every callback the kit makes, in order.
class RecordingDelegate : public ZoPushSDKDelegate {
  public:
    // One record shape serves all three callbacks: code is 0 for "succ" and "push", and selector
    // is empty for "push", so tests can compare kinds in one ordered list.
    struct Call {
        std::string kind;  // "succ", "err" or "push"
        std::string selector;
        std::int32_t code = 0;
        Value data;
    };
    void zoPushRequestSuccWithSelector(const std::string& selector, const Value& data) override {
        calls.push_back({"succ", selector, 0, data});
    }
    void zoPushRequestErrWithSelector(const std::string& selector, std::int32_t code, const Value& data) override {
        calls.push_back({"err", selector, code, data});
    }
    void zoPushReceiveNotification(const Value& notification) override {
        calls.push_back({"push", "", 0, notification});
    }
    std::vector<Call> calls;
};

class PushKitTest : public ::testing::Test {
  protected:
    // Each test its own loopback address, so that tests run side by side.
    explicit PushKitTest(std::string address = "127.0.0.62") : address_(std::move(address)) {}

    // The simulator starts first because the CA file, port and app identity used below come from
    // it. A failed start leaves SetUp through the ASSERT, with its error text in the message.
    void SetUp() override {
        pushsim::Simulator::Options options;
        options.address = address_;
        sim_ = std::make_unique<pushsim::Simulator>(options);
        std::string error;
        ASSERT_TRUE(sim_->start(&error)) << error;
        platform::TlsSettings::shared()->setCaFile(sim_->caFile().string());
        platform::TlsSettings::shared()->mapHost(kApiHost, address_);
        platform::TlsSettings::shared()->mapHost(std::string("sandbox.") + kApiHost, address_);
        // Both hosts carry the simulator's port, and both names map to the same address, so either
        // run mode ends at the one simulator.
        const std::string host = std::string(kApiHost) + ":" + std::to_string(sim_->port());
        sandbox_.setInfo("ZoPushApiHostOnline", Value(host));
        sandbox_.setInfo("ZoPushApiHostSandbox", Value("sandbox." + host));
        sandbox_.setInfo("ZoSDKAppID", Value(sim_->service().app().appId));
        sandbox_.setInfo("ZoSDKAppKey", Value(sim_->service().app().appToken));
        sandbox_.setInfo("CFBundleVersion", Value(std::string("42")));
        facts_ = std::make_shared<platform::FakeDeviceFacts>();
        // A fixed identifier lets tests check the exact device id a request carries.
        facts_->vendorIdentifierValue = "6F1C2B3A-4D5E-4F60-8172-93A4B5C6D7E8";
        platform::DeviceFacts::setShared(facts_);
        network_ = std::make_shared<platform::FakeNetworkFacts>();
        platform::NetworkFacts::setShared(network_);
        notifications_ = std::make_shared<platform::RemoteNotifications>();
        platform::RemoteNotifications::setShared(notifications_);
    }

    // These objects outlive a test because they are shared by the process, so whatever SetUp
    // installed has to be taken out here or the next test would start with it.
    void TearDown() override {
        sim_->stop();
        platform::TlsSettings::shared()->reset();
        platform::DeviceFacts::setShared(nullptr);
        platform::NetworkFacts::setShared(nullptr);
        platform::RemoteNotifications::setShared(nullptr);
    }

    // Runs the main loop until `done` (real time, bounded).
    static bool runUntil(const std::function<bool()>& done, double seconds = 10) {
        return platform::RunLoop::main()->runUntil(done, seconds);
    }

    ombrik::test::Sandbox& sandbox() { return sandbox_; }
    pushsim::PushService& service() { return sim_->service(); }

    std::string address_;
    ombrik::test::Sandbox sandbox_;
    std::unique_ptr<pushsim::Simulator> sim_;
    std::shared_ptr<platform::FakeDeviceFacts> facts_;
    std::shared_ptr<platform::FakeNetworkFacts> network_;
    std::shared_ptr<platform::RemoteNotifications> notifications_;
};

}  // namespace pushkit_test
