// Will-send delegates and the order of writes; the chat service's stream.
#include <gtest/gtest.h>

#include <future>

#include "StreamTestSupport.h"
#include "testing/Sandbox.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Opts in to will-send events; `change` runs on every stanza before it goes out.
class Stamper : public XMPPStreamDelegate {
public:
    // A `change` passed alone gives a delegate that opts in; the stream consults
    // wantsWillSendEvents, so passing false makes a delegate that has the overrides but must stay
    // unused.
    explicit Stamper(std::function<void(XMPPStream&, const XMLElement::Ptr&)> change, bool optIn = true)
        : change_(std::move(change)), optIn_(optIn) {}
    bool wantsWillSendEvents() const override { return optIn_; }
    // The three events funnel into one function. An IQ is unwrapped to its element first, and
    // since elements are shared pointers, an edit made in `change` lands on the stanza the stream
    // is about to write.
    void xmppStreamWillSendIQ(XMPPStream& s, const XMPPIQ& iq) override { change_(s, iq.element()); }
    void xmppStreamWillSendMessage(XMPPStream& s, const XMLElement::Ptr& m) override { change_(s, m); }
    void xmppStreamWillSendPresence(XMPPStream& s, const XMLElement::Ptr& p) override { change_(s, p); }

private:
    std::function<void(XMPPStream&, const XMLElement::Ptr&)> change_;
    bool optIn_;
};

// Builds a childless stanza whose first attribute is the id, so stanza("iq", "a") is written as
// <iq id='a'/> and attributes added by delegates follow it. The expected strings below rely on
// that order.
XMLElement::Ptr stanza(const std::string& name, const std::string& id) {
    auto e = XMLElement::make(name);
    e->setAttribute("id", id);
    return e;
}

// The stanzas written after the bind, in order.
std::vector<std::string> stanzasAfterBind(pushsim::StreamSimulator& sim) {
    auto all = sim.elements();
    std::vector<std::string> out;
    // rfind with position 0 is a prefix test, so a bind element is dropped wherever it stands in
    // the list and the others keep their order.
    for (const auto& e : all)
        if (e.rfind("<bind", 0) != 0) out.push_back(e);
    return out;
}

}  // namespace

// Two opted-in delegates on separate queues edit four stanzas. The expected stamp '12' proves both
// that they ran and that they ran in order, and the exact strings would also reveal a silent='x'
// attribute.
TEST(XMPPStreamWillSend, DelegatesChangeEachKindOfStanzaInTurn) {
    StreamRig rig("127.0.26.1");
    auto queue1 = platform::DispatchQueue::serial("will-send-1");
    auto queue2 = platform::DispatchQueue::serial("will-send-2");
    auto first = std::make_shared<Stamper>([&](XMPPStream&, const XMLElement::Ptr& e) {
        EXPECT_TRUE(queue1->isCurrent());
        e->setAttribute("stamp", "1");
    });
    // The second is called after the first and sees its change.
    auto second = std::make_shared<Stamper>([&](XMPPStream&, const XMLElement::Ptr& e) {
        EXPECT_TRUE(queue2->isCurrent());
        e->setAttribute("stamp", e->attributeText("stamp") + "2");
    });
    // Overrides the events but doesn't opt in: never called.
    auto silent = std::make_shared<Stamper>([](XMPPStream&, const XMLElement::Ptr& e) { e->setAttribute("silent", "x"); },
                                            false);
    // Registration order decides the result: were the second delegate called first, the first
    // would overwrite its text and leave stamp '1' instead of '12'.
    rig.stream->addDelegate(first, queue1);
    rig.stream->addDelegate(second, queue2);
    rig.stream->addDelegate(silent, queue2);
    ASSERT_TRUE(rig.connectAndBind());

    rig.stream->sendElement(stanza("iq", "a"));
    rig.stream->sendElement(stanza("message", "b"));
    rig.stream->sendElement(stanza("presence", "c"));
    // The last stanza carries a receipt so the test has something to wait on. The receipt speaks
    // for the sending side, so the simulator's list is still polled until it has read four
    // stanzas.
    auto receipt = rig.stream->sendElementAndGetReceipt(stanza("message", "d"));
    ASSERT_NE(receipt, nullptr);
    EXPECT_TRUE(receipt->wait(5));
    ASSERT_TRUE(rig.sim.waitUntil([&] { return stanzasAfterBind(rig.sim).size() == 4; }));
    EXPECT_EQ(stanzasAfterBind(rig.sim),
              (std::vector<std::string>{"<iq id='a' stamp='12'/>", "<message id='b' stamp='12'/>",
                                        "<presence id='c' stamp='12'/>", "<message id='d' stamp='12'/>"}));
    // What was sent is the changed stanza.
    ASSERT_TRUE(rig.stream->myPresence());
    EXPECT_EQ(rig.stream->myPresence()->attributeText("stamp"), "12");
}

// Holds one stanza inside a delegate, sends two more, and checks that nothing is written until the
// first is let go and that the three then leave in sending order.
TEST(XMPPStreamWillSend, LaterStanzasWaitBehindOneInTheWillSendStage) {
    StreamRig rig("127.0.26.2");
    std::promise<void> release;
    // A shared_future can be copied, which the lambda needs because std::function requires a
    // copyable target; a plain future would not compile there.
    auto released = release.get_future().share();
    std::promise<void> entered;
    auto gate = std::make_shared<Stamper>([&, released](XMPPStream&, const XMLElement::Ptr&) {
        // A promise can be set just once and throws the second time, so this gate must see a
        // single stanza. That is why it is added after the bind and removed before the later
        // sends.
        entered.set_value();
        released.wait();
    });
    auto gateQueue = platform::DispatchQueue::serial("will-send-gate");
    ASSERT_TRUE(rig.connectAndBind());
    rig.stream->addDelegate(gate, gateQueue);

    const auto before = rig.stream->numberOfBytesSent();
    rig.stream->sendElement(stanza("message", "held"));
    // The removal has to wait until the delegate is inside its callback; removed earlier, it might
    // not be called at all and nothing would be held.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Nobody listens to these any more, yet they must not overtake the first.
    rig.stream->removeDelegate(gate.get());
    rig.stream->sendElement(stanza("iq", "later1"));
    auto receipt = rig.stream->sendElementAndGetReceipt(stanza("presence", "later2"));
    ASSERT_NE(receipt, nullptr);
    // The stream's queue answers while the delegate holds the stanza.
    EXPECT_EQ(rig.stream->numberOfBytesSent(), before);
    // The server has seen neither the held stanza nor the two behind it.
    EXPECT_EQ(stanzasAfterBind(rig.sim).size(), 0u);

    // Letting the gate return frees the queue of stanzas. The receipt belongs to the last one, so
    // waiting for it covers the longest wait.
    release.set_value();
    EXPECT_TRUE(receipt->wait(5));
    ASSERT_TRUE(rig.sim.waitUntil([&] { return stanzasAfterBind(rig.sim).size() == 3; }));
    EXPECT_EQ(stanzasAfterBind(rig.sim), (std::vector<std::string>{"<message id='held'/>", "<iq id='later1'/>",
                                                                  "<presence id='later2'/>"}));

    // Once the stage is empty, a stanza without listeners is written at once.
    const auto sent = rig.stream->numberOfBytesSent();
    // No wait follows this send: the count must have grown by the 19 characters of <message
    // id='now'/> as soon as sendElement returns, which shows the write was not deferred.
    rig.stream->sendElement(stanza("message", "now"));
    EXPECT_EQ(rig.stream->numberOfBytesSent(), sent + std::string("<message id='now'/>").size());
}

// The callbacks, the sends and the stream's queue all wait on one another here. If the stream
// blocked its queue while a delegate runs, or a send blocked until its callbacks finished, the
// wait for four stanzas would time out.
TEST(XMPPStreamWillSend, DelegatesThatWaitOnTheStreamQueueDoNotDeadlock) {
    StreamRig rig("127.0.26.3");
    auto ownQueue = platform::DispatchQueue::serial("will-send-waiter");
    // The blocks queued below copy this pointer, so the stream stays alive until they have run.
    std::shared_ptr<XMPPStream> stream = rig.stream;
    // Waits on the stream's queue from inside the event, and keeps its own
    // queue busy with sends that wait on the stream's queue too.
    auto waiter = std::make_shared<Stamper>([&](XMPPStream& s, const XMLElement::Ptr& e) {
        e->setAttribute("connected", s.isConnected() ? "yes" : "no");
        // Only stanza 0 queues the further sends, otherwise each of them would queue three more.
        // The queue is serial and busy with this callback, so stanzas 1 to 3 are sent after it
        // returns.
        if (e->attributeText("id") == "0")
            for (int i = 1; i < 4; ++i)
                ownQueue->async([stream, i] { (void)stream->sendElementAndGetReceipt(stanza("message", std::to_string(i))); });
    });
    // A delegate on the stream's own queue (as the push connection listens).
    auto onStreamQueue = std::make_shared<Stamper>(
        [](XMPPStream& s, const XMLElement::Ptr& e) { e->setAttribute("bytes", s.numberOfBytesSent() > 0 ? "some" : "none"); });
    // This delegate is added first, so 'connected' comes before 'bytes' in the written stanza.
    rig.stream->addDelegate(waiter, ownQueue);
    rig.stream->addDelegate(onStreamQueue, rig.stream->getXmppQueue());
    ASSERT_TRUE(rig.connectAndBind());

    // The first send is made on the very queue its callback needs, so the callback can start only
    // once sendElement has returned.
    ownQueue->async([stream] { stream->sendElement(stanza("message", "0")); });
    ASSERT_TRUE(rig.sim.waitUntil([&] { return stanzasAfterBind(rig.sim).size() == 4; }));
    auto written = stanzasAfterBind(rig.sim);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(written[i], "<message id='" + std::to_string(i) + "' connected='yes' bytes='some'/>");
}

// A stanza is caught in a delegate while the server closes the connection. It must be dropped for
// good, even though the delegate lets go of it when a new connection is already up.
TEST(XMPPStreamWillSend, StanzaHeldAcrossACloseIsNotWrittenOnTheNextConnection) {
    StreamRig rig("127.0.26.4");
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> entered;
    auto gate = std::make_shared<Stamper>([&, released](XMPPStream&, const XMLElement::Ptr& e) {
        // The gate stays registered across both connections, so it lets other stanzas pass; "next"
        // would otherwise set the promise a second time and throw.
        if (e->attributeText("id") != "held") return;
        entered.set_value();
        released.wait();
    });
    rig.stream->addDelegate(gate, platform::DispatchQueue::serial("will-send-gate"));
    ASSERT_TRUE(rig.connectAndBind());

    auto receipt = rig.stream->sendElementAndGetReceipt(stanza("message", "held"));
    ASSERT_NE(receipt, nullptr);
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    rig.sim.closeConnection();
    ASSERT_TRUE(rig.recorder->waitFor("bytesDisConnected:198"));
    // The close settles the held stanza as not sent while its delegate is still blocked.
    EXPECT_FALSE(receipt->wait(5));

    ASSERT_TRUE(rig.connectAndBind());
    // Released only after the new bind, so the old stanza comes back to a stream that could write
    // it, which is the case under test.
    release.set_value();
    auto next = rig.stream->sendElementAndGetReceipt(stanza("message", "next"));
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(next->wait(5));  // its receipt isn't mixed up with the dropped one
    ASSERT_TRUE(rig.sim.waitUntil([&] { return stanzasAfterBind(rig.sim).size() == 1; }));
    EXPECT_EQ(stanzasAfterBind(rig.sim), (std::vector<std::string>{"<message id='next'/>"}));
}

class XMPPStreamChatService : public ombrik::test::SandboxTest {};

TEST_F(XMPPStreamChatService, AppIdStreamTakesTheChatHostFromTheSetting) {
    auto plain = XMPPStream::createWithFacebookAppId("1234");
    EXPECT_EQ(plain->appId(), "1234");
    // No host is built in: without the setting there is nothing to connect to.
    EXPECT_EQ(plain->hostName(), "");
    EXPECT_EQ(plain->hostPort(), 5222);
    EXPECT_TRUE(plain->isDisconnected());
    EXPECT_FALSE(plain->isP2P());

    // The setting is made after the first stream was created; the second one reads it at creation
    // and takes both its host name and its JID domain from it.
    sandbox().setInfo(XMPPStream::kFacebookChatHostKey, platform::Value(std::string("chat.example")));
    auto configured = XMPPStream::createWithFacebookAppId("99");
    EXPECT_EQ(configured->appId(), "99");
    EXPECT_EQ(configured->hostName(), "chat.example");
    ASSERT_TRUE(configured->myJID());
    EXPECT_EQ(configured->myJID()->domain(), "chat.example");
    EXPECT_TRUE(configured->myJID()->user().empty());
}

// With an empty host name and a JID whose domain equals the chat host setting, the stream must
// pick that host by itself and keep it as its host name.
TEST_F(XMPPStreamChatService, ChatDomainWithoutHostNameConnectsToTheChatHost) {
    StreamRig rig("127.0.26.5");
    sandbox().setInfo(XMPPStream::kFacebookChatHostKey, platform::Value(std::string("127.0.26.5")));
    rig.stream->setHostName("");
    rig.stream->setMyJID(XMPPJID("u1", "127.0.26.5", "r1"));
    // No SRV look-up: the chat host is connected to directly.
    rig.stream->setSRVResolverFactory([]() -> std::shared_ptr<XMPPSRVResolver> {
        // ADD_FAILURE records the failure and goes on, so it can be used in a lambda that returns
        // a value, where FAIL would not compile.
        ADD_FAILURE() << "looked up";
        return nullptr;
    });
    ASSERT_TRUE(rig.connectAndBind());
    EXPECT_EQ(rig.stream->hostName(), "127.0.26.5");
    EXPECT_TRUE(contains(rig.sim.headers().at(0), "to='127.0.26.5'"));
}
