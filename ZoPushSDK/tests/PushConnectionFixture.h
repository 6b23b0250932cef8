// Support for the push connection's tests: a sandbox with the kit's stored
// identity, fake device and network facts, a recording delegate, and a
// connector stand-in that keeps what the channel hands it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZoPushSDK/KNXmppChannelProtocol.h"
#include "ZoPushSDK/WBXmppConnectorProtocol.h"
#include "ZoPushSDK/ZoPushSDKDelegate.h"
#include "ZoPushSDK/ZoPushSDKPreferenceUtil.h"
#include "platform/DeviceFacts.h"
#include "platform/NetworkFacts.h"
#include "platform/Pasteboard.h"
#include "ZoPushSDK/ZoPushSettings.h"
#include "push-sim/stream/PushFrames.h"
#include "testing/Sandbox.h"

namespace pushconn_test {

using platform::Value;

inline constexpr const char* kDomain = "push.test";
inline constexpr const char* kUserId = "u1";
inline constexpr const char* kResource = "ip123456";
// Base64 of "secret".
inline constexpr const char* kUserSecurity = "c2VjcmV0";
inline constexpr const char* kUserToken = "tok";
inline constexpr char kSeparator = ':';

// Keeps received notifications in order of arrival. Both methods take the mutex, so a test that
// reads the public list directly while pushes may still arrive must lock it too.
class PushDelegate : public ZoPushSDKDelegate {
  public:
    void zoPushReceiveNotification(const Value& notification) override {
        std::lock_guard lock(mutex);
        pushes.push_back(notification);
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return pushes.size();
    }
    std::mutex mutex;
    std::vector<Value> pushes;
};

// Keeps every stanza a channel sends.
class RecordingConnector : public WBXmppConnectorProtocol {
  public:
    // The connection and registration calls do nothing and leave no trace, so a test drives its
    // channel itself instead of expecting callbacks from here.
    void addXmppChannel(std::shared_ptr<ZoPushXmppChanneling>) override {}
    void connectServer() override {}
    void disconnectServer() override {}
    void checkConnectionWhileBecomeActive() override {}
    void checkConnectionWhileResignActive() override {}
    void addConnectionDelegate(const std::shared_ptr<WBXmppConnectionDelegate>&,
                               std::shared_ptr<platform::DispatchQueue>) override {}
    void removeConnectionDelegate(const WBXmppConnectionDelegate*) override {}
    void addChannel(const std::shared_ptr<KNXmppChannelProtocol>&) override {}
    void removeXmppChannel(const std::shared_ptr<KNXmppChannelProtocol>&) override {}
    // Keeps the pointer, not a deep copy, so a later change to the element would show in the
    // record. The channel argument is ignored, and stanzas from several channels would share one
    // list.
    void sendMessage(const XMLElement::Ptr& element, const std::shared_ptr<KNXmppChannelProtocol>&) override {
        std::lock_guard lock(mutex);
        sent.push_back(element);
    }
    void authenticateBind(const XMLElement::Ptr&, const std::optional<std::string>&) override {}
    void onReceivedKick(const XMLElement::Ptr&, const std::optional<platform::Error>&) override {}
    std::optional<std::string> getHostIp() const override { return std::nullopt; }
    // Fixed answers: a channel that asks sees a live connection from the start, even after
    // disconnectServer().
    bool isServerConnected() const override { return true; }
    bool isServerDisconnected() const override { return false; }
    void reconnectServer() override {}

    std::vector<XMLElement::Ptr> stanzas() {
        std::lock_guard lock(mutex);
        return sent;
    }
    // What the server reads of each stanza.
    std::vector<pushsim::ClientAction> actions() {
        // Works on the copy from stanzas(), so the lock is not held while frames are read. A
        // stanza without an "s" child is passed on with empty text rather than skipped, which
        // keeps result i matched to stanza i.
        std::vector<pushsim::ClientAction> out;
        for (const auto& s : stanzas()) {
            auto frame = s->firstChild("s");
            out.push_back(pushsim::PushFrames::readClientFrame(s->attributeText("id"), frame ? frame->text() : "",
                                                               kUserSecurity, kSeparator));
        }
        return out;
    }
    std::mutex mutex;
    std::vector<XMLElement::Ptr> sent;
};

// Puts the kit on fixed settings and an already stored identity, with device and network facts
// replaced by fakes that TearDown takes out again.
class PushConnectionTest : public ::testing::Test {
  public:
    void SetUp() override {
        sandbox_.setInfo("ZoSDKAppID", Value(std::string("123")));
        sandbox_.setInfo("ZoSDKAppKey", Value(std::string("5601740096865")));
        sandbox_.setInfo("CFBundleVersion", Value(std::string("42")));
        sandbox_.setInfo("ZoPushXMPPDomain", Value(std::string(kDomain)));
        facts_ = std::make_shared<platform::FakeDeviceFacts>();
        // A fixed identifier keeps whatever is derived from it the same from run to run and
        // independent of the machine.
        facts_->vendorIdentifierValue = "6F1C2B3A-4D5E-4F60-8172-93A4B5C6D7E8";
        platform::DeviceFacts::setShared(facts_);
        network_ = std::make_shared<platform::FakeNetworkFacts>();
        platform::NetworkFacts::setShared(network_);
        storeIdentity();
    }
    void TearDown() override {
        // The kit keeps its device identifier on a process-wide pasteboard too.
        (void)platform::Pasteboard::remove(ZoPushSettings::udidStoreName());
        // The shared facts are process-wide, so leaving the fakes installed would let the next
        // test see this one's values.
        platform::DeviceFacts::setShared(nullptr);
        platform::NetworkFacts::setShared(nullptr);
    }
    // Static and free of fixture state, so a test can call it again to put the four identity
    // values back after changing or clearing them.
    static void storeIdentity() {
        using P = ZoPushSDKPreferenceUtil;
        P::setKeyStringValue(P::kUserId, std::string(kUserId));
        P::setKeyStringValue(P::kUserSecurity, std::string(kUserSecurity));
        P::setKeyStringValue(P::kUserToken, std::string(kUserToken));
        P::setKeyStringValue(P::kResourceId, std::string(kResource));
    }

    ombrik::test::Sandbox sandbox_;
    // The same objects that were installed as shared, so a test can alter a fake's values through
    // these pointers after SetUp and the code under test reads the new ones.
    std::shared_ptr<platform::FakeDeviceFacts> facts_;
    std::shared_ptr<platform::FakeNetworkFacts> network_;
};

}  // namespace pushconn_test
