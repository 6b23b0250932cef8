/*
 * Exercises UdpSocket over real loopback datagrams, together with the address text helpers beside
 * it. Each socket is created with a recording delegate whose callbacks append events to one list;
 * a test acts on the socket, waits until the expected events are there, then checks them. When
 * callbacks come on the main queue, the wait itself runs the loop that delivers them; with a
 * private serial queue, the list is read through that queue instead. UdpPeer is the other end of
 * the exchange and shows what went over the wire.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/RunLoop.h"
#include "platform/TlsSettings.h"
#include "platform/UdpSocket.h"
#include "testing/UdpPeer.h"

using ombrik::test::UdpPeer;
using platform::Bytes;
using platform::Error;
using platform::SocketAddress;
using platform::UdpSocket;

namespace {

// One record shape serves all the callbacks, so kind decides which other fields mean something. A
// field the callback has no value for stays at its default, such as tag 0 for "received" and
// "closed".
struct UdpEvent {
    std::string kind;
    long tag = 0;
    Bytes data;
    SocketAddress from;
    std::optional<Error> error;
    // Kept to compare identity; it owns nothing and must not be followed once the socket may be
    // gone.
    const UdpSocket* socket = nullptr;
    bool onMainThread = false;
};

class RecordingUdpDelegate : public platform::UdpSocketDelegate {
public:
    // The braces fill UdpEvent in member order and stop before onMainThread, which add() sets, so
    // reordering the struct's fields breaks these calls.
    void udpSocketDidSendData(UdpSocket& s, long tag) override { add({"sent", tag, {}, {}, {}, &s}); }
    void udpSocketDidNotSendData(UdpSocket& s, long tag, const Error& e) override {
        add({"notSent", tag, {}, {}, e, &s});
    }
    void udpSocketDidReceiveData(UdpSocket& s, const Bytes& data, const SocketAddress& from) override {
        add({"received", 0, data, from, {}, &s});
    }
    void udpSocketDidClose(UdpSocket& s, const std::optional<Error>& e) override { add({"closed", 0, {}, {}, e, &s}); }

    // Runs the main loop until `count` events of that kind have arrived.
    bool waitFor(const std::string& kind, std::size_t count = 1, double seconds = 5) {
        // The parameter hides the member function of the same name, hence this->count. Events
        // recorded before the call count too, and false means the time ran out first.
        return platform::RunLoop::current()->runUntil([&] { return this->count(kind) >= count; }, seconds);
    }
    std::size_t count(const std::string& kind) const {
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(), [&](const UdpEvent& e) { return e.kind == kind; }));
    }
    // An event of that kind must already be there, because the search result is dereferenced
    // unchecked; wait for it first. The reference points into the vector, so a later event can
    // invalidate it.
    const UdpEvent& first(const std::string& kind) const {
        return *std::find_if(events.begin(), events.end(), [&](const UdpEvent& e) { return e.kind == kind; });
    }

    // In order of arrival and without a lock, so read it only where the callbacks are delivered.
    std::vector<UdpEvent> events;

private:
    // Runs inside the callback, so the thread noted is the one the delegate was called on.
    void add(UdpEvent e) {
        e.onMainThread = platform::RunLoop::isMainThread();
        events.push_back(std::move(e));
    }
};

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(UdpSocket, RoundTripWithThePeersAddressOnTheDelegateQueue) {
    UdpPeer peer("127.0.0.2");
    peer.thenReply(UdpPeer::bytes("pong"));
    auto delegate = std::make_shared<RecordingUdpDelegate>();
    auto socket = UdpSocket::create(delegate, nullptr);

    // Receiving is refused until an underlying socket exists; this call creates one without
    // choosing a port, which is left to the first send.
    ASSERT_TRUE(socket->enableBroadcast(false));  // makes the socket
    ASSERT_TRUE(socket->beginReceiving());
    socket->sendData(UdpPeer::bytes("ping"), "127.0.0.2", peer.port(), 5, 42);
    ASSERT_TRUE(delegate->waitFor("received"));
    ASSERT_TRUE(delegate->waitFor("sent"));

    // Taken after both waits, because another append to events could move the element this names.
    const auto& got = delegate->first("received");
    EXPECT_EQ(text(got.data), "pong");
    EXPECT_EQ(got.from, (SocketAddress{"127.0.0.2", peer.port()}));
    EXPECT_EQ(got.socket, socket.get());
    // The null queue passed to create() means delivery on the main thread.
    EXPECT_TRUE(got.onMainThread);
    EXPECT_EQ(delegate->first("sent").tag, 42);

    auto seen = peer.received();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(text(seen[0].data), "ping");
    auto local = socket->localAddress();
    ASSERT_TRUE(local);
    EXPECT_EQ(seen[0].from.port, local->port);  // the first send took a port

    // A fresh socket gets another port.
    auto second = UdpSocket::create(delegate, nullptr);
    // The first socket is still open and holds its port, so the system must pick another. The
    // peer's total includes "ping", which makes this datagram number two.
    second->sendData(UdpPeer::bytes("again"), "127.0.0.2", peer.port(), -1, 43);
    ASSERT_TRUE(peer.waitForDatagrams(2));
    EXPECT_NE(peer.received()[1].from.port, seen[0].from.port);
}

TEST(UdpSocket, ReceivingNeedsASocketAndClosingEndsEverything) {
    auto delegate = std::make_shared<RecordingUdpDelegate>();
    auto socket = UdpSocket::create(delegate, nullptr);
    auto refused = socket->beginReceiving();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().domain(), UdpSocket::kErrorDomain);
    EXPECT_EQ(refused.error().code(), UdpSocket::kBadConfigError);
    EXPECT_FALSE(socket->joinMulticastGroup("224.126.0.1"));

    ASSERT_TRUE(socket->bindToPort(0, "127.0.0.1"));
    // Already bound, so even the same arguments are a configuration error.
    EXPECT_EQ(socket->bindToPort(0, "127.0.0.1").error().code(), UdpSocket::kBadConfigError);
    EXPECT_EQ(socket->joinMulticastGroup("127.0.0.9").error().code(), UdpSocket::kBadParamError);
    // Uses a new socket, so that an earlier bind can't be the reason for the refusal.
    EXPECT_EQ(UdpSocket::create(delegate, nullptr)->bindToPort(0, "not-an-address").error().code(),
              UdpSocket::kBadParamError);
    ASSERT_TRUE(socket->beginReceiving());
    auto joined = socket->joinMulticastGroup("224.126.0.1", "127.0.0.1");
    ASSERT_TRUE(joined) << joined.error().description();
    EXPECT_TRUE(socket->leaveMulticastGroup("224.126.0.1", "127.0.0.1"));
    EXPECT_FALSE(socket->leaveMulticastGroup("224.126.0.1", "127.0.0.1"));  // not a member any more

    socket->close();
    // A repeated close must not report again; the count of "closed" below stays at one.
    socket->close();
    EXPECT_TRUE(socket->isClosed());
    EXPECT_EQ(socket->beginReceiving().error().code(), UdpSocket::kClosedError);
    socket->sendData(UdpPeer::bytes("x"), "127.0.0.1", 9, -1, 7);
    // Nothing waits for "closed" itself: the checks below rely on its having been delivered before
    // this failure.
    ASSERT_TRUE(delegate->waitFor("notSent"));
    EXPECT_EQ(delegate->first("notSent").tag, 7);
    EXPECT_EQ(delegate->first("notSent").error->code(), UdpSocket::kClosedError);
    EXPECT_EQ(delegate->count("closed"), 1u);
    EXPECT_FALSE(delegate->first("closed").error);
}

TEST(UdpSocket, SocketsShareAFixedPortOnDifferentLoopbackAddresses) {
    auto a = std::make_shared<RecordingUdpDelegate>();
    auto b = std::make_shared<RecordingUdpDelegate>();
    auto first = UdpSocket::create(a, nullptr);
    auto second = UdpSocket::create(b, nullptr);
    // Port 0 lets the system choose a free port. Its real number is read back and reused for the
    // second socket, which works because the two addresses differ.
    ASSERT_TRUE(first->bindToPort(0, "127.0.0.3"));
    std::uint16_t port = first->localAddress()->port;
    ASSERT_TRUE(second->bindToPort(port, "127.0.0.4"));
    ASSERT_TRUE(first->beginReceiving());
    ASSERT_TRUE(second->beginReceiving());

    UdpPeer peer("127.0.0.5");
    peer.sendTo(UdpPeer::bytes("to-3"), "127.0.0.3", port);
    peer.sendTo(UdpPeer::bytes("to-4"), "127.0.0.4", port);
    ASSERT_TRUE(a->waitFor("received"));
    ASSERT_TRUE(b->waitFor("received"));
    EXPECT_EQ(text(a->first("received").data), "to-3");
    EXPECT_EQ(text(b->first("received").data), "to-4");
    EXPECT_EQ(a->first("received").from, (SocketAddress{"127.0.0.5", peer.port()}));
    // By now "to-4" has reached the other socket, so a count of one shows that it didn't land here
    // as well.
    EXPECT_EQ(a->count("received"), 1u);
}

TEST(UdpSocket, PausedReceivingKeepsDatagramsUntilResumed) {
    auto delegate = std::make_shared<RecordingUdpDelegate>();
    auto socket = UdpSocket::create(delegate, nullptr);
    ASSERT_TRUE(socket->bindToPort(0, "127.0.0.1"));
    ASSERT_TRUE(socket->beginReceiving());
    socket->pauseReceiving();
    UdpPeer peer;
    peer.sendTo(UdpPeer::bytes("one"), "127.0.0.1", socket->localAddress()->port);
    // Running out of time is the expected result: the loop runs for 0.2 seconds and must deliver
    // nothing.
    EXPECT_FALSE(delegate->waitFor("received", 1, 0.2));
    // The same call that starts receiving also resumes it, and the datagram sent during the pause
    // must still come through.
    ASSERT_TRUE(socket->beginReceiving());
    ASSERT_TRUE(delegate->waitFor("received"));
    EXPECT_EQ(text(delegate->first("received").data), "one");
}

TEST(UdpSocket, SendsToHostNamesThroughTheHostMapAndReportsFailures) {
    UdpPeer peer("127.0.0.6");
    auto& settings = *platform::TlsSettings::shared();
    // The settings object is shared by the whole process, so the mapping is removed again below to
    // keep it from other tests.
    ASSERT_TRUE(settings.mapHost("lamp.test", "127.0.0.6"));
    auto delegate = std::make_shared<RecordingUdpDelegate>();
    auto socket = UdpSocket::create(delegate, platform::DispatchQueue::serial("test.udp"));
    socket->sendData(UdpPeer::bytes("by-name"), "lamp.test", peer.port(), 5, 1);
    ASSERT_TRUE(peer.waitForDatagrams(1));
    EXPECT_EQ(text(peer.received()[0].data), "by-name");
    // Only removed once the datagram has arrived, since the send needs the mapping to find the
    // peer.
    settings.unmapHost("lamp.test");

    // An IPv4 datagram carries at most 65535 - 20 - 8 = 65507 bytes of UDP payload, so 70000 can't
    // be sent and must be reported as a bad parameter.
    socket->sendData(Bytes(70000, 'x'), "127.0.0.6", peer.port(), 5, 2);
    socket->sendData(UdpPeer::bytes("x"), "127.0.0.6", 0, 5, 3);  // no port
    // Events arrive on the named serial queue; look at them there.
    auto queue = socket->delegateQueue();
    bool complete = false;
    // 500 rounds of 10 ms give about five seconds, like the default of waitFor(), which can't
    // serve here because the events don't come through the main loop.
    for (int i = 0; i < 500 && !complete; ++i) {
        // Reading the list on the serial queue keeps it from overlapping with a callback that
        // appends to it, and sync() returns only after complete is set.
        queue->sync([&] { complete = delegate->count("notSent") >= 2 && delegate->count("sent") >= 1; });
        if (!complete) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(complete);
    queue->sync([&] {
        for (const auto& e : delegate->events) {
            EXPECT_FALSE(e.onMainThread);
            if (e.kind == "notSent" && e.tag == 2) {
                EXPECT_EQ(e.error->code(), UdpSocket::kBadParamError);
            }
            // The two failures must be tags 2 and 3; the send by name has to be the one that
            // succeeded.
            if (e.kind == "notSent") {
                EXPECT_NE(e.tag, 1);
            }
        }
    });
}

namespace {

// A dual-stack socket reaches and hears IPv4 and IPv6 peers alike and names
// IPv4 senders by their IPv4 text; an IPv4 socket can't reach an IPv6 peer.
TEST(UdpSocketDualStack, ReachesAndHearsBothFamilies) {
    auto listenerDelegate = std::make_shared<RecordingUdpDelegate>();
    auto listener = UdpSocket::create(listenerDelegate, platform::DispatchQueue::main(), UdpSocket::Family::DualStack);
    ASSERT_TRUE(listener->bindToPort(0));
    ASSERT_TRUE(listener->beginReceiving());
    const auto port = listener->localAddress()->port;

    auto senderDelegate = std::make_shared<RecordingUdpDelegate>();
    auto sender = UdpSocket::create(senderDelegate, platform::DispatchQueue::main(), UdpSocket::Family::DualStack);
    sender->sendData(UdpPeer::bytes("four"), "127.0.0.1", port, -1, 1);
    sender->sendData(UdpPeer::bytes("six"), "::1", port, -1, 2);
    ASSERT_TRUE(listenerDelegate->waitFor("received", 2));
    std::vector<std::string> senders;
    for (const auto& e : listenerDelegate->events)
        if (e.kind == "received") senders.push_back(e.from.host);
    std::sort(senders.begin(), senders.end());
    EXPECT_EQ(senders, (std::vector<std::string>{"127.0.0.1", "::1"}));
    EXPECT_EQ(senderDelegate->count("notSent"), 0u);

    auto v4Delegate = std::make_shared<RecordingUdpDelegate>();
    // Without a family argument the socket is IPv4 only.
    auto v4 = UdpSocket::create(v4Delegate, platform::DispatchQueue::main());
    v4->sendData(UdpPeer::bytes("six"), "::1", port, -1, 3);
    ASSERT_TRUE(v4Delegate->waitFor("notSent"));
    // This is the Linux errno value EAFNOSUPPORT, passed through as the error code, so the number
    // is tied to that platform.
    EXPECT_EQ(v4Delegate->first("notSent").error->code(), 97);  // address family not supported
    listener->close();
    sender->close();
    v4->close();
}

TEST(SocketAddressText, CanonicalFormsAndSameHosts) {
    // IPv4-mapped text becomes plain IPv4, hex digits become lower case and a numeric scope
    // becomes the interface name: index 1 is "lo" on Linux. Text that isn't an address has no
    // canonical form.
    const std::pair<const char*, std::optional<std::string>> forms[] = {
        {"127.0.0.1", "127.0.0.1"}, {"::ffff:127.0.0.1", "127.0.0.1"}, {"0:0::1", "::1"},
        {"FE80::1%1", "fe80::1%lo"}, {"lamp.local", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, canonical] : forms) EXPECT_EQ(platform::canonicalAddressText(text), canonical) << text;
    EXPECT_TRUE(platform::isSameHost("::ffff:10.0.0.7", "10.0.0.7"));
    EXPECT_TRUE(platform::isSameHost("fe80::1%lo", "fe80::1%1"));
    // A link-local address with a scope is not the same host as one without.
    EXPECT_FALSE(platform::isSameHost("fe80::1%lo", "fe80::1"));
    // Names have no canonical form, yet equal names still match.
    EXPECT_TRUE(platform::isSameHost("lamp.local", "lamp.local"));
    EXPECT_FALSE(platform::isSameHost("lamp.local", "127.0.0.1"));
}

}  // namespace
