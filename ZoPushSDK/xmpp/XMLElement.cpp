#include "ZoPushSDK/xmpp/XMLElement.h"

#include <algorithm>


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
    for (const auto& [k, v] : attributes_)
        if (k == name) return v;
    return std::nullopt;
}

std::string XMLElement::attributeText(std::string_view name) const {
    return attribute(name).value_or(std::string());
}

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
// Appends `text`, each character that `escape` names a replacement for
// replaced by it, the runs between them appended whole.
template <typename Escape>
void appendEscaped(std::string& out, std::string_view text, Escape escape) {
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* replacement = escape(text[i]);
        if (!replacement) continue;
        out.append(text.data() + plain, i - plain);
        out += replacement;
        plain = i + 1;
    }
    out.append(text.data() + plain, text.size() - plain);
}
}  // namespace

void appendEscapedAttribute(std::string& out, std::string_view value) {
    appendEscaped(out, value, [](char c) -> const char* {
        switch (c) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '\'': return "&apos;";
        case '"': return "&quot;";
        case '\n': return "&#10;";
        case '\r': return "&#13;";
        case '\t': return "&#9;";
        default: return nullptr;
        }
    });
}

std::string escapedAttribute(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    appendEscapedAttribute(out, value);
    return out;
}

void appendEscapedText(std::string& out, std::string_view text) {
    appendEscaped(out, text, [](char c) -> const char* {
        switch (c) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '\r': return "&#13;";
        default: return nullptr;
        }
    });
}

void XMLElement::appendCompactXML(std::string& out, std::string_view parentNamespace) const {
    out += '<';
    out += name_;
    if (!namespaceURI_.empty() && namespaceURI_ != parentNamespace) {
        auto colon = name_.find(':');
        std::string decl = colon == std::string::npos ? "xmlns" : "xmlns:" + name_.substr(0, colon);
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

std::string XMLElement::compactXMLString() const {
    std::string out;
    appendCompactXML(out);
    return out;
}

XMLElement::Ptr XMLElement::deepCopy() const {
    auto copy = make(name_, namespaceURI_);
    copy->attributes_ = attributes_;
    copy->text_ = text_;
    for (const auto& c : children_) copy->children_.push_back(c->deepCopy());
    return copy;
}

