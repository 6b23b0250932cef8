/*
 * Checks the stream's TLS path and its password authentication against a simulator on loopback
 * addresses. The fixture makes a CA, puts it in the shared TLS settings and builds rigs whose
 * simulator holds a certificate for chosen names. A test then connects, waits for events on the
 * rig's recorder and compares them with what the simulator saw arrive. Trust and host mapping sit
 * in the shared settings, so they must be in place before a connect and reset afterwards. The last
 * two tests use plain rigs, to show what is refused without TLS or isn't offered.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "StreamTestSupport.h"
#include "platform/TcpSocket.h"
#include "platform/TlsSettings.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/TestCertificateAuthority.h"

using pushsim::StreamScript;

namespace {

// A CA the client trusts (through the shared TLS settings), the server's
// certificate for the names asked for, and "push.test" mapped to the
// simulator's loopback address.
class SecureStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        caPath_ = folder_.path() / "ca.pem";
        // The temporary stream is destroyed at the end of this statement, so the PEM is flushed
        // and closed before its path is handed to the TLS settings.
        std::ofstream(caPath_) << ca_.certificatePem();
        platform::TlsSettings::shared()->setCaFile(caPath_.string());
    }
    // The CA file and the push.test mapping live in settings that outlast the fixture, so they are
    // reset here rather than carried into the next test.
    void TearDown() override { platform::TlsSettings::shared()->reset(); }

    pushsim::TlsIdentity identityFor(const std::vector<std::string>& names) const {
        auto issued = ca_.issue(names);
        return {issued.certificatePem, issued.privateKeyPem};
    }
    // A rig whose host name is push.test, served over TLS on `address`.
    std::unique_ptr<StreamRig> secureRig(const std::string& address, const std::vector<std::string>& names,
                                         StreamScript script = {}) {
        // The simulator gets its certificate at construction. The names in it needn't include
        // push.test, which is how the refusal cases are set up.
        auto rig = std::make_unique<StreamRig>(address, std::move(script), identityFor(names));
        // The rig listens on a numeric address, while the certificate is checked against a name.
        // The mapping lets the stream connect by name and still reach this rig.
        EXPECT_TRUE(platform::TlsSettings::shared()->mapHost("push.test", address));
        rig->stream->setHostName("push.test");
        return rig;
    }

    ombrik::test::TestCertificateAuthority ca_;
    ombrik::test::TemporaryFolder folder_{"xmpp-tls"};
    std::filesystem::path caPath_;
};

// The recorder's text for a disconnect that carries an error is "disconnect:", the error's domain,
// a colon and its code. Waiting for this string therefore checks both domain and code.
const std::string kTlsFailure =
    "disconnect:TcpSocketErrorDomain:" + std::to_string(platform::TcpSocket::kTlsError);

}  // namespace

TEST_F(SecureStreamTest, TlsFromTheFirstByteThenHeaderChallengeAndBind) {
    auto rig = secureRig("127.0.24.1", {"push.test"});
    ASSERT_TRUE(rig->connectAndBind(/*secure=*/true));
    EXPECT_EQ(rig->sim.tlsHandshakes(), 1u);
    EXPECT_TRUE(rig->stream->isSecure());
    EXPECT_TRUE(rig->recorder->waitFor("didSecure"));
    // TLS came first: the header and the bind arrived through it.
    ASSERT_EQ(rig->sim.headers().size(), 1u);
    EXPECT_EQ(rig->sim.headers()[0], "<stream:stream xmlns:stream='kn' xmlns='kn' to='push.test' version='105'>");
    EXPECT_EQ(rig->sim.binds().size(), 1u);
    auto events = rig->recorder->events();
    // If willSecure was never recorded, find gives end(), which is not before didConnect, so the
    // comparison below fails for a missing event as well as for a late one.
    auto willSecure = std::find(events.begin(), events.end(), "willSecure");
    auto connected = std::find(events.begin(), events.end(), "didConnect");
    EXPECT_TRUE(willSecure < connected);

    // Stanzas go out over TLS too.
    rig->stream->sendElement(XMLElement::make("message"));
    // The bind counts as the first element, so the message makes two.
    EXPECT_TRUE(rig->sim.waitUntil([&] { return rig->sim.elements().size() == 2; }));

    // Flags are cleared with the connection; a plain connect stays plain.
    rig->stream->disconnect();
    ASSERT_TRUE(rig->recorder->waitFor("disconnect"));
    EXPECT_FALSE(rig->stream->isSecure());
}

// Runs one connection per row. The peer name checked against the certificate is the delegate's
// when it sets one, otherwise the host name; the two refused rows show that neither choice turns
// the check off.
TEST_F(SecureStreamTest, PeerNameTable) {
    struct Case {
        const char* name;
        std::vector<std::string> certificateNames;
        std::optional<std::string> peerNameSetting;  // set by a delegate
        bool connects;
    };
    const Case cases[] = {
        {"the host name is checked by default", {"push.test"}, std::nullopt, true},
        {"a certificate for another name is refused", {"other.test"}, std::nullopt, false},
        {"a delegate's peer name replaces the host name", {"alt.test"}, std::string("alt.test"), true},
        {"a delegate's peer name is checked too", {"push.test"}, std::string("alt.test"), false},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto rig = secureRig("127.0.24." + std::to_string(10 + n++), c.certificateNames);
        if (c.peerNameSetting) {
            // Must be installed before the connect, because the settings are asked for while the
            // connection is being secured. The name is copied into the lambda.
            rig->recorder->tlsSettings = [name = *c.peerNameSetting](platform::Value& settings) {
                settings.set(XMPPStream::kTLSPeerNameKey, platform::Value(name));
            };
        }
        // Succeeds even in the refused rows: it only starts the attempt, and a certificate failure
        // arrives later as a disconnect event.
        ASSERT_TRUE(rig->stream->oldSchoolSecureConnect()) << c.name;
        if (c.connects) {
            EXPECT_TRUE(rig->recorder->waitFor("didConnect")) << c.name;
            EXPECT_EQ(rig->stream->state(), XMPPStream::kBinding) << c.name;
        } else {
            EXPECT_TRUE(rig->recorder->waitFor(kTlsFailure)) << c.name;
            EXPECT_EQ(rig->recorder->count("didConnect"), 0u) << c.name;
            EXPECT_EQ(rig->recorder->count("didSecure"), 0u) << c.name;
            EXPECT_TRUE(rig->sim.headers().empty()) << c.name;  // nothing went out in the clear
            EXPECT_TRUE(rig->stream->isDisconnected()) << c.name;
        }
    }
}

// A missing JID is answered at once by the call itself, with the same code a plain connect gives,
// and the stream isn't marked secure.
TEST_F(SecureStreamTest, SecureConnectKeepsConnectErrors) {
    auto stream = XMPPStream::create();
    auto noJID = stream->oldSchoolSecureConnect();
    ASSERT_FALSE(noJID);
    EXPECT_EQ(noJID.error().code(), XMPPStream::kInvalidProperty);
    EXPECT_FALSE(stream->isSecure());
}

TEST_F(SecureStreamTest, PasswordAuthentication) {
    StreamScript script;
    script.authPassword = "s3cret";
    auto rig = secureRig("127.0.24.20", {"push.test"}, script);

    // The password is the right one, so the refusal comes from the state alone: nothing is
    // connected yet.
    auto early = rig->stream->authenticateWithPassword("s3cret");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().code(), XMPPStream::kInvalidState);

    ASSERT_TRUE(rig->connectAndBind(/*secure=*/true));
    EXPECT_FALSE(rig->stream->isAuthenticated());  // the bind doesn't set it

    // Refused: back to connected, with the server's reply.
    ASSERT_TRUE(rig->stream->authenticateWithPassword("wrong"));
    // A refusal leaves the connection up, which is why the second attempt below needs no new
    // connect.
    ASSERT_TRUE(rig->recorder->waitFor("didNotAuthenticate"));
    EXPECT_EQ(rig->stream->state(), XMPPStream::kConnected);
    EXPECT_FALSE(rig->stream->isAuthenticated());
    EXPECT_EQ(rig->recorder->received().back()->attributeText("type"), "error");

    ASSERT_TRUE(rig->stream->authenticateWithPassword("s3cret"));
    // The bind already produced one didAuthenticate, so the password's own success is the second.
    // Waiting for just one would return at once.
    ASSERT_TRUE(rig->recorder->waitFor("didAuthenticate", 2));
    EXPECT_EQ(rig->stream->state(), XMPPStream::kConnected);
    EXPECT_TRUE(rig->stream->isAuthenticated());

    auto auths = rig->sim.auths();
    // Two, not three: the early call made before connecting never reached the server.
    ASSERT_EQ(auths.size(), 2u);
    EXPECT_EQ(auths[1].username, "u1");
    EXPECT_EQ(auths[1].resource, "r1");
    EXPECT_TRUE(auths[1].hadPassword);
    EXPECT_TRUE(auths[1].accepted);
    EXPECT_FALSE(auths[0].id.empty());
    // Attempts carry different ids, so a reply can be matched to the attempt it answers.
    EXPECT_NE(auths[0].id, auths[1].id);
}

TEST_F(SecureStreamTest, PasswordAuthenticationWithoutResourceSendsAFreshOne) {
    StreamScript script;
    script.authPassword = "pw";
    auto rig = secureRig("127.0.24.21", {"push.test"}, script);
    ASSERT_TRUE(rig->connectAndBind(/*secure=*/true));
    // Swapped in after the bind, so only the password request sees a JID without a resource.
    rig->stream->setMyJID(XMPPJID("u1", "push.test"));
    ASSERT_TRUE(rig->stream->authenticateWithPassword("pw"));
    ASSERT_TRUE(rig->recorder->waitFor("didAuthenticate", 2));
    auto auths = rig->sim.auths();
    ASSERT_EQ(auths.size(), 1u);
    // The shape is that of an upper-case UUID: hex groups of 8, 4, 4, 4 and 12 digits. Only the
    // form can be checked, since the value is made on the spot.
    EXPECT_TRUE(std::regex_match(auths[0].resource,
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << auths[0].resource;
}

TEST(XMPPStreamPassword, RefusedOnAConnectionWithoutTls) {
    StreamScript script;
    script.authPassword = "pw";
    StreamRig rig("127.0.24.22", script);
    ASSERT_TRUE(rig.connectAndBind());
    auto refused = rig.stream->authenticateWithPassword("pw");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), XMPPStream::kInsecureConnection);
    // The error text may end up in logs, so it must not repeat the password.
    EXPECT_EQ(refused.error().localizedDescription().find("pw"), std::string::npos);
    EXPECT_EQ(rig.stream->state(), XMPPStream::kConnected);
    // Nothing of it went out.
    rig.stream->sendElement(XMLElement::make("message"));
    // The message is a marker. Writes arrive in order, so once the server has the bind and the
    // message, an authentication request sent before them would have been seen too.
    ASSERT_TRUE(rig.sim.waitUntil([&] { return rig.sim.elements().size() == 2; }));
    EXPECT_TRUE(rig.sim.auths().empty());
}

// Calls the same four methods on one stream, first before connecting and then after the bind.
// Three of them look at the state first, so their code changes from kInvalidState to
// kUnsupportedAction; the access token one answers kUnsupportedAction both times.
TEST(XMPPStreamPassword, UnofferedStepsAnswerTheirErrors) {
    StreamRig rig("127.0.24.23");
    struct Case {
        const char* name;
        std::function<platform::Status(XMPPStream&)> call;
        std::int64_t before, after;  // codes before and once connected
    };
    const Case cases[] = {
        {"secureConnection", [](XMPPStream& s) { return s.secureConnection(); }, XMPPStream::kInvalidState,
         XMPPStream::kUnsupportedAction},
        {"registerWithPassword", [](XMPPStream& s) { return s.registerWithPassword("x"); }, XMPPStream::kInvalidState,
         XMPPStream::kUnsupportedAction},
        {"authenticateAnonymously", [](XMPPStream& s) { return s.authenticateAnonymously(); },
         XMPPStream::kInvalidState, XMPPStream::kUnsupportedAction},
        {"authenticateWithFacebookAccessToken", [](XMPPStream& s) { return s.authenticateWithFacebookAccessToken("t"); },
         XMPPStream::kUnsupportedAction, XMPPStream::kUnsupportedAction},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(*rig.stream).error().code(), c.before) << c.name;
    ASSERT_TRUE(rig.connectAndBind());
    for (const auto& c : cases) EXPECT_EQ(c.call(*rig.stream).error().code(), c.after) << c.name;
    EXPECT_FALSE(rig.stream->supportsXFacebookPlatformAuthentication());
    EXPECT_FALSE(rig.stream->supportsDeprecatedPlainAuthentication());
    EXPECT_FALSE(rig.stream->supportsDeprecatedDigestAuthentication());
}
