// What the push server sends on channel 5, read by the push channel: message
// stanzas whose "s" child is Base64 of the envelope sealed with RC4 under the
// stanza's key, the envelope's action inside (AES under the registration
// secret when the envelope says so), and IQs. The channel runs with a stored
// identity (user id, user security, registration secret) in a storage root of
// its own, a connector that keeps what it sends and a delegate that receives
// the pushes. Nothing may crash, and the channel answers only with message
// stanzas.
//
// Two forms of input, told apart by the first byte:
// - 0x00: a stanza id, a newline, then the envelope as plain bytes; the
//   target seals it as the server does, so mutations reach the envelope and
//   the action structs;
// - anything else: the stream's text after its root element, as sent; each
//   "message" element goes to the channel's receive path, each "iq" to its
//   IQ handler.

#include <memory>
#include <string>
#include <vector>

#include "ZoPushSDK/ZoPushSDKDelegate.h"
#include "ZoPushSDK/ZoPushSDKPreferenceUtil.h"
#include "ZoPushSDK/ZoPushXmppCategoryNSData.h"
#include "ZoPushSDK/ZoPushXmppChannel.h"
#include "ZoPushSDK/WBXmppConnectorProtocol.h"
#include "ZoPushSDK/xmpp/XMPPParser.h"
#include "fuzz/FuzzSupport.h"
#include "platform/RunLoop.h"

namespace {

using P = ZoPushSDKPreferenceUtil;

// Base64 of "secret", and a 16-byte registration secret in Base64.
constexpr const char* kUserSecurity = "c2VjcmV0";
constexpr const char* kRegSecret = "MDEyMzQ1Njc4OWFiY2RlZg==";

class Connector : public WBXmppConnectorProtocol {
  public:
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
    void authenticateBind(const XMLElement::Ptr&, const std::optional<std::string>&) override {}
    void onReceivedKick(const XMLElement::Ptr&, const std::optional<platform::Error>&) override {}
    std::optional<std::string> getHostIp() const override { return std::nullopt; }
    bool isServerConnected() const override { return true; }
    bool isServerDisconnected() const override { return false; }
    void reconnectServer() override {}
    void sendMessage(const XMLElement::Ptr& element, const std::shared_ptr<KNXmppChannelProtocol>&) override {
        fuzz::check(element && element->name() == "message", "the channel answers with message stanzas");
        ++sent;
    }
    std::size_t sent = 0;
};

class Receiver : public ZoPushSDKDelegate {
  public:
    void zoPushReceiveNotification(const platform::Value& notification) override {
        fuzz::check(notification.isDictionary() && notification.contains("aps"), "a push reaches the app as a dictionary");
        ++pushes;
    }
    std::size_t pushes = 0;
};

void storeIdentity() {
    P::setKeyStringValue(P::kUserId, std::string("u1"));
    P::setKeyStringValue(P::kUserSecurity, std::string(kUserSecurity));
    P::setKeyStringValue(P::kUserToken, std::string("tok"));
    P::setKeyStringValue(P::kResourceId, std::string("ip123456"));
    P::setKeyStringValue(P::kRegSecret, std::string(kRegSecret));
    P::setKeyStringValue(P::kRegId, std::nullopt);
    P::setKeyStringValue(P::kRegAt, std::nullopt);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useTemporaryRoot("push");
    storeIdentity();
    fuzz::check(P::getStringWithKey(P::kUserSecurity) == std::string(kUserSecurity), "the identity is stored");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // A registration result stores what it carries: every input starts from
    // the same identity.
    storeIdentity();
    auto channel = std::make_shared<ZoPushXmppChannel>();
    auto connector = std::make_shared<Connector>();
    auto receiver = std::make_shared<Receiver>();
    channel->setObjXmppConnector(connector);
    channel->setObjConnectDelegate(receiver);

    if (data[0] == 0) {
        std::string_view rest = fuzz::textOf(data + 1, size - 1);
        const auto end = rest.find('\n');
        if (end == std::string_view::npos) return 0;
        const std::string stanzaId(rest.substr(0, end));
        const platform::ByteView envelope(data + 1 + end + 1, size - 1 - end - 1);
        auto sealed =
            ZoPushXmppCategoryNSData::RC4EncryptWithDataKey(ZoPushXmppChannel::getRC4Key(stanzaId, kUserSecurity), envelope);
        if (!sealed) return 0;
        auto message = XMLElement::make("message");
        message->setAttribute("chid", "5");
        message->setAttribute("id", stanzaId);
        message->addChild(XMLElement::makeWithText("s", ZoPushXmppCategoryNSData::base64Encoded(*sealed)));
        channel->onReceiveMessage(message);
    } else {
        std::vector<XMLElement::Ptr> elements;
        XMPPParser::Callbacks callbacks;
        callbacks.didReadRoot = [](XMLElement::Ptr) {};
        callbacks.didReadElement = [&](XMLElement::Ptr e) { elements.push_back(std::move(e)); };
        callbacks.didEnd = [] {};
        callbacks.didFail = [](const platform::Error&) {};
        XMPPParser::Limits limits;
        limits.maxElementBytes = 64 * 1024;
        limits.maxDepth = 16;
        XMPPParser parser(std::move(callbacks), limits);
        static const std::string kRoot =
            "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>";
        parser.parseData(reinterpret_cast<const std::uint8_t*>(kRoot.data()), kRoot.size());
        parser.parseData(data, size);
        for (const auto& element : elements) {
            if (element->name() == "message") channel->onReceiveMessage(element);
            else if (element->name() == "iq") (void)channel->onReceiveIQ(element);
        }
    }
    // Deliveries go through the main queue.
    platform::RunLoop::main()->runUntilIdle();
    return 0;
}
