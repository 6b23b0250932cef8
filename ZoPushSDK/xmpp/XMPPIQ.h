#pragma once

#include <optional>
#include <string>

#include "ZoPushSDK/xmpp/XMLElement.h"
#include "ZoPushSDK/xmpp/XMPPJID.h"

// An IQ stanza: a typed view on an element named "iq". It holds nothing but
// the element, so an element that arrived untyped is an IQ as soon as it is
// looked at through this view, and changes show in the element itself.
class XMPPIQ {
public:
    // Retypes an element as an IQ (the same element, not a copy).
    static XMPPIQ iqFromElement(XMLElement::Ptr element) { return XMPPIQ(std::move(element)); }

    static XMPPIQ iq() { return iqWithType({}); }
    static XMPPIQ iqWithType(const std::optional<std::string>& type, const std::optional<XMPPJID>& to = std::nullopt,
                             const std::optional<std::string>& elementID = std::nullopt,
                             XMLElement::Ptr child = nullptr);
    // The push service's form, with its channel attribute first:
    // chid, type, from, to, id, then the child.
    static XMPPIQ iqWithType(const std::optional<std::string>& type, const std::optional<std::string>& chid,
                             const std::optional<XMPPJID>& from, const std::optional<XMPPJID>& to,
                             const std::optional<std::string>& elementID, XMLElement::Ptr child);

    const XMLElement::Ptr& element() const { return element_; }

    // The "type" attribute in lower case, or none.
    std::optional<std::string> type() const;
    bool isGetIQ() const { return type() == "get"; }
    bool isSetIQ() const { return type() == "set"; }
    bool isResultIQ() const { return type() == "result"; }
    bool isErrorIQ() const { return type() == "error"; }
    bool requiresResponse() const { return isGetIQ() || isSetIQ(); }

    // First child not named "error" (any case), or none.
    XMLElement::Ptr childElement() const;
    // First child named "error" (any case), or none.
    XMLElement::Ptr childErrorElement() const;

    std::optional<std::string> elementID() const { return element_->attribute("id"); }
    std::optional<std::string> from() const { return element_->attribute("from"); }

private:
    explicit XMPPIQ(XMLElement::Ptr element) : element_(std::move(element)) {}
    XMLElement::Ptr element_;
};
