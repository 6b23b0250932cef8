/*
 * Drives the stream through its life against a simulated server: opening header, challenge, bind,
 * stanza routing, keep-alive, time-outs, SRV lookup and disconnect. A rig ties together a stream,
 * a simulator on its own loopback address and a recorder that turns delegate calls into short
 * strings such as "message:m1". Tests script the server, act on the stream, then wait for a
 * recorded event or for what the simulator received. Work is done on queues, so results are waited
 * for rather than read straight after a call. Tests about time-outs replace the clock with
 * ManualTime and move it only after the stream or the server has reached a known point.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "StreamTestSupport.h"
#include "platform/TcpSocket.h"
#include "testing/ManualTime.h"
#include "testing/NetworkTestSupport.h"

using pushsim::StreamScript;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// Builds the header text without connecting. Each row gets a new stream, so values set by one row
// can't show up in the next.
TEST(XMPPStream, HeaderTable) {
    struct Case {
        const char* name;
        std::function<void(XMPPStream&)> set;
        std::string header;
    };
    const Case cases[] = {
        {"all values, in their order",
         [](XMPPStream& s) {
             s.setMyJID(XMPPJID("u", "push.test", "r"));
             s.setStrModel("phone1");
             s.setStrLocal("en_GB");
             s.setStrOS("linux");
             s.setStrXmppVersion("105");
             s.setStrConnpt("wifi");
             s.setStrHost("10.0.0.1");
         },
         "<stream:stream xmlns:stream='kn' xmlns='kn' to='push.test' model='phone1' locale='en_GB' os='linux' "
         "version='105' connpt='wifi' host='10.0.0.1'>"},
        {"empty values are left out",
         [](XMPPStream& s) {
             s.setMyJID(XMPPJID("u", "push.test", "r"));
             s.setStrXmppVersion("105");
         },
         "<stream:stream xmlns:stream='kn' xmlns='kn' to='push.test' version='105'>"},
        {"no JID: the host name is the 'to'",
         [](XMPPStream& s) { s.setHostName("push.example"); },
         "<stream:stream xmlns:stream='kn' xmlns='kn' to='push.example'>"},
        {"no JID and no host: no 'to'", [](XMPPStream&) {}, "<stream:stream xmlns:stream='kn' xmlns='kn'>"},
        {"quotes and brackets in values are escaped",
         [](XMPPStream& s) {
             // Attributes are written in single quotes, so a raw apostrophe would end model early
             // and turn the rest into an attribute called evil.
             s.setStrModel("a' evil='1");
             s.setStrLocal("<x>&");
         },
         "<stream:stream xmlns:stream='kn' xmlns='kn' model='a&apos; evil=&apos;1' locale='&lt;x&gt;&amp;'>"},
    };
    for (const auto& c : cases) {
        auto stream = XMPPStream::create();
        c.set(*stream);
        EXPECT_EQ(stream->openingNegotiationText(), c.header) << c.name;
    }
}

// Pins the numbers themselves. Other tests here spell some of them out, such as 214 in
// "bytesConnected:214", 198 in "bytesDisConnected:198" and the 132 added to each read, so a
// changed value has to be changed there too.
TEST(XMPPStream, ByteAndSocketConstants) {
    EXPECT_EQ(XMPPStream::kBytesPerConnect, 214);
    EXPECT_EQ(XMPPStream::kBytesPerDisconnect, 198);
    EXPECT_EQ(XMPPStream::kBytesPerTransfer, 132);
    EXPECT_EQ(XMPPStream::kReadBufferSize, 512u);
    EXPECT_EQ(XMPPStream::kTagReadStart, 100);
    EXPECT_EQ(XMPPStream::kTagReadStream, 101);
    EXPECT_EQ(XMPPStream::kTagWriteStart, 200);
    EXPECT_EQ(XMPPStream::kTagWriteStream, 201);
    EXPECT_EQ(XMPPStream::kConnected, 14);
    EXPECT_EQ(XMPPStream::kBinding, 12);
}

TEST(XMPPStream, ConnectErrorCodes) {
    auto stream = XMPPStream::create();
    auto noJID = stream->connect();
    ASSERT_FALSE(noJID);
    EXPECT_EQ(noJID.error().domain(), XMPPStream::kErrorDomain);
    EXPECT_EQ(noJID.error().code(), XMPPStream::kInvalidProperty);

    // A port of 0 is refused by the socket at once: its error, and back to 0.
    stream->setMyJID(XMPPJID("u", "push.test", "r"));
    stream->setHostName("127.0.23.2");
    stream->setHostPort(0);
    auto refused = stream->connect();
    ASSERT_FALSE(refused);
    // The domain tells the two kinds of failure apart: the stream's own checks use kErrorDomain,
    // while this error is passed on from the socket.
    EXPECT_NE(refused.error().domain(), XMPPStream::kErrorDomain);
    EXPECT_TRUE(stream->isDisconnected());

    StreamScript stall;
    // A server that stalls keeps the first attempt unfinished, so the second connect meets a
    // stream that is neither disconnected nor connected.
    stall.onConnect = StreamScript::OnConnect::Stall;
    StreamRig rig("127.0.23.2", stall);
    ASSERT_TRUE(rig.stream->connect());
    auto twice = rig.stream->connect();
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().code(), XMPPStream::kInvalidState);
    EXPECT_TRUE(rig.recorder->waitFor("bytesConnected:214"));
}

// Walks the normal opening. The challenge in the server's root element brings didConnect with the
// state still at kBinding, and only the reply to the bind moves it to kConnected.
TEST(XMPPStream, ChallengePresentGivesBindingThenBindConnects) {
    StreamRig rig("127.0.23.3");
    ASSERT_TRUE(rig.stream->connect());
    ASSERT_TRUE(rig.recorder->waitFor("didConnect"));
    EXPECT_EQ(rig.stream->state(), XMPPStream::kBinding);
    EXPECT_EQ(rig.stream->strChallenge(), "c0ffee");
    ASSERT_EQ(rig.sim.headers().size(), 1u);
    EXPECT_EQ(rig.sim.headers()[0], "<stream:stream xmlns:stream='kn' xmlns='kn' to='push.test' version='105'>");

    // Sends while binding are dropped; the bind goes out.
    rig.stream->sendElement(XMLElement::make("message"));
    ASSERT_TRUE(rig.stream->authenticateBind(StreamRig::bindElement()));
    ASSERT_TRUE(rig.recorder->waitFor("didAuthenticate"));
    EXPECT_EQ(rig.stream->state(), XMPPStream::kConnected);
    ASSERT_TRUE(rig.sim.waitUntil([&] { return rig.sim.binds().size() == 1; }));
    // One element means the bind alone. The message was sent before it, so had it been queued or
    // written it would have been counted as well.
    EXPECT_EQ(rig.sim.elements().size(), 1u);
    // Once connected, a bind is refused.
    EXPECT_FALSE(rig.stream->authenticateBind(StreamRig::bindElement("2")));
    EXPECT_FALSE(rig.stream->authenticateBind(nullptr));
}

// Without a usable challenge the stream can't go on to the bind, so it reports an error, closes
// the socket and returns to disconnected without a didConnect.
TEST(XMPPStream, ChallengeEmptyOrAbsentClosesTheSocket) {
    for (std::optional<std::string> challenge : {std::optional<std::string>(""), std::optional<std::string>()}) {
        StreamScript script;
        script.challenge = challenge;
        StreamRig rig("127.0.23.4", script);
        ASSERT_TRUE(rig.stream->connect());
        ASSERT_TRUE(rig.recorder->waitFor("disconnect"));
        EXPECT_EQ(rig.stream->state(), XMPPStream::kDisconnected);
        auto events = rig.recorder->events();
        auto error = std::find(events.begin(), events.end(), "error:none");
        auto disconnect = std::find(events.begin(), events.end(), "disconnect");
        // The owner hears the reason before the end. A missing error event would be end() and fail
        // this too.
        EXPECT_TRUE(error < disconnect);
        // The socket it reported on is closed, not left open behind state 0.
        EXPECT_TRUE(rig.sim.waitUntil([&] { return rig.sim.clientClosed(); }));
        EXPECT_EQ(rig.recorder->count("didConnect"), 0u);
        // And the stream can connect again.
        EXPECT_TRUE(rig.stream->connect());
        // The simulator's count includes the first attempt's header, so two shows that the second
        // connect got as far as sending its own.
        EXPECT_TRUE(rig.sim.waitUntil([&] { return rig.sim.headers().size() == 2; }));
    }
}

// A bind error is only reported; it neither authenticates nor disconnects. The bind timer keeps
// running, and it is what ends the connection if the owner does nothing.
TEST(XMPPStream, BindErrorStaysBindingUntilTheBindTimeout) {
    // Declared before the rig, so the manual clock is in place before the stream makes a timer and
    // is still there while the rig is torn down.
    ombrik::test::ManualTime time;
    StreamScript script;
    script.bindReply = StreamScript::BindReply::Error;
    script.bindErrorType = "cancel";
    script.bindErrorReason = "rebind";
    StreamRig rig("127.0.23.5", script);
    ASSERT_TRUE(rig.stream->connect());
    ASSERT_TRUE(rig.recorder->waitFor("didConnect"));
    ASSERT_TRUE(rig.stream->authenticateBind(StreamRig::bindElement()));
    ASSERT_TRUE(rig.recorder->waitFor("error:bind"));
    EXPECT_EQ(rig.stream->state(), XMPPStream::kBinding);
    EXPECT_EQ(rig.recorder->count("didAuthenticate"), 0u);
    auto errors = rig.recorder->received();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back()->firstChild("error")->attributeText("reason"), "rebind");

    // Stops one second short of the limit, to show that the error reply didn't bring the time-out
    // forward.
    time.advance(rig.stream->bindTimeout() - 1);
    // A false result is the pass here, so the wait is kept short.
    EXPECT_FALSE(rig.recorder->waitFor("disconnect:XMPPStreamErrorDomain:5", 1, 0.3));
    time.advance(1);
    ASSERT_TRUE(rig.recorder->waitFor("disconnect:XMPPStreamErrorDomain:5"));
    EXPECT_TRUE(rig.stream->isDisconnected());
}

TEST(XMPPStream, UnansweredBindEndsAtTheBindTimeout) {
    ombrik::test::ManualTime time;
    StreamScript script;
    script.bindReply = StreamScript::BindReply::None;
    StreamRig rig("127.0.23.6", script);
    rig.stream->setBindTimeout(15);
    ASSERT_TRUE(rig.stream->connect());
    ASSERT_TRUE(rig.recorder->waitFor("didConnect"));
    ASSERT_TRUE(rig.stream->authenticateBind(StreamRig::bindElement()));
    // The clock is moved only after the server has the bind, so the time-out tested is that of an
    // unanswered bind and not of one still waiting to be written.
    ASSERT_TRUE(rig.sim.waitUntil([&] { return rig.sim.binds().size() == 1; }));
    time.advance(15);
    ASSERT_TRUE(rig.recorder->waitFor("disconnect:XMPPStreamErrorDomain:5"));
    EXPECT_TRUE(rig.sim.waitUntil([&] { return rig.sim.clientClosed(); }));
}

// While binding, the stream doesn't check the name of what arrives. A message is taken as the
// reply, completes the bind and is used up by it, so it isn't delivered as a message.
TEST(XMPPStream, AnyOtherElementWhileBindingIsTheBindReply) {
    StreamScript script;
    script.bindReply = StreamScript::BindReply::None;
    StreamRig rig("127.0.23.7", script);
    ASSERT_TRUE(rig.stream->connect());
    ASSERT_TRUE(rig.recorder->waitFor("didConnect"));
    ASSERT_TRUE(rig.stream->authenticateBind(StreamRig::bindElement()));
    ASSERT_TRUE(rig.sim.waitUntil([&] { return rig.sim.binds().size() == 1; }));
    rig.sim.sendRaw("<message id='m0'/>");
    ASSERT_TRUE(rig.recorder->waitFor("didAuthenticate"));
    EXPECT_EQ(rig.recorder->count("message:m0"), 0u);
}

// Sends one element per row to a connected stream and checks which delegate call it ends in.
// Message, presence and iq have calls of their own; any other name in the table is reported as an
// error, even a bind that carries a result.
TEST(XMPPStream, RoutingTable) {
    StreamRig rig("127.0.23.8");
    ASSERT_TRUE(rig.connectAndBind());
    struct Case {
        std::string bytes;
        std::string event;
    };
    const Case cases[] = {
        {"<message chid='5' id='m1'><body>x</body></message>", "message:m1"},
        {"<presence/>", "presence"},
        {"<iq type='result' id='r1'/>", "iq:r1"},
        {"<error type='wait' reason='server-timeout'/>", "error:error"},
        {"<stream:error><conflict/></stream:error>", "error:stream:error"},
        {"<bind chid='5'><error type='auth'/></bind>", "error:bind"},
        {"<unknown/>", "error:unknown"},
        {"<bind chid='5' type='result'/>", "error:bind"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(rig.sim.sendRaw(c.bytes));
        // The count is the number of rows so far, this one included, that expect the same event.
        // "error:bind" stands in two rows, so the last row waits for 2; waiting for 1 would be
        // satisfied by the earlier row.
        EXPECT_TRUE(rig.recorder->waitFor(c.event, std::count_if(std::begin(cases), &c + 1,
                                                                 [&](const Case& x) { return x.event == c.event; })))
            << c.bytes;
    }
    EXPECT_EQ(rig.stream->state(), XMPPStream::kConnected);  // errors leave the decision to the owner
}

// A get that no delegate handles is answered with a 501 error, so the sender isn't left waiting. A
// handled get and a result get no automatic reply.
TEST(XMPPStream, UnhandledGetIsRefusedAndHandledOrResultIsNot) {
    StreamRig rig("127.0.23.9");
    rig.recorder->iqAnswer = [](const XMPPIQ& iq) { return iq.elementID() == "handled"; };
    ASSERT_TRUE(rig.connectAndBind());
    // Already holds an error child, to show that the reply keeps the query but puts its own error
    // in place of the one received.
    rig.sim.sendRaw("<iq type='get' id='q1' from='push.test'><query xmlns='urn:x'/><error/></iq>");
    rig.sim.sendRaw("<iq type='get' id='handled' from='push.test'><query xmlns='urn:x'/></iq>");
    rig.sim.sendRaw("<iq type='result' id='r1'/>");
    ASSERT_TRUE(rig.sim.waitUntil([&] { return rig.sim.elements().size() >= 2; }));
    // The three stanzas are processed in order, so once r1 has been delivered both gets have been
    // dealt with and the marker can't overtake a reply.
    ASSERT_TRUE(rig.recorder->waitFor("iq:r1"));
    rig.stream->sendElement(XMLElement::make("message"));  // a marker after any reply
    ASSERT_TRUE(rig.sim.waitUntil([&] { return rig.sim.elements().size() >= 3; }));
    auto elements = rig.sim.elements();
    // The bind, the refusal of q1 and the marker. A reply to "handled" or to r1 would make it
    // four.
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(elements[1],
              "<iq type='error' to='push.test' id='q1'><query xmlns='urn:x'/><error type='cancel' code='501'>"
              "<feature-not-implemented xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
    EXPECT_EQ(elements[2], "<message/>");
}

TEST(XMPPStream, WritesInOrderAndDropsWhatIsNotAStanza) {
    StreamRig rig("127.0.23.10");
    ASSERT_TRUE(rig.connectAndBind());
    for (int i = 0; i < 60; ++i) {
        // Cycles through the three stanza names. The last one, 59, leaves a remainder of 2 and so
        // is a presence, which the check at the end relies on.
        auto e = XMLElement::make(i % 3 == 0 ? "message" : i % 3 == 1 ? "iq" : "presence");
        e->setAttribute("id", std::to_string(i));
        rig.stream->sendElement(e);
        // Happens at 0, 10, 20, 30, 40 and 50, so six binds must be missing from what the server
        // receives.
        if (i % 10 == 0) rig.stream->sendElement(XMLElement::make("bind"));  // not a stanza: dropped
    }
    ASSERT_TRUE(rig.sim.waitUntil([&] { return rig.sim.elements().size() >= 61; }));
    auto elements = rig.sim.elements();
    ASSERT_EQ(elements.size(), 61u);  // the bind + 60 stanzas
    // Index 0 is the bind, hence i + 1. The closing quote is part of the search, so id='5' can't
    // be found in id='51'.
    for (int i = 0; i < 60; ++i) EXPECT_TRUE(contains(elements[i + 1], "id='" + std::to_string(i) + "'")) << i;
    // A presence without "to" became our presence.
    ASSERT_TRUE(rig.stream->myPresence());
    EXPECT_EQ(rig.stream->myPresence()->attributeText("id"), "59");
}

TEST(XMPPStream, SplitWritesFromTheServerGiveTheSameElements) {
    StreamScript script;
    // Small pieces cut tags, attributes and text in the middle, so the parser has to keep its
    // state from one read to the next.
    script.splitWrites = 7;
    StreamRig rig("127.0.23.11", script);
    ASSERT_TRUE(rig.connectAndBind());
    std::string frames;
    for (int i = 0; i < 30; ++i)
        frames += "<message chid='5' id='s" + std::to_string(i) + "'><body>" + std::string(i * 5, 'b') + "</body></message>";
    ASSERT_TRUE(rig.sim.sendRaw(frames));
    ASSERT_TRUE(rig.recorder->waitFor("message:s29"));
    auto received = rig.recorder->received();
    ASSERT_EQ(received.size(), 30u);
    // Bodies grow from 0 to 145 characters. The first is empty and must still arrive as a body
    // element.
    for (int i = 0; i < 30; ++i) EXPECT_EQ(received[i]->firstChild("body")->text().size(), std::size_t(i * 5));
    // Byte accounting: each read is reported with 132 more than it carried.
    auto reports = rig.recorder->recvReports();
    std::int64_t sum = std::accumulate(reports.begin(), reports.end(), std::int64_t(0));
    // Taking 132 off per report leaves the payload. Two reads of 100 and 50 bytes would be
    // reported as 232 and 182, and 414 less 264 is the 150 received.
    EXPECT_EQ(sum - 132 * std::int64_t(reports.size()), std::int64_t(rig.stream->numberOfBytesReceived()));
}

// A server's burst is read, counted and parsed as reads of 512 bytes at
// most, in order; what follows the end of the stream in the same burst is
// neither parsed nor counted, as it would never have been read.
TEST(XMPPStream, ABurstIsTakenAsReadsOf512AndNothingPastTheEndIsRead) {
    StreamRig rig("127.0.23.41");
    ASSERT_TRUE(rig.connectAndBind());
    // The connect and the bind have already produced reports and bytes, so both counts are noted
    // here and only what follows is compared.
    const std::size_t reportsBefore = rig.recorder->recvReports().size();
    const std::uint64_t receivedBefore = rig.stream->numberOfBytesReceived();
    std::string burst;
    // A message is 130 bytes with a one-digit id and 131 with two digits, which makes 7850 bytes
    // for the sixty and so spreads them over many reads.
    for (int i = 0; i < 60; ++i) burst += "<message id='b" + std::to_string(i) + "'><body>" + std::string(90, 'x') + "</body></message>";
    const std::size_t end = burst.size();
    burst += "</stream:stream>";
    for (int i = 0; i < 40; ++i) burst += "<message id='late" + std::to_string(i) + "'/>";
    ASSERT_TRUE(rig.sim.sendRaw(burst));
    ASSERT_TRUE(rig.recorder->waitFor("disconnect"));
    auto received = rig.recorder->received();
    ASSERT_EQ(received.size(), 60u);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(received[i]->attributeText("id"), "b" + std::to_string(i));
    EXPECT_EQ(rig.recorder->count("message:late0"), 0u);
    auto reports = rig.recorder->recvReports();
    std::int64_t counted = 0;
    for (std::size_t i = reportsBefore; i < reports.size(); ++i) {
        // More than 132 means that no empty read is reported.
        EXPECT_GT(reports[i], 132);
        EXPECT_LE(reports[i], 512 + 132);
        counted += reports[i] - 132;
    }
    EXPECT_EQ(static_cast<std::uint64_t>(counted), rig.stream->numberOfBytesReceived() - receivedBefore);
    // Up to the read that carried the end, and not a read further.
    EXPECT_GE(static_cast<std::size_t>(counted), end + std::string("</stream:stream>").size());
    // With the 16 bytes of the closing tag, the count must lie between 7866 and 8361. The whole
    // burst is 8736 bytes, so taking in all the late messages would fail here.
    EXPECT_LT(static_cast<std::size_t>(counted), end + 512);
    EXPECT_LT(static_cast<std::size_t>(counted), burst.size());
}

TEST(XMPPStream, KeepAliveClampAndWhitespace) {
    ombrik::test::ManualTime time;
    StreamRig rig("127.0.23.12");
    struct Case {
        double set, stored;
    };
    // Positive values below 20 are raised to 20, while zero and negative ones are stored as given.
    // The last row leaves the interval at 120, and the rest of the test depends on that.
    for (auto c : {Case{5, 20}, Case{0, 0}, Case{-1, -1}, Case{19.9, 20}, Case{20, 20}, Case{120, 120}}) {
        rig.stream->setKeepAliveInterval(c.set);
        EXPECT_EQ(rig.stream->keepAliveInterval(), c.stored) << c.set;
    }
    ASSERT_TRUE(rig.connectAndBind());
    // Traffic every 100 s: never silent for a whole interval, so no space.
    for (int i = 0; i < 3; ++i) {
        time.advance(100);
        rig.sim.sendRaw("<presence/>");
        // Waiting for the presence makes sure the stream has noted the traffic before the clock
        // moves again. Otherwise two steps could add up to 200 silent seconds.
        ASSERT_TRUE(rig.recorder->waitFor("presence", i + 1));
    }
    EXPECT_EQ(rig.sim.whitespaceCount(), 0u);
    // A full interval with no traffic, so exactly one space is due.
    time.advance(120);
    ASSERT_TRUE(rig.sim.waitUntil([&] { return rig.sim.whitespaceCount() == 1; }));
    // Off: no more spaces.
    rig.stream->setKeepAliveInterval(0);
    // Read back first: a timer due when the clock moves may run before work
    // posted earlier, so the setting must have landed.
    EXPECT_EQ(rig.stream->keepAliveInterval(), 0);
    time.advance(600);
    // Five times the old interval passes, so a timer still running would have sent another space.
    EXPECT_FALSE(rig.sim.waitUntil([&] { return rig.sim.whitespaceCount() > 1; }, 0.3));
}

TEST(XMPPStream, ReadTimesOutWhileOpening) {
    ombrik::test::ManualTime time;
    StreamScript script;
    script.onConnect = StreamScript::OnConnect::Stall;
    StreamRig rig("127.0.23.13", script);
    ASSERT_TRUE(rig.stream->connect());
    ASSERT_TRUE(rig.sim.waitUntil([&] { return rig.sim.headers().size() == 1; }));
    // The read may be armed just after the header went out: move on until it fires.
    const std::string timedOut = "disconnect:TcpSocketErrorDomain:" + std::to_string(platform::TcpSocket::kReadTimeoutError);
    // Waits first and advances only if nothing came, so the clock moves by 50 seconds at most and
    // stops as soon as the time-out is seen.
    for (int i = 0; i < 5 && !rig.recorder->waitFor(timedOut, 1, 0.2); ++i) time.advance(10);
    ASSERT_TRUE(rig.recorder->waitFor(timedOut));
    EXPECT_EQ(rig.recorder->count("bytesDisConnected:198"), 1u);
}

TEST(XMPPStream, OpeningHasOneDeadlineHoweverTheServerPacesItsBytes) {
    // A root element dripped one byte every 5 seconds satisfies every read's
    // own time-out; the opening phase as a whole still ends at its deadline.
    ombrik::test::ManualTime time;
    StreamScript script;
    script.onConnect = StreamScript::OnConnect::Stall;
    StreamRig rig("127.0.23.40", script);
    ASSERT_TRUE(rig.stream->connect());
    ASSERT_TRUE(rig.sim.waitUntil([&] { return rig.sim.headers().size() == 1; }));
    // The root is 77 bytes long and loses one per step, so the steps must stay below 77. Otherwise
    // the element would be complete and the opening would end by itself.
    const std::string root = "<stream:stream xmlns:stream='kn' xmlns='kn' challenge='c0ffee' version='105'>";
    const std::string expired = "disconnect:XMPPStreamErrorDomain:" + std::to_string(XMPPStream::kOpeningTimeout);
    // One step per 5 seconds of the deadline, so the last advance is the one that reaches it and
    // the checks inside the loop all run before it.
    const int steps = static_cast<int>(XMPPStream::kOpeningTimeoutSeconds / 5);
    for (int i = 0; i < steps; ++i) {
        ASSERT_TRUE(rig.sim.sendRaw(root.substr(static_cast<std::size_t>(i), 1)));
        // The byte must have been read before the clock moves, so that the next read starts with a
        // new time-out of its own. If not, a read time-out could end the test first.
        ASSERT_TRUE(rig.sim.waitUntil([&] { return rig.stream->numberOfBytesReceived() == static_cast<std::uint64_t>(i + 1); }));
        EXPECT_EQ(rig.stream->state(), XMPPStream::kOpening);
        EXPECT_EQ(rig.recorder->count(expired), 0u) << "after " << i * 5 << " s";
        time.advance(5);
    }
    ASSERT_TRUE(rig.recorder->waitFor(expired)) << ::testing::PrintToString(rig.recorder->events());
    EXPECT_TRUE(rig.stream->isDisconnected());
    EXPECT_TRUE(rig.sim.waitUntil([&] { return rig.sim.clientClosed(); }));
}

// The closing tag doesn't match the open one. Such a stream can't be parsed further, so the
// connection ends and the parser's error is given as the reason.
TEST(XMPPStream, MalformedStreamReportsTheParserError) {
    StreamRig rig("127.0.23.14");
    ASSERT_TRUE(rig.connectAndBind());
    rig.sim.sendRaw("<message><a></b></message>");
    ASSERT_TRUE(rig.recorder->waitFor("disconnect:XMPPParserErrorDomain:1"));
    EXPECT_TRUE(rig.stream->isDisconnected());
}

TEST(XMPPStream, DisconnectByRequestAndByPeer) {
    StreamRig rig("127.0.23.15");
    ASSERT_TRUE(rig.connectAndBind());
    rig.stream->disconnect();
    ASSERT_TRUE(rig.recorder->waitFor("disconnect"));
    auto events = rig.recorder->events();
    auto told = std::find(events.begin(), events.end(), "toldToDisconnect");
    auto closed = std::find(events.begin(), events.end(), "bytesDisConnected:198");
    // The request is announced before the socket closes, so an owner can tell its own disconnect
    // from one made by the peer.
    EXPECT_TRUE(told < closed);
    rig.stream->disconnect();  // already disconnected: nothing
    EXPECT_EQ(rig.recorder->count("toldToDisconnect"), 1u);

    ASSERT_TRUE(rig.connectAndBind());
    rig.sim.closeConnection();
    // The recorder still holds the first connection's events, so the peer's close is the second of
    // these.
    ASSERT_TRUE(rig.recorder->waitFor("bytesDisConnected:198", 2));
    EXPECT_TRUE(rig.stream->isDisconnected());
}

namespace {

// Stands in for the DNS lookup. By default it answers inside the start call with the fixed result
// it was given; with hold set it keeps the completion, so the lookup stays pending. The names
// asked for and the number of stops are kept for the tests to check.
class FakeResolver final : public XMPPSRVResolver {
public:
    // Takes either a list of records or an error, so one class covers both successful and failed
    // lookups.
    explicit FakeResolver(platform::Result<std::vector<XMPPSRVRecord>> answer) : answer_(std::move(answer)) {}
    void startWithSRVName(const std::string& name, double timeout, Completion completion) override {
        names.push_back(name);
        if (hold) {
            // Kept without being called, which leaves the stream in its resolving state for as
            // long as a test needs.
            held_ = std::move(completion);
            return;
        }
        completion(answer_);
    }
    void stop() override { ++stops; }
    std::vector<std::string> names;
    int stops = 0;
    bool hold = false;

private:
    platform::Result<std::vector<XMPPSRVRecord>> answer_;
    Completion held_;
};

}  // namespace

// Records are tried by priority, lowest value first. A candidate that can't be reached leads on to
// the next one and isn't reported to the owner as a disconnect.
TEST(XMPPStream, ResolverRecordsAreTriedInTurnWithoutADisconnect) {
    StreamRig rig("127.0.23.16");
    const std::uint16_t closed = ombrik::test::unusedTcpPort("127.0.23.16");
    // The working record is listed first but has priority 20, and the closed port has 10. Trying
    // them in list order would connect at once and miss the fallback.
    auto resolver = std::make_shared<FakeResolver>(std::vector<XMPPSRVRecord>{
        {"127.0.23.16", rig.sim.port(), 20, 0}, {"127.0.23.16", closed, 10, 0}});
    rig.stream->setSRVResolverFactory([resolver] { return resolver; });
    rig.stream->setHostName("");
    ASSERT_TRUE(rig.stream->connect());
    ASSERT_TRUE(rig.recorder->waitFor("didConnect"));
    // The lookup name is the service prefix followed by the domain of the JID.
    EXPECT_EQ(resolver->names, std::vector<std::string>{"_xmpp-client._tcp.push.test"});
    EXPECT_EQ(rig.recorder->count("bytesConnected:214"), 2u);  // the closed port first (lower priority value)
    EXPECT_EQ(rig.recorder->count("bytesDisConnected:198"), 1u);
    // Looks for "disconnect" at the very start of an event, so "bytesDisConnected:198" from the
    // failed candidate doesn't count.
    for (const auto& e : rig.recorder->events()) EXPECT_NE(e.rfind("disconnect", 0), 0u) << e;
}

TEST(XMPPStream, FailedLookupFallsBackToTheDomain) {
    // The JID's domain on the client port, here a loopback address of its own.
    StreamRig rig("127.0.23.17");
    auto resolver = std::make_shared<FakeResolver>(platform::Error("test", 1));
    rig.stream->setSRVResolverFactory([resolver] { return resolver; });
    rig.stream->setHostName("");
    // The domain is itself a numeric loopback address, so the fallback can connect to it without a
    // real name lookup.
    rig.stream->setMyJID(XMPPJID("u1", "127.0.23.17", "r1"));
    std::unique_ptr<pushsim::StreamSimulator> onDefaultPort;
    // The fallback port is fixed, so this simulator can't choose a free one. If the port is in use
    // on the machine the test is skipped, since that says nothing about the stream.
    try {
        onDefaultPort = std::make_unique<pushsim::StreamSimulator>(pushsim::StreamSimulator::Options{"127.0.23.17", 5222, std::nullopt},
                                                                   StreamScript{});
    } catch (const std::exception&) {
        GTEST_SKIP() << "port 5222 on 127.0.23.17 is taken";
    }
    ASSERT_TRUE(rig.stream->connect());
    ASSERT_TRUE(rig.recorder->waitFor("didConnect"));
    // The rig has a simulator of its own on another port; counting the header here shows that the
    // connection went to the default port.
    EXPECT_EQ(onDefaultPort->headers().size(), 1u);
}

// A disconnect must also work before there is a socket. The resolver is stopped, and the owner
// gets the same toldToDisconnect and disconnect events as for an open connection.
TEST(XMPPStream, DisconnectDuringLookup) {
    StreamRig rig("127.0.23.18");
    auto resolver = std::make_shared<FakeResolver>(std::vector<XMPPSRVRecord>{});
    resolver->hold = true;
    rig.stream->setSRVResolverFactory([resolver] { return resolver; });
    rig.stream->setHostName("");
    ASSERT_TRUE(rig.stream->connect());
    EXPECT_EQ(rig.stream->state(), XMPPStream::kResolvingSRV);
    rig.stream->disconnect();
    ASSERT_TRUE(rig.recorder->waitFor("disconnect"));
    EXPECT_EQ(rig.recorder->count("toldToDisconnect"), 1u);
    EXPECT_TRUE(rig.stream->isDisconnected());
    EXPECT_GE(resolver->stops, 1);
}

TEST(XMPPStream, AnOldStreamDoesNotLiveOnForItsTimers) {
    ombrik::test::ManualTime time;
    std::weak_ptr<XMPPStream> weak;
    {
        StreamRig rig("127.0.23.19");
        ASSERT_TRUE(rig.connectAndBind());
        weak = rig.stream;
        rig.stream->disconnect();
        ASSERT_TRUE(rig.recorder->waitFor("disconnect"));
        // Blocks already queued may hold the stream. Running an empty one through each queue lets
        // them finish first, so a reference left afterwards would be a real leak.
        rig.delegateQueue->sync([] {});
        rig.stream->getXmppQueue()->sync([] {});
    }
    // Keep-alive and bind timers are still scheduled, but hold it weakly.
    EXPECT_TRUE(weak.expired());
    // Lets the timers that remain come due after the stream is gone, so one that reached for it
    // without checking would show up here.
    time.advance(300);
}

TEST(XMPPStream, ReceiptsAndTokenAuthentication) {
    StreamRig rig("127.0.23.20");
    auto message = XMLElement::make("message");
    EXPECT_EQ(rig.stream->sendElementAndGetReceipt(message), nullptr);  // not connected
    // Complete arguments, so it is the missing connection that makes this false.
    EXPECT_FALSE(rig.stream->authenticateEasyWithToken("t", "s", "sig", {}));
    auto refused = rig.stream->secureConnection();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), XMPPStream::kInvalidState);

    ASSERT_TRUE(rig.connectAndBind());
    auto receipt = rig.stream->sendElementAndGetReceipt(message);
    ASSERT_NE(receipt, nullptr);
    // The receipt is signalled once the element has been written, so this waits for the write and
    // not for an answer from the server.
    EXPECT_TRUE(receipt->wait(5));
    EXPECT_EQ(rig.stream->secureConnection().error().code(), XMPPStream::kUnsupportedAction);
    EXPECT_FALSE(rig.stream->supportsStartTLS());

    EXPECT_FALSE(rig.stream->authenticateEasyWithToken("t", "", "sig", {}));  // no sid
    ASSERT_TRUE(rig.stream->authenticateEasyWithToken("t", "s", "sig", {{"a", "1"}}));
    ASSERT_TRUE(rig.stream->authenticateEasyWithToken("t", "s", "sig", {}));
    // The bind, the message and two responses. The call without a sid must have sent nothing.
    ASSERT_TRUE(rig.sim.waitUntil([&] { return rig.sim.elements().size() == 4; }));
    auto elements = rig.sim.elements();
    // The attribute map is written as name:value, so {"a", "1"} becomes a:1, and an empty map
    // leaves res_attrs out altogether. The signature is the element's text; the sid is required
    // but doesn't appear.
    EXPECT_EQ(elements[2], "<response usr='u1' res='r1' t='t' res_attrs='a:1'>sig</response>");
    EXPECT_EQ(elements[3], "<response usr='u1' res='r1' t='t'>sig</response>");

    // Once the connection is closed no receipt is made.
    rig.sim.closeConnection();
    ASSERT_TRUE(rig.recorder->waitFor("bytesDisConnected:198"));
    EXPECT_TRUE(rig.stream->isDisconnected());
    EXPECT_EQ(rig.stream->sendElementAndGetReceipt(message), nullptr);
}

// Covers a connection that the server ends before the opening is done, and then a port where
// nobody listens. In each case the stream ends up disconnected without having reported didConnect.
TEST(XMPPStream, PeerClosingOrResettingEndsTheAttempt) {
    for (auto onConnect : {StreamScript::OnConnect::Close, StreamScript::OnConnect::Refuse}) {
        StreamScript script;
        script.onConnect = onConnect;
        StreamRig rig("127.0.23.21", script);
        ASSERT_TRUE(rig.stream->connect());
        ASSERT_TRUE(rig.recorder->waitFor("bytesDisConnected:198"));
        EXPECT_TRUE(rig.stream->isDisconnected());
        // Only the start is compared, because the error that follows it, if there is one, can
        // differ between a close and a reset.
        EXPECT_TRUE(rig.recorder->waitForPrefix("disconnect"));
        EXPECT_EQ(rig.recorder->count("didConnect"), 0u);
    }
    // Nothing listening at all.
    auto stream = XMPPStream::create();
    auto recorder = std::make_shared<Recorder>();
    stream->addDelegate(recorder, platform::DispatchQueue::serial("refused"));
    stream->setMyJID(XMPPJID("u", "push.test", "r"));
    stream->setHostName("127.0.23.21");
    // Built by hand instead of with a rig, since a rig would bring a simulator that listens.
    stream->setHostPort(ombrik::test::unusedTcpPort("127.0.23.21"));
    // Returns success because the attempt has merely started. The refused connection is learned
    // later and shows up as a recorded event.
    ASSERT_TRUE(stream->connect());
    ASSERT_TRUE(recorder->waitFor("bytesDisConnected:198"));
    EXPECT_TRUE(stream->isDisconnected());
}
