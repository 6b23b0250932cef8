#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// An absolute URL, split into its parts:
//   scheme://[user[:password]@]host[:port][/path][?query][#fragment]
// The scheme and host are lower-cased; the path, query and fragment keep their
// percent-escapes as written.
class Url {
public:
    // Answers none for text that is not an absolute URL with an authority, or
    // that holds spaces, control characters or a bad port.
    static std::optional<Url> parse(std::string_view text);

    const std::string& scheme() const { return scheme_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    // Without the brackets of an IPv6 literal.
    const std::string& host() const { return host_; }
    // The port written in the URL, if any.
    std::optional<std::uint16_t> port() const { return port_; }
    // The written port, else the scheme's default (80 for http, 443 for https, 0 otherwise).
    std::uint16_t effectivePort() const;
    // "" when the URL has no path.
    const std::string& path() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    bool isHttps() const { return scheme_ == "https"; }
    bool isHttp() const { return scheme_ == "http"; }
    // The host is an IPv4 or IPv6 literal.
    bool hostIsIpAddress() const;

    // The URL as text, rebuilt from its parts (lower-case scheme and host).
    std::string absoluteString() const;
    // "host" or "host:port" as a Host header carries it (brackets kept for IPv6).
    std::string hostAndPort() const;
    // The path and query as they go on the request line ("/" when the path is empty).
    std::string requestTarget() const;

    // Resolves a reference (such as a Location header) against this URL,
    // the way a browser follows it.
    std::optional<Url> resolve(std::string_view reference) const;

    friend bool operator==(const Url& a, const Url& b) { return a.absoluteString() == b.absoluteString(); }

private:
    std::string scheme_;
    std::string user_;
    std::string password_;
    std::string host_;
    bool ipv6_ = false;
    std::optional<std::uint16_t> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

namespace url {

// A set of ASCII characters left as they are by percentEncode.
class CharacterSet {
public:
    constexpr CharacterSet() = default;
    explicit CharacterSet(std::string_view characters);
    CharacterSet withAlphanumerics() const;
    CharacterSet adding(std::string_view characters) const;
    CharacterSet removing(std::string_view characters) const;
    bool contains(unsigned char c) const { return c < 128 && bits_.test(c); }

private:
    std::bitset<128> bits_;
};

// The characters that stay as they are in the encoders used across the
// system. Everything else is written as "%XX" of its UTF-8 bytes, with
// upper-case hexadecimal digits.
//
// The unreserved characters of RFC 3986: ASCII letters, digits, "-", ".", "_"
// and "~". Every reserved character is escaped. This is the set for values
// in queries and form bodies.
const CharacterSet& unreservedCharacters();
// The characters a URL's query may hold as they are: the unreserved ones,
// the sub-delimiters "!$&'()*+,;=" and ":", "@", "/", "?".
const CharacterSet& queryAllowedCharacters();
// The characters a path may hold as they are: the unreserved ones, the
// sub-delimiters and ":", "@", "/".
const CharacterSet& pathAllowedCharacters();
// Every character that may stand in a URL as it is, "%" and "#" included, so
// that a whole URL text can be escaped without touching its structure or its
// existing escapes.
const CharacterSet& urlAllowedCharacters();

std::string percentEncode(std::string_view text, const CharacterSet& keep = unreservedCharacters());
// Replaces every "%XX" escape. Answers none for a malformed escape or when
// the result is not valid UTF-8. "+" stays "+".
std::optional<std::string> percentDecode(std::string_view text);

// Whether the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

using QueryItems = std::vector<std::pair<std::string, std::string>>;

// "k1=v1&k2=v2" in the given order; values are percent-encoded with
// `valueSet`, keys with `keySet` when one is given, else left as they are.
std::string buildQuery(const QueryItems& items, const CharacterSet& valueSet = unreservedCharacters(),
                       const CharacterSet* keySet = nullptr);
// The url followed by "?" + query, or "&" + query when it already has a query.
std::string appendQuery(std::string_view url, std::string_view query);
// Splits "a=1&b=2" into items, decoding escapes (and "+" as a space when
// `plusIsSpace`); an item whose escapes don't decode keeps its raw text.
QueryItems parseQuery(std::string_view query, bool plusIsSpace = false);

}  // namespace url

}  // namespace platform
