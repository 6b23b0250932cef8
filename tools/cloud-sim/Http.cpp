/*
 * Does the text work of HTTP for the simulator: percent coding, form and query fields, cookie
 * pairs, date text and host names. A query is cut out of its request target and then goes through
 * the same splitter as a form body, which decodes names and values one by one. The functions share
 * no state, and malformed input is skipped or passed through as it stands instead of being
 * reported.
 */
#include "cloud-sim/Http.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>

namespace cloudsim {

namespace {

// Gives -1 for anything but a hex digit, which percentDecode tests before it joins two digits into
// a byte.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string percentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
        char c = text[k];
        // Both digits must lie inside the text. "%41" gives 4 * 16 + 1 = 65, the letter "A", while
        // "%4" at the end or "%zz" fails a test and its "%" is copied like any other character.
        if (c == '%' && k + 2 < text.size()) {
            int hi = hexValue(text[k + 1]);
            int lo = hexValue(text[k + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                k += 2;
                continue;
            }
        }
        out.push_back(plusIsSpace && c == '+' ? ' ' : c);
    }
    return out;
}

std::string percentEncode(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // The loop variable is unsigned because isalnum must not get a negative value and because the
    // shifts index kDigits: byte 0xE9 gives "%E9", through 14 and 9.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 0x0f]);
        }
    }
    return out;
}

FormFields parseForm(std::string_view body) {
    FormFields fields;
    while (!body.empty()) {
        auto amp = body.find('&');
        // The item is split at "&" and "=" before decoding, so a coded "%26" or "%3D" inside a
        // value cannot act as a separator.
        std::string_view item = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            fields.emplace_back(percentDecode(item, true), std::string());
        } else {
            fields.emplace_back(percentDecode(item.substr(0, eq), true),
                                percentDecode(item.substr(eq + 1), true));
        }
    }
    return fields;
}

FormFields parseQueryOfTarget(std::string_view target) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view query = target.substr(q + 1);
    auto hash = query.find('#');
    if (hash != std::string_view::npos) query = query.substr(0, hash);
    return parseForm(query);
}

std::optional<std::string> fieldValue(const FormFields& fields, std::string_view name) {
    for (const auto& [key, value] : fields) {
        if (key == name) return value;
    }
    return std::nullopt;
}

std::map<std::string, std::string> parseCookies(std::string_view header) {
    std::map<std::string, std::string> cookies;
    while (!header.empty()) {
        auto semi = header.find(';');
        std::string_view item = trim(header.substr(0, semi));
        header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
        auto eq = item.find('=');
        // Pieces without "=" or with an empty name, such as "=x", are dropped, and reading goes on
        // with the next one.
        if (item.empty() || eq == std::string_view::npos || eq == 0) continue;
        std::string name(trim(item.substr(0, eq)));
        std::string_view value = trim(item.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        cookies.emplace(std::move(name), std::string(value));
    }
    return cookies;
}

std::string httpDate(double secondsSince1970) {
    // floor rounds down for times before 1970 too: -0.5 becomes -1, the last second of 1969, where
    // a plain cast would give 0.
    std::time_t t = static_cast<std::time_t>(std::floor(secondsSince1970));
    std::tm tm{};
    gmtime_r(&t, &tm);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buffer;
}

std::string hostWithoutPort(std::string_view host) {
    host = trim(host);
    // A bracketed IPv6 address has colons of its own, so the cut is made after "]": "[::1]:8080"
    // gives "[::1]". Other hosts are cut at the last colon.
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        host = host.substr(0, close == std::string_view::npos ? host.size() : close + 1);
    } else {
        auto colon = host.rfind(':');
        if (colon != std::string_view::npos) host = host.substr(0, colon);
    }
    std::string out(host);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // One closing dot is dropped, so "Example.COM.:443" and "example.com" compare equal.
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

}  // namespace cloudsim
