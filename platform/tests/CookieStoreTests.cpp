/*
 * Follows cookies from their Set-Cookie text to the Cookie header sent back, with matching,
 * replacement, deletion and expiry in between. Small helpers build cookies and URLs so that the
 * tests can be tables of inputs and expected results. A leading dot on the domain matters
 * throughout: with it a cookie covers subdomains, without it the cookie belongs to one host, and
 * the two count as different cookies. Apart from the check of the shared instance, tests that
 * store cookies use a store of their own, so no order between them is needed.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/Clock.h"
#include "platform/CookieStore.h"
#include "testing/ManualTime.h"

using platform::CookieStore;
using platform::HttpCookie;
using platform::Url;

namespace {

// Keeps the domain exactly as given, leading dot included, because that dot decides between a
// domain cookie and a host-only one. Fields not named here, such as the expiry, stay as HttpCookie
// sets them up.
HttpCookie cookie(std::string name, std::string value, std::string domain, std::string path = "/",
                  bool secure = false) {
    HttpCookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    c.domain = std::move(domain);
    c.path = std::move(path);
    c.secure = secure;
    return c;
}

// Reports a bad URL as a test failure and then returns a stand-by URL, so the caller never
// dereferences an empty optional. ASSERT_TRUE cannot be used here, since it returns without a
// value. The stand-by is parsed on every call, so it must itself be valid.
Url U(const char* text) {
    auto u = Url::parse(text);
    EXPECT_TRUE(u) << text;
    return u.value_or(*Url::parse("http://invalid.test"));
}

// Keeps the order of the cookies, so comparing the result checks their order as well as their
// names.
std::vector<std::string> names(const std::vector<HttpCookie>& cookies) {
    std::vector<std::string> out;
    for (const auto& c : cookies) out.push_back(c.name);
    return out;
}

}  // namespace

// Domains are compared without regard to case and must meet at a dot: "xiot.test" ends in
// "iot.test" but not in ".iot.test". A path of "/app" covers "/app/home" but not "/apple", and
// "/app/" does not cover "/app" itself. For an IP host the suffix rule is off, otherwise ".0.0.1"
// would take in 127.0.0.1. The port plays no part.
TEST(HttpCookie, DomainPathAndSecureMatching) {
    struct Case {
        const char* domain;
        const char* path;
        bool secure;
        const char* url;
        bool expected;
    } cases[] = {
        // A leading dot covers the domain and every host below it.
        {".iot.test", "/", false, "https://iot.test/app", true},
        {".iot.test", "/", false, "https://sg.iot.test/app", true},
        {".iot.test", "/", false, "https://a.b.iot.test/", true},
        {".iot.test", "/", false, "https://xiot.test/", false},
        {".iot.test", "/", false, "https://iot.test.evil/", false},
        {".IoT.Test", "/", false, "https://SG.iot.test/", true},
        // Without a dot the cookie is the host's alone.
        {"account.test", "/", false, "https://account.test/pass", true},
        {"account.test", "/", false, "https://x.account.test/pass", false},
        // Paths match on whole segments.
        {".iot.test", "/app", false, "https://iot.test/app", true},
        {".iot.test", "/app", false, "https://iot.test/app/home", true},
        {".iot.test", "/app", false, "https://iot.test/apple", false},
        {".iot.test", "/app/", false, "https://iot.test/app/x", true},
        {".iot.test", "/app/", false, "https://iot.test/app", false},
        {".iot.test", "/", false, "https://iot.test", true},
        // Secure cookies never go over plain http.
        {".iot.test", "/", true, "http://iot.test/", false},
        {".iot.test", "/", true, "https://iot.test/", true},
        {".iot.test", "/", false, "http://iot.test/", true},
        // IP hosts match only themselves.
        {"127.0.0.1", "/", false, "http://127.0.0.1:8080/", true},
        {".0.0.1", "/", false, "http://127.0.0.1/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cookie("n", "v", c.domain, c.path, c.secure).matches(U(c.url)), c.expected)
            << c.domain << " " << c.path << " " << c.url;
    }
}

// Identity is name, domain and path. Five cookies are stored and four remain, because ".IOT.test"
// and ".iot.test" are the same domain and the second userId overwrites the first.
TEST(CookieStore, ReplacesByNameDomainAndPathInPlace) {
    CookieStore store;
    ASSERT_TRUE(store.setCookie(cookie("userId", "1", ".iot.test")));
    ASSERT_TRUE(store.setCookie(cookie("serviceToken", "t1", ".iot.test")));
    ASSERT_TRUE(store.setCookie(cookie("userId", "2", ".IOT.test")));       // same identity: replaced in place
    ASSERT_TRUE(store.setCookie(cookie("userId", "3", "iot.test")));        // host-only: another cookie
    ASSERT_TRUE(store.setCookie(cookie("userId", "4", ".iot.test", "/app")));  // another path: another cookie

    auto all = store.cookies();
    ASSERT_EQ(all.size(), 4u);
    // The replaced userId stays at the front instead of moving behind serviceToken, which matters
    // because storing order also decides the order in the header.
    EXPECT_EQ(names(all), (std::vector<std::string>{"userId", "serviceToken", "userId", "userId"}));
    EXPECT_EQ(all[0].value, "2");
    EXPECT_EQ(all[2].value, "3");
    EXPECT_EQ(all[3].value, "4");

    // Longer paths first, then the order of storing.
    EXPECT_EQ(store.cookieHeaderForUrl(U("https://iot.test/app/home")),
              "userId=4; userId=2; serviceToken=t1; userId=3");
    // On the subdomain, value 3 drops out as host-only and value 4 because "/" is not under
    // "/app". The two left keep their storing order.
    EXPECT_EQ(store.cookieHeaderForUrl(U("https://sg.iot.test/")), "userId=2; serviceToken=t1");
    EXPECT_EQ(store.cookieHeaderForUrl(U("https://other.test/")), "");
}

TEST(CookieStore, RefusesCookiesThatWouldBreakAHeader) {
    CookieStore store;
    EXPECT_FALSE(store.setCookie(cookie("", "v", ".iot.test")));
    EXPECT_FALSE(store.setCookie(cookie("n", "v", "")));
    // A path has to start with a slash when a cookie is stored directly. The header parser is more
    // lenient and puts a default path in place of a relative one.
    EXPECT_FALSE(store.setCookie(cookie("n", "v", ".iot.test", "relative")));
    // A semicolon ends a pair and the first equals sign ends the name, so a name holding either
    // would be read back as something else.
    EXPECT_FALSE(store.setCookie(cookie("a;b", "v", ".iot.test")));
    EXPECT_FALSE(store.setCookie(cookie("a=b", "v", ".iot.test")));
    EXPECT_FALSE(store.setCookie(cookie("n", "v; injected=1", ".iot.test")));
    // A line break in the value would end the Cookie header and start another one, here X-Evil.
    EXPECT_FALSE(store.setCookie(cookie("n", "v\r\nX-Evil: 1", ".iot.test")));
    EXPECT_FALSE(store.setCookie(cookie("n", std::string(5000, 'x'), ".iot.test")));
    EXPECT_TRUE(store.setCookie(cookie("n", "", ".iot.test")));  // an empty value is a value
    // Just the last cookie is there, so the refused ones left nothing behind.
    EXPECT_EQ(store.cookies().size(), 1u);
}

TEST(CookieStore, DeletesByIdentityPredicateOrAll) {
    CookieStore store;
    store.setCookie(cookie("passToken", "p", "account.test"));
    store.setCookie(cookie("passToken", "q", ".account.test"));
    store.setCookie(cookie("userId", "1", "account.test"));
    store.setCookie(cookie("ick_keep", "1", ".web.test"));
    store.setCookie(cookie("userId", "1", ".web.test"));

    // The value is ignored when deleting. The cookie for ".account.test" has the same name but
    // another domain, so it survives and the second attempt finds nothing.
    EXPECT_TRUE(store.deleteCookie(cookie("passToken", "ignored", "account.test")));
    EXPECT_FALSE(store.deleteCookie(cookie("passToken", "ignored", "account.test")));
    // rfind with position 0 tests for a prefix. ick_keep is spared by its name and the
    // account.test cookies by their domain, leaving one match, the userId of ".web.test".
    EXPECT_EQ(store.deleteCookies([](const HttpCookie& c) {
                  return c.domain.find(".web.test") != std::string::npos && c.name.rfind("ick", 0) != 0;
              }),
              1u);
    EXPECT_EQ(names(store.cookies()), (std::vector<std::string>{"passToken", "userId", "ick_keep"}));
    store.deleteAllCookies();
    EXPECT_TRUE(store.cookies().empty());
}

// Without a usable Path the request path is cut at its last slash: "/app/home/list" gives
// "/app/home" and "/x/y" gives "/x". Without a Domain the cookie is host-only; a named domain is
// lowercased and gains a leading dot, except for an IP address. It must be the request's host or a
// parent of it, so iot.test cannot set a cookie for sg.iot.test. Spaces around name and value are
// trimmed, inner ones stay, and the value starts after the first equals sign.
TEST(CookieStore, ParsesSetCookieRelativeToTheRequestUrl) {
    struct Case {
        const char* header;
        const char* url;
        // When false, the header must be refused and the fields after it are not compared.
        bool taken;
        const char* name;
        const char* value;
        const char* domain;
        const char* path;
        bool secure;
        bool httpOnly;
    } cases[] = {
        {"serviceToken=abc", "https://iot.test/app/home/list", true, "serviceToken", "abc", "iot.test", "/app/home",
         false, false},
        {"a=b; Path=/; Domain=.iot.test; Secure; HttpOnly", "https://sg.iot.test/x", true, "a", "b", ".iot.test", "/",
         true, true},
        {"a=b; domain=IOT.TEST", "https://sg.iot.test/", true, "a", "b", ".iot.test", "/", false, false},
        {"a=b; Domain=sg.iot.test", "https://sg.iot.test/", true, "a", "b", ".sg.iot.test", "/", false, false},
        {" a = b c ;path=/p", "https://iot.test/", true, "a", "b c", "iot.test", "/p", false, false},
        {"a=b; Path=relative", "https://iot.test/x/y", true, "a", "b", "iot.test", "/x", false, false},
        {"a=", "https://iot.test/", true, "a", "", "iot.test", "/", false, false},
        {"a=b=c", "https://iot.test/", true, "a", "b=c", "iot.test", "/", false, false},
        {"a=b; Domain=", "https://iot.test/", true, "a", "b", "iot.test", "/", false, false},
        {"a=b; Domain=127.0.0.1", "http://127.0.0.1/", true, "a", "b", "127.0.0.1", "/", false, false},
        // Refused: no "=", an empty name, a foreign or too wide domain, Secure from plain http.
        {"novalue", "https://iot.test/", false, "", "", "", "", false, false},
        {"=b", "https://iot.test/", false, "", "", "", "", false, false},
        {"a=b; Domain=other.test", "https://iot.test/", false, "", "", "", "", false, false},
        {"a=b; Domain=sg.iot.test", "https://iot.test/", false, "", "", "", "", false, false},
        {"a=b; Domain=test", "https://iot.test/", false, "", "", "", "", false, false},
        {"a=b; Secure", "http://iot.test/", false, "", "", "", "", false, false},
        {"a=b\x01", "https://iot.test/", false, "", "", "", "", false, false},
    };
    for (const auto& c : cases) {
        auto parsed = CookieStore::parseSetCookie(c.header, U(c.url));
        ASSERT_EQ(parsed.has_value(), c.taken) << c.header;
        // A refused header has no cookie to look into, so the loop moves on to the next case.
        if (!parsed) continue;
        EXPECT_EQ(parsed->name, c.name) << c.header;
        EXPECT_EQ(parsed->value, c.value) << c.header;
        EXPECT_EQ(parsed->domain, c.domain) << c.header;
        EXPECT_EQ(parsed->path, c.path) << c.header;
        EXPECT_EQ(parsed->secure, c.secure) << c.header;
        EXPECT_EQ(parsed->httpOnly, c.httpOnly) << c.header;
        // No header in the table carries Max-Age or Expires, so every cookie parsed here must last
        // for the session.
        EXPECT_TRUE(parsed->isSessionOnly()) << c.header;
    }
}

TEST(CookieStore, ParsesTheCookieDateForms) {
    const double expected = 1445412480;  // 2015-10-21 07:28:00 UTC
    // The weekday may be long, short or absent, the year may have two digits (15 is read as 2015),
    // month names ignore case and single digits are accepted in the time.
    for (const char* text : {"Wed, 21 Oct 2015 07:28:00 GMT", "Wednesday, 21-Oct-15 07:28:00 GMT",
                             "Wed Oct 21 07:28:00 2015", "21 oct 2015 7:28:0"}) {
        EXPECT_EQ(CookieStore::parseCookieDate(text), expected) << text;
    }
    // A date without a time, or with a part out of range such as day 32 or hour 24, gives no value
    // at all instead of being rolled over to a neighbouring date.
    for (const char* bad : {"", "Wed, 21 Oct 2015", "Wed, 32 Oct 2015 07:28:00 GMT", "21 Foo 2015 07:28:00",
                            "21 Oct 1500 07:28:00", "21 Oct 2015 24:00:00"}) {
        EXPECT_FALSE(CookieStore::parseCookieDate(bad)) << bad;
    }
}

TEST(CookieStore, ExpiredCookiesVanishAndRemoveTheirNamesake) {
    ombrik::test::ManualTime clock;
    CookieStore store;
    auto url = U("https://iot.test/");
    // Headers arrive as separate list entries, so the comma inside an Expires date does not split
    // one.
    store.storeCookiesFromResponse({"session=1", "short=2; Max-Age=60", "dated=3; Expires=Wed, 21 Oct 2037 07:28:00 GMT"},
                                   url);
    EXPECT_EQ(store.cookieHeaderForUrl(url), "session=1; short=2; dated=3");
    auto stored = store.cookies();
    // Max-Age is turned into an absolute time when stored: the manual clock starts at
    // 1,700,000,000, and 60 seconds are added.
    EXPECT_EQ(stored[1].expiresDate, 1'700'000'060.0);

    // One second past the 60-second life of "short".
    clock.advance(61);
    EXPECT_EQ(store.cookieHeaderForUrl(url), "session=1; dated=3");
    // The expired cookie is gone from the list too, not merely held back from the header.
    EXPECT_EQ(store.cookies().size(), 2u);

    // Max-Age wins over Expires; zero or negative, or a past date, deletes.
    store.storeCookiesFromResponse({"session=x; Max-Age=0; Expires=Wed, 21 Oct 2037 07:28:00 GMT"}, url);
    store.storeCookiesFromResponse({"dated=x; Expires=Thu, 01 Jan 1970 00:00:01 GMT"}, url);
    EXPECT_EQ(store.cookieHeaderForUrl(url), "");
}

TEST(CookieStore, SharedStoreIsSafeFromManyThreads) {
    CookieStore store;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Takes t by value because the loop changes it while threads run. The store is shared by
        // reference, so the threads must be joined before it goes.
        threads.emplace_back([&store, t] {
            auto url = *Url::parse("https://iot.test/app");
            for (int i = 0; i < 200; ++i) {
                // The names run from c0 to c9 and are the same in all four threads, so 800 writes
                // compete for ten identities.
                store.setCookie(cookie("c" + std::to_string(i % 10), std::to_string(t), ".iot.test"));
                (void)store.cookieHeaderForUrl(url);
                if (i % 50 == 0) store.deleteCookies([](const HttpCookie& c) { return c.name == "c0"; });
            }
        });
    }
    for (auto& th : threads) th.join();
    // At most ten, not exactly ten, because a late deletion of c0 may come after the last write of
    // it.
    EXPECT_LE(store.cookies().size(), 10u);
}

TEST(CookieStore, SharedInstanceIsOne) { EXPECT_EQ(CookieStore::shared().get(), CookieStore::shared().get()); }
