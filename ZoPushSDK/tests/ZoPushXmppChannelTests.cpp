// The push channel: bind record and signature, outgoing frames, and the
// receive path (checks, decoding, acknowledgement, mapping, delivery).
#include <gtest/gtest.h>

#include <regex>

#include "PushConnectionFixture.h"
#include "ZoPushSDK/KNXmppChannelBindInfo.h"
#include "ZoPushSDK/KNXmppMessageFilter.h"
#include "ZoPushSDK/ZoPushXmppChannel.h"
#include "ZoPushSDK/protocol/knpush.h"
#include "push-sim/stream/StreamSimulator.h"
#include "testing/ManualTime.h"

using namespace pushconn_test;
using P = ZoPushSDKPreferenceUtil;

namespace {

// Tests that follow the push channel both ways: the signed bind record, the frames it sends, and
// the stanzas it receives. Fixed signature values pin the bind format, and the simulator's own
// signature and frame decoding check the rest from the server's side. Incoming stanzas are built
// by the simulator, rebuilt as XML elements and passed to onReceiveMessage. Acknowledgements then
// show up in the recording connector and pushes in the delegate, once drainMain has run the posted
// work. A manual clock makes ids and stored times predictable.
KNXmppChannelBindInfo vectorRecord() {
    auto info = KNXmppChannelBindInfo::initByDefaultInfo();
    info.setDictBasicInfo(KNXmppChannelBindInfo::Map{
        {"chid", "5"}, {"id", "1700000000000"}, {"from", "u1@push.test/ip123456"}, {"to", "push.test"}});
    // The signature constants in the next two tests belong to exactly this record; a changed value
    // here can mean computing them again.
    info.dictAuthInfo()["challenge"] = "c0ffee";
    info.dictAuthInfo()["method"] = "KNPUSH-PASS";
    info.dictAuthInfo()["sid"] = "c2VjcmV0";
    info.dictAuthInfo()["token"] = "tok";
    info.dictClientAttr()["sdk_ver"] = "2.2.160531";
    // Given with appid first, yet the bind text starts with app_ver: keys are sorted by byte, and
    // the underscore comes before "i".
    info.dictCloudAttr() = {{"appid", "123"}, {"app_ver", "42"}, {"locale", "en_US"}};
    return info;
}

// Keeps document order, so comparing the result checks the order of the children as well as their
// names.
std::vector<std::string> childNames(const XMLElement& e) {
    std::vector<std::string> names;
    for (const auto& c : e.children()) names.push_back(c->name());
    return names;
}

// A message stanza as the server frames it.
XMLElement::Ptr serverStanza(const std::string& stanzaText) {
    // The leading space in the search text keeps it from matching inside "chid='". The 5 added is
    // the length of the search text, so the id starts just after the quote.
    auto idAt = stanzaText.find(" id='") + 5;
    auto id = stanzaText.substr(idAt, stanzaText.find('\'', idAt) - idAt);
    auto s = stanzaText.find("<s>") + 3;
    // Relies on the simulator writing the s element without attributes and with a closing tag,
    // since the search results are used unchecked.
    auto frame = stanzaText.substr(s, stanzaText.find("</s>") - s);
    auto message = XMLElement::make("message");
    message->setAttribute("chid", "5");
    message->setAttribute("id", id);
    message->addChild(XMLElement::makeWithText("s", frame));
    return message;
}

// The registration secret matters to specs with encryptAction set; other callers leave it at the
// default.
XMLElement::Ptr pushStanza(const pushsim::PushSpec& spec, const std::string& regSecret = "") {
    return serverStanza(pushsim::PushFrames::pushStanza(spec, kUserSecurity, kSeparator, kDomain, regSecret));
}

}  // namespace

// ---------------------------------------------------------------------------
// Bind record

TEST(KNXmppChannelBindInfoTest, SignatureVectorAndElementShape) {
    auto info = vectorRecord();
    auto bind = info.genBindNode();
    ASSERT_TRUE(bind);
    EXPECT_EQ(bind->name(), "bind");
    // Attributes are compared as an ordered list, so a change in their order fails the test too.
    std::vector<std::string> attributes;
    for (const auto& [name, value] : bind->attributes()) attributes.push_back(name);
    EXPECT_EQ(attributes, (std::vector<std::string>{"chid", "id", "from", "to"}));
    EXPECT_EQ(childNames(*bind),
              (std::vector<std::string>{"token", "kick", "sig", "method", "client_attrs", "cloud_attrs"}));
    // Computed apart from the code: SHA-1 over the base text, Base64.
    EXPECT_EQ(bind->firstChild("sig")->text(), "vwMkQ39uZU0+3WiVx/Ba5fSifTs=");
    EXPECT_EQ(bind->firstChild("cloud_attrs")->text(), "app_ver:42,appid:123,locale:en_US");
    EXPECT_EQ(bind->firstChild("kick")->text(), "1");
    // Neither the sid nor the challenge is ever sent.
    const std::string xml = bind->compactXMLString();
    EXPECT_EQ(xml.find("c2VjcmV0"), std::string::npos);
    EXPECT_EQ(xml.find("c0ffee"), std::string::npos);
    // The bind above still carries a signature under KNPUSH-PASS. It therefore does not come from
    // genSignature, which answers for the other method name only.
    EXPECT_FALSE(info.genSignature()) << "only KORVAN-PASS answers a signature there";
}

TEST(KNXmppChannelBindInfoTest, PlatformMapAddsPfChildAndSignaturePart) {
    auto info = vectorRecord();
    // The platform map is written as key:value like the other attributes, and it takes part in the
    // signature, which differs from the one in the test above.
    info.setDictPFInfo(KNXmppChannelBindInfo::Map{{"os", "9"}});
    auto bind = info.genBindNode();
    ASSERT_TRUE(bind->firstChild("pf"));
    EXPECT_EQ(bind->firstChild("pf")->text(), "os:9");
    EXPECT_EQ(bind->firstChild("sig")->text(), "j4+kIiz3cpPQ0KYSbvicXuFk7x8=");
}

TEST(KNXmppChannelBindInfoTest, DefaultsSidAndMissingBasicMap) {
    auto info = KNXmppChannelBindInfo::initByDefaultInfo();
    EXPECT_FALSE(info.genBindNode()) << "no basic map";
    info.setDictBasicInfo(KNXmppChannelBindInfo::Map{});
    EXPECT_FALSE(info.genBindNode()) << "empty basic map";
    // One entry is enough for a bind; the id, from and to values are not required.
    info.setDictBasicInfo(KNXmppChannelBindInfo::Map{{"chid", "5"}});
    auto first = info.genBindNode();
    ASSERT_TRUE(first);
    // Empty client attributes still produce their element, while a missing platform map produces
    // no pf element at all.
    EXPECT_EQ(first->firstChild("client_attrs")->text(), "");
    EXPECT_FALSE(first->firstChild("pf"));
    const std::string sig = first->firstChild("sig")->text();
    // SHA-1 gives 20 bytes. Base64 turns 18 of them into 24 characters and the last two into three
    // characters and one "=", 28 in all.
    EXPECT_EQ(sig.size(), 28u);
    EXPECT_EQ(sig.back(), '=');
    // Nothing random or taken from the clock may enter the record when it is generated.
    EXPECT_EQ(info.genBindNode()->firstChild("sig")->text(), sig) << "same maps, same signature";
    info.dictAuthInfo()["sid"] = "other";
    auto second = info.genBindNode();
    EXPECT_NE(second->firstChild("sig")->text(), sig);
    // Index 2 is sig, after token and kick. With the old signature put back, any other difference
    // between the two binds would show in the comparison.
    second->children()[2]->setText(sig);
    EXPECT_EQ(second->compactXMLString(), first->compactXMLString()) << "only the signature changed";
    info.dictAuthInfo()["method"] = "KORVAN-PASS";
    EXPECT_EQ(info.genSignature(), info.genSignatureUsingPASSMethod());
}

// ---------------------------------------------------------------------------
// Outgoing frames

class ZoPushXmppChannelTest : public PushConnectionTest {
  protected:
    void SetUp() override {
        PushConnectionTest::SetUp();
        channel_ = std::make_shared<ZoPushXmppChannel>();
        connector_ = std::make_shared<RecordingConnector>();
        delegate_ = std::make_shared<PushDelegate>();
        channel_->setObjXmppConnector(connector_);
        channel_->setObjConnectDelegate(delegate_);
    }
    // Runs what the channel posted to the main queue.
    void drainMain() { time_.runUntilIdle(); }

    // In milliseconds this is 1700000000123, the number expected in the bind id, in message ids
    // and in the stored registration time.
    ombrik::test::ManualTime time_{1'700'000'000.123};
    std::shared_ptr<ZoPushXmppChannel> channel_;
    std::shared_ptr<RecordingConnector> connector_;
    std::shared_ptr<PushDelegate> delegate_;
};

TEST_F(ZoPushXmppChannelTest, IdentityAndBindRecordCheckedByTheServer) {
    EXPECT_EQ(channel_->mChannelId(), 5);
    EXPECT_EQ(channel_->mChannelDescription(), "XMPP ChannelId: 5");
    auto info = channel_->mBindInfo();
    // Set before the bind is generated, because the challenge goes into the signature. The same
    // "abc" is handed to the simulator below.
    info->dictAuthInfo()["challenge"] = "abc";
    auto bind = info->genBindNode();
    ASSERT_TRUE(bind);
    EXPECT_EQ(bind->attributeText("from"), "u1@push.test/ip123456");
    EXPECT_EQ(bind->attributeText("id"), "1700000000123");
    EXPECT_EQ(bind->firstChild("method")->text(), "KNPUSH-PASS");
    EXPECT_EQ(bind->firstChild("token")->text(), "tok");
    // The server's own computation of the signature agrees.
    pushsim::ReceivedBind received;
    // Filled from the generated element where possible, so the simulator signs what would really
    // be sent. The user security comes from the test's constant on its side and from the stored
    // identity on the channel's side.
    received.chid = bind->attributeText("chid");
    received.id = bind->attributeText("id");
    received.from = bind->attributeText("from");
    received.to = bind->attributeText("to");
    received.token = "tok";
    received.kick = "1";
    received.clientAttrs = bind->firstChild("client_attrs")->text();
    received.cloudAttrs = bind->firstChild("cloud_attrs")->text();
    EXPECT_EQ(bind->firstChild("sig")->text(),
              pushsim::StreamSimulator::expectedSignature(received, "abc", kUserSecurity));
}

TEST_F(ZoPushXmppChannelTest, MessageIdAndKey) {
    const std::string id = ZoPushXmppChannel::getMessageIndex();
    // Four letters and 13 digits, so an id has 17 characters.
    EXPECT_TRUE(std::regex_match(id, std::regex("[A-Za-z]{4}1700000000123"))) << id;
    // Fails only if two further ids both start with the same four letters as the first, so a
    // single chance repeat does no harm. The digits are left out because the clock stands still.
    EXPECT_NE(ZoPushXmppChannel::getMessageIndex().substr(0, 4) + ZoPushXmppChannel::getMessageIndex().substr(0, 4),
              id.substr(0, 4) + id.substr(0, 4));
    auto key = ZoPushXmppChannel::getRC4Key(id, kUserSecurity);
    // Six characters of "secret", one colon and the 17 of the id make a key of 24 bytes. A new id
    // thus means a new key.
    EXPECT_EQ(key.size(), 6u + 1 + 17);
    EXPECT_EQ(std::string(key.begin(), key.end()), "secret:" + id);
}

TEST_F(ZoPushXmppChannelTest, RegistrationFrameReadsBackOnTheServerSide) {
    channel_->onBecomeOnline();
    auto stanzas = connector_->stanzas();
    ASSERT_EQ(stanzas.size(), 1u);
    // The id has a random part, so it is read back from the stanza; this list checks the other
    // values and the order.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"chid", "5"}, {"from", "u1@push.test/ip123456"}, {"to", "push.test"},
        {"id", stanzas[0]->attributeText("id")}, {"s", "1"}};
    EXPECT_EQ(stanzas[0]->attributes(), expected);
    auto actions = connector_->actions();
    ASSERT_TRUE(actions[0].decoded);
    // Actions are told apart by number in these tests: 1 for the registration, 9 for pings and 6
    // for acknowledgements.
    EXPECT_EQ(actions[0].action, 1);
    EXPECT_EQ(actions[0].id, stanzas[0]->attributeText("id")) << "the message id is the stanza id";
    EXPECT_EQ(actions[0].appId, "123");
    EXPECT_EQ(actions[0].token, "5601740096865");

    // A stored registration id: nothing more is sent.
    P::setKeyStringValue(P::kRegId, std::string("r1"));
    channel_->onBecomeOnline();
    // Still the one stanza from the first call, as the connector keeps everything sent.
    EXPECT_EQ(connector_->stanzas().size(), 1u);
}

TEST_F(ZoPushXmppChannelTest, PingsAndNothingWithoutIdentity) {
    channel_->sendSleepPing();
    channel_->sendWakeupPing();
    auto actions = connector_->actions();
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].action, 9);
    // Both pings use the same action, and only the type tells sleep from wakeup.
    EXPECT_EQ(actions[0].type, "ios_sleep");
    EXPECT_EQ(actions[1].type, "ios_wakeup");
    // Without the user security there is no key for a frame, so the ping and the registration are
    // both dropped silently and the count stays at 2.
    P::setKeyStringValue(P::kUserSecurity, std::nullopt);
    channel_->sendSleepPing();
    channel_->registerXMPP();
    EXPECT_EQ(connector_->stanzas().size(), 2u);
}

// ---------------------------------------------------------------------------
// Receiving

TEST_F(ZoPushXmppChannelTest, PushIsAcknowledgedMappedAndDeliveredOnce) {
    pushsim::PushSpec spec;
    spec.messageId = "m-1";
    spec.createAt = 1234567;
    spec.description = "Hello";
    spec.topic = "news";
    spec.extra = {{"badge", "3"}, {"content-available", "0"}, {"sound_url", "ding"}, {"room", "kitchen"}};
    auto stanza = pushStanza(spec);
    channel_->onReceiveMessage(stanza);
    // A repeated stanza is acknowledged again but not delivered again. Skipping the
    // acknowledgement along with the delivery would break the check for two below.
    channel_->onReceiveMessage(stanza);  // the same stanza again
    drainMain();
    ASSERT_EQ(delegate_->count(), 1u);
    const Value& push = delegate_->pushes[0];
    // The application gets the stanza's id here, while the acknowledgement names the push's own
    // id, "m-1".
    EXPECT_EQ(push.getString("_id_"), stanza->attributeText("id"));
    EXPECT_EQ(push.getString("room"), "kitchen");
    // Entries with a meaning for the system move into aps and do not stay at the top level as
    // well.
    EXPECT_FALSE(push.contains("badge"));
    const Value* aps = push.getDictionary("aps");
    ASSERT_TRUE(aps);
    EXPECT_EQ(aps->getString("alert"), "Hello");
    EXPECT_EQ(aps->getString("badge"), "3");
    // The push carried "0". The presence of the entry counts, not its value, so the result is "1".
    EXPECT_EQ(aps->getString("content-available"), "1");
    EXPECT_EQ(aps->getString("sound"), "ding");
    // Just _id_, aps and room; the topic is not passed on.
    EXPECT_EQ(push.size(), 3u);
    // Both copies acknowledged with the message's id and time, in stanzas of their own.
    auto acks = connector_->actions();
    ASSERT_EQ(acks.size(), 2u);
    for (const auto& ack : acks) {
        EXPECT_EQ(ack.action, 6);
        EXPECT_EQ(ack.id, "m-1");
        EXPECT_TRUE(ack.hasId);
        EXPECT_TRUE(ack.hasMessageTs);
        EXPECT_EQ(ack.messageTs, 1234567);
        EXPECT_NE(ack.stanzaId, stanza->attributeText("id"));
    }
}

TEST_F(ZoPushXmppChannelTest, PushWithoutItsMessageIsAcknowledgedWithTimeZero) {
    // The acknowledgement carries messageTs 0 on the wire and no id.
    pushsim::PushSpec spec;
    spec.messageId = "m-9";
    spec.createAt = 555;
    // The spec has an id and a time of 555, yet neither shows up in the acknowledgement, because
    // both travel in the inner message that is left out here. The push is still delivered.
    spec.withoutMessage = true;
    channel_->onReceiveMessage(pushStanza(spec));
    drainMain();
    EXPECT_EQ(delegate_->count(), 1u);
    auto acks = connector_->actions();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].action, 6);
    EXPECT_TRUE(acks[0].decoded);
    EXPECT_FALSE(acks[0].hasId);
    EXPECT_TRUE(acks[0].hasMessageTs);
    EXPECT_EQ(acks[0].messageTs, 0);
}

TEST_F(ZoPushXmppChannelTest, PushWithoutDescriptionOrExtra) {
    pushsim::PushSpec spec;
    spec.messageId = "m-2";
    channel_->onReceiveMessage(pushStanza(spec));
    drainMain();
    ASSERT_EQ(delegate_->count(), 1u);
    EXPECT_EQ(delegate_->pushes[0].size(), 2u);
    // The aps entry exists even with nothing to put in it, so receivers find a dictionary there.
    EXPECT_TRUE(delegate_->pushes[0].getDictionary("aps")->empty());
}

TEST_F(ZoPushXmppChannelTest, ExtraItemsDoNotReplaceTheIdOrAps) {
    pushsim::PushSpec spec;
    spec.messageId = "m-3";
    // Both names collide with entries that the channel sets itself, and the channel's values must
    // win.
    spec.extra = {{"_id_", "forged"}, {"aps", "text"}};
    auto stanza = pushStanza(spec);
    channel_->onReceiveMessage(stanza);
    drainMain();
    ASSERT_EQ(delegate_->count(), 1u);
    EXPECT_EQ(delegate_->pushes[0].getString("_id_"), stanza->attributeText("id"));
    // A plain string under aps would fail here, as getDictionary finds only a dictionary.
    EXPECT_TRUE(delegate_->pushes[0].getDictionary("aps"));
}

TEST_F(ZoPushXmppChannelTest, ReceiveChecks) {
    pushsim::PushSpec spec;
    spec.messageId = "m-4";
    struct Case {
        const char* name;
        std::function<XMLElement::Ptr()> stanza;
        // Optional step that runs after the stanza is built and just before it is received, to
        // change what is stored on the client.
        std::function<void()> before;
        std::size_t acks;
        std::size_t delivered;
    };
    const std::string secret = "MDLvPcS7Lhv6ZTFgE7GzHw==";
    // Three outcomes: handled in full (1, 1), dropped without a trace (0, 0), or acknowledged but
    // not delivered (1, 0). A missing registration secret drops an encrypted push before the
    // acknowledgement, while a wrong one still lets it be acknowledged. Rows that set a flag
    // change a copy of the spec, so the flag does not reach later rows. All rows share the message
    // id "m-4" and one channel, so the duplicate check cannot rest on the push's own id.
    std::vector<Case> cases = {
        {"plain RC4, no cipher named", [&] { return pushStanza(spec); }, {}, 1, 1},
        {"cipher named RC4", [&] { auto s = pushStanza(spec); s->firstChild("s")->setAttribute("a", "RC4"); return s; }, {}, 1, 1},
        {"empty cipher name", [&] { auto s = pushStanza(spec); s->firstChild("s")->setAttribute("a", ""); return s; }, {}, 1, 1},
        {"another cipher", [&] { auto s = pushStanza(spec); s->firstChild("s")->setAttribute("a", "AES"); return s; }, {}, 0, 0},
        {"no stanza id", [&] { auto s = pushStanza(spec); s->removeAttribute("id"); return s; }, {}, 0, 0},
        {"no payload child", [&] { auto s = XMLElement::make("message"); s->setAttribute("id", "x1"); return s; }, {}, 0, 0},
        {"bad frame", [&] { auto s = pushStanza(spec); s->firstChild("s")->setText("bm90IGEgZnJhbWU="); return s; }, {}, 0, 0},
        {"no user security", [&] { return pushStanza(spec); }, [] { P::setKeyStringValue(P::kUserSecurity, std::nullopt); }, 0, 0},
        {"encrypted without a registration secret",
         [&] { auto s = spec; s.encryptAction = true; return pushStanza(s, secret); }, {}, 0, 0},
        {"encrypted with the registration secret",
         [&] { auto s = spec; s.encryptAction = true; return pushStanza(s, secret); },
         [&] { P::setKeyStringValue(P::kRegSecret, secret); }, 1, 1},
        // Undecodable and undecryptable pushes look alike: acknowledged, not delivered.
        {"push struct that does not decode", [&] { auto s = spec; s.garbleAction = true; return pushStanza(s); }, {}, 1, 0},
        {"push that does not decrypt",
         [&] { auto s = spec; s.encryptAction = true; return pushStanza(s, "b3RoZXItc2VjcmV0LTE2Yg=="); },
         [&] { P::setKeyStringValue(P::kRegSecret, secret); }, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One row removes the user security and others store a registration secret. Both are put
        // back first, so that a row does not depend on the ones before it.
        storeIdentity();
        P::setKeyStringValue(P::kRegSecret, std::nullopt);
        connector_->sent.clear();
        delegate_->pushes.clear();
        auto stanza = c.stanza();
        // Rows without a preparation step hold an empty function, and calling that would throw.
        if (c.before) c.before();
        channel_->onReceiveMessage(stanza);
        drainMain();
        EXPECT_EQ(connector_->stanzas().size(), c.acks);
        EXPECT_EQ(delegate_->count(), c.delivered);
        if (c.acks == 1 && c.delivered == 0) {
            // Acknowledged by the stanza id, as the push's own id is unknown.
            auto actions = connector_->actions();
            EXPECT_EQ(actions[0].id, stanza->attributeText("id"));
        }
    }
}

TEST_F(ZoPushXmppChannelTest, RegistrationResultStoresOnlyOnSuccess) {
    auto result = [](std::int64_t code, const std::string& regId) {
        return serverStanza(pushsim::PushFrames::registrationResultStanza("r", code, regId, "c2Vj", kUserSecurity,
                                                                          kSeparator, kDomain));
    };
    // A non-zero code with an id and a zero code without one: each lacks half of a success, so
    // nothing may be stored.
    channel_->onReceiveMessage(result(7, "reg-x"));
    channel_->onReceiveMessage(result(0, ""));
    EXPECT_FALSE(P::getStringWithKey(P::kRegId));
    EXPECT_FALSE(P::getStringWithKey(P::kRegAt));
    channel_->onReceiveMessage(result(0, "reg-1"));
    EXPECT_EQ(P::getStringWithKey(P::kRegId), "reg-1");
    EXPECT_EQ(P::getStringWithKey(P::kRegSecret), "c2Vj");
    // The time is the client's clock at receipt, stored as milliseconds in text form.
    EXPECT_EQ(P::getStringWithKey(P::kRegAt), "1700000000123");
    EXPECT_TRUE(connector_->stanzas().empty()) << "results are not acknowledged";
}

TEST(KNXmppMessageFilterTest, KeepsTheLast21Ids) {
    auto filter = std::make_shared<KNXmppMessageFilter>();
    // An empty id is not remembered, or the second call would answer true.
    EXPECT_FALSE(filter->select(""));
    EXPECT_FALSE(filter->select(""));
    EXPECT_FALSE(filter->select("a"));
    // True means the id was seen before; asking about an unknown id also records it.
    EXPECT_TRUE(filter->select("a"));
    // With "a" already held, x0 to x19 bring the total to 21.
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(filter->select("x" + std::to_string(i)));
    EXPECT_TRUE(filter->select("a")) << "21 ids kept";
    // The 22nd id drops the oldest, which is still "a": the lookup just before did not move it to
    // the end, so the order is that of first arrival and not of last use.
    EXPECT_FALSE(filter->select("x20"));
    EXPECT_FALSE(filter->select("a")) << "pushed out by the 22nd";
}
