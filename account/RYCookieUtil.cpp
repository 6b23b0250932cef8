/*
 * Builds cookies, puts them into the shared store and looks values up by name. Both shared lookups
 * end in getCookieForName; they differ in the list they search, which is either the whole store or
 * what the store selects for a URL.
 */
#include "account/RYCookieUtil.h"

#include "platform/Url.h"

namespace {

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

std::optional<platform::HttpCookie> RYCookieUtil::newHTTPCookieWithUrl(const Text& url, const Text& name,
                                                                       const Text& value) {
    // The value may be empty here, but the name may not.
    if (!url || !name || !value || name->empty()) return std::nullopt;
    auto parsed = platform::Url::parse(*url);
    if (!parsed || parsed->host().empty()) return std::nullopt;
    platform::HttpCookie cookie;
    cookie.name = *name;
    cookie.value = *value;
    cookie.domain = parsed->host();
    // The URL's own path is dropped, so the cookie is not limited to the page it was made for.
    cookie.path = "/";
    if (!cookie.isWellFormed()) return std::nullopt;
    return cookie;
}

void RYCookieUtil::setSharedCookiesValue(const Text& value, const Text& name, const std::string& domain,
                                         bool secure) {
    // An empty value is ignored rather than stored, so this cannot be used to blank a cookie that
    // already exists.
    if (!nonEmpty(name) || !nonEmpty(value)) return;
    platform::HttpCookie cookie;
    cookie.name = *name;
    cookie.value = *value;
    cookie.domain = domain;
    cookie.path = "/";
    cookie.secure = secure;
    platform::CookieStore::shared()->setCookie(std::move(cookie));
}

RYCookieUtil::Text RYCookieUtil::getCookieForName(const Text& name,
                                                  const std::vector<platform::HttpCookie>& cookies) {
    if (!name) return std::nullopt;
    for (const auto& cookie : cookies) {
        // The comparison is case-sensitive and the first match wins, so the order of the list
        // decides between cookies of one name on different domains. A match with an empty value
        // gives the empty text, not none.
        if (cookie.name == *name) return cookie.value;
    }
    return std::nullopt;
}

RYCookieUtil::Text RYCookieUtil::getSharedCookiesValueForKey(const Text& name) {
    if (!nonEmpty(name)) return std::nullopt;
    return getCookieForName(name, getAllSharedCookies());
}

RYCookieUtil::Text RYCookieUtil::getSharedCookiesValueForKey(const Text& name, const Text& url) {
    if (!nonEmpty(name) || !nonEmpty(url)) return std::nullopt;
    auto parsed = platform::Url::parse(*url);
    if (!parsed) return std::nullopt;
    return getCookieForName(name, platform::CookieStore::shared()->cookiesForUrl(*parsed));
}

std::optional<platform::HttpCookie> RYCookieUtil::copyCookie(const std::optional<platform::HttpCookie>& cookie,
                                                             const Text& value) {
    if (!cookie) return std::nullopt;
    platform::HttpCookie copy = *cookie;
    // A missing value blanks the copy's value but still gives a cookie; name, domain, path and the
    // other attributes stay as they were.
    copy.value = value.value_or("");
    return copy;
}

std::vector<platform::HttpCookie> RYCookieUtil::getAllSharedCookies() {
    return platform::CookieStore::shared()->cookies();
}

void RYCookieUtil::saveSharedCookie(const platform::HttpCookie& cookie) {
    // Stored as given, without the checks on name and value that setSharedCookiesValue makes.
    platform::CookieStore::shared()->setCookie(cookie);
}
