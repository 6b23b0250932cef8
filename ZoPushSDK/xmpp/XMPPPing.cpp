/*
 * Sends pings, matches replies to them by id and answers pings from the other side. An id goes
 * into tracker_ before its stanza is sent; from there a reply takes it out and reports the round
 * trip, or its timer reports a time-out and leaves it in. tracker_, tracking_ and timerGeneration_
 * belong to the module queue, so public methods hand their work to that queue. Tracking works only
 * between activate() and deactivate().
 */
#include "ZoPushSDK/xmpp/XMPPPing.h"

#include <cmath>
#include <cstdio>

#include "platform/Clock.h"

XMPPPingInfo::XMPPPingInfo(std::string elementID, double timeout)
    : elementID_(std::move(elementID)), timeout_(timeout), timeSent_(platform::now()) {}

double XMPPPingInfo::rtt() const { return platform::now() - timeSent_; }

std::shared_ptr<XMPPPing> XMPPPing::create(std::shared_ptr<platform::DispatchQueue> queue) {
    return std::shared_ptr<XMPPPing>(new XMPPPing(std::move(queue)));
}

bool XMPPPing::activate(const std::shared_ptr<XMPPStream>& stream) {
    if (!XMPPModule::activate(stream)) return false;
    // Set only after the base class has accepted the stream, so a refused second activation
    // changes nothing.
    moduleQueue_->sync([&] { tracking_ = true; });
    return true;
}

void XMPPPing::deactivate() {
    moduleQueue_->sync([&] {
        // Cleared before the base lets go of the stream. A timer still pending then finds its id
        // missing, or present with another timer number, and does nothing.
        tracker_.clear();
        ++timerGeneration_;
        tracking_ = false;
    });
    XMPPModule::deactivate();
}

bool XMPPPing::respondsToQueries() const {
    bool value = false;
    moduleQueue_->sync([&] { value = respondsToQueries_; });
    return value;
}

void XMPPPing::setRespondsToQueries(bool value) {
    auto self = std::static_pointer_cast<XMPPPing>(shared_from_this());
    moduleQueue_->perform([self, value] { self->respondsToQueries_ = value; });
}

std::string XMPPPing::getPingElementId() {
    char text[32];
    // A time of 1.5 seconds gives "1500000". Rounding and "%.0f" leave digits only, without point
    // or exponent.
    std::snprintf(text, sizeof text, "%.0f", std::round(platform::now() * 1'000'000.0));
    return text;
}

std::string XMPPPing::generatePingIDWithTimeout(double timeout) {
    auto id = getPingElementId();
    // Handed over for tracking before the id is returned, so the caller can't send the ping ahead
    // of it.
    addPingTrackInfoWithPingID(id, timeout);
    return id;
}

void XMPPPing::addPingTrackInfoWithPingID(const std::string& pingID, double timeout) {
    auto self = std::static_pointer_cast<XMPPPing>(shared_from_this());
    moduleQueue_->perform([self, pingID, timeout] { self->track(pingID, timeout); });
}

void XMPPPing::track(const std::string& pingID, double timeout) {
    if (!tracking_) return;
    Tracked entry;
    entry.info = std::make_shared<XMPPPingInfo>(pingID, timeout);
    // With a time-out of 0 or less no timer runs: the entry waits for a reply, a disconnect or
    // deactivate().
    if (timeout > 0) {
        entry.timer = ++timerGeneration_;
        // Held weakly: a pending time-out doesn't keep the module alive.
        std::weak_ptr<XMPPModule> weak = weak_from_this();
        const std::uint64_t timer = entry.timer;
        moduleQueue_->after(timeout, [weak, pingID, timer] {
            auto module = weak.lock();
            if (!module) return;
            auto& self = static_cast<XMPPPing&>(*module);
            auto it = self.tracker_.find(pingID);
            // The number tells this timer's entry from a later one under the same id.
            if (it == self.tracker_.end() || it->second.timer != timer) return;
            it->second.timer = 0;  // stays tracked: a late reply still counts as a pong
            auto info = it->second.info;
            self.handlePong(std::nullopt, *info);
        });
    }
    // A repeated id replaces the earlier entry, whose timer then no longer matches.
    tracker_[pingID] = std::move(entry);
}

void XMPPPing::handlePong(const std::optional<XMPPIQ>& pong, const XMPPPingInfo& info) {
    auto self = std::static_pointer_cast<XMPPPing>(shared_from_this());
    if (pong) {
        // Measured here, so the time a delegate's queue takes to get to the call isn't part of it.
        const double rtt = info.rtt();
        XMPPIQ reply = *pong;
        multicastDelegate_.invoke([self, reply, rtt](XMPPPingDelegate& d) { d.xmppPingDidReceivePong(*self, reply, rtt); });
    } else {
        std::string id = info.elementID();
        const double timeout = info.timeout();
        multicastDelegate_.invoke(
            [self, id, timeout](XMPPPingDelegate& d) { d.xmppPingDidNotReceivePong(*self, id, timeout); });
    }
}

void XMPPPing::send(const XMLElement::Ptr& element) {
    // Without a stream the element is dropped, and the id the caller gets back doesn't show it.
    if (auto stream = xmppStream()) stream->sendElement(element);
}

std::string XMPPPing::sendPingToServer(double timeout) {
    auto id = generatePingIDWithTimeout(timeout);
    send(XMPPIQ::iqWithType("get", std::nullopt, id, XMLElement::make("ping", kPingNamespace)).element());
    return id;
}

std::string XMPPPing::sendPingToJID(const XMPPJID& jid, double timeout) {
    auto id = generatePingIDWithTimeout(timeout);
    send(XMPPIQ::iqWithType("get", jid, id, XMLElement::make("ping", kPingNamespace)).element());
    return id;
}

std::string XMPPPing::sendPingFromJID(const XMPPJID& from, const XMPPJID& to, std::int64_t interval) {
    auto id = generatePingIDWithTimeout(kDefaultTimeout);
    auto ping = XMLElement::make("ping", kPingNamespace);
    if (interval != 0) ping->setAttribute("interval", std::to_string(interval));
    send(XMPPIQ::iqWithType(std::string("get"), std::string("0"), from, to, id, ping).element());
    return id;
}

void XMPPPing::sendSleepPingFromJID(const XMLElement::Ptr& stanza) {
    if (stanza) send(stanza);
}

void XMPPPing::sendWakeupPingFromJID(const XMLElement::Ptr& stanza) {
    if (!stanza) return;
    XMPPIQ iq = XMPPIQ::iqFromElement(stanza);
    // A stanza without an id can't be matched to a reply, so it is sent untracked.
    if (auto id = iq.elementID()) addPingTrackInfoWithPingID(*id, kWakeupTimeout);
    send(iq.element());
}

bool XMPPPing::xmppStreamDidReceiveIQ(XMPPStream& sender, const XMPPIQ& iq) {
    // Called on the module queue.
    auto type = iq.type();
    if (type == "result" || type == "error") {
        auto id = iq.elementID();
        // False leaves the reply to other delegates. A second reply to the same ping ends up here
        // too, since the first one took the entry out.
        if (!id) return false;
        auto it = tracker_.find(*id);
        if (it == tracker_.end()) return false;
        auto info = it->second.info;
        tracker_.erase(it);
        handlePong(iq, *info);
        return true;
    }
    if (respondsToQueries_ && type == "get" && iq.element()->firstChild("ping", kPingNamespace)) {
        std::optional<XMPPJID> to;
        // Without a sender address the result goes out with no "to".
        if (auto from = iq.from()) to = XMPPJID::jidWithString(*from);
        sender.sendElement(XMPPIQ::iqWithType(std::string("result"), to, iq.elementID()).element());
        return true;
    }
    return false;
}

void XMPPPing::xmppStreamDidDisconnect(XMPPStream&, const std::optional<platform::Error>&) {
    // Outstanding pings are forgotten without a time-out report. tracking_ stays set, so the
    // module works on after a reconnect.
    tracker_.clear();
    ++timerGeneration_;
}
