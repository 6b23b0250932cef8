/*
 * Checks the peer-to-peer side of XMPPStream, its auto-delegates and its utility thread. Two Party
 * objects meet through a listener whose Acceptor hands over the accepted socket, or a scripted
 * TcpPeer plays the far end so that the raw header can be read. The module tests look at which
 * modules hold a delegate after registering, unregistering and removing. Work runs on several
 * queues, so the tests wait for an event or run an empty sync on the stream's queue before they
 * look.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "StreamTestSupport.h"
#include "ZoPushSDK/xmpp/XMPPPing.h"
#include "platform/RunLoop.h"
#include "platform/TcpListener.h"
#include "platform/TcpSocket.h"
#include "testing/TcpPeer.h"

namespace {

// Hands every accepted connection to a peer-to-peer stream as its recipient.
class Acceptor : public platform::TcpListenerDelegate {
public:
    explicit Acceptor(std::shared_ptr<XMPPStream> recipient) : recipient_(std::move(recipient)) {}
    void listenerDidAccept(platform::TcpListener&, std::shared_ptr<platform::TcpSocket> socket) override {
        // The lock is held over the whole connect call. A test that has already heard "didConnect"
        // and asks for the status then waits for the result instead of finding none.
        std::lock_guard lock(mutex_);
        status_ = recipient_->connectP2PWithSocket(std::move(socket));
    }
    // Empty until a connection has been accepted; after that, the result for the latest one.
    std::optional<platform::Status> status() {
        std::lock_guard lock(mutex_);
        return status_;
    }

private:
    std::shared_ptr<XMPPStream> recipient_;
    std::mutex mutex_;
    std::optional<platform::Status> status_;
};

// One end of a peer-to-peer link, with a recorder listening on a queue separate from the stream's.
struct Party {
    explicit Party(const XMPPJID& jid)
        : stream(XMPPStream::createP2PFrom(jid)), recorder(std::make_shared<Recorder>()),
          queue(platform::DispatchQueue::serial("p2p-party")) {
        stream->addDelegate(recorder, queue);
    }
    // A failed ASSERT returns from the test at once, so the disconnect sits here to close the link
    // on that path too.
    ~Party() { stream->disconnect(); }
    std::shared_ptr<XMPPStream> stream;
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<platform::DispatchQueue> queue;
};

}  // namespace

TEST(XMPPStreamP2P, TwoPeersConnectAndTalk) {
    const XMPPJID aliceJID("alice", "a.test", "phone"), bobJID("bob", "b.test", "desk");
    Party alice(aliceJID), bob(bobJID);
    // Bob adds a feature to what he announces.
    bob.recorder->p2pFeatures = [](const XMLElement::Ptr& features) {
        features->addChild(XMLElement::make("ping", "urn:xmpp:ping"));
    };
    auto acceptor = std::make_shared<Acceptor>(bob.stream);
    auto listener = platform::TcpListener::create(acceptor, platform::DispatchQueue::serial("p2p-listener"));
    // Port 0 lets the system pick a free port; localPort then gives the one to dial.
    ASSERT_TRUE(listener->acceptOnAddress("127.0.25.1", 0));
    ASSERT_NE(listener->localPort(), 0);

    EXPECT_TRUE(alice.stream->isP2P());
    ASSERT_TRUE(alice.stream->connectTo(bobJID, {"127.0.25.1", listener->localPort()}));
    ASSERT_TRUE(alice.recorder->waitFor("didConnect"));
    ASSERT_TRUE(bob.recorder->waitFor("didConnect"));
    // The first half says that a connection was accepted, the second that the stream took the
    // socket.
    ASSERT_TRUE(acceptor->status() && *acceptor->status());

    EXPECT_TRUE(alice.stream->isP2PInitiator());
    EXPECT_FALSE(alice.stream->isP2PRecipient());
    EXPECT_TRUE(bob.stream->isP2PRecipient());
    EXPECT_EQ(alice.stream->state(), XMPPStream::kConnected);
    EXPECT_EQ(bob.stream->state(), XMPPStream::kConnected);
    // The recipient learns its peer from the peer's header.
    EXPECT_EQ(bob.stream->remoteJID(), XMPPJID::jidWithString(aliceJID.bare()));
    EXPECT_EQ(alice.stream->remoteJID(), bobJID);
    EXPECT_EQ(bob.recorder->count("willSendP2PFeatures"), 1u);
    EXPECT_EQ(bob.recorder->count("socketDidConnect"), 1u);
    EXPECT_EQ(bob.recorder->count("bytesConnected:214"), 1u);

    // The initiator hears the recipient's (changed) features.
    ASSERT_TRUE(alice.recorder->waitFor("p2pFeatures"));
    auto features = alice.recorder->received().front();
    EXPECT_EQ(features->name(), "stream:features");
    EXPECT_TRUE(features->firstChild("ping", "urn:xmpp:ping"));

    // Stanzas both ways.
    auto hello = XMLElement::make("message");
    hello->setAttribute("id", "hi-bob");
    alice.stream->sendElement(hello);
    ASSERT_TRUE(bob.recorder->waitFor("message:hi-bob"));
    auto back = XMLElement::make("message");
    back->setAttribute("id", "hi-alice");
    bob.stream->sendElement(back);
    ASSERT_TRUE(alice.recorder->waitFor("message:hi-alice"));

    // One side leaves: the other sees the end of the stream.
    alice.stream->disconnect();
    // Waits for a prefix, so whatever follows the word "disconnect" in the event is accepted.
    ASSERT_TRUE(bob.recorder->waitForPrefix("disconnect"));
    EXPECT_TRUE(bob.stream->isDisconnected());
    // The initiator mark goes with the connection; the mode stays.
    EXPECT_FALSE(alice.stream->isP2PInitiator());
    EXPECT_TRUE(alice.stream->isP2P());
    listener->close();
}

TEST(XMPPStreamP2P, InitiatorHeaderAndRootOnTheWire) {
    // The peer's handler writes the header and the test reads it, hence the mutex. Both are
    // declared before the peer, so they outlive it.
    std::string header;
    std::mutex mutex;
    ombrik::test::TcpPeer peer({"127.0.25.2", 0, {}}, [&](ombrik::test::TcpPeer::Connection& c) {
        std::string got;
        // TCP may deliver the header in pieces, so reading goes on until the closing ">". If the
        // connection ends first, the handler gives up and header stays empty.
        while (got.find('>') == std::string::npos) {
            auto chunk = c.read(512);
            if (!chunk) return;
            got.append(chunk->begin(), chunk->end());
        }
        {
            std::lock_guard lock(mutex);
            header = got;
        }
        // The root is left open, as a stream's root stays open while it is in use. The features
        // come in the same write, so the parser finds both in its input.
        c.write(std::string_view("<stream:stream xmlns='jabber:client' "
                                 "xmlns:stream='http://etherx.jabber.org/streams' version='1.0' from='b@b.test'>"
                                 "<stream:features/>"));
        // Keeps the connection open after the answer; returning at once would end the handler
        // while alice is still reading.
        c.readToEnd(5);
    });
    Party alice(XMPPJID("a'l", "a.test", "res"));
    ASSERT_TRUE(alice.stream->connectTo(XMPPJID("b", "b.test", "x"), {"127.0.25.2", peer.port()}));
    ASSERT_TRUE(alice.recorder->waitFor("didConnect"));
    ASSERT_TRUE(alice.recorder->waitFor("p2pFeatures"));
    std::lock_guard lock(mutex);
    // Bare JIDs, the quote in the user escaped.
    EXPECT_EQ(header,
              "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' version='1.0' "
              "from='a&apos;l@a.test' to='b@b.test'>");
}

// No peer has been named yet, so the header has no "to". A JID without a user prints as the bare
// domain, with no "@".
TEST(XMPPStreamP2P, HeaderTable) {
    struct Case {
        std::optional<XMPPJID> mine;
        std::string header;
    };
    const Case cases[] = {
        {XMPPJID("me", "m.test", "r"),
         "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' version='1.0' "
         "from='me@m.test'>"},
        {XMPPJID("", "m.test"),
         "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' version='1.0' "
         "from='m.test'>"},
    };
    for (const auto& c : cases) {
        auto stream = XMPPStream::createP2PFrom(*c.mine);
        EXPECT_EQ(stream->openingNegotiationText(), c.header);
    }
}

TEST(XMPPStreamP2P, ConnectErrorTable) {
    auto p2p = XMPPStream::createP2PFrom(XMPPJID("me", "m.test", "r"));
    auto client = XMPPStream::create();
    client->setMyJID(XMPPJID("me", "m.test", "r"));
    // Created but never connected, so it stands for a socket that is no longer or not yet usable.
    auto closedSocket = platform::TcpSocket::create({}, nullptr);
    struct Case {
        const char* name;
        // The attempt is wrapped in a function so that it runs in the loop, where its result can
        // be reported under the case's name.
        std::function<platform::Status()> call;
        std::int64_t code;
    };
    const Case cases[] = {
        {"connect on a peer stream", [&] { return p2p->connect(); }, XMPPStream::kInvalidType},
        {"secure connect on a peer stream", [&] { return p2p->oldSchoolSecureConnect(); }, XMPPStream::kInvalidType},
        {"connectTo on a client stream", [&] { return client->connectTo(XMPPJID("b", "b.test"), {"127.0.25.3", 1}); },
         XMPPStream::kInvalidType},
        {"accepted socket on a client stream", [&] { return client->connectP2PWithSocket(closedSocket); },
         XMPPStream::kInvalidType},
        {"no accepted socket", [&] { return p2p->connectP2PWithSocket(nullptr); }, XMPPStream::kInvalidParameter},
        {"an accepted socket that isn't connected", [&] { return p2p->connectP2PWithSocket(closedSocket); },
         XMPPStream::kInvalidParameter},
    };
    for (const auto& c : cases) {
        auto status = c.call();
        ASSERT_FALSE(status) << c.name;
        EXPECT_EQ(status.error().domain(), XMPPStream::kErrorDomain) << c.name;
        EXPECT_EQ(status.error().code(), c.code) << c.name;
    }
    // A refused call must leave the stream as it was; p2p is used again below for a connect that
    // has to start.
    EXPECT_TRUE(p2p->isDisconnected());
    EXPECT_TRUE(client->isDisconnected());

    // A second connect while the first is under way: wrong state.
    ombrik::test::TcpPeer silent({"127.0.25.3", 0, {}}, [](ombrik::test::TcpPeer::Connection& c) { c.readToEnd(5); });
    ASSERT_TRUE(p2p->connectTo(XMPPJID("b", "b.test"), {"127.0.25.3", silent.port()}));
    auto again = p2p->connectTo(XMPPJID("b", "b.test"), {"127.0.25.3", silent.port()});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), XMPPStream::kInvalidState);
    p2p->disconnect();
}

// ---------------------------------------------------------------------------
// Auto-delegates

namespace {

// Has no callbacks: the tests only ask whether a module holds this very object.
class NoteDelegate {
public:
    virtual ~NoteDelegate() = default;
};

// A module that only keeps its delegates, so the test can look at them.
class NoteModule : public XMPPModule {
public:
    // The tests never call this or removeDelegate themselves; the stream does so when it applies
    // or takes back an auto-delegate.
    void addDelegate(const std::shared_ptr<NoteDelegate>& delegate, std::shared_ptr<platform::DispatchQueue> queue) {
        delegates_.addDelegate(delegate, std::move(queue));
    }
    void removeDelegate(const NoteDelegate* delegate, const platform::DispatchQueue* queue = nullptr) {
        delegates_.removeDelegate(delegate, queue);
    }
    bool has(const NoteDelegate* delegate) const { return delegates_.containDelegate(delegate); }

private:
    KNMulticastDelegate<NoteDelegate> delegates_;
};
// Adds nothing but a type of its own, which is enough to tell an exact class match from a subclass
// match.
class LoudNoteModule final : public NoteModule {};

}  // namespace

TEST(XMPPStreamModules, AutoDelegateTable) {
    auto stream = XMPPStream::create();
    auto queue = platform::DispatchQueue::serial("auto-delegate");
    std::shared_ptr<NoteModule> early = std::make_shared<NoteModule>(), earlySub = std::make_shared<LoudNoteModule>();
    stream->registerModule(early);
    stream->registerModule(earlySub);
    auto d = std::make_shared<NoteDelegate>();
    // Reaches the modules registered so far, subclasses included, and leaves a record for later
    // ones. That record is matched by exact class, which is why lateSub gets nothing.
    stream->autoAddDelegate<NoteModule>(d, queue);
    std::shared_ptr<NoteModule> late = std::make_shared<NoteModule>(), lateSub = std::make_shared<LoudNoteModule>();
    stream->registerModule(late);
    stream->registerModule(lateSub);
    // An empty sync returns only after the work queued before it has run, so the checks see the
    // finished registrations.
    stream->getXmppQueue()->sync([] {});

    struct Case {
        const char* name;
        std::shared_ptr<NoteModule> module;
        bool has;
    };
    const Case added[] = {
        {"registered before, of the class", early, true},
        {"registered before, of a subclass", earlySub, true},
        {"registered later, of the class", late, true},
        {"registered later, of a subclass (exact class only)", lateSub, false},
    };
    for (const auto& c : added) EXPECT_EQ(c.module->has(d.get()), c.has) << c.name;

    // Unregistering takes the auto-delegates of its class out of the module.
    stream->unregisterModule(late);
    EXPECT_FALSE(late->has(d.get()));
    // Removal by class: from the registered modules of it and from its record.
    stream->removeAutoDelegate<NoteModule>(d.get());
    EXPECT_FALSE(early->has(d.get()));
    EXPECT_FALSE(earlySub->has(d.get()));
    // Registering the module again shows that the record is gone too; if it were still there, late
    // would get the delegate back.
    stream->registerModule(late);
    stream->getXmppQueue()->sync([] {});
    EXPECT_FALSE(late->has(d.get()));

    // Removal without a class, and with the wrong queue (nothing happens).
    stream->autoAddDelegate<LoudNoteModule>(d, queue);
    stream->getXmppQueue()->sync([] {});
    EXPECT_TRUE(earlySub->has(d.get()));
    EXPECT_FALSE(early->has(d.get()));
    auto otherQueue = platform::DispatchQueue::serial("other");
    // The form without a class compares plain addresses, hence the cast. With another queue the
    // entry doesn't match and stays; the call below names no queue and removes it.
    stream->removeAutoDelegate(static_cast<const void*>(d.get()), otherQueue.get());
    EXPECT_TRUE(earlySub->has(d.get()));
    stream->removeAutoDelegate(static_cast<const void*>(d.get()));
    EXPECT_FALSE(earlySub->has(d.get()));
    // A fresh module of the recorded class would pick the delegate up if only earlySub had been
    // cleaned.
    auto laterSub = std::make_shared<LoudNoteModule>();
    stream->registerModule(laterSub);
    stream->getXmppQueue()->sync([] {});
    EXPECT_FALSE(laterSub->has(d.get()));
}

TEST(XMPPStreamModules, AutoDelegateHearsThePingModule) {
    class PingListener : public XMPPPingDelegate {
    public:
        // Runs on the "ping-listener" queue, so pongs is locked here and wherever the test reads
        // it.
        void xmppPingDidReceivePong(XMPPPing&, const XMPPIQ& pong, double) override {
            std::lock_guard lock(mutex);
            pongs.push_back(pong.elementID().value_or(""));
        }
        std::mutex mutex;
        std::vector<std::string> pongs;
    };
    StreamRig rig("127.0.25.4");
    auto listener = std::make_shared<PingListener>();
    // Recorded before the module exists: it gets the listener when registered.
    rig.stream->autoAddDelegate<XMPPPing>(listener, platform::DispatchQueue::serial("ping-listener"));
    auto ping = XMPPPing::create(rig.stream->getXmppQueue());
    // Activating registers the module with the stream, and that is when the recorded listener is
    // attached.
    ASSERT_TRUE(ping->activate(rig.stream));
    ASSERT_TRUE(rig.connectAndBind());
    const std::string id = ping->sendPingToServer();
    ASSERT_TRUE(rig.sim.waitUntil([&] {
        std::lock_guard lock(listener->mutex);
        return !listener->pongs.empty();
    }));
    {
        std::lock_guard lock(listener->mutex);
        EXPECT_EQ(listener->pongs, std::vector<std::string>{id});
    }
    // Removed through the stream: the next pong isn't heard.
    rig.stream->removeAutoDelegate<XMPPPing>(listener.get());
    ping->sendPingToServer();
    // Two ids show that the server has seen the second ping, not that its pong has come back. The
    // sync and the 0.3 s below give that pong time to arrive, and running out of time is the
    // result wanted.
    ASSERT_TRUE(rig.sim.waitUntil([&] { return rig.sim.pingIds().size() == 2; }));
    rig.stream->getXmppQueue()->sync([] {});
    EXPECT_FALSE(rig.sim.waitUntil(
        [&] {
            std::lock_guard lock(listener->mutex);
            return listener->pongs.size() > 1;
        },
        0.3));
    ping->deactivate();
}

// ---------------------------------------------------------------------------
// Utility thread

TEST(XMPPStreamUtilityThread, RunsWorkOnItsOwnThreadAndEndsWithTheStream) {
    auto stream = XMPPStream::create();
    std::shared_ptr<platform::RunLoop> loop;
    // The loop exists only once the thread has started, so it is polled: 500 tries of 10 ms, about
    // 5 seconds at most.
    for (int i = 0; i < 500 && !(loop = stream->xmppUtilityRunLoop()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(loop);
    EXPECT_FALSE(loop->isCurrent());

    std::promise<std::thread::id> ran;
    loop->post([&] { ran.set_value(std::this_thread::get_id()); });
    auto future = ran.get_future();
    // The bounded wait comes before get, which would block for ever if the work never ran.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());

    // The thread holds no reference to the stream, and it ends with it: its
    // loop is released once the thread is gone.
    std::weak_ptr<XMPPStream> weakStream = stream;
    std::weak_ptr<platform::RunLoop> weakLoop = loop;
    // The test's own reference would keep the loop alive, so it has to go before weakLoop can
    // expire.
    loop.reset();
    stream.reset();
    EXPECT_TRUE(weakStream.expired());
    // The stream is gone as soon as its last reference is, but the thread takes a moment to end,
    // so the loop gets up to about 5 seconds.
    for (int i = 0; i < 500 && !weakLoop.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(weakLoop.expired());
}
