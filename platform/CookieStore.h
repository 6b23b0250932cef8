#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Url.h"

namespace platform {

// One HTTP cookie. A domain with a leading dot (".example.com") matches that
// host and every host below it; a domain without one matches that host only.
struct HttpCookie {
    std::string name;
    std::string value;
    std::string domain;
    std::string path = "/";
    bool secure = false;
    bool httpOnly = false;
    // Seconds since 1970; none for a session cookie.
    std::optional<double> expiresDate;

    bool isSessionOnly() const { return !expiresDate.has_value(); }
    bool isHostOnly() const { return domain.empty() || domain.front() != '.'; }
    // The cookie can be stored: a name, a domain and a path beginning with
    // "/", and no byte in its texts that would break a header (control
    // characters, ";", and "=" in the name).
    bool isWellFormed() const;
    // Whether the cookie goes with a request to the URL: domain and path
    // match, and a Secure cookie only over https. Expiry is not looked at.
    bool matches(const Url& url) const;
    bool sameIdentity(const HttpCookie& other) const;
};

// The process-wide cookie jar that every HTTP client reads and fills.
// Thread-safe. Cookies are kept in the order they were first stored; a cookie
// of the same name, domain and path replaces the older one in its place.
class CookieStore {
public:
    CookieStore() = default;
    CookieStore(const CookieStore&) = delete;
    CookieStore& operator=(const CookieStore&) = delete;

    static const std::shared_ptr<CookieStore>& shared();

    // Stores the cookie, replacing one of the same name, domain and path.
    // A cookie whose expiry has passed removes that cookie instead. Answers
    // false, storing nothing, for a cookie that is not well formed.
    bool setCookie(HttpCookie cookie);
    void setCookies(const std::vector<HttpCookie>& cookies);

    // Every live cookie, in insertion order.
    std::vector<HttpCookie> cookies() const;
    // The live cookies to send with a request to the URL: longer paths first,
    // then insertion order.
    std::vector<HttpCookie> cookiesForUrl(const Url& url) const;
    // The "Cookie" header value for the URL; empty when no cookie matches.
    std::string cookieHeaderForUrl(const Url& url) const;

    // Removes the cookie of the same name, domain and path; answers whether
    // there was one.
    bool deleteCookie(const HttpCookie& cookie);
    // Removes every cookie the predicate accepts; answers how many went.
    std::size_t deleteCookies(const std::function<bool(const HttpCookie&)>& predicate);
    void deleteAllCookies();

    // Parses the reply's Set-Cookie values against the request URL and
    // stores what they set. Answers the cookies that were taken.
    std::vector<HttpCookie> storeCookiesFromResponse(const std::vector<std::string>& setCookieValues,
                                                     const Url& requestUrl);

    // One Set-Cookie value read as RFC 6265 says, relative to the URL it came
    // from. Answers none for a value a browser would ignore: no "=", an empty
    // name, a Domain the host is not inside, a Secure cookie over plain http,
    // or an oversized cookie.
    static std::optional<HttpCookie> parseSetCookie(std::string_view headerValue, const Url& requestUrl);
    // "name=value; name2=value2".
    static std::string cookieHeader(const std::vector<HttpCookie>& cookies);

    // RFC 6265 domain matching of a host against a domain (given without
    // its leading dot).
    static bool domainMatches(std::string_view host, std::string_view domain);
    // RFC 6265 path matching of a request path against a cookie path.
    static bool pathMatches(std::string_view requestPath, std::string_view cookiePath);
    // RFC 6265 default path of a request path.
    static std::string defaultPath(std::string_view requestPath);
    // RFC 6265 cookie date parsing; seconds since 1970.
    static std::optional<double> parseCookieDate(std::string_view text);

    // Bounds on what one cookie and the whole store may hold.
    static constexpr std::size_t kMaxCookieBytes = 4096;
    static constexpr std::size_t kMaxCookies = 3000;

private:
    bool storeLocked(HttpCookie cookie, double now);

    mutable std::mutex mutex_;
    std::vector<HttpCookie> cookies_;
};

}  // namespace platform
