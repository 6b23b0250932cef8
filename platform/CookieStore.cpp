#include "platform/CookieStore.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <limits>

#include "platform/Clock.h"
#include "platform/Text.h"

namespace platform {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool hasControlBytes(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool HttpCookie::isWellFormed() const {
    if (name.empty() || domain.empty() || path.empty() || path.front() != '/') return false;
    if (name.find_first_of(";= \t,") != std::string::npos || hasControlBytes(name)) return false;
    if (value.find(';') != std::string::npos || hasControlBytes(value)) return false;
    if (domain.find_first_of("; \t,") != std::string::npos || hasControlBytes(domain)) return false;
    if (domain == ".") return false;
    if (path.find(';') != std::string::npos || hasControlBytes(path)) return false;
    return name.size() + value.size() <= CookieStore::kMaxCookieBytes;
}

bool HttpCookie::matches(const Url& url) const {
    if (secure && !url.isHttps()) return false;
    if (!url.isHttps() && !url.isHttp()) return false;
    std::string cookieDomain = asciiLower(domain);
    if (isHostOnly()) {
        if (url.host() != cookieDomain) return false;
    } else if (!CookieStore::domainMatches(url.host(), std::string_view(cookieDomain).substr(1))) {
        return false;
    }
    return CookieStore::pathMatches(url.path(), path);
}

bool HttpCookie::sameIdentity(const HttpCookie& other) const {
    return name == other.name && equalsIgnoringCase(domain, other.domain) && path == other.path;
}

const std::shared_ptr<CookieStore>& CookieStore::shared() {
    static const std::shared_ptr<CookieStore>& store = *new std::shared_ptr<CookieStore>(std::make_shared<CookieStore>());
    return store;
}

bool CookieStore::storeLocked(HttpCookie cookie, double now) {
    if (!cookie.isWellFormed()) return false;
    auto it = std::find_if(cookies_.begin(), cookies_.end(),
                           [&](const HttpCookie& c) { return c.sameIdentity(cookie); });
    bool expired = cookie.expiresDate && *cookie.expiresDate <= now;
    if (expired) {
        if (it != cookies_.end()) cookies_.erase(it);
        return true;
    }
    if (it != cookies_.end()) {
        *it = std::move(cookie);
        return true;
    }
    if (cookies_.size() >= kMaxCookies) {
        // Drop expired cookies first, then the oldest.
        std::erase_if(cookies_, [now](const HttpCookie& c) { return c.expiresDate && *c.expiresDate <= now; });
        if (cookies_.size() >= kMaxCookies) cookies_.erase(cookies_.begin());
    }
    cookies_.push_back(std::move(cookie));
    return true;
}

bool CookieStore::setCookie(HttpCookie cookie) {
    double t = platform::now();
    std::lock_guard lock(mutex_);
    return storeLocked(std::move(cookie), t);
}

void CookieStore::setCookies(const std::vector<HttpCookie>& cookies) {
    double t = platform::now();
    std::lock_guard lock(mutex_);
    for (const auto& c : cookies) storeLocked(c, t);
}

std::vector<HttpCookie> CookieStore::cookies() const {
    double t = platform::now();
    std::lock_guard lock(mutex_);
    std::vector<HttpCookie> out;
    out.reserve(cookies_.size());
    for (const auto& c : cookies_) {
        if (!c.expiresDate || *c.expiresDate > t) out.push_back(c);
    }
    return out;
}

std::vector<HttpCookie> CookieStore::cookiesForUrl(const Url& url) const {
    double t = platform::now();
    std::vector<HttpCookie> out;
    {
        std::lock_guard lock(mutex_);
        for (const auto& c : cookies_) {
            if ((!c.expiresDate || *c.expiresDate > t) && c.matches(url)) out.push_back(c);
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const HttpCookie& a, const HttpCookie& b) { return a.path.size() > b.path.size(); });
    return out;
}

std::string CookieStore::cookieHeaderForUrl(const Url& url) const { return cookieHeader(cookiesForUrl(url)); }

bool CookieStore::deleteCookie(const HttpCookie& cookie) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(cookies_.begin(), cookies_.end(),
                           [&](const HttpCookie& c) { return c.sameIdentity(cookie); });
    if (it == cookies_.end()) return false;
    cookies_.erase(it);
    return true;
}

std::size_t CookieStore::deleteCookies(const std::function<bool(const HttpCookie&)>& predicate) {
    std::lock_guard lock(mutex_);
    return std::erase_if(cookies_, predicate);
}

void CookieStore::deleteAllCookies() {
    std::lock_guard lock(mutex_);
    cookies_.clear();
}

std::vector<HttpCookie> CookieStore::storeCookiesFromResponse(const std::vector<std::string>& setCookieValues,
                                                              const Url& requestUrl) {
    std::vector<HttpCookie> taken;
    for (const auto& value : setCookieValues) {
        if (auto cookie = parseSetCookie(value, requestUrl)) taken.push_back(std::move(*cookie));
    }
    if (!taken.empty()) setCookies(taken);
    return taken;
}

std::string CookieStore::cookieHeader(const std::vector<HttpCookie>& cookies) {
    std::string out;
    for (const auto& c : cookies) {
        if (!out.empty()) out += "; ";
        out += c.name;
        out += '=';
        out += c.value;
    }
    return out;
}

bool CookieStore::domainMatches(std::string_view host, std::string_view domain) {
    std::string h = asciiLower(host);
    std::string d = asciiLower(domain);
    if (d.empty()) return false;
    if (h == d) return true;
    if (h.size() <= d.size() || h.compare(h.size() - d.size(), d.size(), d) != 0) return false;
    if (h[h.size() - d.size() - 1] != '.') return false;
    // An IP address only ever matches itself.
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, h.c_str(), &v4) != 1 && inet_pton(AF_INET6, h.c_str(), &v6) != 1;
}

bool CookieStore::pathMatches(std::string_view requestPath, std::string_view cookiePath) {
    std::string_view path = requestPath.empty() ? std::string_view("/") : requestPath;
    if (path == cookiePath) return true;
    if (cookiePath.empty() || path.substr(0, cookiePath.size()) != cookiePath) return false;
    return cookiePath.back() == '/' || path[cookiePath.size()] == '/';
}

std::string CookieStore::defaultPath(std::string_view requestPath) {
    if (requestPath.empty() || requestPath.front() != '/') return "/";
    auto last = requestPath.rfind('/');
    if (last == 0) return "/";
    return std::string(requestPath.substr(0, last));
}

std::optional<double> CookieStore::parseCookieDate(std::string_view text) {
    auto isDelimiter = [](unsigned char c) {
        return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
               (c >= 0x7B && c <= 0x7E);
    };
    // Reads 1..maxDigits digits at the start of the token; a further digit fails.
    auto leadingNumber = [](std::string_view token, std::size_t minDigits, std::size_t maxDigits,
                            std::size_t& used) -> std::optional<int> {
        std::size_t n = 0;
        int value = 0;
        while (n < token.size() && isDigit(token[n])) {
            if (n == maxDigits) return std::nullopt;
            value = value * 10 + (token[n] - '0');
            ++n;
        }
        if (n < minDigits) return std::nullopt;
        used = n;
        return value;
    };

    bool haveTime = false, haveDay = false, haveMonth = false, haveYear = false;
    int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
    static constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                              "jul", "aug", "sep", "oct", "nov", "dec"};

    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isDelimiter(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !isDelimiter(static_cast<unsigned char>(text[i]))) ++i;
        std::string_view token = text.substr(start, i - start);
        if (token.empty()) continue;

        if (!haveTime) {
            std::size_t a = 0, b = 0, c = 0;
            auto h = leadingNumber(token, 1, 2, a);
            if (h && a < token.size() && token[a] == ':') {
                auto rest = token.substr(a + 1);
                auto m = leadingNumber(rest, 1, 2, b);
                if (m && b < rest.size() && rest[b] == ':') {
                    auto rest2 = rest.substr(b + 1);
                    auto s = leadingNumber(rest2, 1, 2, c);
                    if (s && (c == rest2.size() || !isDigit(rest2[c]))) {
                        haveTime = true;
                        hour = *h;
                        minute = *m;
                        second = *s;
                        continue;
                    }
                }
            }
        }
        if (!haveDay) {
            std::size_t used = 0;
            if (auto d = leadingNumber(token, 1, 2, used)) {
                haveDay = true;
                day = *d;
                continue;
            }
        }
        if (!haveMonth && token.size() >= 3) {
            std::string prefix = asciiLower(token.substr(0, 3));
            bool found = false;
            for (int m = 0; m < 12; ++m) {
                if (prefix == kMonths[m]) {
                    haveMonth = true;
                    month = m + 1;
                    found = true;
                    break;
                }
            }
            if (found) continue;
        }
        if (!haveYear) {
            std::size_t used = 0;
            if (auto y = leadingNumber(token, 2, 4, used)) {
                haveYear = true;
                year = *y;
                continue;
            }
        }
    }
    if (!haveTime || !haveDay || !haveMonth || !haveYear) return std::nullopt;
    if (year >= 70 && year <= 99) year += 1900;
    if (year >= 0 && year <= 69) year += 2000;
    if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) return std::nullopt;

    // Days from civil (proleptic Gregorian), independent of the local zone.
    int y = year - (month <= 2 ? 1 : 0);
    int era = (y >= 0 ? y : y - 399) / 400;
    int yoe = y - era * 400;
    int mp = (month + 9) % 12;
    int doy = (153 * mp + 2) / 5 + day - 1;
    int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
    return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second);
}

std::optional<HttpCookie> CookieStore::parseSetCookie(std::string_view headerValue, const Url& requestUrl) {
    if (headerValue.size() > kMaxCookieBytes * 2) return std::nullopt;
    if (!requestUrl.isHttp() && !requestUrl.isHttps()) return std::nullopt;
    std::string_view pair = headerValue;
    std::string_view attributes;
    if (auto semi = headerValue.find(';'); semi != std::string_view::npos) {
        pair = headerValue.substr(0, semi);
        attributes = headerValue.substr(semi + 1);
    }
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    HttpCookie cookie;
    cookie.name = std::string(trim(pair.substr(0, eq)));
    cookie.value = std::string(trim(pair.substr(eq + 1)));
    if (cookie.name.empty() || cookie.name.size() + cookie.value.size() > kMaxCookieBytes) return std::nullopt;

    std::optional<std::string> domainAttribute;
    std::optional<double> expires;
    std::optional<double> maxAgeExpiry;
    std::optional<std::string> pathAttribute;
    while (!attributes.empty()) {
        std::string_view item = attributes;
        if (auto semi = attributes.find(';'); semi != std::string_view::npos) {
            item = attributes.substr(0, semi);
            attributes.remove_prefix(semi + 1);
        } else {
            attributes = {};
        }
        auto aeq = item.find('=');
        std::string name = asciiLower(trim(item.substr(0, aeq)));
        std::string_view value = aeq == std::string_view::npos ? std::string_view() : trim(item.substr(aeq + 1));
        if (name == "expires") {
            if (auto date = parseCookieDate(value)) expires = *date;
        } else if (name == "max-age") {
            if (value.empty() || !(isDigit(value[0]) || value[0] == '-')) continue;
            bool negative = value[0] == '-';
            std::string_view digits = negative ? value.substr(1) : value;
            if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) continue;
            double delta = 0;
            for (char c : digits) delta = std::min(delta * 10 + (c - '0'), 1e12);
            if (negative || delta <= 0) {
                maxAgeExpiry = -std::numeric_limits<double>::infinity();
            } else {
                maxAgeExpiry = platform::now() + delta;
            }
        } else if (name == "domain") {
            if (value.empty()) continue;
            std::string d = asciiLower(value);
            if (d.front() == '.') d.erase(0, 1);
            domainAttribute = d;
        } else if (name == "path") {
            if (value.empty() || value.front() != '/') {
                pathAttribute.reset();
            } else {
                pathAttribute = std::string(value);
            }
        } else if (name == "secure") {
            cookie.secure = true;
        } else if (name == "httponly") {
            cookie.httpOnly = true;
        }
    }

    if (maxAgeExpiry) {
        cookie.expiresDate = maxAgeExpiry;
    } else if (expires) {
        cookie.expiresDate = expires;
    }
    const std::string& host = requestUrl.host();
    if (domainAttribute && !domainAttribute->empty()) {
        if (!domainMatches(host, *domainAttribute)) return std::nullopt;
        if (*domainAttribute == host) {
            // Domain=host on an IP address, or on a single-label host, stays host-only.
            cookie.domain = requestUrl.hostIsIpAddress() || host.find('.') == std::string::npos ? host : "." + host;
        } else {
            // A single label ("com") is never a cookie domain for the hosts below it.
            if (domainAttribute->find('.') == std::string::npos) return std::nullopt;
            cookie.domain = "." + *domainAttribute;
        }
    } else {
        cookie.domain = host;
    }
    cookie.path = pathAttribute ? *pathAttribute : defaultPath(requestUrl.path());
    if (cookie.secure && !requestUrl.isHttps()) return std::nullopt;
    if (!cookie.isWellFormed()) return std::nullopt;
    return cookie;
}

}  // namespace platform
