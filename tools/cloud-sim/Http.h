// Small pieces of HTTP that the simulator reads and writes itself: forms, queries,
// cookies and dates.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cloudsim {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Percent-decoding; with plusIsSpace a "+" reads as a space (form bodies and queries).
std::string percentDecode(std::string_view text, bool plusIsSpace);
// Percent-encoding of everything except the unreserved characters of RFC 3986.
std::string percentEncode(std::string_view text);

// "a=1&b=2" in order; items without "=" get an empty value.
FormFields parseForm(std::string_view body);
// The query of a request target ("/path?x=1"): the part after the first "?".
FormFields parseQueryOfTarget(std::string_view target);
std::optional<std::string> fieldValue(const FormFields& fields, std::string_view name);

// The pairs of a "Cookie" header ("a=1; b=2"); the first value of a name wins.
std::map<std::string, std::string> parseCookies(std::string_view header);

// RFC 1123 date text ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string httpDate(double secondsSince1970);

// The host name of a "Host" header without its port, in lower case.
std::string hostWithoutPort(std::string_view host);

}  // namespace cloudsim
