/*
 * Runs TcpSocket and TcpListener over real loopback connections, mostly with a scripted TcpPeer at
 * the far end. A test gives its socket a recording delegate, asks for connects, reads and writes,
 * then runs the run loop until the delegate's event list holds the awaited kind; the assertions
 * are made on that list and on the socket's own state. Timeout tests put a ManualTime in charge of
 * the clock, so seconds pass by advancing it. Tests that connect by host name first point the
 * process-wide TLS settings at their peer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/RunLoop.h"
#include "platform/SocketAddress.h"
#include "platform/TcpListener.h"
#include "platform/TcpSocket.h"
#include "platform/TlsSettings.h"
#include "testing/ManualTime.h"
#include "testing/NetworkTestSupport.h"
#include "testing/TcpPeer.h"

using ombrik::test::TcpPeer;
using platform::Bytes;
using platform::Error;
using platform::TcpSocket;

namespace {

// One delegate callback flattened into a record. The kind decides which fields mean something:
// "connected" fills host and port, "read" fills tag and data, "wrote" the tag, "disconnected" the
// error; the others keep their defaults.
struct TcpEvent {
    std::string kind;
    long tag = 0;
    Bytes data;
    std::string host;
    std::uint16_t port = 0;
    std::optional<Error> error;
};

// Appends callbacks to one list in the order they come. The list has no lock and waitFor runs the
// calling thread's loop, so the callbacks have to run on the thread that waits and asserts.
class RecordingTcpDelegate : public platform::TcpSocketDelegate {
public:
    void socketDidConnect(TcpSocket&, const std::string& host, std::uint16_t port) override {
        events.push_back({"connected", 0, {}, host, port, {}});
    }
    void socketDidSecure(TcpSocket&) override { events.push_back({"secured", 0, {}, {}, 0, {}}); }
    void socketDidReadData(TcpSocket&, const Bytes& data, long tag) override {
        events.push_back({"read", tag, data, {}, 0, {}});
    }
    void socketDidWriteData(TcpSocket&, long tag) override { events.push_back({"wrote", tag, {}, {}, 0, {}}); }
    // An empty error marks a close this side asked for; a failure carries its domain and code.
    // Tests tell the two apart by this alone.
    void socketDidDisconnect(TcpSocket&, const std::optional<Error>& error) override {
        events.push_back({"disconnected", 0, {}, {}, 0, error});
    }

    std::size_t count(const std::string& kind) const {
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(), [&](const TcpEvent& e) { return e.kind == kind; }));
    }
    // Needs an event of that kind to exist, since the result of the search is dereferenced
    // unchecked; tests therefore assert a waitFor or a count first. The reference points into the
    // vector, so a later event may leave it dangling.
    const TcpEvent& first(const std::string& kind) const {
        return *std::find_if(events.begin(), events.end(), [&](const TcpEvent& e) { return e.kind == kind; });
    }
    // Counts over the whole history, not from the moment of the call: an event already recorded
    // ends the wait at once, and waiting for a second one takes n = 2. False means the time ran
    // out first.
    bool waitFor(const std::string& kind, std::size_t n = 1, double seconds = 5) {
        return platform::RunLoop::current()->runUntil([&] { return count(kind) >= n; }, seconds);
    }
    // TCP keeps no message boundaries, so one text may come in several reads; joining them lets a
    // test compare the stream whatever the split.
    std::string readText() const {
        std::string out;
        for (const auto& e : events) {
            if (e.kind == "read") out.append(e.data.begin(), e.data.end());
        }
        return out;
    }

    // The events in order, for failure messages.
    std::string describe() const {
        std::string all;
        // A failed connection reads like "disconnected(reason) ", with the reason taken from the
        // error's description.
        for (const auto& e : events) all += e.kind + (e.error ? "(" + e.error->description() + ")" : "") + " ";
        return all;
    }

    std::vector<TcpEvent> events;
};

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Peer script that sends back what it reads, and ends when a read yields nothing or a write fails.
// It works the same on a plain connection and on one where TLS was started before.
void echo(TcpPeer::Connection& c) {
    while (auto data = c.read(4096)) {
        if (!c.write(*data)) return;
    }
}

// Points the shared TLS settings at a peer for one test and restores them.
class SharedTlsScope {
public:
    explicit SharedTlsScope(const TcpPeer& peer) { peer.configure(*platform::TlsSettings::shared()); }
    // Runs also when a failed ASSERT returns early from the test, so the settings for this peer do
    // not leak into the next test.
    ~SharedTlsScope() { platform::TlsSettings::shared()->reset(); }
};

}  // namespace

TEST(TcpSocket, RoundTripByHostName) {
    // Port 0 lets the system choose, hence peer.port() below. The unusual loopback address lets
    // the check on connectedAddress() show that the name led to this peer.
    TcpPeer peer({"127.0.0.7", 0, {"push.test"}}, echo);
    SharedTlsScope tls(peer);
    auto delegate = std::make_shared<RecordingTcpDelegate>();
    auto socket = TcpSocket::create(delegate, nullptr);
    ASSERT_TRUE(socket->connectToHost("push.test", peer.port()));
    // A second connect while the first is under way is refused in the return value, and the first
    // goes on undisturbed.
    EXPECT_EQ(socket->connectToHost("push.test", peer.port()).error().code(), TcpSocket::kBadConfigError);
    // Both requests are made before the connection is up; they are held until it is, which the
    // check that event 0 is "connected" confirms.
    socket->writeData(bytes("<stream>"), 10, 200);
    socket->readData(10, 100, 512);
    ASSERT_TRUE(delegate->waitFor("read"));
    ASSERT_TRUE(delegate->waitFor("wrote"));
    EXPECT_EQ(delegate->events[0].kind, "connected");
    EXPECT_EQ(delegate->events[0].host, "push.test");
    EXPECT_EQ(delegate->events[0].port, peer.port());
    EXPECT_EQ(delegate->first("wrote").tag, 200);
    EXPECT_EQ(delegate->first("read").tag, 100);
    EXPECT_EQ(delegate->readText(), "<stream>");
    EXPECT_TRUE(socket->isConnected());
    EXPECT_EQ(socket->connectedAddress()->host, "127.0.0.7");
    EXPECT_EQ(socket->connectedAddress()->port, peer.port());

    socket->disconnect();
    // The state changes at once, but the event is waited for through the loop.
    EXPECT_TRUE(socket->isDisconnected());
    ASSERT_TRUE(delegate->waitFor("disconnected"));
    EXPECT_FALSE(delegate->first("disconnected").error);
    socket->disconnect();  // already disconnected: no second event
    // Two events are awaited because one is already in the list; the wait has to run out.
    EXPECT_FALSE(delegate->waitFor("disconnected", 2, 0.1));
}

TEST(TcpSocket, ReadTimesOutOnTheSharedClock) {
    // Declared first, so it is destroyed last, after the socket and the peer that live under its
    // clock.
    ombrik::test::ManualTime time;
    TcpPeer peer([](TcpPeer::Connection& c) { c.readToEnd(5); });  // never answers
    auto delegate = std::make_shared<RecordingTcpDelegate>();
    auto socket = TcpSocket::create(delegate, nullptr);
    ASSERT_TRUE(socket->connectToHost("127.0.0.1", peer.port()));
    // Connecting is finished before the read is asked for, so the advances below count against the
    // read's 10 seconds and not against the connect.
    ASSERT_TRUE(time.runMainUntil([&] { return delegate->count("connected") == 1; }));
    socket->readData(10, 100, 512);
    time.advance(9);
    // 9 of the 10 seconds have passed, so the read must still be waiting.
    EXPECT_FALSE(time.runMainUntil([&] { return delegate->count("disconnected") > 0; }, 0.1));
    // 9 + 2 = 11 seconds, past the limit of 10.
    time.advance(2);
    ASSERT_TRUE(time.runMainUntil([&] { return delegate->count("disconnected") > 0; }));
    auto error = delegate->first("disconnected").error;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), TcpSocket::kErrorDomain);
    EXPECT_EQ(error->code(), TcpSocket::kReadTimeoutError);
    EXPECT_TRUE(socket->isDisconnected());
}

TEST(TcpSocket, APeerThatClosesEndsTheConnectionWithoutSigpipe) {
    TcpPeer peer([](TcpPeer::Connection& c) {
        c.write("bye");
        c.close();
    });
    auto delegate = std::make_shared<RecordingTcpDelegate>();
    auto socket = TcpSocket::create(delegate, nullptr);
    ASSERT_TRUE(socket->connectToHost("127.0.0.1", peer.port()));
    socket->readData(-1, 1);
    // The first read takes "bye"; this one is still waiting when the close arrives, and the
    // connection ends with kClosedError.
    socket->readData(-1, 2);
    ASSERT_TRUE(delegate->waitFor("disconnected"));
    EXPECT_EQ(delegate->readText(), "bye");
    EXPECT_EQ(delegate->first("disconnected").error->code(), TcpSocket::kClosedError);

    // Writing into a connection the peer has dropped fails with an error; the
    // process gets no SIGPIPE (it would end this test run).
    TcpPeer dropper([](TcpPeer::Connection& c) { c.close(); });
    auto writer = std::make_shared<RecordingTcpDelegate>();
    auto second = TcpSocket::create(writer, nullptr);
    ASSERT_TRUE(second->connectToHost("127.0.0.1", dropper.port()));
    ASSERT_TRUE(writer->waitFor("connected"));
    ASSERT_TRUE(dropper.waitForConnections(1));
    // The peer's handler must have closed its end before the first write, or the writes could go
    // into a connection that is still open.
    ASSERT_TRUE(dropper.waitForHandlers());
    // One write is not enough: the kernel may accept data for a closed peer, and only the reset
    // that comes back makes later writes fail. 50 writes of 64 KiB, about 3.1 MiB, leave room for
    // that.
    for (long tag = 0; tag < 50; ++tag) second->writeData(Bytes(64 * 1024, 'w'), -1, tag);
    ASSERT_TRUE(writer->waitFor("disconnected"));
    ASSERT_TRUE(writer->first("disconnected").error);
    // Only the domain is checked, because the same loss can show as EPIPE or as ECONNRESET
    // depending on timing.
    EXPECT_EQ(writer->first("disconnected").error->domain(), platform::PosixError::kDomain);
}

TEST(TcpSocket, ConnectFailuresArriveAsDisconnects) {
    auto delegate = std::make_shared<RecordingTcpDelegate>();
    auto socket = TcpSocket::create(delegate, nullptr);
    // Bad parameters are answered in the return value. They leave the socket unused, so the
    // connect below can still start on it.
    EXPECT_EQ(socket->connectToHost("", 5222).error().code(), TcpSocket::kBadParamError);
    EXPECT_EQ(socket->connectToHost("127.0.0.1", 0).error().code(), TcpSocket::kBadParamError);
    // The attempt itself starts, so this returns true; the refusal by a port nobody listens on
    // comes later as an event.
    ASSERT_TRUE(socket->connectToHost("127.0.0.1", ombrik::test::unusedTcpPort()));
    ASSERT_TRUE(delegate->waitFor("disconnected"));
    EXPECT_EQ(delegate->count("connected"), 0u);
    auto error = delegate->first("disconnected").error;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), platform::PosixError::kDomain);
    EXPECT_EQ(error->code(), ECONNREFUSED);

    // The socket can connect again after a failure.
    TcpPeer peer(echo);
    ASSERT_TRUE(socket->connectToHost("127.0.0.1", peer.port()));
    // No "connected" was recorded before, so a count of one can only come from this second
    // attempt.
    ASSERT_TRUE(delegate->waitFor("connected"));
}

TEST(TcpSocket, DisconnectAfterWritingSendsEverythingFirst) {
    auto received = std::make_shared<std::string>();
    TcpPeer peer([received](TcpPeer::Connection& c) {
        // Returns at the end of the stream, so the string is stored once, whole, after the socket
        // has closed.
        auto all = c.readToEnd(5);
        received->assign(all.begin(), all.end());
    });
    auto delegate = std::make_shared<RecordingTcpDelegate>();
    auto socket = TcpSocket::create(delegate, nullptr);
    ASSERT_TRUE(socket->connectToHost("127.0.0.1", peer.port()));
    socket->writeData(bytes("one,"), 10, 1);
    // The large middle write gives a close that came too early something to cut off.
    socket->writeData(Bytes(300000, 'x'), 10, 2);
    socket->writeData(bytes(",three"), 10, 3);
    socket->readData(-1, 9);  // dropped: no reading once closing
    // The place of this call matters: the three writes before it are still sent, the read before
    // it is dropped, and the write after it is refused.
    socket->disconnectAfterWriting();
    socket->writeData(bytes("late"), 10, 4);  // refused once closing
    ASSERT_TRUE(delegate->waitFor("disconnected"));
    ASSERT_TRUE(peer.waitForConnections(1));
    // The handler fills the received string, so it must have finished before the test reads it.
    ASSERT_TRUE(peer.waitForHandlers());
    EXPECT_EQ(delegate->count("wrote"), 3u);
    EXPECT_EQ(delegate->count("read"), 0u);
    EXPECT_FALSE(delegate->first("disconnected").error);
    // 4 bytes of "one,", 300000 of 'x' and 6 of ",three" make 300010; a "late" that slipped
    // through would make it 300014.
    EXPECT_EQ(received->size(), 4 + 300000 + 6u);
    EXPECT_EQ(received->substr(received->size() - 6), ",three");
}

TEST(TcpSocket, AWriteThatCannotFinishTimesOut) {
    ombrik::test::ManualTime time;
    // Shared with the handler, which polls it to keep its end open without reading until the test
    // is over.
    auto done = std::make_shared<std::atomic<bool>>(false);
    TcpPeer peer([done](TcpPeer::Connection& c) {
        c.read(1, 10);  // one byte, then nothing until the test ends
        while (!*done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    auto delegate = std::make_shared<RecordingTcpDelegate>();
    auto socket = TcpSocket::create(delegate, nullptr);
    ASSERT_TRUE(socket->connectToHost("127.0.0.1", peer.port()));
    ASSERT_TRUE(time.runMainUntil([&] { return delegate->count("connected") == 1; }));
    // 64 MiB is meant to exceed what the kernel buffers on both ends, so with a peer that stops
    // reading the write stays unfinished.
    socket->writeData(Bytes(64 * 1024 * 1024, 'w'), 10, 1);
    ASSERT_TRUE(peer.waitForConnections(1));
    // One second past the write's limit of 10.
    time.advance(11);
    ASSERT_TRUE(time.runMainUntil([&] { return delegate->count("disconnected") > 0; }));
    EXPECT_EQ(delegate->first("disconnected").error->code(), TcpSocket::kWriteTimeoutError);
    // Part of the data did leave, but a write is reported only when it is complete.
    EXPECT_EQ(delegate->count("wrote"), 0u);
    *done = true;
}

// A read from the connection takes what has arrived; later reads take the
// rest without losing or reordering a byte, each within its own length, and
// the peer's close is reported only after all of it was read.
TEST(TcpSocket, SmallReadsTakeWhatArrivedInOneGoInOrderBeforeTheClose) {
    std::string sent;
    // Numbered elements make a lost or swapped byte visible. The loop ends at 240 elements: 10 of
    // 11 bytes, 90 of 12 and 140 of 13 give 3010 bytes, which takes at least six reads of 512.
    for (int i = 0; sent.size() < 3000; ++i) sent += "<m id='" + std::to_string(i) + "'/>";
    TcpPeer peer([sent](TcpPeer::Connection& c) {
        c.write(sent);
        c.close();
    });
    auto delegate = std::make_shared<RecordingTcpDelegate>();
    auto socket = TcpSocket::create(delegate, nullptr);
    ASSERT_TRUE(socket->connectToHost("127.0.0.1", peer.port()));
    std::size_t asked = 0;
    // The condition doubles as the reader: the loop evaluates it as it runs, and it asks for a
    // read whenever none is outstanding. At the start 0 reads equal 0 asked, which sends the first
    // request. At most one read is waiting at a time.
    auto done = [&] {
        // The next read is asked for once the last one arrived, as a reader
        // of a stream does.
        if (delegate->count("read") == asked && !delegate->count("disconnected")) {
            socket->readData(-1, 101, 512);
            ++asked;
        }
        return delegate->count("disconnected") > 0;
    };
    ASSERT_TRUE(platform::RunLoop::main()->runUntil(done, 10)) << delegate->describe();
    EXPECT_EQ(delegate->readText(), sent);
    for (const auto& e : delegate->events) {
        if (e.kind == "read") {
            EXPECT_LE(e.data.size(), 512u);
        }
    }
    // Being last shows that no data was delivered after the close was reported.
    EXPECT_EQ(delegate->events.back().kind, "disconnected");
    EXPECT_EQ(delegate->first("disconnected").error->code(), TcpSocket::kClosedError);
}

// Writes asked for in a row reach the peer whole and in order, and each is
// reported done once, in the order they were asked for.
TEST(TcpSocket, WritesInARowArriveInOrderAndAreReportedInOrder) {
    std::string expected;
    for (int i = 0; i < 300; ++i) expected += "<ack id='" + std::to_string(i) + "'/>";
    // A promise cannot be copied; the shared pointer lets the handler that captures it be copied.
    auto received = std::make_shared<std::promise<std::string>>();
    auto arrived = received->get_future();
    // The length is known beforehand (4390 bytes), so the peer can stop there without waiting for
    // the socket to close.
    TcpPeer peer([received, length = expected.size()](TcpPeer::Connection& c) {
        auto data = c.readExactly(length, 10);
        // A failed read still fulfils the promise, with an empty string, so the test fails on the
        // comparison instead of waiting out its 10 seconds.
        received->set_value(data ? std::string(data->begin(), data->end()) : std::string());
    });
    auto delegate = std::make_shared<RecordingTcpDelegate>();
    auto socket = TcpSocket::create(delegate, nullptr);
    ASSERT_TRUE(socket->connectToHost("127.0.0.1", peer.port()));
    ASSERT_TRUE(delegate->waitFor("connected"));
    // Tags 1000 to 1299 follow the order of asking, so the list of reported tags shows a swap, a
    // gap or a repeat.
    for (int i = 0; i < 300; ++i) socket->writeData(bytes("<ack id='" + std::to_string(i) + "'/>"), 10, 1000 + i);
    ASSERT_TRUE(delegate->waitFor("wrote", 300, 10)) << delegate->describe();
    std::vector<long> tags;
    for (const auto& e : delegate->events) {
        if (e.kind == "wrote") tags.push_back(e.tag);
    }
    ASSERT_EQ(tags.size(), 300u);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(tags[static_cast<std::size_t>(i)], 1000 + i);
    // "wrote" does not mean that the peer has read the bytes, so its side is waited for
    // separately.
    ASSERT_EQ(arrived.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(arrived.get(), expected);
    socket->disconnect();
}

// Bytes the peer sent before TLS starts (read ahead of what was asked for)
// are not handed to the handshake: the connection ends with a TLS error.
TEST(TcpSocket, BytesBeforeTlsStartsEndTheConnectionWithATlsError) {
    TcpPeer peer([](TcpPeer::Connection& c) {
        c.write("<proceed/><extra/>");
        c.readToEnd(5);
    });
    auto delegate = std::make_shared<RecordingTcpDelegate>();
    auto socket = TcpSocket::create(delegate, nullptr);
    ASSERT_TRUE(socket->connectToHost("127.0.0.1", peer.port()));
    // The length of 10 takes exactly "<proceed/>" out of the 18 bytes sent, which leaves
    // "<extra/>" ahead of the handshake.
    socket->readData(-1, 101, 10);
    ASSERT_TRUE(delegate->waitFor("read"));
    ASSERT_EQ(delegate->readText(), "<proceed/>");
    socket->startTls({"push.test"});
    ASSERT_TRUE(delegate->waitFor("disconnected")) << delegate->describe();
    EXPECT_EQ(delegate->first("disconnected").error->code(), TcpSocket::kTlsError);
    EXPECT_EQ(delegate->count("secured"), 0u);
}

TEST(TcpSocket, TlsVerifiesTheChainAndThePeerName) {
    TcpPeer peer({"127.0.0.8", 0, {"push.test"}}, [](TcpPeer::Connection& c) {
        if (c.startTls()) echo(c);
    });
    SharedTlsScope tls(peer);
    auto delegate = std::make_shared<RecordingTcpDelegate>();
    auto socket = TcpSocket::create(delegate, nullptr);
    ASSERT_TRUE(socket->connectToHost("push.test", peer.port()));
    socket->startTls({"push.test"});
    socket->writeData(bytes("<iq/>"), 10, 201);  // waits for the handshake
    socket->readData(10, 101, 512);
    ASSERT_TRUE(delegate->waitFor("read")) << delegate->describe();
    EXPECT_EQ(delegate->readText(), "<iq/>");
    EXPECT_TRUE(socket->isSecure());
    ASSERT_EQ(delegate->count("secured"), 1u);
    auto order = std::find_if(delegate->events.begin(), delegate->events.end(),
                              [](const TcpEvent& e) { return e.kind == "secured"; }) -
                 delegate->events.begin();
    EXPECT_EQ(order, 1);  // connected, secured, then the data
    socket->disconnect();

    // Each case breaks one condition and keeps the other: first a trusted CA with the wrong name,
    // then the right name with a CA that did not issue the peer's certificate. The order matters,
    // because the CA file set for the second case stays in the shared settings until the scope
    // ends.
    struct Case {
        std::string peerName;
        bool trustPeerCa;
    } refused[] = {{"other.test", true}, {"push.test", false}};
    for (const auto& c : refused) {
        if (!c.trustPeerCa) {
            // Nothing connects to this peer; it is there for its CA file.
            TcpPeer stranger([](TcpPeer::Connection&) {});
            platform::TlsSettings::shared()->setCaFile(stranger.caFile());
        }
        auto d = std::make_shared<RecordingTcpDelegate>();
        auto s = TcpSocket::create(d, nullptr);
        ASSERT_TRUE(s->connectToHost("push.test", peer.port()));
        // The host connected to is push.test in both cases, so the first one shows that the name
        // given here is what the certificate is checked against.
        s->startTls({c.peerName});
        s->writeData(bytes("secret"), 10, 1);
        ASSERT_TRUE(d->waitFor("disconnected")) << c.peerName << ": " << d->describe();
        ASSERT_TRUE(d->first("disconnected").error);
        EXPECT_EQ(d->first("disconnected").error->code(), TcpSocket::kTlsError) << c.peerName;
        EXPECT_EQ(d->count("secured"), 0u);
        // The queued write must not be reported as sent when the handshake was refused.
        EXPECT_EQ(d->count("wrote"), 0u);
    }
}

namespace {

// Keeping the shared pointers holds the accepted sockets open until the test has used them.
class RecordingListenerDelegate : public platform::TcpListenerDelegate {
public:
    void listenerDidAccept(platform::TcpListener&, std::shared_ptr<TcpSocket> socket) override {
        accepted.push_back(std::move(socket));
    }
    std::vector<std::shared_ptr<TcpSocket>> accepted;
};

}  // namespace

TEST(TcpListener, HandsAcceptedConnectionsToTheDelegateTheyAreGiven) {
    auto listening = std::make_shared<RecordingListenerDelegate>();
    auto listener = platform::TcpListener::create(listening, nullptr);
    // An address that cannot be parsed is refused, and the same listener can still start on a good
    // one.
    EXPECT_FALSE(listener->acceptOnAddress("not-an-address", 0));
    ASSERT_TRUE(listener->acceptOnAddress("127.0.0.8", 0));
    // The system chose the port. It is copied here because localPort() answers 0 after close(),
    // and the late connect still needs the number.
    const std::uint16_t port = listener->localPort();
    ASSERT_NE(port, 0);
    EXPECT_FALSE(listener->acceptOnAddress("127.0.0.8", 0));  // already listening

    auto client = std::make_shared<RecordingTcpDelegate>();
    auto clientSocket = TcpSocket::create(client, nullptr);
    ASSERT_TRUE(clientSocket->connectToHost("127.0.0.8", port));
    // Sent before the accepted side has a delegate or a read; the bytes wait there until it asks
    // for them.
    clientSocket->writeData(bytes("ping"), 10, 1);
    // One loop on this thread serves the listener and both sockets.
    ASSERT_TRUE(platform::RunLoop::current()->runUntil([&] { return !listening->accepted.empty(); }, 5));
    auto accepted = listening->accepted.front();
    EXPECT_TRUE(accepted->isConnected());
    EXPECT_EQ(accepted->localAddress(), (platform::SocketAddress{"127.0.0.8", port}));

    // Nothing is read before a delegate is set; then it works as any socket.
    auto server = std::make_shared<RecordingTcpDelegate>();
    accepted->setDelegate(server, nullptr);
    accepted->readData(10, 7, 64);
    ASSERT_TRUE(server->waitFor("read"));
    EXPECT_EQ(server->readText(), "ping");
    EXPECT_EQ(server->first("read").tag, 7);
    accepted->writeData(bytes("pong"), 10, 2);
    clientSocket->readData(10, 3, 64);
    ASSERT_TRUE(client->waitFor("read"));
    EXPECT_EQ(client->readText(), "pong");

    // Closing the accepted side ends the client's connection.
    accepted->disconnect();
    clientSocket->readData(10, 4, 64);
    ASSERT_TRUE(client->waitFor("disconnected")) << client->describe();

    // A closed listener takes no more connections.
    listener->close();
    EXPECT_EQ(listener->localPort(), 0);
    auto late = std::make_shared<RecordingTcpDelegate>();
    auto lateSocket = TcpSocket::create(late, nullptr);
    ASSERT_TRUE(lateSocket->connectToHost("127.0.0.8", port));
    ASSERT_TRUE(late->waitFor("disconnected"));
    EXPECT_TRUE(late->first("disconnected").error);
    // The count is still one, so the late connection did not reach the delegate.
    EXPECT_EQ(listening->accepted.size(), 1u);
}
