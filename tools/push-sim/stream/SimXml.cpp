/*
 * Splits a client's XML stream into items: the opening stream tag, then whole top-level elements
 * as trees, runs of whitespace and the closing tag. Bytes are fed in, and next() is called until
 * it answers NeedMore. A Cursor walks over the unread bytes, readTag takes one tag and readElement
 * calls itself for children. No state is kept in the middle of an element: when the bytes run out,
 * nothing of it is consumed and the next call starts again at the same '<'. A syntax error is
 * final for the reader.
 */
#include "push-sim/stream/SimXml.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace pushsim {

// The reader keeps repeated attributes, and the first one wins here. No value means absent, which
// differs from empty.
std::optional<std::string> SimElement::attr(std::string_view key) const {
    for (const auto& [k, v] : attributes)
        if (k == key) return v;
    return std::nullopt;
}

std::shared_ptr<SimElement> SimElement::child(std::string_view childName) const {
    for (const auto& c : children)
        if (c->name == childName) return c;
    return nullptr;
}

// A missing child and an empty one both give an empty string; child() tells them apart. Text
// inside the child's own children is not included.
std::string SimElement::childText(std::string_view childName) const {
    auto c = child(childName);
    return c ? c->text : std::string();
}

// Both quote characters are escaped, so the result fits in text and in attributes quoted either
// way.
std::string xmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// The caller keeps cp at or below 0x10FFFF, which fits the four-byte form. For example 0x20AC
// takes the three-byte branch and gives E2 82 AC.
static void appendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) out += char(cp);
    else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

std::optional<std::string> xmlUnescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            // The run up to the next reference, whole.
            const std::size_t amp = std::min(text.find('&', i), text.size());
            out.append(text.data() + i, amp - i);
            // The loop's ++i then lands on the '&' or on the end. In "a&#x41;b" the run "a" is
            // copied, the reference gives 0x41, 'A', and i moves to the ';' so that "b" comes
            // next.
            i = amp - 1;
            continue;
        }
        auto semi = text.find(';', i);
        if (semi == std::string_view::npos) return std::nullopt;
        std::string_view ref = text.substr(i + 1, semi - i - 1);
        if (ref == "amp") out += '&';
        else if (ref == "lt") out += '<';
        else if (ref == "gt") out += '>';
        else if (ref == "apos") out += '\'';
        else if (ref == "quot") out += '"';
        else if (ref.size() > 1 && ref[0] == '#') {
            std::string digits(ref.substr(ref[1] == 'x' ? 2 : 1));
            // Without this check strtoul would turn a reference with no digits into character 0.
            if (digits.empty()) return std::nullopt;
            char* end = nullptr;
            unsigned long cp = std::strtoul(digits.c_str(), &end, ref[1] == 'x' ? 16 : 10);
            // A leftover character, such as the 'a' in "&#12a;", stops strtoul early and is
            // refused. A number too large for the type comes back as the largest unsigned long, so
            // the range check catches it.
            if (*end || cp > 0x10FFFF) return std::nullopt;
            appendUtf8(out, cp);
        } else {
            return std::nullopt;
        }
        i = semi;
    }
    return out;
}

namespace {

// The "C" locale's classes, without a call into the locale per byte.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Bytes from 0x80 up are accepted without decoding them, so UTF-8 names pass whole. The first
// character has no stricter rule of its own.
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
           c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

// A failure is one of two kinds: incomplete means that more bytes may still complete the input, a
// non-empty error that none can mend it. The read functions return false or null for both, and
// next() tells them apart.
struct Cursor {
    std::string_view s;
    std::size_t i = 0;
    bool incomplete = false;
    std::string error;

    bool atEnd() const { return i >= s.size(); }
    void skipSpace() {
        while (i < s.size() && isSpace(s[i])) ++i;
    }
    std::string name() {
        std::size_t start = i;
        while (i < s.size() && isNameChar(s[i])) ++i;
        // A name that touches the end of the bytes may go on in the next feed: "mess" could become
        // "message".
        if (i == s.size()) incomplete = true;
        return std::string(s.substr(start, i - start));
    }
};

enum class TagKind { Open, Close, Empty };

// Reads one tag at the cursor ('<' there). Sets incomplete or error on failure.
bool readTag(Cursor& c, TagKind& kind, SimElement& into) {
    ++c.i;  // '<'
    if (c.atEnd()) return c.incomplete = true, false;
    if (c.s[c.i] == '/') {
        ++c.i;
        into.name = c.name();
        if (c.incomplete) return false;
        c.skipSpace();
        if (c.atEnd()) return c.incomplete = true, false;
        if (c.s[c.i] != '>') return c.error = "bad closing tag", false;
        ++c.i;
        kind = TagKind::Close;
        return true;
    }
    // Comments, CDATA, doctypes and processing instructions all start this way and are refused, so
    // no entity can be declared and only the five predefined names are known.
    if (c.s[c.i] == '?' || c.s[c.i] == '!') return c.error = "declarations are not accepted", false;
    into.name = c.name();
    if (c.incomplete) return false;
    if (into.name.empty()) return c.error = "bad tag name", false;
    for (;;) {
        c.skipSpace();
        if (c.atEnd()) return c.incomplete = true, false;
        char ch = c.s[c.i];
        if (ch == '>') {
            ++c.i;
            kind = TagKind::Open;
            return true;
        }
        if (ch == '/') {
            if (c.i + 1 >= c.s.size()) return c.incomplete = true, false;
            if (c.s[c.i + 1] != '>') return c.error = "bad empty tag", false;
            c.i += 2;
            kind = TagKind::Empty;
            return true;
        }
        std::string key = c.name();
        if (c.incomplete) return false;
        if (key.empty()) return c.error = "bad attribute", false;
        c.skipSpace();
        if (c.atEnd()) return c.incomplete = true, false;
        if (c.s[c.i] != '=') return c.error = "attribute without value", false;
        ++c.i;
        c.skipSpace();
        if (c.atEnd()) return c.incomplete = true, false;
        char quote = c.s[c.i];
        if (quote != '\'' && quote != '"') return c.error = "unquoted attribute", false;
        // Only the quote that opened the value ends it, so the other quote and '>' may appear
        // inside.
        auto close = c.s.find(quote, c.i + 1);
        if (close == std::string_view::npos) return c.incomplete = true, false;
        auto value = xmlUnescape(c.s.substr(c.i + 1, close - c.i - 1));
        if (!value) return c.error = "bad reference in attribute", false;
        // Only a literal '<' is an error. "&lt;" also unescapes to '<', so the raw text is
        // searched too before the value is refused.
        if (value->find('<') != std::string::npos && c.s.substr(c.i + 1, close - c.i - 1).find('<') != std::string_view::npos)
            return c.error = "'<' in attribute", false;
        into.attributes.emplace_back(std::move(key), std::move(*value));
        c.i = close + 1;
    }
}

// Reads one whole element at the cursor.
std::shared_ptr<SimElement> readElement(Cursor& c, int depth) {
    // Bounds the recursion and with it the stack. A top-level element has depth 1, so 64 levels
    // are accepted and the 65th fails.
    if (depth > 64) {
        c.error = "nested too deep";
        return nullptr;
    }
    auto e = std::make_shared<SimElement>();
    TagKind kind;
    if (!readTag(c, kind, *e)) return nullptr;
    if (kind == TagKind::Close) {
        c.error = "unexpected closing tag";
        return nullptr;
    }
    if (kind == TagKind::Empty) return e;
    for (;;) {
        auto lt = c.s.find('<', c.i);
        if (lt == std::string_view::npos) {
            c.incomplete = true;
            return nullptr;
        }
        auto text = xmlUnescape(c.s.substr(c.i, lt - c.i));
        if (!text) {
            c.error = "bad reference in text";
            return nullptr;
        }
        // Text before, between and after children is joined into one string; its place among the
        // children is not kept.
        e->text += *text;
        c.i = lt;
        // The byte after '<' decides between a child and the closing tag, so a '<' at the very end
        // has to wait for more.
        if (c.i + 1 >= c.s.size()) {
            c.incomplete = true;
            return nullptr;
        }
        if (c.s[c.i + 1] == '/') {
            SimElement closing;
            TagKind k;
            if (!readTag(c, k, closing)) return nullptr;
            if (closing.name != e->name) {
                c.error = "mismatched closing tag";
                return nullptr;
            }
            return e;
        }
        auto child = readElement(c, depth + 1);
        if (!child) return nullptr;
        e->children.push_back(std::move(child));
    }
}

}  // namespace

SimStreamReader::Item SimStreamReader::next() {
    Item item;
    if (failed_) {
        item.status = Status::Error;
        item.error = "reader failed";
        return item;
    }
    auto fail = [&](std::string why) {
        failed_ = true;
        item.status = Status::Error;
        item.error = std::move(why);
        return item;
    };
    // What was read is passed over, not erased: the buffer drops it at the next feed.
    std::string_view rest = std::string_view(buffer_).substr(consumed_);
    std::size_t start = 0;
    while (start < rest.size() && isSpace(rest[start])) ++start;
    // Whitespace before the header is dropped silently. After the header a run is reported as one
    // item, and what follows it waits for the next call.
    if (start > 0) {
        consumed_ += start;
        rest.remove_prefix(start);
        if (sawHeader_) {
            item.status = Status::Whitespace;
            return item;
        }
    }
    if (rest.empty()) return item;
    if (rest[0] != '<') return fail("text outside elements");
    Cursor c;
    c.s = rest;
    if (!sawHeader_) {
        auto e = std::make_shared<SimElement>();
        TagKind kind;
        if (!readTag(c, kind, *e)) {
            if (!c.error.empty()) return fail(c.error);
            // The limit applies only to input that is still incomplete; a tag that can be read
            // whole is accepted whatever its size.
            if (rest.size() > maxBuffered_) return fail("header too large");
            return item;
        }
        if (kind != TagKind::Open || e->name != "stream:stream") return fail("the stream must open with stream:stream");
        e->raw = std::string(rest.substr(0, c.i));
        consumed_ += c.i;
        sawHeader_ = true;
        item.status = Status::Header;
        item.element = std::move(e);
        return item;
    }
    // A lone '<' doesn't match here; readElement then reports it as incomplete.
    if (rest.compare(0, 2, "</") == 0) {
        SimElement closing;
        TagKind kind;
        if (!readTag(c, kind, closing)) {
            if (!c.error.empty()) return fail(c.error);
            return item;
        }
        if (closing.name != "stream:stream") return fail("unexpected closing tag");
        consumed_ += c.i;
        item.status = Status::End;
        return item;
    }
    auto e = readElement(c, 1);
    if (!e) {
        if (!c.error.empty()) return fail(c.error);
        if (rest.size() > maxBuffered_) return fail("element too large");
        return item;
    }
    // The cursor started at the element's '<', so the first c.i bytes are the element as received.
    // They are copied because the next feed may drop them from the buffer.
    e->raw = std::string(rest.substr(0, c.i));
    consumed_ += c.i;
    item.status = Status::Element;
    item.element = std::move(e);
    return item;
}

}  // namespace pushsim
