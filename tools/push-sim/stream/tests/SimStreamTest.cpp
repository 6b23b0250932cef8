/*
 * Checks the stream reader and the stream simulator from the outside, with a plain blocking socket
 * as the other end. The reader tests feed bytes in pieces and drain the parsed items after each
 * piece. The simulator tests set up a script, connect, send the stream header, wait for the
 * answering header and only then send stanzas. What comes back on the socket is compared with the
 * script, and what the simulator recorded about the client is read from its accessors. Where no
 * reply marks the moment, the test waits on the simulator's own state.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "push-sim/stream/SimXml.h"
#include "push-sim/stream/StreamSimulator.h"

using namespace pushsim;

namespace {

// A bare client over a POSIX socket, so the simulator is tested on its own.
struct RawClient {
    // Stays -1 when there is no connection. A constructor cannot report failure through ASSERT, so
    // the tests check this value right after building the client.
    int fd = -1;
    RawClient(const std::string& address, std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            // Resetting the descriptor keeps the destructor from closing the same number a second
            // time, when it may already belong to another socket.
            fd = -1;
        }
        // Five seconds for each recv, so a reply that never comes ends in a failed expectation and
        // not in a hung test. The limit is set after connect and does not cover it.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawClient() {
        if (fd >= 0) ::close(fd);
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test program. ASSERT_EQ needs a function returning void, and a failure
    // leaves only this function, not the calling test.
    void send(const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
    // Reads until `needle` has arrived (or the time-out).
    std::string readUntil(const std::string& needle) {
        std::string got;
        char buf[1024];
        // The whole text is searched again after each read, so a needle split over two reads is
        // still found. Bytes that arrive behind the needle are returned too and are not kept for
        // the next call.
        while (got.find(needle) == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Zero is the peer's close and a negative value an error or the time-out. Both return
            // what has arrived so far, so callers have to check the content.
            if (n <= 0) break;
            got.append(buf, std::size_t(n));
        }
        return got;
    }
};

}  // namespace

TEST(SimXml, ReadsHeaderThenElementsAcrossSplits) {
    const std::string bytes =
        "<stream:stream xmlns:stream='kn' xmlns='kn' to='a&amp;b'> <bind chid='5'><token>t&lt;1</token><kick>1</kick>"
        "</bind><iq type=\"get\" id='7'><ping xmlns='urn:xmpp:ping'/></iq></stream:stream>";
    // A step of 1 breaks inside every tag, name and entity, while the full size delivers
    // everything in one feed. The items must be the same for each step.
    for (std::size_t step : {std::size_t(1), std::size_t(3), std::size_t(17), bytes.size()}) {
        SimStreamReader reader;
        std::vector<SimStreamReader::Item> items;
        for (std::size_t at = 0; at < bytes.size(); at += step) {
            reader.feed(std::string_view(bytes).substr(at, step));
            // One feed may complete several items, so the reader is drained until it asks for
            // more. Stopping after one item would leave the rest unread in the single-feed case.
            for (auto item = reader.next(); item.status != SimStreamReader::Status::NeedMore; item = reader.next()) {
                if (item.status != SimStreamReader::Status::Whitespace) items.push_back(item);
            }
        }
        // The four are the header, the bind, the iq and the end of the stream. The blank between
        // header and bind is filtered out above, since the number of whitespace items could depend
        // on the split.
        ASSERT_EQ(items.size(), 4u) << step;
        EXPECT_EQ(items[0].status, SimStreamReader::Status::Header);
        EXPECT_EQ(items[0].element->attr("to"), "a&b");
        EXPECT_EQ(items[1].element->name, "bind");
        EXPECT_EQ(items[1].element->childText("token"), "t<1");
        EXPECT_EQ(items[2].element->child("ping")->attr("xmlns"), "urn:xmpp:ping");
        EXPECT_EQ(items[3].status, SimStreamReader::Status::End);
    }
}

TEST(SimXml, RefusesDeclarationsAndMismatches) {
    // In order: a declaration, a closing tag that does not match, a wrong root element and an
    // attribute value without quotes.
    for (std::string bad : {"<!DOCTYPE x>", "<stream:stream><a></b>", "<other>", "<stream:stream><a x=1/>"}) {
        SimStreamReader reader;
        reader.feed(bad);
        SimStreamReader::Item item;
        // Two of the inputs begin with a valid header, which is reported before the error.
        // NeedMore also ends the loop, so a reader that merely waits for more input fails the
        // test.
        do item = reader.next();
        while (item.status == SimStreamReader::Status::Header || item.status == SimStreamReader::Status::Whitespace);
        EXPECT_EQ(item.status, SimStreamReader::Status::Error) << bad;
    }
}

TEST(StreamSimulator, AnswersHeaderBindAndPing) {
    StreamScript script;
    script.challenge = "abc";
    script.userSecurity = "secret";
    // Port 0 lets the system choose a free port; sim.port() tells which one it was.
    StreamSimulator sim({"127.0.23.1", 0, std::nullopt}, script);
    RawClient client(sim.address(), sim.port());
    ASSERT_GE(client.fd, 0);
    client.send("<stream:stream xmlns:stream='kn' xmlns='kn' to='push.test' version='105'>");
    auto root = client.readUntil(">");
    EXPECT_NE(root.find("challenge='abc'"), std::string::npos);

    // These values must equal those in the bind text sent below, because the signature is computed
    // from them together with the challenge and the user security.
    ReceivedBind bind;
    bind.chid = "5";
    bind.id = "1";
    bind.from = "u@push.test/r";
    bind.to = "push.test";
    bind.token = "tok";
    bind.kick = "1";
    auto sig = StreamSimulator::expectedSignature(bind, "abc", "secret");
    // 28 characters is the padded Base64 length of a 20-byte digest: seven groups of four.
    EXPECT_EQ(sig.size(), 28u);
    client.send("<bind chid='5' id='1' from='u@push.test/r' to='push.test'><token>tok</token><kick>1</kick><sig>" + sig +
                "</sig><method>KNPUSH-PASS</method><client_attrs/><cloud_attrs/></bind>");
    auto reply = client.readUntil("/>");
    EXPECT_NE(reply.find("type='result'"), std::string::npos);
    // Read without waiting, so the simulator has to record a bind before its reply reaches the
    // client.
    ASSERT_EQ(sim.binds().size(), 1u);
    EXPECT_TRUE(sim.binds()[0].signatureValid);

    // The signature here was not computed from the fields. The refusal must leave the connection
    // open, since the ping below uses the same one.
    client.send("<bind chid='5' id='2' from='u@push.test/r' to='push.test'><token>tok</token><kick>1</kick>"
                "<sig>AAAAAAAAAAAAAAAAAAAAAAAAAAA=</sig></bind>");
    reply = client.readUntil("</bind>");
    EXPECT_NE(reply.find("reason='invalid-sig'"), std::string::npos);

    client.send("<iq chid='0' type='get' id='42' from='u@push.test/r'><ping xmlns='urn:xmpp:ping'/></iq>");
    reply = client.readUntil("/>");
    EXPECT_NE(reply.find("id='42'"), std::string::npos);
    // The address the ping came from returns as the address the reply goes to.
    EXPECT_NE(reply.find("to='u@push.test/r'"), std::string::npos);

    // This stanza answers no request: the test makes the simulator send it, then reads it from the
    // still open connection.
    EXPECT_TRUE(sim.sendError("cancel", "blocked"));
    EXPECT_NE(client.readUntil("</error>").find("reason='blocked'"), std::string::npos);
}

TEST(StreamSimulator, RunsByHand) {
    std::string command = std::string(PUSH_STREAM_SIM_EXE) + " --help";
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    // One byte is held back so that the terminator written at buf[n] fits even when the output
    // fills the buffer. The output is read before pclose, which waits for the program to end.
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    buf[n] = 0;
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_NE(std::string(buf).find("--no-challenge"), std::string::npos);
    EXPECT_NE(std::string(buf).find("--tls-cert"), std::string::npos);
    EXPECT_NE(std::string(buf).find("--drop-after-bind"), std::string::npos);
}

TEST(StreamSimulator, AnswersPasswordAuthentication) {
    StreamScript script;
    // The script holds the plain password, while the client sends it escaped as pw&amp;1. The
    // first case is accepted only if the entity is decoded before the comparison.
    script.authPassword = "pw&1";
    StreamSimulator sim({"127.0.23.22", 0, std::nullopt}, script);
    RawClient client(sim.address(), sim.port());
    ASSERT_GE(client.fd, 0);
    client.send("<stream:stream xmlns:stream='kn' xmlns='kn' to='push.test'>");
    client.readUntil(">");
    struct Case {
        std::string id, password;
        bool accepted;
    };
    // The empty password of the third case leaves the whole element out, which is what hadPassword
    // reports as false below.
    const Case cases[] = {{"a1", "pw&amp;1", true}, {"a2", "pw", false}, {"a3", "", false}};
    for (const auto& c : cases) {
        client.send("<iq type='set' id='" + c.id + "'><query xmlns='jabber:iq:auth'><username>u</username>"
                    "<resource>r</resource>" + (c.password.empty() ? "" : "<password>" + c.password + "</password>") +
                    "</query></iq>");
        // An accepted request gets a self-closing iq, a refused one has content and a closing tag.
        // Waiting for "/>" on a refusal could stop at an inner element and leave the rest for the
        // next case to read.
        auto reply = client.readUntil(c.accepted ? "/>" : "</iq>");
        EXPECT_NE(reply.find("id='" + c.id + "'"), std::string::npos) << c.id;
        EXPECT_NE(reply.find(c.accepted ? "type='result'" : "type='error'"), std::string::npos) << c.id;
    }
    auto auths = sim.auths();
    ASSERT_EQ(auths.size(), 3u);
    EXPECT_EQ(auths[0].username, "u");
    EXPECT_TRUE(auths[0].accepted);
    EXPECT_FALSE(auths[2].hadPassword);
}

TEST(StreamSimulator, DropsEveryConnectionRightAfterTheBindWhenAsked) {
    struct Case {
        StreamScript::AfterBind how;
        std::string sent;  // what follows the bind's result
    };
    const Case cases[] = {
        {StreamScript::AfterBind::Close, ""},
        {StreamScript::AfterBind::EndStream, "</stream:stream>"},
        {StreamScript::AfterBind::Malformed, "<a></b>"},
        {StreamScript::AfterBind::BadUtf8, "\xff\xfe"},
        {StreamScript::AfterBind::UndeclaredEntity, "&undeclared;"},
        {StreamScript::AfterBind::StreamError, "<stream:error>"},
        {StreamScript::AfterBind::DeepNesting, "<x><x><x>"},
    };
    StreamScript script;
    StreamSimulator sim({"127.0.23.23", 0, std::nullopt}, script);
    for (const auto& c : cases) {
        const std::string name = StreamScript::afterBindName(c.how);
        SCOPED_TRACE(name);
        // The name must lead back to the same value, so each way of dropping can be chosen by its
        // text.
        EXPECT_EQ(StreamScript::afterBindNamed(name), c.how);
        script.afterBind = c.how;
        // Set before the client connects, so that this case's connection runs under its own
        // script.
        sim.setScript(script);
        {
            RawClient client(sim.address(), sim.port());
            ASSERT_GE(client.fd, 0);
            client.send("<stream:stream xmlns:stream='kn' xmlns='kn' to='push.test' version='105'>");
            // Takes the answering header off the socket, so that the text read later starts with
            // the reply to the bind.
            client.readUntil("version='105'>");
            client.send("<bind chid='5' id='1'><token>tok</token></bind>");
            // Everything up to the end of the connection.
            const std::string got = client.readUntil("\x01never");
            // The needle of the read above never occurs, so that read went on until the connection
            // ended. The bind's result must still be there: the drop may not swallow it.
            const auto result = got.find("type='result'/>");
            ASSERT_NE(result, std::string::npos) << got;
            // The search starts at the result, so the text must follow it. For a plain close the
            // expected text is empty and matches at once.
            EXPECT_NE(got.find(c.sent, result), std::string::npos) << got;
        }
        // The client object closed its socket at the end of the block, but only after reading to
        // the end of the connection. The simulator must therefore not report the close as the
        // client's.
        EXPECT_TRUE(sim.waitUntil([&] { return sim.openConnectionCount() == 0; }));
        EXPECT_FALSE(sim.clientClosed());
    }
    // One simulator serves all cases, and its list of binds grows across connections and script
    // changes.
    EXPECT_EQ(sim.binds().size(), std::size(cases));
    EXPECT_EQ(StreamScript::afterBindNamed("nonsense"), std::nullopt);
}

TEST(StreamSimulator, ReadsEveryChannelFrameOfAFloodWithOrWithoutKeepingTheText) {
    StreamScript script;
    script.userSecurity = "c2VjcmV0";
    // The client reads nothing after the header, so answers to this many frames would only pile up
    // in its socket.
    script.answerRegistration = false;
    script.recordElements = false;
    StreamSimulator sim({"127.0.23.24", 0, std::nullopt}, script);
    RawClient client(sim.address(), sim.port());
    ASSERT_GE(client.fd, 0);
    client.send("<stream:stream xmlns:stream='kn' xmlns='kn' to='push.test' version='105'>");
    client.readUntil("version='105'>");
    // Sealed frames of action 1 under the user security, many to a write,
    // one with a stanza id the frame was not sealed with.
    auto frame = [](const std::string& id) {
        return PushFrames::registrationResultStanza(id, 0, "reg", "sec", "c2VjcmV0", ':', "push.test");
    };
    std::string flood;
    constexpr std::size_t kFrames = 200;
    // Every third frame, starting with the first, is followed by a blank. The reader thus meets
    // both stanzas that touch and stanzas with whitespace between them.
    for (std::size_t i = 0; i < kFrames; ++i) flood += frame("r" + std::to_string(i)) + (i % 3 ? "" : " ");
    std::string bad = frame("r");
    // Turns the id from "r" into "X" after sealing. The id is part of the frame key, so the reader
    // derives a key ending in ":X" for a frame sealed with one ending in ":r".
    bad.replace(bad.find(" id='") + 5, 1, "X");
    client.send(flood + bad);
    // No reply marks the end of the flood, so the test waits for the count: 200 good frames and
    // the bad one, which is recorded as well.
    ASSERT_TRUE(sim.waitUntil([&] { return sim.clientActions().size() == kFrames + 1; }));
    const auto actions = sim.clientActions();
    for (std::size_t i = 0; i < kFrames; ++i) {
        EXPECT_TRUE(actions[i].decoded) << i;
        EXPECT_EQ(actions[i].action, 1) << i;
    }
    EXPECT_FALSE(actions[kFrames].decoded && actions[kFrames].action == 1);
    EXPECT_TRUE(sim.elements().empty());

    // Changed while the connection is open; only the stanza sent afterwards is kept, exactly as it
    // was written.
    script.recordElements = true;
    sim.setScript(script);
    const std::string last = frame("r-last");
    client.send(last);
    ASSERT_TRUE(sim.waitUntil([&] { return sim.clientActions().size() == kFrames + 2; }));
    ASSERT_EQ(sim.elements().size(), 1u);
    EXPECT_EQ(sim.elements()[0], last);
    EXPECT_TRUE(sim.clientActions().back().decoded);
}
