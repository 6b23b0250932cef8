/*
 * Builds IQ stanzas and reads their type and payload from the wrapped element. Absent arguments
 * leave their attribute or child out rather than writing an empty one, and results are shared
 * pointers into the element's own tree.
 */
#include "ZoPushSDK/xmpp/XMPPIQ.h"

#include "platform/Text.h"

XMPPIQ XMPPIQ::iqWithType(const std::optional<std::string>& type, const std::optional<XMPPJID>& to,
                          const std::optional<std::string>& elementID, XMLElement::Ptr child) {
    auto e = XMLElement::make("iq");
    if (type) e->setAttribute("type", *type);
    if (to) e->setAttribute("to", to->full());
    if (elementID) e->setAttribute("id", *elementID);
    if (child) e->addChild(std::move(child));
    return XMPPIQ(std::move(e));
}

XMPPIQ XMPPIQ::iqWithType(const std::optional<std::string>& type, const std::optional<std::string>& chid,
                          const std::optional<XMPPJID>& from, const std::optional<XMPPJID>& to,
                          const std::optional<std::string>& elementID, XMLElement::Ptr child) {
    // Attributes are written in the order they are set, so the order of these calls fixes the
    // order in the sent text.
    auto e = XMLElement::make("iq");
    if (chid) e->setAttribute("chid", *chid);
    if (type) e->setAttribute("type", *type);
    if (from) e->setAttribute("from", from->full());
    if (to) e->setAttribute("to", to->full());
    if (elementID) e->setAttribute("id", *elementID);
    if (child) e->addChild(std::move(child));
    return XMPPIQ(std::move(e));
}

std::optional<std::string> XMPPIQ::type() const {
    auto t = element_->attribute("type");
    if (!t) return std::nullopt;
    // Lower-casing lets the is...IQ tests compare exactly: "Result" passes as "result".
    return platform::asciiLower(*t);
}

XMLElement::Ptr XMPPIQ::childElement() const {
    // The whole qualified name is compared, so a prefixed "x:error" counts as an ordinary child.
    for (const auto& c : element_->children())
        if (!platform::equalsIgnoringCase(c->name(), "error")) return c;
    return nullptr;
}

XMLElement::Ptr XMPPIQ::childErrorElement() const {
    for (const auto& c : element_->children())
        if (platform::equalsIgnoringCase(c->name(), "error")) return c;
    return nullptr;
}
