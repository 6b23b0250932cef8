// The connection manager against a stand-in stream, and the connector's
// transitions against a stand-in manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "PushConnectionFixture.h"
#include "ZoPushSDK/KNXmppConnectionManager.h"
#include "ZoPushSDK/WBXmppConnector.h"
#include "ZoPushSDK/ZoPushXmppChannel.h"
#include "push-sim/stream/StreamSimulator.h"
#include "testing/ManualTime.h"

using namespace pushconn_test;

namespace {

using Log = std::vector<std::string>;

// The fakes write here from the connection queue while the test thread reads, so each access takes
// the mutex. Tests compare the whole list, which checks the order of calls as well as their
// presence.
class SharedLog {
  public:
    void add(std::string e) {
        std::lock_guard lock(mutex_);
        log_.push_back(std::move(e));
    }
    // Hands over the entries and leaves the log empty, so the next take() shows just what happened
    // since this one. Tests call it without using the result to drop the entries of their
    // preparation.
    Log take() {
        std::lock_guard lock(mutex_);
        return std::exchange(log_, {});
    }
    // Leaves the entries in place, so a test can poll for one entry and still compare the full
    // list afterwards.
    bool has(const std::string& e) {
        std::lock_guard lock(mutex_);
        return std::find(log_.begin(), log_.end(), e) != log_.end();
    }

  private:
    std::mutex mutex_;
    Log log_;
};

// Opens no connection and raises no events of its own. A test plays the stream's part by calling
// the manager's callbacks with this object as the sender.
class FakeStream : public KNXmppStreamProtocol {
  public:
    // The log is held by reference, so it must outlive the stream; the fixtures declare it ahead
    // of the objects that write to it.
    explicit FakeStream(KNXmppStreamConfig c, SharedLog& log) : config(std::move(c)), log_(log) {}
    void disconnectAndConfig(const KNXmppStreamConfig&) override {}
    std::optional<std::string> connectionChallenge() const override { return challenge; }
    bool isConnected() const override { return false; }
    bool isDisconnected() const override { return disconnected; }
    void connect() override { log_.add("stream connect"); }
    void disconnect() override { log_.add("stream disconnect"); }
    void sendMessage(const XMLElement::Ptr& e) override { log_.add("send " + e->attributeText("id")); }
    void sendSleepPingFromJID(const XMLElement::Ptr&) override {}
    void sendWakeupPingFromJID(const XMLElement::Ptr&) override {}
    // Keeps the whole element as well as the log entry, because the signature check needs the
    // bind's attributes and children.
    void authenticateBind(const XMLElement::Ptr& bind) override {
        binds.push_back(bind);
        log_.add("bind " + bind->attributeText("chid"));
    }
    void onBecomeInactive() override { log_.add("inactive"); }
    std::shared_ptr<KNXmppStreamDelegate> mXmppStreamDelegate() const override { return delegate.lock(); }
    // Held weakly, so the fake doesn't keep its delegate alive. A test can lock `delegate` to see
    // whether the manager is still attached to this stream.
    void setMXmppStreamDelegate(std::weak_ptr<KNXmppStreamDelegate> d) override { delegate = std::move(d); }

    KNXmppStreamConfig config;
    // Present by default, so a bind can be signed; a test resets it to play a stream that opened
    // without one.
    std::optional<std::string> challenge = std::string("c1");
    bool disconnected = false;
    std::weak_ptr<KNXmppStreamDelegate> delegate;
    std::vector<XMLElement::Ptr> binds;

  private:
    SharedLog& log_;
};

// Puts its name before each entry, so two channels that share an id can still be told apart in the
// log.
class FakeChannel : public KNXmppChannelProtocol {
  public:
    FakeChannel(std::int32_t id, std::string name, SharedLog& log) : id_(id), name_(std::move(name)), log_(log) {}
    void onReceiveMessage(const XMLElement::Ptr& m) override { log_.add(name_ + " message " + m->attributeText("id")); }
    bool onReceiveIQ(const XMLElement::Ptr& iq) override {
        log_.add(name_ + " iq " + iq->attributeText("id"));
        return false;
    }
    void sendMessage(const XMLElement::Ptr&) override {}
    void sendSleepPing() override { log_.add(name_ + " sleep"); }
    void sendWakeupPing() override { log_.add(name_ + " wakeup"); }
    void onServerWillConnect() override { log_.add(name_ + " willConnect"); }
    void onServerConnected(const std::shared_ptr<void>&) override { log_.add(name_ + " connected"); }
    void onBecomeOnline() override { log_.add(name_ + " online"); }
    void onBecomeOffline(bool) override { log_.add(name_ + " offline"); }
    std::int32_t mChannelId() const override { return id_; }
    std::string mChannelDescription() const override { return name_; }
    // Builds a new info object on each call. With `bindable` false no basic info is set, and the
    // bind test then expects this channel to be told it is connected instead of being bound.
    std::shared_ptr<KNXmppChannelBindInfo> mBindInfo() override {
        auto info = std::make_shared<KNXmppChannelBindInfo>(KNXmppChannelBindInfo::initByDefaultInfo());
        if (bindable) info->setDictBasicInfo(KNXmppChannelBindInfo::Map{{"chid", std::to_string(id_)}});
        return info;
    }
    // The run markers are off by default, so tests that aren't about runs can list plain messages
    // in their expected logs.
    void willReceiveMessages() override {
        if (logRuns) log_.add(name_ + " run begins");
    }
    void didReceiveMessages() override {
        if (logRuns) log_.add(name_ + " run ends");
    }
    bool bindable = true;
    bool logRuns = false;

  private:
    std::int32_t id_;
    std::string name_;
    SharedLog& log_;
};

// Gives the same host each time, so the host in a stream's config is known beforehand: the routing
// test expects "h1" there.
class FixedHost : public KNXmppHostConnectProtocol {
  public:
    std::shared_ptr<KNXmppHostProtocol> getXmppHostInfo() override {
        auto info = std::make_shared<WBXmppHostInfo>();
        info->setMHost("h1");
        info->setMPublicIp("0.0.0.0");
        return info;
    }
};

class ManagerRecorder : public KNXmppConnectionDelegate {
  public:
    explicit ManagerRecorder(SharedLog& log) : log_(log) {}
    void xmppWillConnect(KNXmppConnectionManager&) override { log_.add("report willConnect"); }
    void xmppDidConnect(KNXmppConnectionManager&) override { log_.add("report didConnect"); }
    void xmppDidDisconnect(KNXmppConnectionManager&, const std::optional<platform::Error>&) override {
        log_.add("report didDisconnect");
    }
    void xmppStreamDidReceiveError(KNXmppConnectionManager&, const XMLElement::Ptr& e) override {
        // A null element is logged as "none", so an error without a stanza shows up in the log
        // instead of crashing the recorder.
        log_.add("report error " + (e ? e->attributeText("reason") : std::string("none")));
    }

  private:
    SharedLog& log_;
};

// Keeps the byte counts, or (`wants` false) says it keeps none.
class ByteCounter : public KNXmppConnectionDelegate {
  public:
    // `wants` is fixed at construction. The two count methods log whatever its value, so a count
    // delivered to a delegate that declined it would appear in the log and fail the test.
    ByteCounter(SharedLog& log, std::string name, bool wants) : log_(log), name_(std::move(name)), wants_(wants) {}
    bool wantsByteCounts() const override { return wants_; }
    void xmppStreamBytesSent(KNXmppConnectionManager&, std::int64_t n) override {
        log_.add(name_ + " sent " + std::to_string(n));
    }
    void xmppStreamBytesRecv(KNXmppConnectionManager&, std::int64_t n) override {
        log_.add(name_ + " recv " + std::to_string(n));
    }

  private:
    SharedLog& log_;
    std::string name_;
    bool wants_;
};

// With nullopt the chid attribute is left out altogether, which is a different stanza from one
// with an empty chid; the tests need both.
XMLElement::Ptr stanza(const char* name, std::optional<std::string> chid, const std::string& id) {
    auto e = XMLElement::make(name);
    if (chid) e->setAttribute("chid", *chid);
    e->setAttribute("id", id);
    return e;
}

}  // namespace

// Runs the real manager over fake streams. Calls to the manager queue work, so a test calls
// flush() before it looks at the log, the channel list or `streams_`.
class KNXmppConnectionManagerTest : public PushConnectionTest {
  protected:
    void SetUp() override {
        PushConnectionTest::SetUp();
        manager_ = KNXmppConnectionManager::initWithHostJid(XMPPJID(kUserId, kDomain, kResource));
        // Set before any connect(), so no real stream is made. Each stream is kept in order of
        // creation: `streams_[0]` belongs to the first connect, `streams_[1]` to the one after a
        // disconnect.
        manager_->setStreamFactory([this](const KNXmppStreamConfig& config) {
            auto stream = std::make_shared<FakeStream>(config, log_);
            streams_.push_back(stream);
            return stream;
        });
        manager_->setMHostConnectDelegate(host_);
        // The recorder's calls are asked for on the connection queue, the same queue flush() waits
        // for.
        manager_->addConnectionDelegate(recorder_, manager_->connectionQueue());
    }
    // The queue runs its blocks in order, so this empty one returns after the work queued before
    // it has finished.
    void flush() { manager_->connectionQueue()->sync([] {}); }
    // Registers the channel and returns it, so the test can change its flags. The registration may
    // still be queued on return.
    std::shared_ptr<FakeChannel> channel(std::int32_t id, const std::string& name) {
        auto c = std::make_shared<FakeChannel>(id, name, log_);
        manager_->addXmppChannel(c);
        return c;
    }

    // Declared first because `recorder_` is initialized with it, and because members are destroyed
    // in reverse order: the log goes last, after the objects here that refer to it.
    SharedLog log_;
    std::shared_ptr<FixedHost> host_ = std::make_shared<FixedHost>();
    std::shared_ptr<ManagerRecorder> recorder_ = std::make_shared<ManagerRecorder>(log_);
    std::shared_ptr<KNXmppConnectionManager> manager_;
    std::vector<std::shared_ptr<FakeStream>> streams_;
};

TEST(KNXmppConnectionManagerStatic, ChannelIdOfStanza) {
    // A missing or empty chid means channel 1. Any other text gives its leading number: " 7" skips
    // the space, "12abc" stops at the letter and gives 12, and "abc" has no digits and gives 0,
    // not the default 1.
    const std::pair<std::optional<std::string>, std::int32_t> table[] = {
        {std::nullopt, 1}, {"", 1}, {"5", 5}, {" 7", 7}, {"-3", -3}, {"12abc", 12}, {"abc", 0}};
    for (const auto& [chid, expected] : table) {
        auto e = stanza("message", chid, "x");
        EXPECT_EQ(KNXmppConnectionManager::channelIdOf(*e), expected) << chid.value_or("(none)");
    }
}

// Ids decide everything here: which channel stays listed, where a stanza is routed, and whether a
// channel may send. The object passed in matters only through its id.
TEST_F(KNXmppConnectionManagerTest, ChannelsReplaceRouteAndSend) {
    auto first = channel(5, "first");
    auto second = channel(5, "second");
    auto one = channel(1, "one");
    // Four registrations leave two entries: `second` takes over the place of `first` at the front,
    // and adding `one` twice makes no duplicate.
    manager_->addXmppChannel(one);  // the same object again
    flush();
    auto list = manager_->channels();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], second) << "the newest channel of an id replaces the older one";
    EXPECT_EQ(list[1], one);

    // Before the first connect() the manager has no stream to ask and answers false, so "not
    // disconnected" doesn't mean connected.
    EXPECT_FALSE(manager_->isDisconnected()) << "no stream yet";
    manager_->connect();
    flush();
    ASSERT_EQ(streams_.size(), 1u);
    auto& stream = *streams_[0];
    EXPECT_EQ(stream.config.port, 5222);
    EXPECT_EQ(stream.config.hostIp, "h1");
    EXPECT_EQ(stream.config.hostJid, "u1@push.test/ip123456");
    EXPECT_EQ(stream.config.netType, "wifi");
    // Drops the entries of connecting, so the next comparison covers routing alone.
    log_.take();
    // Three cases of routing: chid 5 reaches the newest channel of that id, no chid falls back to
    // channel 1, and chid 9 has no channel, so its message is dropped without a log entry.
    manager_->didReceiveMessage(stream, stanza("message", "5", "m5"));
    manager_->didReceiveMessage(stream, stanza("message", std::nullopt, "m-none"));
    manager_->didReceiveMessage(stream, stanza("message", "9", "m9"));
    EXPECT_TRUE(manager_->didReceiveIQ(stream, stanza("iq", "9", "q9"))) << "answered even without a channel";
    EXPECT_FALSE(manager_->didReceiveIQ(stream, nullptr));
    flush();
    EXPECT_EQ(log_.take(), (Log{"second message m5", "one message m-none"}));

    // The sender is looked up by id, not by identity. `first` was replaced, but id 5 is still
    // listed, so its message goes out; id 7 was never added, so "lost" doesn't reach the stream.
    manager_->sendMessage(stanza("message", "5", "out"), first);  // an unlisted object of a listed id
    manager_->sendMessage(stanza("message", "7", "lost"), std::make_shared<FakeChannel>(7, "seven", log_));
    flush();
    EXPECT_EQ(log_.take(), (Log{"send out"}));

    // A stanza made as it is written goes the same way, made only for a
    // listed id; one that makes nothing sends nothing.
    std::atomic<int> made{0};
    // Returns a maker that counts its calls, so the test can tell a stanza that was never made
    // from one that was made and then thrown away. The counter is atomic because the maker may run
    // on the queue's thread.
    auto framed = [&made](const char* id) {
        return [&made, id] {
            ++made;
            return stanza("message", "5", id);
        };
    };
    manager_->sendFramedMessage(framed("framed"), first);
    manager_->sendFramedMessage(framed("lost"), std::make_shared<FakeChannel>(7, "seven", log_));
    manager_->sendFramedMessage([] { return XMLElement::Ptr(); }, first);
    flush();
    EXPECT_EQ(log_.take(), (Log{"send framed"}));
    // Of the three calls, "framed" ran its maker once, "lost" was turned down before its maker
    // ran, and the third maker returns null without touching the counter.
    EXPECT_EQ(made.load(), 1);
}

// Messages that reach the connection queue together go to their channel as
// one run (byte counts don't end it); any other event ends the run first.
TEST_F(KNXmppConnectionManagerTest, MessagesThatArriveTogetherReachTheChannelAsOneRun) {
    auto five = channel(5, "five");
    five->logRuns = true;
    manager_->connect();
    flush();
    ASSERT_EQ(streams_.size(), 1u);
    auto& stream = *streams_[0];
    log_.take();
    std::atomic<bool> release{false};
    // Holds the connection queue busy, so the events below pile up behind this block and are
    // handled together. `release` must be set before flush(), or the sync there would wait forever
    // behind the spinning block.
    manager_->connectionQueue()->async([&] {
        while (!release) std::this_thread::yield();
    });
    manager_->didReceiveMessage(stream, stanza("message", "5", "m1"));
    manager_->didReceiveMessage(stream, stanza("message", "5", "m2"));
    // Falls between m2 and m3, yet the expected log has all three messages inside one run.
    manager_->bytesRecv(stream, 644);
    manager_->didReceiveMessage(stream, stanza("message", "5", "m3"));
    auto error = XMLElement::make("error");
    error->setAttribute("reason", "r1");
    // The error must come after m3 and before m4 in the log, so the run of m1 to m3 is closed
    // before the report and m4 opens a second run.
    manager_->didReceiveError(stream, error);
    manager_->didReceiveMessage(stream, stanza("message", "5", "m4"));
    release = true;
    flush();
    EXPECT_EQ(log_.take(), (Log{"five run begins", "five message m1", "five message m2", "five message m3",
                                "five run ends", "report error r1", "five run begins", "five message m4",
                                "five run ends"}));
}

// Byte counts reach the delegates that want them, in order among the
// messages; with none that wants them, they go nowhere.
TEST_F(KNXmppConnectionManagerTest, ByteCountsReachOnlyTheDelegatesThatWantThem) {
    auto five = channel(5, "five");
    auto keeps = std::make_shared<ByteCounter>(log_, "keeps", true);
    auto ignores = std::make_shared<ByteCounter>(log_, "ignores", false);
    // Added alone at first, so the first half shows that a registered delegate which declines
    // counts gets none.
    manager_->addConnectionDelegate(ignores, manager_->connectionQueue());
    manager_->connect();
    flush();
    ASSERT_EQ(streams_.size(), 1u);
    auto& stream = *streams_[0];
    log_.take();

    manager_->bytesRecv(stream, 644);
    manager_->bytesSent(stream, 300);
    flush();
    EXPECT_EQ(log_.take(), Log{}) << "nobody wants them";

    // Joins while the stream is already in use, and the counts queued from here on reach it.
    manager_->addConnectionDelegate(keeps, manager_->connectionQueue());
    manager_->bytesRecv(stream, 644);
    manager_->didReceiveMessage(stream, stanza("message", "5", "m1"));
    manager_->bytesSent(stream, 300);
    flush();
    // The count received before m1 is reported before it and the one sent after m1 follows it, so
    // counts keep their place among the messages.
    EXPECT_EQ(log_.take(), (Log{"keeps recv 644", "five message m1", "keeps sent 300"}));

    // Removal goes by raw pointer. `ignores` is still registered, so the last count finds a
    // delegate but none that wants it.
    manager_->removeConnectionDelegate(keeps.get());
    manager_->bytesRecv(stream, 1);
    flush();
    EXPECT_EQ(log_.take(), Log{});
}

TEST_F(KNXmppConnectionManagerTest, BindsEveryChannelWithTheChallenge) {
    // A real push channel, so the bind below carries the signature and attributes the library
    // itself makes. The fake channel next to it stands for one that has nothing to bind.
    auto push = std::make_shared<ZoPushXmppChannel>();
    manager_->addXmppChannel(push);
    auto mute = channel(7, "mute");
    mute->bindable = false;
    manager_->connect();
    flush();
    auto& stream = *streams_[0];
    log_.take();
    // Plays the opened stream. The delegates hear of it first; then the channels are gone through
    // in the order they were added, which gives "bind 5" before "mute connected".
    manager_->xmppDidConnect(stream);
    flush();
    EXPECT_EQ(log_.take(), (Log{"report didConnect", "bind 5", "mute connected"}));
    ASSERT_EQ(stream.binds.size(), 1u);
    const auto& bind = *stream.binds[0];
    // Rebuilds the bind as the simulated server would see it and has the simulator compute the
    // signature. The id, addresses and attribute texts come from the sent element, while chid,
    // token and kick are fixed here, so a bind signed over other values for those fails the
    // comparison.
    pushsim::ReceivedBind received;
    received.chid = "5";
    received.id = bind.attributeText("id");
    received.from = bind.attributeText("from");
    received.to = bind.attributeText("to");
    received.token = kUserToken;
    received.kick = "1";
    received.clientAttrs = bind.firstChild("client_attrs")->text();
    received.cloudAttrs = bind.firstChild("cloud_attrs")->text();
    EXPECT_EQ(bind.firstChild("sig")->text(), pushsim::StreamSimulator::expectedSignature(received, "c1", kUserSecurity));
    EXPECT_FALSE(manager_->streamConfig().sKey) << "KNPUSH-PASS clears the key";

    // Opened without a challenge: reported as a disconnect, nothing bound.
    stream.challenge.reset();
    manager_->xmppDidConnect(stream);
    flush();
    // Neither "report didConnect" nor "mute connected" appears, so without a challenge the
    // channels aren't told of a connection at all.
    EXPECT_EQ(log_.take(), (Log{"report didDisconnect"}));
}

// Tells apart three sources of a disconnect event: the manager's own disconnect(), a stream that
// has been replaced, and the current stream. The last is the one that gets reported.
TEST_F(KNXmppConnectionManagerTest, OwnDisconnectIsNotReportedAndOldStreamsAreSilenced) {
    manager_->connect();
    flush();
    auto first = streams_[0];
    manager_->disconnect();
    // The stream's answer to our own disconnect(). It reaches the manager, but the log below holds
    // no report for it.
    manager_->xmppDidDisconnect(*first, std::nullopt);
    flush();
    EXPECT_EQ(log_.take(), (Log{"stream connect", "stream disconnect"}));

    // Connecting again makes a new stream instead of reusing the first, hence `streams_[1]` below.
    manager_->connect();
    flush();
    auto second = streams_[1];
    EXPECT_FALSE(first->delegate.lock()) << "the old wrapper is detached";
    log_.take();
    // Events of the replaced wrapper are dropped, also those already on their way.
    manager_->xmppDidDisconnect(*first, std::nullopt);
    manager_->xmppWillConnect(*first);
    // Three events go in and one report comes out. It also shows that the silence after our own
    // disconnect() ends with the next connection.
    manager_->xmppDidDisconnect(*second, std::nullopt);
    flush();
    EXPECT_EQ(log_.take(), (Log{"report didDisconnect"}));
}

TEST_F(KNXmppConnectionManagerTest, ErrorStanzasThatStopOrRebindGoToTheDelegates) {
    channel(5, "push");
    manager_->connect();
    flush();
    auto& stream = *streams_[0];
    log_.take();
    // Wraps the error in a message addressed to channel 5, so by its chid alone each of these
    // would be routed to the channel.
    auto withError = [](const char* id, const char* type, const char* reason) {
        auto s = stanza("message", "5", id);
        auto error = XMLElement::make("error");
        error->setAttribute("type", type);
        error->setAttribute("reason", reason);
        s->addChild(error);
        return s;
    };
    // The "cancel" and "auth" errors are taken out of the message flow and reported to the
    // delegates; the "modify" one stays an ordinary message and reaches the channel.
    manager_->didReceiveMessage(stream, withError("a", "cancel", "blocked"));
    manager_->didReceiveMessage(stream, withError("b", "auth", "token-expired"));
    manager_->didReceiveMessage(stream, withError("c", "modify", "bad-request"));
    flush();
    EXPECT_EQ(log_.take(), (Log{"report error blocked", "report error token-expired", "push message c"}));
}

// ---------------------------------------------------------------------------
// Connector

namespace {

// Derives from the real manager and keeps its connection queue, but replaces the actions the
// connector asks for with log entries. None of them calls back, so the connector moves on when a
// test delivers an event, or by its own code.
class FakeManager : public KNXmppConnectionManager {
  public:
    explicit FakeManager(SharedLog& log) : KNXmppConnectionManager(XMPPJID(kUserId, kDomain, kResource)), log_(log) {}
    std::optional<std::string> connectionChallenge() const override { return challenge; }
    bool isDisconnected() const override { return disconnected; }
    void connect() override { log_.add("connect"); }
    void disconnect() override { log_.add("disconnect"); }
    void sendSleepPing() override { log_.add("sleep pings"); }
    void sendWakeupPing() override { log_.add("wakeup pings"); }
    void onBecomeOnline() override { log_.add("online"); }
    void onBecomeOffline(bool) override { log_.add("offline"); }
    void authenticateBind(const XMLElement::Ptr&) override { log_.add("bind"); }

    std::optional<std::string> challenge = std::string("c1");
    // Atomic because a test sets it from its own thread while the connector may read it on the
    // queue.
    std::atomic<bool> disconnected{false};

  private:
    SharedLog& log_;
};

// Numbers its hosts h1, h2 and so on, starting again at h1 after a reset, so the connector's host
// shows how many were drawn since the last reset.
class FakeHost : public WBSmartHost {
  public:
    explicit FakeHost(SharedLog& log) : log_(log) {}
    std::shared_ptr<WBXmppHostInfo> nextHostInfo() override {
        auto info = std::make_shared<WBXmppHostInfo>();
        info->setMHost("h" + std::to_string(++n_));
        return info;
    }
    void resetHostInfo() override {
        n_ = 0;
        log_.add("reset hosts");
    }

  private:
    SharedLog& log_;
    std::atomic<int> n_{0};
};

class ConnectorRecorder : public WBXmppConnectionDelegate {
  public:
    explicit ConnectorRecorder(SharedLog& log) : log_(log) {}
    void xmppWillSleep(WBXmppConnector&) override { log_.add("report sleep"); }
    void xmppBecomeWakeup(WBXmppConnector&) override { log_.add("report wakeup"); }
    void xmppWillConnect(WBXmppConnector&) override { log_.add("report willConnect"); }
    void xmppDidConnect(WBXmppConnector&) override { log_.add("report connected"); }
    void xmppDidDisconnect(WBXmppConnector&, bool) override { log_.add("report disconnected"); }
    void xmppNetworkNotAvailable(WBXmppConnector&) override { log_.add("report no network"); }
    void xmppDidMultiLogin(WBXmppConnector&) override { log_.add("report multi-login"); }
    void handleHttpServerError(WBXmppConnector&, const std::optional<platform::Error>&) override {
        log_.add("report server error");
    }

  private:
    SharedLog& log_;
};

// The bare error element, as the connector receives it from the manager, without the message
// around it that the manager tests use.
XMLElement::Ptr errorElement(const char* type, const char* reason) {
    auto e = XMLElement::make("error");
    e->setAttribute("type", type);
    e->setAttribute("reason", reason);
    return e;
}

}  // namespace

// Drives the connector by hand with a fake manager and a manual clock. The members are public
// because the steps of the transition table reach them through a reference to this class, which
// protected access wouldn't allow from a derived test.
class WBXmppConnectorTest : public PushConnectionTest {
  public:
    // Also called by the transition table for each row. It makes a new manager, host and connector
    // but keeps the log, the recorder and the clock, so a row has to clear the log itself.
    void SetUp() override {
        PushConnectionTest::SetUp();
        manager_ = std::make_shared<FakeManager>(log_);
        host_ = std::make_shared<FakeHost>(log_);
        connector_ = WBXmppConnector::initWithJID(XMPPJID(kUserId, kDomain, kResource), manager_, host_);
        connector_->addConnectionDelegate(recorder_, manager_->connectionQueue());
    }
    // Undoes SetUp() in reverse: the connector goes before the base class takes down what it set
    // up.
    void TearDown() override {
        connector_.reset();
        PushConnectionTest::TearDown();
    }
    // Lets queued work (watchdog ticks included) run.
    void flush() {
        // Queued work may queue more work, and one sync waits just for what was there before it.
        // Four rounds cover short chains of such blocks.
        for (int i = 0; i < 4; ++i) manager_->connectionQueue()->sync([] {});
    }
    // Delivers an event on the connection queue, waits for it, then flushes so that its
    // consequences are in the log when this returns.
    void on(const std::function<void(WBXmppConnector&, FakeManager&)>& f) {
        manager_->connectionQueue()->sync([&] { f(*connector_, *manager_); });
        flush();
    }
    // Online, for longer than the stability window.
    void online() {
        connector_->connectServer();
        bindNow();
        time_.advance(WBXmppConnector::kStableOnlineSeconds);
        log_.take();
    }
    // The attempt under way reaches online now.
    void bindNow() {
        on([](WBXmppConnector& c, FakeManager& m) { c.xmppWillConnect(m); });
        on([](WBXmppConnector& c, FakeManager& m) { c.xmppDidConnect(m); });
        on([](WBXmppConnector& c, FakeManager& m) { c.xmppStreamDidAuthenticate(m); });
    }
    // Plays a stream that dropped by itself, with no error given. On the first loss after online()
    // the connector retries at once; on the next one the watchdog takes over.
    void lose() {
        on([](WBXmppConnector& c, FakeManager& m) { c.xmppDidDisconnect(m, std::nullopt); });
    }
    // Waits (in real time) until the log has `entry`; the manual clock stands.
    bool waitForLog(const std::string& entry) {
        for (int i = 0; i < 400 && !log_.has(entry); ++i) {
            flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return log_.has(entry);
    }
    // Changes the fact without telling the connector, which notices it at its next event or tick
    // unless the test calls reachabilityChanged().
    void noNetwork() { network_->internetStatusValue = platform::NetworkFacts::ReachabilityStatus::NotReachable; }

    ombrik::test::ManualTime time_;
    SharedLog log_;
    std::shared_ptr<FakeManager> manager_;
    std::shared_ptr<FakeHost> host_;
    std::shared_ptr<ConnectorRecorder> recorder_ = std::make_shared<ConnectorRecorder>(log_);
    // Declared last, so it is destroyed before the manager, host, recorder, log and clock it works
    // with.
    std::shared_ptr<WBXmppConnector> connector_;
};

TEST_F(WBXmppConnectorTest, NormalStartRunsThroughItsStates) {
    EXPECT_EQ(connector_->state(), WBXmppConnector::kCreated);
    connector_->connectServer();
    flush();
    EXPECT_EQ(connector_->state(), WBXmppConnector::kConnecting);
    // Each event is paired with the state it must lead to, in the order of a normal login.
    // Skipping or swapping a step would change what the later rows start from.
    const std::pair<std::function<void(WBXmppConnector&, FakeManager&)>, std::int32_t> steps[] = {
        {[](WBXmppConnector& c, FakeManager& m) { c.xmppWillConnect(m); }, WBXmppConnector::kOpening},
        {[](WBXmppConnector& c, FakeManager& m) { c.xmppDidConnect(m); }, WBXmppConnector::kOpen},
        {[](WBXmppConnector& c, FakeManager&) { c.authenticateBind(XMLElement::make("bind"), std::string("c1")); },
         WBXmppConnector::kBinding},
        {[](WBXmppConnector& c, FakeManager& m) { c.xmppStreamDidAuthenticate(m); }, WBXmppConnector::kOnline},
    };
    for (const auto& [step, state] : steps) {
        on(step);
        EXPECT_EQ(connector_->state(), state);
    }
    // The step to kOpen leaves no entry. On authentication the manager's channels go online before
    // the delegates are told.
    EXPECT_EQ(log_.take(), (Log{"connect", "report willConnect", "bind", "online", "report connected"}));
    // The one immediate retry. The transition table shows the first loss using it up and the
    // second going to the watchdog.
    EXPECT_EQ(connector_->reconnectCount(), 1);
    EXPECT_FALSE(connector_->fireHouseDog()->isActive());
}

// One row per transition: a start, the event, the state it ends in and what it did.
TEST_F(WBXmppConnectorTest, TransitionTable) {
    using Step = std::function<void(WBXmppConnectorTest&)>;
    // `calls` must match exactly and in order what `when` caused, since the log is cleared after
    // `given`. `watchdog` says whether the watchdog must be running at the end.
    struct Row {
        const char* name;
        Step given;
        Step when;
        std::int32_t state;
        Log calls;
        bool watchdog;
    };
    auto lost = [](WBXmppConnectorTest& t) {
        t.on([](WBXmppConnector& c, FakeManager& m) { c.xmppDidDisconnect(m, std::nullopt); });
    };
    auto none = [](WBXmppConnectorTest&) {};
    // The losses differ by what is left to do: with a retry the next host is tried at once;
    // without one the watchdog resets the hosts; with no network, in the background or after a
    // multi-login the connector stays offline. A missing pong without network reports "no network"
    // twice, once before the disconnect and once on going offline.
    const std::vector<Row> rows = {
        {"connect", none, [](auto& t) { t.connector_->connectServer(); t.flush(); },
         WBXmppConnector::kConnecting, {"connect"}, false},
        {"disconnect when the stream is down", [](auto& t) { t.manager_->disconnected = true; },
         [](auto& t) { t.connector_->disconnectServer(); t.flush(); }, WBXmppConnector::kCreated, {}, false},
        {"disconnect", [](auto& t) { t.online(); }, [](auto& t) { t.connector_->disconnectServer(); t.flush(); },
         WBXmppConnector::kOffline, {"disconnect", "offline", "report disconnected"}, false},
        {"reconnect", [](auto& t) { t.online(); }, [](auto& t) { t.connector_->reconnectServer(); t.flush(); },
         WBXmppConnector::kConnecting, {"disconnect", "connect"}, false},
        {"lost stream, retry left: next host at once", [](auto& t) { t.online(); }, lost,
         WBXmppConnector::kConnecting, {"connect"}, false},
        {"lost stream, no retry left: watchdog (first tick at once, first host)",
         [lost](auto& t) { t.online(); lost(t); t.log_.take(); }, lost,
         WBXmppConnector::kConnecting, {"reset hosts", "connect"}, true},
        {"lost stream without network", [](auto& t) { t.online(); t.noNetwork(); }, lost,
         WBXmppConnector::kOffline, {"offline", "report no network"}, false},
        {"lost stream in the background", [](auto& t) { t.online(); t.connector_->checkConnectionWhileResignActive(); t.flush(); t.log_.take(); },
         lost, WBXmppConnector::kOffline, {"offline"}, false},
        {"lost stream after a multi-login",
         [](auto& t) {
             t.online();
             // The server's error comes before the drop, as in a real multi-login. The loss that
             // follows then leads to offline, without the retry a plain loss would get.
             t.on([](WBXmppConnector& c, FakeManager& m) { c.xmppStreamDidReceiveError(m, errorElement("cancel", "multi-login")); });
             t.log_.take();
         },
         lost, WBXmppConnector::kOffline, {"offline", "report disconnected"}, false},
        {"multi-login", [](auto& t) { t.online(); },
         [](auto& t) { t.on([](WBXmppConnector& c, FakeManager& m) { c.xmppStreamDidReceiveError(m, errorElement("cancel", "multi-login")); }); },
         WBXmppConnector::kStoppedByServer, {"report multi-login"}, false},
        {"blocked", [](auto& t) { t.online(); },
         [](auto& t) { t.on([](WBXmppConnector& c, FakeManager& m) { c.xmppStreamDidReceiveError(m, errorElement("cancel", "blocked")); }); },
         WBXmppConnector::kStoppedByServer, {"report server error"}, false},
        {"rebind error does nothing", [](auto& t) { t.online(); },
         [](auto& t) { t.on([](WBXmppConnector& c, FakeManager& m) { c.xmppStreamDidReceiveError(m, errorElement("auth", "token-expired")); }); },
         WBXmppConnector::kOnline, {}, false},
        {"missing pong in the foreground", [](auto& t) { t.online(); },
         [](auto& t) { t.on([](WBXmppConnector& c, FakeManager& m) { c.xmppDidNotReceivePong(m); }); },
         WBXmppConnector::kConnecting, {"disconnect", "connect"}, false},
        {"missing pong without network", [](auto& t) { t.online(); t.noNetwork(); },
         [](auto& t) { t.on([](WBXmppConnector& c, FakeManager& m) { c.xmppDidNotReceivePong(m); }); },
         WBXmppConnector::kOffline, {"report no network", "disconnect", "offline", "report no network"}, false},
        {"to the background", [](auto& t) { t.online(); },
         [](auto& t) { t.connector_->checkConnectionWhileResignActive(); t.flush(); },
         WBXmppConnector::kOnline, {"report sleep", "sleep pings"}, false},
        {"back while online", [](auto& t) { t.online(); t.connector_->checkConnectionWhileResignActive(); t.flush(); t.log_.take(); },
         [](auto& t) { t.connector_->checkConnectionWhileBecomeActive(); t.flush(); },
         WBXmppConnector::kOnline, {"report wakeup", "wakeup pings"}, false},
        {"back while connecting starts afresh", [](auto& t) { t.connector_->connectServer(); t.flush(); t.log_.take(); },
         [](auto& t) { t.connector_->checkConnectionWhileBecomeActive(); t.flush(); },
         WBXmppConnector::kConnecting, {"report wakeup", "connect"}, false},
        {"bind with another challenge", [](auto& t) { t.online(); },
         [](auto& t) { t.connector_->authenticateBind(XMLElement::make("bind"), std::string("other")); t.flush(); },
         WBXmppConnector::kOnline, {}, false},
        {"bind with the challenge but no element", [](auto& t) { t.online(); },
         [](auto& t) { t.connector_->authenticateBind(nullptr, std::string("c1")); t.flush(); },
         WBXmppConnector::kOnline, {"report server error"}, false},
        {"network back: reconnect", [](auto& t) { t.online(); t.noNetwork(); t.connector_->reachabilityChanged(); t.flush(); t.log_.take(); },
         [](auto& t) {
             // The start left the connector knowing there was no network, so the first call below
             // is a change and reconnects. The expected list holds one set of calls although two
             // are made.
             t.network_->internetStatusValue = platform::NetworkFacts::ReachabilityStatus::ViaWiFi;
             t.connector_->reachabilityChanged();
             t.connector_->reachabilityChanged();  // the same state again: nothing
             t.flush();
         },
         WBXmppConnector::kConnecting, {"reset hosts", "disconnect", "connect"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Replaces the objects of the row before. The tear-down comes first because the framework
        // has already run SetUp() once, and the objects of the last row are left for its own
        // closing TearDown().
        TearDown();
        SetUp();
        row.given(*this);
        // Drops what the preparation logged, so `row.calls` lists the effect of the event alone.
        log_.take();
        row.when(*this);
        EXPECT_EQ(connector_->state(), row.state);
        EXPECT_EQ(log_.take(), row.calls);
        EXPECT_EQ(connector_->fireHouseDog()->isActive(), row.watchdog);
    }
}

// The clock stands still while the streams are lost, so the tick dates are exact: the first tick
// comes at once, the next 8 seconds later and the one after that 16 seconds after the second.
TEST_F(WBXmppConnectorTest, WatchdogTicksBackOffAndStopWithoutNetwork) {
    online();
    lose();  // immediate retry
    lose();  // watchdog: first tick at once
    EXPECT_EQ(connector_->getHostIp(), "h1") << "the tick starts again at the first host";
    // Each tick's attempt brings one immediate retry of its own, so it takes two losses to get
    // back to waiting for the next tick.
    lose();  // the tick's attempt failed: its own retry on the next host
    EXPECT_EQ(connector_->getHostIp(), "h2");
    lose();
    log_.take();
    // Ticks in state 10 come 8, then 16 seconds apart.
    EXPECT_EQ(connector_->fireHouseDog()->nextTickDate(), time_.now() + 8);
    // Stops just short of the 8 seconds to show that nothing happens early; the 0.1 below then
    // reaches the tick.
    time_.advance(7.9);
    flush();
    EXPECT_EQ(log_.take(), Log{});
    time_.advance(0.1);
    ASSERT_TRUE(waitForLog("connect"));
    EXPECT_EQ(log_.take(), (Log{"reset hosts", "connect"}));
    lose();
    lose();
    log_.take();
    // Measured from the tick that has just fired, so the wait has doubled from 8 to 16.
    EXPECT_EQ(connector_->fireHouseDog()->nextTickDate(), time_.now() + 16);
    time_.advance(15.9);
    flush();
    EXPECT_EQ(log_.take(), Log{});
    // A tick while an attempt is under way does nothing; without network it goes offline.
    noNetwork();
    // This tick finds no network, so instead of connecting it goes offline and stops the watchdog;
    // there is no later tick to wait for.
    time_.advance(0.1);
    ASSERT_TRUE(waitForLog("offline"));
    EXPECT_EQ(log_.take(), (Log{"offline", "report no network"}));
    EXPECT_FALSE(connector_->fireHouseDog()->isActive());
}

TEST(WBFireHouseDog, DelayDoublesFromEightSecondsToTheCap) {
    // Level 0 is the immediate first tick. From level 1 the delay is 8 doubled level - 1 times, so
    // level 3 gives 8 * 2 * 2 = 32. Level 6 reaches 256 and higher levels stay there.
    const double expected[] = {0, 8, 16, 32, 64, 128, 256, 256, 256};
    for (std::uint32_t level = 0; level < std::size(expected); ++level)
        EXPECT_EQ(WBFireHouseDog::delayForLevel(level), expected[level]) << level;
    // Doubling that often would go far beyond the cap, so this checks that a very high level still
    // ends at 256.
    EXPECT_EQ(WBFireHouseDog::delayForLevel(1000), 256);
}

// A server that takes the bind and drops the stream at once: each drop
// resumes the backoff instead of starting over, so attempts come at once,
// then 8, 16, ... up to 256 seconds apart, and none at once after a drop.
TEST_F(WBXmppConnectorTest, DropRightAfterTheBindResumesTheBackoff) {
    connector_->connectServer();
    flush();
    // Starts with the time of the first connect, so the nine drops below make ten attempts and
    // nine gaps.
    std::vector<double> attempts{time_.now()};
    log_.take();
    for (int i = 0; i < 9; ++i) {
        // The clock doesn't move between the bind and the loss, so each connection ends inside the
        // stability window.
        bindNow();
        lose();
        // No immediate retry: the drop leaves it to the watchdog, whose tick
        // comes at once only the first time.
        if (!log_.has("connect")) {
            EXPECT_EQ(connector_->state(), WBXmppConnector::kOffline) << i;
            EXPECT_EQ(connector_->reconnectCount(), 0) << i;
            // The date is optional, so it is checked before it is used. Moving the clock by the
            // difference lands exactly on the tick, and the recorded gaps are the watchdog's
            // delays without any rounding up.
            auto next = connector_->fireHouseDog()->nextTickDate();
            ASSERT_TRUE(next) << i;
            time_.advance(*next - time_.now());
            ASSERT_TRUE(waitForLog("connect")) << i;
        }
        attempts.push_back(time_.now());
        // "reset hosts": the watchdog's attempt, not an immediate retry.
        EXPECT_EQ(log_.take(), (Log{"report willConnect", "online", "report connected", "reset hosts", "connect"})) << i;
    }
    std::vector<double> gaps;
    for (std::size_t i = 1; i < attempts.size(); ++i) gaps.push_back(attempts[i] - attempts[i - 1]);
    // The same sequence as the delays for levels 0 to 8, so a bind that is accepted and then
    // dropped doesn't set the backoff back.
    EXPECT_EQ(gaps, (std::vector<double>{0, 8, 16, 32, 64, 128, 256, 256, 256}));

    // A connection that stays past the window counts: a later drop gets the
    // immediate retry and a watchdog that starts over.
    bindNow();
    time_.advance(WBXmppConnector::kStableOnlineSeconds);
    log_.take();
    lose();
    // No "reset hosts" here: this is the connector's own retry on the next host, not a tick of the
    // watchdog.
    EXPECT_EQ(log_.take(), (Log{"connect"}));
    lose();
    ASSERT_TRUE(waitForLog("connect"));
    EXPECT_EQ(log_.take(), (Log{"reset hosts", "connect"}));
    // After the 256 seconds reached above, a next tick in 8 shows that the stable connection made
    // the backoff start over.
    EXPECT_EQ(connector_->fireHouseDog()->nextTickDate(), time_.now() + 8);

    // Our own disconnect soon after the bind keeps the backoff reached before it.
    connector_->connectServer();
    flush();
    // Read before the bind, because the level shows 0 as soon as the connector is online.
    const auto level = connector_->fireHouseDog()->backoffLevel();
    bindNow();
    EXPECT_EQ(connector_->fireHouseDog()->backoffLevel(), 0u);
    // Called with no time passed since the bind, so the connection hasn't proved stable and the
    // earlier level must come back.
    connector_->reconnectServer();
    flush();
    EXPECT_EQ(connector_->fireHouseDog()->backoffLevel(), level);
}
