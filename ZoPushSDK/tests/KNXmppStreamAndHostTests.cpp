// The stream wrapper against the push server's stream simulator, and the host
// provider against the push service simulator's resolver.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "PushKitFixture.h"
#include "ZoPushSDK/KNXmppStream.h"
#include "ZoPushSDK/WBSmartHost.h"
#include "ZoPushSDK/ZoPushSDKPreferenceUtil.h"
#include "push-sim/stream/StreamSimulator.h"
#include "testing/ManualTime.h"
#include "testing/ProcessCounts.h"
#include "testing/Sandbox.h"

namespace {

using platform::Value;

// Turns stream callbacks into short words in one ordered list, so a test can wait for a single
// event or compare the whole sequence. The mutex lets a callback on another thread append while
// the test thread polls.
class StreamEvents : public KNXmppStreamDelegate {
  public:
    void add(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    // Returns a copy made under the lock, so the caller can walk it while further events arrive.
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return events;
    }
    // Searches the copy from all(), which takes the mutex itself. Calling this while holding the
    // mutex would deadlock, because std::mutex is not recursive.
    bool has(const std::string& e) {
        auto list = all();
        return std::find(list.begin(), list.end(), e) != list.end();
    }
    void didReceiveMessage(KNXmppStreamProtocol&, const XMLElement::Ptr&) override { add("message"); }
    bool didReceiveIQ(KNXmppStreamProtocol&, const XMLElement::Ptr&) override {
        add("iq");
        return true;
    }
    void didReceiveError(KNXmppStreamProtocol&, const XMLElement::Ptr&) override { add("error"); }
    void xmppDidReceivePresence(KNXmppStreamProtocol&) override { add("presence"); }
    void xmppNetworkNotReachable(KNXmppStreamProtocol&) override { add("unreachable"); }
    void xmppWillConnect(KNXmppStreamProtocol&) override { add("willConnect"); }
    void xmppConnectionError(KNXmppStreamProtocol&) override { add("connectionError"); }
    void xmppDidConnect(KNXmppStreamProtocol&) override { add("didConnect"); }
    void xmppDidDisconnect(KNXmppStreamProtocol&, const std::optional<platform::Error>&) override { add("didDisconnect"); }
    void xmppStreamDidAuthenticate(KNXmppStreamProtocol&) override { add("authenticated"); }
    void xmppDidNotReceivePong(KNXmppStreamProtocol&) override { add("noPong"); }
    // The byte counters leave no event, so they can't disturb a test that compares the complete
    // list.
    void bytesSent(KNXmppStreamProtocol&, std::int64_t) override {}
    void bytesRecv(KNXmppStreamProtocol&, std::int64_t) override {}
    void bytesConnected(KNXmppStreamProtocol&, std::int64_t) override {}
    void bytesDisconnected(KNXmppStreamProtocol&, std::int64_t) override {}

    // Public because the disposal test locks it directly to empty the list between its attempts.
    std::mutex mutex;
    std::vector<std::string> events;
};

class KNXmppStreamTest : public ::testing::Test {
  protected:
    void SetUp() override { sandbox_.setInfo("ZoPushXMPPDomain", Value(std::string("push.test"))); }
    // Both host fields name the simulator. It is created with port 0, so the system picks a free
    // port and the real number has to be read back from it here.
    KNXmppStreamConfig config() const {
        KNXmppStreamConfig c;
        c.xmppVersion = "105";
        c.hostIp = c.hostStr = sim_.address();
        c.port = sim_.port();
        c.hostJid = "u1@push.test/r1";
        c.platform = "machine";
        c.os = "ios17";
        c.local = "en";
        c.netType = "wifi";
        return c;
    }
    // The 5 is a limit in real seconds. The manual clock does not move while this waits, so no
    // timer comes due because of it.
    bool waitFor(const std::function<bool()>& done) { return time_.runMainUntil(done, 5); }
    // Lets the socket finish the write the server has just read: a write
    // still pending when time jumps would time out.
    void settle() { time_.runMainUntil([] { return false; }, 0.2); }
    std::size_t pings() { return sim_.pingIds().size(); }

    ombrik::test::ManualTime time_;
    ombrik::test::Sandbox sandbox_;
    pushsim::StreamSimulator sim_{{"127.0.0.93", 0, std::nullopt}, pushsim::StreamScript{}};
    std::shared_ptr<StreamEvents> events_ = std::make_shared<StreamEvents>();
};

// Follows one connection through connect, bind, two keep-alive periods and the inactive state,
// with the manual clock deciding when a ping is due.
TEST_F(KNXmppStreamTest, AppliesSettingsAndPingsEvery300SecondsUntilInactive) {
    auto wrapper = KNXmppStream::initWithConfig(config());
    wrapper->setMXmppStreamDelegate(events_);
    wrapper->connect();
    ASSERT_TRUE(waitFor([&] { return events_->has("didConnect"); }));
    EXPECT_EQ(wrapper->connectionChallenge(), "c0ffee");
    const std::string header = sim_.headers().at(0);
    // The header uses other names than the config: platform arrives as model, local as locale,
    // xmppVersion as version and netType as connpt. EXPECT keeps the loop going, and the streamed
    // part tells which one is missing.
    for (const char* part : {"to='push.test'", "model='machine'", "locale='en'", "os='ios17'", "version='105'",
                             "connpt='wifi'", "host='127.0.0.93'"})
        EXPECT_NE(header.find(part), std::string::npos) << part;
    auto bind = XMLElement::make("bind");
    bind->setAttribute("chid", "5");
    wrapper->authenticateBind(bind);
    ASSERT_TRUE(waitFor([&] { return events_->has("authenticated"); }));
    EXPECT_EQ(events_->all().front(), "willConnect");

    // Stops one second short of the period and gives a premature ping 0.2 real seconds to show up.
    // As the clock stands still meanwhile, the next step lands exactly on 299 + 1 = 300.
    time_.advance(299);
    EXPECT_FALSE(sim_.waitUntil([&] { return pings() > 0; }, 0.2));
    time_.advance(1);
    ASSERT_TRUE(sim_.waitUntil([&] { return pings() == 1; }));
    settle();
    time_.advance(300);
    ASSERT_TRUE(sim_.waitUntil([&] { return pings() == 2; })) << pings() << " pings, elements " << sim_.elements().size() << " connected " << wrapper->isConnected();

    settle();
    // Once inactive, a further full period must bring no third ping, and an explicit sleep ping
    // must send nothing either. The limit of 3 elements fits the bind and the two pings sent so
    // far.
    wrapper->onBecomeInactive();
    time_.advance(300);
    wrapper->sendSleepPingFromJID(XMLElement::make("iq"));
    EXPECT_FALSE(sim_.waitUntil([&] { return pings() > 2 || sim_.elements().size() > 3; }, 0.3));
}

TEST_F(KNXmppStreamTest, RefusedStartReportsWillConnectThenConnectionErrorOnly) {
    auto c = config();
    c.hostJid.reset();  // the stream refuses to connect without its own JID
    auto wrapper = KNXmppStream::initWithConfig(c);
    wrapper->setMXmppStreamDelegate(events_);
    wrapper->connect();
    ASSERT_TRUE(waitFor([&] { return events_->has("connectionError"); }));
    // The predicate is never true, so this runs the main queue for the full 0.2 seconds. A late
    // extra event, such as a disconnect, would then appear in the exact comparison below.
    time_.runMainUntil([] { return false; }, 0.2);
    EXPECT_EQ(events_->all(), (std::vector<std::string>{"willConnect", "connectionError"}));
    wrapper->disconnect();  // already disconnected: nothing happens
    EXPECT_TRUE(wrapper->isDisconnected());
}

TEST_F(KNXmppStreamTest, UnansweredPingIsReportedAndIQWithoutDelegateIsNotHandled) {
    auto script = sim_.script();
    // The script is fetched, changed and set back before connecting, so the simulator leaves the
    // very first ping unanswered.
    script.answerPings = false;
    sim_.setScript(script);
    auto wrapper = KNXmppStream::initWithConfig(config());
    wrapper->setMXmppStreamDelegate(events_);
    wrapper->connect();
    ASSERT_TRUE(waitFor([&] { return events_->has("didConnect"); }));
    wrapper->authenticateBind(XMLElement::make("bind"));
    ASSERT_TRUE(waitFor([&] { return events_->has("authenticated"); }));
    time_.advance(300);
    ASSERT_TRUE(sim_.waitUntil([&] { return pings() == 1; }));
    settle();
    // The ping went out at 300 seconds, so by 330 on the manual clock the missing pong must have
    // been reported.
    time_.advance(30);
    ASSERT_TRUE(waitFor([&] { return events_->has("noPong"); }));

    // An empty pointer removes the delegate. The IQ handler is then called directly and must
    // answer false, although StreamEvents answers true for an IQ.
    wrapper->setMXmppStreamDelegate({});
    XMPPIQ iq = XMPPIQ::iqFromElement(XMLElement::make("iq"));
    EXPECT_FALSE(wrapper->xmppStreamDidReceiveIQ(*wrapper->xmppStream(), iq));
}

TEST_F(KNXmppStreamTest, ADisposedWrapperEndsItsStreamAndThreadsAtOnce) {
    // Its 300 s keep-alive ping (and the stream's own timers) are armed; the
    // wrapper goes as the connection manager lets go of it, and its queues
    // and threads go with it, long before any of those timers is due.
    using ombrik::test::threadsNamed;
    // Counts taken before the first wrapper exists serve as the baseline, so threads of the same
    // name left in the process by other code do not spoil the final comparison.
    const std::size_t streamThreads = threadsNamed("xmppStreamQueue");
    const std::size_t parserThreads = threadsNamed("xmppParserQueue");
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto wrapper = KNXmppStream::initWithConfig(config());
        wrapper->setMXmppStreamDelegate(events_);
        wrapper->connect();
        ASSERT_TRUE(waitFor([&] { return events_->has("didConnect"); }));
        wrapper->authenticateBind(XMLElement::make("bind"));
        ASSERT_TRUE(waitFor([&] { return events_->has("authenticated"); }));
        {
            // has() searches the whole list, so without this the next attempt's waits would be
            // satisfied at once by this attempt's "didConnect" and "authenticated".
            std::lock_guard lock(events_->mutex);
            events_->events.clear();
        }
        // Observes the wrapper without keeping it alive. The reset below drops just the test's own
        // reference, so expiry is waited for in case another holder lets go slightly later.
        std::weak_ptr<KNXmppStream> watch = wrapper;
        wrapper->setMXmppStreamDelegate({});
        wrapper->onBecomeInactive();
        wrapper.reset();
        ASSERT_TRUE(waitFor([&] { return watch.expired(); })) << attempt;
    }
    // Threads may take a moment to end after the wrapper is gone, so the counts are polled. The
    // clock is not advanced anywhere in this test, so the cleanup cannot depend on a timer coming
    // due.
    EXPECT_TRUE(waitFor([&] {
        return threadsNamed("xmppStreamQueue") == streamThreads && threadsNamed("xmppParserQueue") == parserThreads;
    })) << threadsNamed("xmppStreamQueue") << " stream threads, " << threadsNamed("xmppParserQueue") << " parser threads";
    EXPECT_TRUE(sim_.waitUntil([&] { return sim_.openConnectionCount() == 0; }));
}

// ---------------------------------------------------------------------------
// Host provider

class WBSmartHostTest : public pushkit_test::PushKitTest {
  protected:
    WBSmartHostTest() : PushKitTest("127.0.0.94") {}
    void SetUp() override {
        PushKitTest::SetUp();
        // Two hosts in one comma-separated setting, so the tests can see the order in which they
        // are handed out and the wrap back to the first.
        sandbox().setInfo("ZoPushXMPPHost", Value(std::string("p1.push.test,p2.push.test")));
        sandbox().setInfo("ZoPushHostResolver",
                          Value(std::string(pushkit_test::kApiHost) + ":" + std::to_string(sim_->port())));
    }
    std::size_t resolverRequests() { return service().requests("/gslb/gslb/getbucket.asp").size(); }
    // Reads the persisted host cache rather than the provider's memory; it is empty as long as no
    // reply has been stored.
    static std::optional<Value> stored() {
        return ZoPushSDKPreferenceUtil::getDictionaryWithKey(ZoPushSDKPreferenceUtil::kHostCacheList);
    }
    ombrik::test::ManualTime time_;
};

TEST_F(WBSmartHostTest, HandsOutTheConfiguredHostsAndKeepsTheResolverReply) {
    auto host = std::make_shared<WBSmartHost>();
    auto first = host->nextHostInfo();
    EXPECT_EQ(first->mHost(), "p1.push.test");
    // No reset has been made yet, so this is the address a configured host carries without any
    // resolver reply.
    EXPECT_EQ(first->mPublicIp(), "0.0.0.0");
    EXPECT_EQ(host->nextHostInfo()->mHost(), "p2.push.test");
    EXPECT_EQ(host->nextHostInfo()->mHost(), "p1.push.test");

    // After p1, p2, p1 the rotation would go on with p2, so getting p1 next proves the restart.
    // Both resets send a request, hence the count of 2 below.
    host->resetHostInfo();
    host->resetHostInfo();
    EXPECT_EQ(host->nextHostInfo()->mHost(), "p1.push.test") << "a reset starts at the first host";
    // The request count shows just that the server was asked; the second condition waits until a
    // reply has been taken in as well.
    ASSERT_TRUE(time_.runMainUntil([&] { return resolverRequests() == 2 && host->dicHosts().isDictionary(); }));
    time_.runMainUntil([] { return false; }, 0.3);  // the second reply is stored too
    auto request = service().requests("/gslb/gslb/getbucket.asp")[0];
    EXPECT_EQ(request.queryItem("ver"), "3.0");
    EXPECT_FALSE(request.header("Authorization"));
    ASSERT_TRUE(stored());
    EXPECT_TRUE(stored()->getDictionary("buckets"));
}

TEST_F(WBSmartHostTest, FailedOrEmptyRepliesChangeNothing) {
    // A reply that succeeds as HTTP and reports "ok" but carries no data, so it tests the handling
    // of the content rather than of a failed transfer.
    pushsim::Fault empty;
    empty.path = "/gslb/gslb/getbucket.asp";
    empty.body = R"({"result":"ok","code":0,"data":{}})";
    empty.status = 200;
    service().addFault(empty);
    auto host = std::make_shared<WBSmartHost>();
    host->resetHostInfo();
    ASSERT_TRUE(time_.runMainUntil([&] { return resolverRequests() == 1; }));
    // The count above proves that the request arrived, not that its reply was processed. This
    // gives a wrong store time to happen before its absence is checked.
    time_.runMainUntil([] { return false; }, 0.3);
    EXPECT_FALSE(stored());

    // With the fault gone a request would get the simulator's normal reply, so the unchanged count
    // and empty cache below are due to the unreachable network alone.
    service().clearFaults();
    network_->internetStatusValue = platform::NetworkFacts::ReachabilityStatus::NotReachable;
    host->resetHostInfo();
    time_.runMainUntil([] { return false; }, 0.3);
    EXPECT_EQ(resolverRequests(), 1u) << "no network: nothing sent";
    EXPECT_FALSE(stored());
    EXPECT_EQ(host->nextHostInfo()->mHost(), "p1.push.test") << "the host never depends on the reply";
}

}  // namespace
