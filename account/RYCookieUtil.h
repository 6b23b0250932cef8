#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/CookieStore.h"

// Utilities over the process-wide cookie store. Nothing here removes a
// cookie; a logout's removal belongs to the session.
class RYCookieUtil {
public:
    using Text = std::optional<std::string>;

    // A session cookie for the URL's host with path "/"; none when the URL
    // has no host or the name or value is missing. Not stored.
    static std::optional<platform::HttpCookie> newHTTPCookieWithUrl(const Text& url, const Text& name,
                                                                    const Text& value);
    // When name and value are non-empty: stores a session cookie with path
    // "/" on the domain, replacing one of the same name, domain and path.
    // A secure cookie is sent over HTTPS only. Otherwise nothing.
    static void setSharedCookiesValue(const Text& value, const Text& name, const std::string& domain,
                                      bool secure = false);
    // The value of the first cookie of the list with exactly that name.
    static Text getCookieForName(const Text& name, const std::vector<platform::HttpCookie>& cookies);
    // The value of the first stored cookie of that name, whatever its domain.
    static Text getSharedCookiesValueForKey(const Text& name);
    // The value of the first cookie of that name that the store would send
    // to the URL.
    static Text getSharedCookiesValueForKey(const Text& name, const Text& url);
    static std::optional<platform::HttpCookie> copyCookie(const std::optional<platform::HttpCookie>& cookie,
                                                          const Text& value);
    static std::vector<platform::HttpCookie> getAllSharedCookies();
    static void saveSharedCookie(const platform::HttpCookie& cookie);
};
