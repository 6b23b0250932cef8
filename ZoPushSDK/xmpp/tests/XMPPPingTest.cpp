/*
 * Runs XMPPPing on a stream connected to a simulated server and checks what goes on the wire and
 * what the delegate hears. PingRig activates the module before the stream connects, and
 * PingRecorder turns callbacks into text the test thread can wait for. Where timeouts matter,
 * ManualTime lets the test move the clock itself, so 30 seconds pass at once.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "StreamTestSupport.h"
#include "ZoPushSDK/xmpp/XMPPPing.h"
#include "testing/ManualTime.h"

namespace {

// Callbacks come on the stream's queue while the test thread reads, so the mutex guards events.
// Seconds are rounded to whole numbers, which gives strings such as "pong:12:35" for id 12.
class PingRecorder : public XMPPPingDelegate {
public:
    void xmppPingDidReceivePong(XMPPPing&, const XMPPIQ& pong, double rtt) override {
        std::lock_guard lock(m);
        events.push_back("pong:" + pong.elementID().value_or("") + ":" + std::to_string(std::lround(rtt)));
        cv.notify_all();
    }
    void xmppPingDidNotReceivePong(XMPPPing&, const std::string& id, double timeout) override {
        std::lock_guard lock(m);
        events.push_back("timeout:" + id + ":" + std::to_string(std::lround(timeout)));
        cv.notify_all();
    }
    // Searches the whole history, so an event that came before the call counts too. The seconds
    // are real time, whatever a manual clock says.
    bool waitFor(const std::string& e, double seconds = 5) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::duration<double>(seconds),
                           [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
    }
    std::vector<std::string> get() {
        std::lock_guard lock(m);
        return events;
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
};

struct PingRig : StreamRig {
    explicit PingRig(const std::string& address, pushsim::StreamScript script = {})
        : StreamRig(address, std::move(script)),
          ping(XMPPPing::create(stream->getXmppQueue())),
          pings(std::make_shared<PingRecorder>()) {
        // Listening on the stream's own queue means that an empty sync there also waits for
        // callbacks already queued.
        ping->addDelegate(pings, stream->getXmppQueue());
        EXPECT_TRUE(ping->activate(stream));
    }
    std::shared_ptr<XMPPPing> ping;
    std::shared_ptr<PingRecorder> pings;
};

}  // namespace

TEST(XMPPPing, IdIsWholeMicroseconds) {
    ombrik::test::ManualTime time(1000.0000014);
    // 1000.0000014 s is 1,000,000,001.4 microseconds and goes down; the later 1000.0000016 s ends
    // in .6 and goes up.
    auto id = XMPPPing::getPingElementId();
    EXPECT_EQ(id, "1000000001");
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
    time.clock()->set(1000.0000016);
    EXPECT_EQ(XMPPPing::getPingElementId(), "1000000002");  // rounded, not cut
}

TEST(XMPPPing, IntervalGoesOnThePingAndTimeoutThenLatePong) {
    ombrik::test::ManualTime time;
    pushsim::StreamScript script;
    script.answerPings = false;
    PingRig rig("127.0.23.30", script);
    ASSERT_TRUE(rig.connectAndBind());
    EXPECT_FALSE(rig.ping->activate(rig.stream));  // already bound

    auto from = XMPPJID("u1", "push.test", "r1");
    auto to = XMPPJID("", "push.test");
    // An interval of 0 leaves the attribute off the ping.
    std::string id0 = rig.ping->sendPingFromJID(from, to, 0);
    // Ids are built from the clock, so it has to move for the second ping to get one of its own.
    time.advance(0.001);
    std::string id = rig.ping->sendPingFromJID(from, to, 180);
    ASSERT_TRUE(rig.sim.waitUntil([&] { return rig.sim.pingIds().size() == 2; }));
    // Element 0 was sent while binding, so the pings are 1 and 2.
    auto elements = rig.sim.elements();
    EXPECT_EQ(elements[1], "<iq chid='0' type='get' from='u1@push.test/r1' to='push.test' id='" + id0 +
                               "'><ping xmlns='urn:xmpp:ping'/></iq>");
    EXPECT_EQ(elements[2], "<iq chid='0' type='get' from='u1@push.test/r1' to='push.test' id='" + id +
                               "'><ping xmlns='urn:xmpp:ping' interval='180'/></iq>");

    // This stops just short of the 30 s timeout. The 0.3 s of real time gives a report that comes
    // too early the chance to show.
    time.advance(29.9);
    EXPECT_FALSE(rig.pings->waitFor("timeout:" + id + ":30", 0.3));
    time.advance(0.1);
    ASSERT_TRUE(rig.pings->waitFor("timeout:" + id + ":30"));
    // 30 + 5 gives the 35 expected below; the first ping is a millisecond older and rounds to the
    // same.
    time.advance(5);
    // A late reply still counts as a pong, its time counted from the send.
    rig.sim.sendRaw("<iq type='result' id='" + id + "'/>");
    ASSERT_TRUE(rig.pings->waitFor("pong:" + id + ":35"));
    // An error reply is a pong too.
    rig.sim.sendRaw("<iq type='error' id='" + id0 + "'/>");
    ASSERT_TRUE(rig.pings->waitFor("pong:" + id0 + ":35"));
    // The module took them: no delegate needed to answer.
    EXPECT_EQ(rig.sim.elements().size(), 3u);
}

TEST(XMPPPing, AnswersPingsFromOthersUnlessTurnedOff) {
    PingRig rig("127.0.23.31");
    ASSERT_TRUE(rig.connectAndBind());
    rig.sim.sendRaw("<iq type='get' id='7' from='srv@push.test/x'><ping xmlns='urn:xmpp:ping'/></iq>");
    ASSERT_TRUE(rig.sim.waitUntil([&] { return rig.sim.elements().size() == 2; }));
    EXPECT_EQ(rig.sim.elements()[1], "<iq type='result' to='srv@push.test/x' id='7'/>");

    rig.ping->setRespondsToQueries(false);
    EXPECT_FALSE(rig.ping->respondsToQueries());
    rig.sim.sendRaw("<iq type='get' id='8' from='srv@push.test/x'><ping xmlns='urn:xmpp:ping'/></iq>");
    // Nobody handles it now: the stream refuses it.
    ASSERT_TRUE(rig.sim.waitUntil([&] { return rig.sim.elements().size() == 3; }));
    EXPECT_NE(rig.sim.elements()[2].find("feature-not-implemented"), std::string::npos);
}

TEST(XMPPPing, DisconnectForgetsPendingPings) {
    ombrik::test::ManualTime time;
    pushsim::StreamScript script;
    script.answerPings = false;
    PingRig rig("127.0.23.32", script);
    ASSERT_TRUE(rig.connectAndBind());
    auto id = rig.ping->sendPingToServer();
    ASSERT_TRUE(rig.sim.waitUntil([&] { return rig.sim.pingIds().size() == 1; }));
    rig.stream->disconnect();
    ASSERT_TRUE(rig.recorder->waitFor("disconnect"));
    // The order matters: the first sync lets work queued by the disconnect finish before the clock
    // passes the timeout, and the second lets anything the clock set off run before the check.
    rig.stream->getXmppQueue()->sync([] {});
    time.advance(60);
    rig.stream->getXmppQueue()->sync([] {});
    EXPECT_FALSE(rig.pings->waitFor("timeout:" + id + ":30", 0.3));
    EXPECT_TRUE(rig.pings->get().empty());
}
