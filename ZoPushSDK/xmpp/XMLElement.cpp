/*
 * Stores, searches and serialises a small XML tree. Lookups are linear scans that take the first
 * match and compare names exactly, case included. Writing goes through appendCompactXML, which
 * recurses over the children into one shared string and passes its own namespace down, so that a
 * child in the same namespace declares nothing. Both escaping functions share one loop and differ
 * only in their table, built at compile time.
 */
#include "ZoPushSDK/xmpp/XMLElement.h"

#include <algorithm>
#include <array>


// The view points into name_, so it is valid only until the name changes or the element goes. Only
// the first colon splits: "a:b:c" gives "b:c".
std::string_view XMLElement::localName() const {
    std::string_view n = name_;
    auto colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

void XMLElement::setAttribute(std::string_view name, std::string value) {
    for (auto& [k, v] : attributes_) {
        if (k == name) {
            v = std::move(value);
            return;
        }
    }
    attributes_.emplace_back(std::string(name), std::move(value));
}

void XMLElement::removeAttribute(std::string_view name) {
    std::erase_if(attributes_, [&](const auto& a) { return a.first == name; });
}

std::optional<std::string> XMLElement::attribute(std::string_view name) const {
    if (const std::string* value = findAttribute(name)) return *value;
    return std::nullopt;
}

const std::string* XMLElement::findAttribute(std::string_view name) const {
    for (const auto& [k, v] : attributes_)
        if (k == name) return &v;
    return nullptr;
}

std::string XMLElement::attributeText(std::string_view name) const {
    return attribute(name).value_or(std::string());
}

// The pointer shares the child with the tree, so changes made through it show there; deepCopy
// gives a separate one.
XMLElement::Ptr XMLElement::firstChild(std::string_view name) const {
    for (const auto& c : children_)
        if (c->name() == name) return c;
    return nullptr;
}

XMLElement::Ptr XMLElement::firstChild(std::string_view localName, std::string_view namespaceURI) const {
    for (const auto& c : children_)
        if (c->localName() == localName && c->namespaceURI() == namespaceURI) return c;
    return nullptr;
}

namespace {
// Replacements by character (none for a character written as it is).
using EscapeTable = std::array<const char*, 256>;

// What character data escapes; an attribute value escapes its quotes and
// white space besides.
constexpr EscapeTable escapes(bool attribute) {
    // Value-initialised, so each entry not set below is null, which appendEscaped reads as "write
    // as it is".
    EscapeTable table{};
    table['&'] = "&amp;";
    table['<'] = "&lt;";
    table['>'] = "&gt;";
    // XML readers turn a raw carriage return into a line feed, so only the character reference
    // survives a round trip.
    table['\r'] = "&#13;";
    if (attribute) {
        table['\''] = "&apos;";
        table['"'] = "&quot;";
        // Readers normalise raw line feeds and tabs in attribute values to spaces; references keep
        // them.
        table['\n'] = "&#10;";
        table['\t'] = "&#9;";
    }
    return table;
}

constexpr EscapeTable kAttributeEscapes = escapes(true);
constexpr EscapeTable kTextEscapes = escapes(false);

// Appends `text`, each character the table names a replacement for replaced
// by it, the runs between them appended whole.
void appendEscaped(std::string& out, std::string_view text, const EscapeTable& table) {
    const char* data = text.data();
    const std::size_t size = text.size();
    // Start of the run not yet written. For "a<b", the "<" at 1 flushes "a", adds "&lt;" and moves
    // this to 2; the final append writes "b".
    std::size_t plain = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // A plain char may be negative for bytes above 127, which would index outside the table;
        // the cast keeps it within 0 to 255.
        const char* replacement = table[static_cast<unsigned char>(data[i])];
        if (!replacement) continue;
        out.append(data + plain, i - plain);
        out += replacement;
        plain = i + 1;
    }
    out.append(data + plain, size - plain);
}
}  // namespace

void appendEscapedAttribute(std::string& out, std::string_view value) { appendEscaped(out, value, kAttributeEscapes); }

std::string escapedAttribute(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    appendEscapedAttribute(out, value);
    return out;
}

void appendEscapedText(std::string& out, std::string_view text) { appendEscaped(out, text, kTextEscapes); }

void XMLElement::appendCompactXML(std::string& out, std::string_view parentNamespace) const {
    out += '<';
    out += name_;
    if (!namespaceURI_.empty() && namespaceURI_ != parentNamespace) {
        auto colon = name_.find(':');
        // The declaration follows the name's prefix: "p:x" needs "xmlns:p", and "x" needs "xmlns".
        std::string decl = colon == std::string::npos ? "xmlns" : "xmlns:" + name_.substr(0, colon);
        // An attribute may already carry this declaration, and writing it twice would make the XML
        // malformed. The existing attribute is then written with its own value.
        if (!hasAttribute(decl)) {
            out += ' ';
            out += decl;
            out += "='";
            appendEscapedAttribute(out, namespaceURI_);
            out += '\'';
        }
    }
    for (const auto& [k, v] : attributes_) {
        out += ' ';
        out += k;
        out += "='";
        appendEscapedAttribute(out, v);
        out += '\'';
    }
    if (children_.empty() && text_.empty()) {
        out += "/>";
        return;
    }
    out += '>';
    appendEscapedText(out, text_);
    for (const auto& c : children_) c->appendCompactXML(out, namespaceURI_);
    out += "</";
    out += name_;
    out += '>';
}

std::size_t XMLElement::compactSizeHint() const {
    // Names twice, each attribute with its quotes and spacing, the text;
    // escapes may add a little, which the string's growth takes.
    std::size_t size = 2 * name_.size() + 5 + text_.size();
    // The four are the space, the equals sign and two quotes; the five above are the brackets and
    // slash of both tags.
    for (const auto& [k, v] : attributes_) size += k.size() + v.size() + 4;
    if (!namespaceURI_.empty()) size += namespaceURI_.size() + 16;
    for (const auto& c : children_) size += c->compactSizeHint();
    return size;
}

std::string XMLElement::compactXMLString() const {
    std::string out;
    out.reserve(compactSizeHint());
    appendCompactXML(out);
    return out;
}

XMLElement::Ptr XMLElement::deepCopy() const {
    auto copy = make(name_, namespaceURI_);
    copy->attributes_ = attributes_;
    copy->text_ = text_;
    // Children are copied recursively, because copying the pointers would leave both trees sharing
    // them.
    for (const auto& c : children_) copy->children_.push_back(c->deepCopy());
    return copy;
}

