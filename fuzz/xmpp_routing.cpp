// The push connection's element routing, fed the way a server feeds it: the
// connection manager makes its stream wrapper, which connects over loopback
// to a scripted peer; the peer opens the stream with a challenge, takes the
// bind and then sends the input. Every element the stream reads goes through
// its routing (iq, message, presence, stream:error and error elements,
// anything else as an error), the wrapper, and the manager's routing by
// channel id and its error forwarding; each error the manager reports goes
// through the error handler as the connector reads it.
//
// The first byte picks where the input goes: with its low bit clear the peer
// answers the bind first (the input arrives on a bound session), with it set
// the input is the answer to the bind. Nothing may crash or hang: every
// session ends in one disconnect; a channel hears only stanzas of its own id
// and of its own kind; an error read from the server has a code of the
// handler's tables.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "ZoPushSDK/KNXmppConnectionManager.h"
#include "ZoPushSDK/KNXmppStream.h"
#include "ZoPushSDK/xmpp/KNXmppErrorHandler.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/LoopbackPeer.h"

namespace {

// The stream simulator's opening and bind answer.
constexpr const char* kRoot =
    "<stream:stream xmlns:stream='kn' xmlns='kn' from='push.test' challenge='c0ffee' version='105'>";
const std::string kBound = "<bind chid='5' id='bind1' type='result'/>";

class Host : public KNXmppHostProtocol {
  public:
    std::string mPublicIp() const override { return "127.0.0.1"; }
    void setMPublicIp(std::string) override {}
    std::string mHost() const override { return "127.0.0.1"; }
    void setMHost(std::string) override {}
};

class HostProvider : public KNXmppHostConnectProtocol {
  public:
    std::shared_ptr<KNXmppHostProtocol> getXmppHostInfo() override { return std::make_shared<Host>(); }
};

class Channel : public KNXmppChannelProtocol {
  public:
    explicit Channel(std::int32_t id) : id_(id) {}
    void onReceiveMessage(const XMLElement::Ptr& message) override {
        fuzz::check(message && message->name() == "message", "a channel hears messages as messages");
        fuzz::check(KNXmppConnectionManager::channelIdOf(*message) == id_, "a channel hears its own id only");
    }
    bool onReceiveIQ(const XMLElement::Ptr& iq) override {
        fuzz::check(iq && iq->name() == "iq", "a channel hears IQs as IQs");
        fuzz::check(KNXmppConnectionManager::channelIdOf(*iq) == id_, "a channel hears its own id only");
        return true;
    }
    void sendMessage(const XMLElement::Ptr&) override {}
    void sendSleepPing() override {}
    void sendWakeupPing() override {}
    void onServerWillConnect() override {}
    void onServerConnected(const std::shared_ptr<void>&) override {}
    void onBecomeOnline() override {}
    void onBecomeOffline(bool) override {}
    std::int32_t mChannelId() const override { return id_; }
    std::string mChannelDescription() const override { return "fuzz"; }
    std::shared_ptr<KNXmppChannelBindInfo> mBindInfo() override { return nullptr; }

  private:
    const std::int32_t id_;
};

// Binds once the server opens the stream, reads each reported error as the
// connector does, and tells the input's end.
class Observer : public KNXmppConnectionDelegate {
  public:
    void xmppDidConnect(KNXmppConnectionManager& manager) override {
        auto bind = XMLElement::make("bind");
        bind->setAttribute("chid", "5");
        bind->setAttribute("challenge", "c0ffee");
        manager.authenticateBind(bind);
    }
    void xmppStreamDidReceiveError(KNXmppConnectionManager&, const XMLElement::Ptr& element) override {
        if (!element) return;
        for (const auto& error : {KNXmppErrorHandler::parseErrorFromElement(*element),
                                  KNXmppErrorHandler::parseKickAsErrorFromElement(*element)}) {
            if (!error) continue;
            fuzz::check(error->domain() == KNXmppErrorDomain && error->code() >= 500000 && error->code() <= 500502,
                        "an error has a code of the tables");
            (void)KNXmppErrorHandler::shouldRebindAfterError(error);
            (void)KNXmppErrorHandler::shouldWaitAndRetryAfterError(error);
            (void)KNXmppErrorHandler::shouldNotRetryAfterError(error);
            KNXmppErrorHandler::handleErrorByDefault(error);
        }
        (void)KNXmppErrorHandler::hasErrorInElement(*element);
    }
    void xmppDidDisconnect(KNXmppConnectionManager&, const std::optional<platform::Error>&) override { end(); }
    void xmppConnectionError(KNXmppConnectionManager&) override { end(); }

    bool waitForEnd(double seconds) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return ended_; });
    }

  private:
    void end() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
};

std::shared_ptr<fuzz::LoopbackPeer> gPeer;
std::shared_ptr<HostProvider> gHosts;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useTemporaryRoot("xmpp-routing");
    gPeer = fuzz::LoopbackPeer::start();
    gHosts = std::make_shared<HostProvider>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool asBindReply = data[0] & 1;
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    gPeer->serve([input, asBindReply, stage = 0](fuzz::LoopbackPeer& peer, const std::string& received) mutable {
        if (stage == 0 && received.find('>') != std::string::npos) {
            peer.write(kRoot);
            stage = 1;
        }
        if (stage == 1 && received.find("<bind") != std::string::npos) {
            // One write: a second small one would wait for the first's acknowledgement.
            peer.write(asBindReply ? input : kBound + input);
            peer.closeAfterWriting();
            stage = 2;
        }
    });

    const auto port = gPeer->port();
    auto jid = XMPPJID::jidWithString("u1@push.test/ip123456");
    auto manager = KNXmppConnectionManager::initWithHostJid(*jid);
    manager->setStreamFactory([port](const KNXmppStreamConfig& config) -> std::shared_ptr<KNXmppStreamProtocol> {
        KNXmppStreamConfig here = config;
        here.port = port;
        return KNXmppStream::initWithConfig(here);
    });
    manager->setMHostConnectDelegate(gHosts);
    manager->addXmppChannel(std::make_shared<Channel>(KNXmppConnectionManager::kDefaultChannelId));
    manager->addXmppChannel(std::make_shared<Channel>(5));
    auto observer = std::make_shared<Observer>();
    static const auto queue = platform::DispatchQueue::serial("fuzz.xmpp-routing");
    manager->addConnectionDelegate(observer, queue);

    manager->connect();
    // Generous: only a stream that never ends fails it.
    fuzz::check(observer->waitForEnd(60), "the session ends");
    manager->removeConnectionDelegate(observer.get());
    manager->disconnect();
    // What is still on the queues of this session lands before the next.
    manager->connectionQueue()->sync([] {});
    queue->sync([] {});
    return 0;
}
