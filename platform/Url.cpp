/*
 * Splits URL text into its parts, joins the parts again, and handles the percent-escapes and query
 * strings that go into them. Parsing cuts from left to right, each step handing the remainder to
 * the next, and gives up at the first broken rule. Resolving a reference either parses it as a URL
 * of its own or patches a copy of the base. The Url methods leave escapes alone; the free
 * functions below them work on plain strings, so callers encode before building a URL and decode
 * after splitting one.
 */
#include "platform/Url.h"

#include <arpa/inet.h>

#include <cctype>

#include "platform/Text.h"

namespace platform {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of a scheme followed by ":" at the start of the text, or 0.
std::size_t schemeLength(std::string_view text) {
    // Zero can mean "no scheme" because a scheme must begin with a letter, which puts its colon at
    // index 1 or later. "localhost:80" therefore counts as having the scheme "localhost".
    if (text.empty() || !isAlpha(text[0])) return 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == ':') return i;
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return 0;
    }
    return 0;
}

// Refuses bytes from 0x7F up as well as spaces and controls, so non-ASCII text has to be
// percent-encoded beforehand. Reading the bytes as unsigned keeps those from 0x80 up from
// comparing as negative.
bool hasForbiddenBytes(std::string_view text) {
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7F) return true;
    }
    return false;
}

// An empty host passes here, and parse decides by scheme whether that is acceptable. "%" is not in
// the list, so a host with escapes is refused.
bool validRegName(std::string_view host) {
    for (char c : host) {
        if (!isAlpha(c) && !isDigit(c) && c != '-' && c != '.' && c != '_') return false;
    }
    return true;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view input) {
    // Each round shortens the input, so the loop ends. For "/a/../c", "/a" moves to the output,
    // then "/../c" becomes "/c" and takes "/a" back off, leaving "/c".
    std::string in(input);
    std::string out;
    while (!in.empty()) {
        if (in.rfind("../", 0) == 0) {
            in.erase(0, 3);
        } else if (in.rfind("./", 0) == 0) {
            in.erase(0, 2);
        } else if (in.rfind("/./", 0) == 0) {
            // One slash stays behind to start the following segment.
            in.replace(0, 3, "/");
        } else if (in == "/.") {
            in = "/";
        } else if (in.rfind("/../", 0) == 0 || in == "/..") {
            in = in.size() == 3 ? std::string("/") : in.substr(3);
            // Drops the last output segment together with its slash. With nothing left to drop the
            // output stays empty, so "/../x" gives "/x" and cannot climb above the root.
            auto slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            // Moves one segment with its leading slash, stopping before the next slash so that the
            // dot rules can match there in the next round.
            std::size_t start = in[0] == '/' ? 1 : 0;
            std::size_t next = in.find('/', start);
            out += in.substr(0, next);
            in.erase(0, next == std::string::npos ? in.size() : next);
        }
    }
    return out;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    if (text.empty() || hasForbiddenBytes(text)) return std::nullopt;
    std::size_t schemeLen = schemeLength(text);
    if (schemeLen == 0) return std::nullopt;
    Url url;
    url.scheme_ = asciiLower(text.substr(0, schemeLen));
    std::string_view rest = text.substr(schemeLen + 1);
    // Forms without an authority, such as "mailto:x", end here.
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);

    // The authority is cut off before looking for "@" or ":", so those characters in a path or
    // query are not taken for user info or a port.
    std::size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

    // The last "@" separates the host, so "a@b@host" gives the user "a@b". Within the user info
    // the first colon counts, and later ones belong to the password.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userInfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        auto colon = userInfo.find(':');
        url.user_ = std::string(userInfo.substr(0, colon));
        if (colon != std::string_view::npos) url.password_ = std::string(userInfo.substr(colon + 1));
    }

    std::string_view portText;
    // Brackets must be handled before the search for a port, since the address itself contains
    // colons.
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // inet_pton needs a terminated string, which a view into the middle of the text is not.
        std::string literal(authority.substr(1, close - 1));
        in6_addr addr{};
        if (inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return std::nullopt;
        url.host_ = asciiLower(literal);
        url.ipv6_ = true;
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            portText = after.substr(1);
        }
    } else {
        auto colon = authority.find(':');
        std::string_view host = authority.substr(0, colon);
        if (!validRegName(host)) return std::nullopt;
        url.host_ = asciiLower(host);
        if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    }
    // "host:" with nothing after the colon is accepted and leaves the port unset.
    if (!portText.empty()) {
        // Five digits keep the value at 99999 or less, so the sum cannot overflow before the range
        // check. Leading zeros count towards the limit: "00080" is port 80, "000080" is refused.
        if (portText.size() > 5) return std::nullopt;
        unsigned value = 0;
        for (char c : portText) {
            if (!isDigit(c)) return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535) return std::nullopt;
        url.port_ = static_cast<std::uint16_t>(value);
    }
    if (url.host_.empty() && (url.scheme_ == "http" || url.scheme_ == "https")) return std::nullopt;

    std::size_t pathEnd = rest.find_first_of("?#");
    url.path_ = std::string(rest.substr(0, pathEnd));
    rest = pathEnd == std::string_view::npos ? std::string_view() : rest.substr(pathEnd);
    // The remainder starts at whichever of "?" and "#" came first, so a "?" inside a fragment is
    // not mistaken for a query.
    if (!rest.empty() && rest[0] == '?') {
        std::size_t hash = rest.find('#');
        // The view starts after the "?", hence one less than the position of "#". For "?#x" the
        // query is present but empty, which is distinct from having none.
        url.query_ = std::string(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
        rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
    }
    if (!rest.empty() && rest[0] == '#') url.fragment_ = std::string(rest.substr(1));
    return url;
}

std::uint16_t Url::effectivePort() const {
    if (port_) return *port_;
    if (scheme_ == "https") return 443;
    if (scheme_ == "http") return 80;
    return 0;
}

// IPv6 was settled during parsing. For IPv4, inet_pton takes only the full four-part dotted form,
// so "127.1" counts as a name.
bool Url::hostIsIpAddress() const {
    if (ipv6_) return true;
    in_addr addr{};
    return inet_pton(AF_INET, host_.c_str(), &addr) == 1;
}

std::string Url::hostAndPort() const {
    std::string out = ipv6_ ? "[" + host_ + "]" : host_;
    if (port_) out += ":" + std::to_string(*port_);
    return out;
}

// User info and fragment are left out.
std::string Url::requestTarget() const {
    std::string out = path_.empty() ? std::string("/") : path_;
    if (query_) out += "?" + *query_;
    return out;
}

std::string Url::absoluteString() const {
    std::string out = scheme_ + "://";
    if (!user_.empty() || !password_.empty()) {
        out += user_;
        if (!password_.empty()) out += ":" + password_;
        out += "@";
    }
    out += hostAndPort();
    out += path_;
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
}

std::optional<Url> Url::resolve(std::string_view reference) const {
    // Checked here because a relative reference is copied into the result without going through
    // parse.
    if (hasForbiddenBytes(reference)) return std::nullopt;
    if (schemeLength(reference) > 0) return parse(reference);
    // A reference starting with "//" brings its own authority and borrows just the scheme.
    if (reference.substr(0, 2) == "//") return parse(scheme_ + ":" + std::string(reference));

    std::string_view refPath = reference;
    std::optional<std::string> refQuery;
    std::optional<std::string> refFragment;
    // The fragment comes off first, so in "a#b?c" the "?" stays part of the fragment.
    if (auto hash = refPath.find('#'); hash != std::string_view::npos) {
        refFragment = std::string(refPath.substr(hash + 1));
        refPath = refPath.substr(0, hash);
    }
    if (auto q = refPath.find('?'); q != std::string_view::npos) {
        refQuery = std::string(refPath.substr(q + 1));
        refPath = refPath.substr(0, q);
    }

    // Scheme, user info, host and port carry over from the base. The base's fragment does not,
    // even for an empty reference.
    Url target = *this;
    target.fragment_ = refFragment;
    if (refPath.empty()) {
        if (refQuery) target.query_ = refQuery;
        return target;
    }
    // Once the reference has a path, the base's query is dropped, whether or not the reference has
    // one.
    target.query_ = refQuery;
    if (refPath[0] == '/') {
        target.path_ = removeDotSegments(refPath);
    } else {
        std::string merged;
        if (path_.empty()) {
            merged = "/" + std::string(refPath);
        } else {
            // Replaces what follows the base's last slash. With base "/a/b" and reference "../c"
            // this gives "/a/../c", which reduces to "/c".
            merged = path_.substr(0, path_.rfind('/') + 1) + std::string(refPath);
        }
        target.path_ = removeDotSegments(merged);
    }
    return target;
}

namespace url {

CharacterSet::CharacterSet(std::string_view characters) {
    for (unsigned char c : characters) {
        // Bytes outside ASCII are skipped, so they can't become members and percentEncode always
        // escapes them.
        if (c < 128) bits_.set(c);
    }
}

CharacterSet CharacterSet::withAlphanumerics() const {
    CharacterSet out = *this;
    for (char c = 'a'; c <= 'z'; ++c) out.bits_.set(static_cast<unsigned char>(c));
    for (char c = 'A'; c <= 'Z'; ++c) out.bits_.set(static_cast<unsigned char>(c));
    for (char c = '0'; c <= '9'; ++c) out.bits_.set(static_cast<unsigned char>(c));
    return out;
}

CharacterSet CharacterSet::adding(std::string_view characters) const {
    // Works on a copy, so new sets can be derived from the shared ones without altering them.
    CharacterSet out = *this;
    for (unsigned char c : characters) {
        if (c < 128) out.bits_.set(c);
    }
    return out;
}

CharacterSet CharacterSet::removing(std::string_view characters) const {
    CharacterSet out = *this;
    for (unsigned char c : characters) {
        if (c < 128) out.bits_.reset(c);
    }
    return out;
}

namespace {
constexpr std::string_view kSubDelimiters = "!$&'()*+,;=";
}

const CharacterSet& unreservedCharacters() {
    // Built on the first call and deliberately never destroyed, so the reference stays valid even
    // in code that runs during program exit.
    static const CharacterSet& set = *new CharacterSet(CharacterSet("-._~").withAlphanumerics());
    return set;
}

// Keeps "&", "=" and "+", so it suits a whole query. A single value containing "&" would split in
// two if encoded with it.
const CharacterSet& queryAllowedCharacters() {
    static const CharacterSet& set = *new CharacterSet(unreservedCharacters().adding(kSubDelimiters).adding(":@/?"));
    return set;
}

// Without "?" in the set, a question mark in a path becomes "%3F" and cannot start a query. "%" is
// escaped too, so "%20" turns into "%2520".
const CharacterSet& pathAllowedCharacters() {
    static const CharacterSet& set = *new CharacterSet(unreservedCharacters().adding(kSubDelimiters).adding(":@/"));
    return set;
}

const CharacterSet& urlAllowedCharacters() {
    static const CharacterSet& set = *new CharacterSet(unreservedCharacters().adding(kSubDelimiters).adding(":/?#[]@%"));
    return set;
}

std::string percentEncode(std::string_view text, const CharacterSet& keep) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (keep.contains(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first, then low: a space, 0x20, becomes "%20".
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie within the text, so "%4" at the end is malformed.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexValue(text[i + 1]);
        int lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own step passes the "%".
        i += 2;
    }
    // Checked on the finished text, since one character may be spread over several escapes, as in
    // "%C3%A9".
    if (!isValidUtf8(out)) return std::nullopt;
    return out;
}

bool isValidUtf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The lead byte promises more bytes than remain.
        if (i + extra >= bytes.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            auto cc = static_cast<unsigned char>(bytes[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC grows from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // Refuses characters written in more bytes than needed (C0 80 decodes to 0, below the
        // two-byte minimum 0x80), surrogates, and values past the end of Unicode.
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::string buildQuery(const QueryItems& items, const CharacterSet& valueSet, const CharacterSet* keySet) {
    std::string out;
    for (const auto& [key, value] : items) {
        // The "=" written for each item makes the output non-empty after the first one, even if
        // its key and value are empty.
        if (!out.empty()) out += '&';
        out += keySet ? percentEncode(key, *keySet) : key;
        out += '=';
        out += percentEncode(value, valueSet);
    }
    return out;
}

std::string appendQuery(std::string_view url, std::string_view query) {
    // The query is added as given, so it must already be encoded.
    std::string out(url);
    out += url.find('?') == std::string_view::npos ? '?' : '&';
    out += query;
    return out;
}

QueryItems parseQuery(std::string_view query, bool plusIsSpace) {
    QueryItems items;
    auto decode = [plusIsSpace](std::string_view raw) {
        std::string text(raw);
        // Done before decoding, so an escaped plus, "%2B", still comes out as "+".
        if (plusIsSpace) {
            for (auto& c : text) {
                if (c == '+') c = ' ';
            }
        }
        auto decoded = percentDecode(text);
        // Key and value are decoded separately, so one may fall back to its undecoded text while
        // the other is decoded.
        return decoded ? *decoded : text;
    };
    std::size_t start = 0;
    // Start may equal the size after a trailing "&"; the item is then empty and skipped, and the
    // loop ends.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        std::string_view item = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!item.empty()) {
            // The first "=" splits, so "a=b=c" has the value "b=c". "a" and "a=" both give an
            // empty value.
            auto eq = item.find('=');
            std::string_view key = item.substr(0, eq);
            std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
            items.emplace_back(decode(key), decode(value));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return items;
}

}  // namespace url

}  // namespace platform
