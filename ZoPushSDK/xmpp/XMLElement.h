#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>


// A small XML element tree: a qualified name ("prefix:local" as written), the
// namespace it belongs to, attributes in the order they were added (namespace
// declarations included, as "xmlns" / "xmlns:p"), child elements and the text
// directly inside it. Text and elements are kept apart: mixed content keeps
// its text but not its interleaving, which stanzas never need.
class XMLElement {
public:
    using Ptr = std::shared_ptr<XMLElement>;

    explicit XMLElement(std::string_view name, std::string_view namespaceURI = {})
        : name_(name), namespaceURI_(namespaceURI) {}
    static Ptr make(std::string_view name, std::string_view namespaceURI = {}) {
        return std::make_shared<XMLElement>(name, namespaceURI);
    }
    // An element holding only text.
    static Ptr makeWithText(std::string_view name, std::string text) {
        auto e = make(name);
        e->setText(std::move(text));
        return e;
    }

    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }
    // The part after the prefix.
    std::string_view localName() const;
    const std::string& namespaceURI() const { return namespaceURI_; }
    void setNamespaceURI(std::string uri) { namespaceURI_ = std::move(uri); }

    // Attributes keep their first position; setting one again replaces its value.
    void setAttribute(std::string_view name, std::string value);
    // Adds an attribute known not to be there yet (as a reader does, whose
    // input can't repeat one).
    void appendAttribute(std::string_view name, std::string_view value) {
        attributes_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(value));
    }
    void appendAttribute(std::string_view name, std::string&& value) {
        attributes_.emplace_back(std::string(name), std::move(value));
    }
    void reserveAttributes(std::size_t count) { attributes_.reserve(count); }
    void removeAttribute(std::string_view name);
    std::optional<std::string> attribute(std::string_view name) const;
    // The attribute's value in place (null when absent), valid while the
    // element's attributes are left as they are.
    const std::string* findAttribute(std::string_view name) const;
    // The attribute's value, or the empty text.
    std::string attributeText(std::string_view name) const;
    bool hasAttribute(std::string_view name) const { return attribute(name).has_value(); }
    const std::vector<std::pair<std::string, std::string>>& attributes() const { return attributes_; }

    void addChild(Ptr child) { children_.push_back(std::move(child)); }
    const std::vector<Ptr>& children() const { return children_; }
    // First child with this qualified name (case-sensitive).
    Ptr firstChild(std::string_view name) const;
    // First child with this local name in this namespace.
    Ptr firstChild(std::string_view localName, std::string_view namespaceURI) const;

    const std::string& text() const { return text_; }
    void setText(std::string text) { text_ = std::move(text); }
    void appendText(std::string_view text) { text_.append(text); }

    // Compact XML text: no declaration, no indentation, attributes in
    // single quotes, empty elements closed as "<a/>". The element's namespace
    // is written as an "xmlns" attribute when it differs from the parent's and
    // no attribute declares it.
    std::string compactXMLString() const;
    void appendCompactXML(std::string& out, std::string_view parentNamespace = {}) const;
    // About the length of the compact text (for reserving room).
    std::size_t compactSizeHint() const;

    Ptr deepCopy() const;

private:
    std::string name_;
    std::string namespaceURI_;
    std::vector<std::pair<std::string, std::string>> attributes_;
    std::vector<Ptr> children_;
    std::string text_;
};

// Escapes text for an attribute value in single or double quotes.
void appendEscapedAttribute(std::string& out, std::string_view value);
std::string escapedAttribute(std::string_view value);
// Escapes character data.
void appendEscapedText(std::string& out, std::string_view text);

