/*
 * Support for stream tests that run a real XMPP stream against a simulator. The recorder is the
 * stream's delegate: it turns callbacks into short texts in one list, which the test thread can
 * copy, count or wait on, and it keeps the elements that arrived with them. The rig ties
 * simulator, stream and recorder together and delivers callbacks on a serial queue of its own. The
 * test and that queue share the recorder's lists, so a mutex guards them.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZoPushSDK/xmpp/XMPPStream.h"
#include "push-sim/stream/StreamSimulator.h"

// Records a stream's events as short texts, on a queue of its own.
class Recorder : public XMPPStreamDelegate {
public:
    void add(std::string e) {
        std::lock_guard lock(m_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    // Returns a copy, so the caller can walk it while callbacks keep adding events.
    std::vector<std::string> events() {
        std::lock_guard lock(m_);
        return events_;
    }
    std::size_t count(const std::string& e) {
        std::lock_guard lock(m_);
        return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), e));
    }
    // The default bounds only matter when a test fails; they leave room for a
    // loaded machine under the sanitizers.
    bool waitFor(const std::string& e, std::size_t times = 1, double seconds = 20) {
        // Counts from the recorder's creation, so an event that has already happened satisfies the
        // wait at once. To wait for a new one, take `count` first and pass that plus one. Returns
        // false on timeout.
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), e)) >= times;
        });
    }
    // Waits for an event that begins with `prefix` (the delegate calls arrive
    // on their own queue, in no fixed order against the byte counts).
    bool waitForPrefix(const std::string& prefix, double seconds = 20) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            // `rfind` with position 0 can match only at the start of the text, which makes it a
            // prefix test.
            return std::any_of(events_.begin(), events_.end(),
                               [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
        });
    }
    std::vector<XMLElement::Ptr> received() {
        std::lock_guard lock(m_);
        return elements_;
    }
    // Its result is handed back to the stream as the answer to the IQ callback. It runs on the
    // delegate queue, so set it before connecting.
    std::function<bool(const XMPPIQ&)> iqAnswer = [](const XMPPIQ&) { return false; };

    void xmppStreamWillConnect(XMPPStream&) override { add("willConnect"); }
    void xmppStreamSocketDidConnect(XMPPStream&) override { add("socketDidConnect"); }
    void xmppStreamDidConnect(XMPPStream&) override { add("didConnect"); }
    void xmppStreamDidAuthenticate(XMPPStream&) override { add("didAuthenticate"); }
    void xmppStreamDidNotAuthenticate(XMPPStream&, const XMLElement::Ptr& reply) override {
        // The element is stored before the event is added, so a test woken by the event already
        // finds it in `received`. The other callbacks that keep an element follow the same order.
        keep(reply);
        add("didNotAuthenticate");
    }
    void xmppStreamDidSecure(XMPPStream&) override { add("didSecure"); }
    void xmppStreamWillSecureWithSettings(XMPPStream&, platform::Value& settings) override {
        add("willSecure");
        if (tlsSettings) tlsSettings(settings);
    }
    void xmppStreamDidReceiveP2PFeatures(XMPPStream&, const XMLElement::Ptr& features) override {
        keep(features);
        add("p2pFeatures");
    }
    void xmppStreamWillSendP2PFeatures(XMPPStream&, const XMLElement::Ptr& features) override {
        add("willSendP2PFeatures");
        if (p2pFeatures) p2pFeatures(features);
    }
    std::function<void(platform::Value&)> tlsSettings;
    std::function<void(const XMLElement::Ptr&)> p2pFeatures;
    bool xmppStreamDidReceiveIQ(XMPPStream&, const XMPPIQ& iq) override {
        keep(iq.element());
        add("iq:" + iq.elementID().value_or(""));
        // Called after `add` has released the mutex, so the hook may use the recorder's own
        // methods without deadlock.
        return iqAnswer(iq);
    }
    void xmppStreamDidReceiveMessage(XMPPStream&, const XMLElement::Ptr& m) override {
        keep(m);
        add("message:" + m->attributeText("id"));
    }
    void xmppStreamDidReceivePresence(XMPPStream&, const XMLElement::Ptr& p) override {
        keep(p);
        add("presence");
    }
    void xmppStreamDidReceiveError(XMPPStream&, const XMLElement::Ptr& e) override {
        // A null element is recorded only as text, so no null pointer enters the list from here.
        if (e) keep(e);
        add(e ? "error:" + e->name() : std::string("error:none"));
    }
    void xmppStreamDidDisconnect(XMPPStream&, const std::optional<platform::Error>& error) override {
        // An error with domain "d" and code 7 is recorded as "disconnect:d:7", and a disconnect
        // without an error as plain "disconnect".
        add(error ? "disconnect:" + error->domain() + ":" + std::to_string(error->code()) : std::string("disconnect"));
    }
    void xmppStreamWasToldToDisconnect(XMPPStream&) override { add("toldToDisconnect"); }
    void xmppStreamBytesConnected(XMPPStream&, std::int64_t n) override { add("bytesConnected:" + std::to_string(n)); }
    void xmppStreamBytesDisConnected(XMPPStream&, std::int64_t n) override {
        add("bytesDisConnected:" + std::to_string(n));
    }
    void xmppStreamBytesRecv(XMPPStream&, std::int64_t n) override {
        // Receive counts go to a separate list and wake nobody, so `waitFor` never sees them; read
        // them with `recvReports`.
        std::lock_guard lock(m_);
        recvReports_.push_back(n);
    }
    std::vector<std::int64_t> recvReports() {
        std::lock_guard lock(m_);
        return recvReports_;
    }

private:
    void keep(const XMLElement::Ptr& e) {
        std::lock_guard lock(m_);
        elements_.push_back(e);
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    std::vector<XMLElement::Ptr> elements_;
    std::vector<std::int64_t> recvReports_;
};

// A stream pointed at a simulator on its own loopback address.
struct StreamRig {
    explicit StreamRig(const std::string& address, pushsim::StreamScript script = {},
                       std::optional<pushsim::TlsIdentity> tls = std::nullopt)
        : sim({address, 0, std::move(tls)}, std::move(script)),
          stream(XMPPStream::create()),
          recorder(std::make_shared<Recorder>()),
          delegateQueue(platform::DispatchQueue::serial("stream-test-delegate")) {
        // The recorder is attached before any connect, so it does not miss the first events.
        stream->addDelegate(recorder, delegateQueue);
        // Host and port are read back from the simulator that was just built, which is why it must
        // be initialised first.
        stream->setHostName(sim.address());
        stream->setHostPort(sim.port());
        stream->setMyJID(XMPPJID("u1", "push.test", "r1"));
        stream->setStrXmppVersion("105");
    }
    // Runs before the members are destroyed, so the simulator and the recorder still exist while
    // the stream disconnects.
    ~StreamRig() { stream->disconnect(); }

    static XMLElement::Ptr bindElement(const std::string& id = "1") {
        auto bind = XMLElement::make("bind");
        bind->setAttribute("chid", "5");
        bind->setAttribute("id", id);
        // Matches the JID that the constructor gives the stream.
        bind->setAttribute("from", "u1@push.test/r1");
        bind->setAttribute("to", "push.test");
        bind->addChild(XMLElement::makeWithText("token", "tok"));
        bind->addChild(XMLElement::makeWithText("kick", "1"));
        return bind;
    }

    // Connects (with TLS from the first byte when asked), waits for the
    // challenge, binds and waits for the reply.
    bool connectAndBind(bool secure = false) {
        // Baselines let the rig connect more than once: after one connect the count is 1, so the
        // next call waits for 2 instead of being satisfied by the old event.
        const auto connects = recorder->count("didConnect"), binds = recorder->count("didAuthenticate");
        if (!(secure ? stream->oldSchoolSecureConnect() : stream->connect())) return false;
        if (!recorder->waitFor("didConnect", connects + 1)) return false;
        if (!stream->authenticateBind(bindElement())) return false;
        // Only success is awaited, so a rejected bind returns false after the full default
        // timeout.
        return recorder->waitFor("didAuthenticate", binds + 1);
    }

    // Members are destroyed in reverse order, so the simulator goes last, after the rig has
    // released its stream.
    pushsim::StreamSimulator sim;
    std::shared_ptr<XMPPStream> stream;
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<platform::DispatchQueue> delegateQueue;
};
