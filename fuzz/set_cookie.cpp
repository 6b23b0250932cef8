// Set-Cookie values from servers, and the cookie dates inside them. The first
// byte picks the URL the reply came from, the rest is the header value. A
// cookie taken must be one the store can keep, scoped to a domain the host
// is inside, and Secure only over https.

#include <cmath>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/CookieStore.h"

namespace {

using platform::CookieStore;
using platform::Url;

const std::vector<Url>& requestUrls() {
    static const std::vector<Url> urls = {
        *Url::parse("https://www.example.com/app/page"),
        *Url::parse("http://shop.example.co.uk/"),
        *Url::parse("http://127.0.0.1:8080/api/v1/x"),
        *Url::parse("https://localhost"),
    };
    return urls;
}

// 1601-01-01T00:00:00Z, the earliest cookie date taken.
constexpr double kEarliestCookieDate = -11644473600.0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Url& url = requestUrls()[data[0] % requestUrls().size()];
    const std::string_view value = fuzz::textOf(data + 1, size - 1);

    if (auto date = CookieStore::parseCookieDate(value)) {
        fuzz::check(std::isfinite(*date) && *date >= kEarliestCookieDate, "cookie dates are finite, from 1601");
    }

    auto cookie = CookieStore::parseSetCookie(value, url);
    if (cookie) {
        fuzz::check(cookie->isWellFormed(), "a parsed cookie is well formed");
        fuzz::check(!cookie->name.empty(), "a parsed cookie has a name");
        fuzz::check(cookie->name.size() + cookie->value.size() <= CookieStore::kMaxCookieBytes,
                    "a parsed cookie is not oversized");
        fuzz::check(!cookie->secure || url.isHttps(), "a Secure cookie comes only over https");
        if (cookie->isHostOnly()) {
            fuzz::check(cookie->domain == url.host(), "a host-only cookie belongs to the host");
        } else {
            fuzz::check(CookieStore::domainMatches(url.host(), cookie->domain.substr(1)),
                        "a domain cookie's domain holds the host");
        }
    }

    CookieStore store;
    auto taken = store.storeCookiesFromResponse({std::string(value)}, url);
    fuzz::check(taken.size() == (cookie ? 1u : 0u), "the store takes what parses");
    (void)store.cookieHeaderForUrl(url);
    return 0;
}
