/*
 * Checks URL parsing, reference resolution, percent-encoding and query building against fixed
 * strings, with no network involved. Parsing and decoding yield an empty result for bad input, so
 * the tests check for a value before reading its parts. The encoding tests differ mainly in the
 * character set passed in, which names the characters left unescaped; the query helpers build on
 * the same sets.
 */
#include <gtest/gtest.h>

#include "platform/Url.h"

using platform::Url;
namespace url = platform::url;

TEST(Url, ParsesItsParts) {
    // Scheme and host are lowered, while the user, path and query keep their spelling. Escapes
    // stay undecoded: %20 is still %20 in query().
    auto u = Url::parse("HTTPS://user:pw@Sg.IoT.test:8443/app/home/rpc/abc?x=1&y=%20#frag");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme(), "https");
    EXPECT_EQ(u->user(), "user");
    EXPECT_EQ(u->password(), "pw");
    EXPECT_EQ(u->host(), "sg.iot.test");
    EXPECT_EQ(u->port(), 8443);
    EXPECT_EQ(u->path(), "/app/home/rpc/abc");
    EXPECT_EQ(u->query(), "x=1&y=%20");
    EXPECT_EQ(u->fragment(), "frag");
    // What goes into an HTTP request line: path and query, without the fragment.
    EXPECT_EQ(u->requestTarget(), "/app/home/rpc/abc?x=1&y=%20");
    EXPECT_EQ(u->absoluteString(), "https://user:pw@sg.iot.test:8443/app/home/rpc/abc?x=1&y=%20#frag");

    auto plain = Url::parse("http://127.0.0.1");
    ASSERT_TRUE(plain);
    // With no port in the text, the scheme's default applies: 80 for http and 443 for https.
    EXPECT_EQ(plain->effectivePort(), 80);
    EXPECT_EQ(plain->path(), "");
    // The path itself stays empty, but a request line needs at least a slash.
    EXPECT_EQ(plain->requestTarget(), "/");
    EXPECT_FALSE(plain->query());
    EXPECT_TRUE(plain->hostIsIpAddress());

    auto v6 = Url::parse("https://[::1]:9/x");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host(), "::1");
    EXPECT_TRUE(v6->hostIsIpAddress());
    // host() drops the brackets; they return here, where the port's colon would otherwise run into
    // the address.
    EXPECT_EQ(v6->hostAndPort(), "[::1]:9");
    EXPECT_EQ(Url::parse("https://iot.test/")->effectivePort(), 443);
    EXPECT_EQ(Url::parse("https://iot.test?a=b")->query(), "a=b");
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
    // Among these are a missing scheme or host, a single slash, ports 0 and 65536 on either side
    // of the valid range, raw spaces and control characters, an unclosed bracket and a non-ASCII
    // host.
    for (const char* text : {"", "iot.test/app", "/pass/serviceLogin", "https:/iot.test", "https://iot.test:0/",
                             "https://iot.test:65536/", "https://iot.test:8a/", "https://io t.test/",
                             "https://iot.test/a b", "https://iot.test/\n", "http:///path", "https://[::1/",
                             "https://ex\xC3\xA9.test/"}) {
        EXPECT_FALSE(Url::parse(text)) << text;
    }
}

TEST(Url, ResolvesReferencesLikeABrowser) {
    auto base = Url::parse("https://iot.test/a/b/c?q=1#f");
    ASSERT_TRUE(base);
    // The base path's last segment "c" is replaced, so "d" gives /a/b/d. Surplus ".." steps stop
    // at the root, "?..." keeps the path, and "#g" keeps the query as well.
    struct Case {
        const char* reference;
        const char* expected;
    } cases[] = {
        {"d", "https://iot.test/a/b/d"},
        {"./d?x=2", "https://iot.test/a/b/d?x=2"},
        {"../d", "https://iot.test/a/d"},
        {"../../../d", "https://iot.test/d"},
        {"/login", "https://iot.test/login"},
        {"?only=query", "https://iot.test/a/b/c?only=query"},
        {"#g", "https://iot.test/a/b/c?q=1#g"},
        {"//account.test/x", "https://account.test/x"},
        {"http://other.test:81/y", "http://other.test:81/y"},
        {"/a/./b/../z", "https://iot.test/a/z"},
    };
    for (const auto& c : cases) {
        auto resolved = base->resolve(c.reference);
        ASSERT_TRUE(resolved) << c.reference;
        EXPECT_EQ(resolved->absoluteString(), c.expected) << c.reference;
    }
    // A base with an empty path still needs a slash between host and reference.
    EXPECT_EQ(Url::parse("https://iot.test")->resolve("x")->absoluteString(), "https://iot.test/x");
    EXPECT_FALSE(base->resolve("/bad path"));
}

TEST(PercentEncoding, UnreservedSetEscapesEveryReservedCharacter) {
    // Values in queries and forms: only letters, digits and -._~ stay.
    EXPECT_EQ(url::percentEncode("a b&c=d"), "a%20b%26c%3Dd");
    EXPECT_EQ(url::percentEncode("+/="), "%2B%2F%3D");
    // The percent sign is escaped too, so encoding text that is already encoded would escape it
    // twice.
    EXPECT_EQ(url::percentEncode(":/?#[]@!$&'()*+,;=%"), "%3A%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%25");
    EXPECT_EQ(url::percentEncode("AZaz09-._~"), "AZaz09-._~");
    // Escaping works byte by byte, so one character of three UTF-8 bytes gives three escapes.
    EXPECT_EQ(url::percentEncode("\xE2\x80\x99"), "%E2%80%99");  // the typographic apostrophe
    EXPECT_EQ(url::percentEncode("\xE4\xB8\xAD"), "%E4%B8%AD");
    EXPECT_EQ(url::percentEncode(""), "");
}

TEST(PercentEncoding, TheOtherSetsKeepTheirDelimiters) {
    EXPECT_EQ(url::percentEncode("a/b?c=d&e f", url::queryAllowedCharacters()), "a/b?c=d&e%20f");
    // A '?' would end the path, so this set escapes it while the query set above keeps it.
    EXPECT_EQ(url::percentEncode("/p a/t?h", url::pathAllowedCharacters()), "/p%20a/t%3Fh");
    // A whole URL keeps its structure and its existing escapes.
    EXPECT_EQ(url::percentEncode("https://h.test/a b?x=%20&y=\xC3\xA9#f", url::urlAllowedCharacters()),
              "https://h.test/a%20b?x=%20&y=%C3%A9#f");
    // A query-set minus the delimiters is the unreserved set.
    auto strict = url::queryAllowedCharacters().removing(":#[]@?/").removing("!$&'()*+,;=");
    EXPECT_EQ(url::percentEncode("a b&c/d", strict), url::percentEncode("a b&c/d"));
}

TEST(PercentEncoding, DecodingRefusesMalformedEscapesAndBadUtf8) {
    EXPECT_EQ(url::percentDecode("a%20b%26c%3Dd"), "a b&c=d");
    // Plus is an ordinary character here; only parseQuery() can turn it into a space.
    EXPECT_EQ(url::percentDecode("1+1"), "1+1");
    EXPECT_EQ(url::percentDecode("%e4%b8%ad"), "\xE4\xB8\xAD");
    EXPECT_EQ(url::percentDecode(""), "");
    // First come cut-off and non-hex escapes, then invalid UTF-8: a byte that never occurs, a
    // missing continuation byte, a surrogate and an overlong form.
    for (const char* bad : {"%", "%2", "%zz", "abc%4", "%FF", "%C3%28", "%ED%A0%80", "%C0%AF"}) {
        EXPECT_FALSE(url::percentDecode(bad)) << bad;
    }
}

TEST(Query, BuildsAppendsAndParses) {
    // The order is kept, not sorted: "b" stays ahead of "a".
    url::QueryItems items = {{"b", "x y"}, {"a", "1&2"}, {"k y", "v"}};
    EXPECT_EQ(url::buildQuery(items), "b=x%20y&a=1%262&k y=v");  // keys stay as they are unless asked
    // The third argument is the set for keys; passing it turns "k y" into "k%20y".
    EXPECT_EQ(url::buildQuery(items, url::unreservedCharacters(), &url::unreservedCharacters()),
              "b=x%20y&a=1%262&k%20y=v");
    EXPECT_EQ(url::buildQuery({}), "");
    EXPECT_EQ(url::appendQuery("https://a.test/p", "x=1"), "https://a.test/p?x=1");
    // The joining character depends on whether the URL already has a query.
    EXPECT_EQ(url::appendQuery("https://a.test/p?y=2", "x=1"), "https://a.test/p?y=2&x=1");
    EXPECT_EQ(url::appendQuery("https://a.test/p", ""), "https://a.test/p?");

    // The empty piece between the two ampersands is skipped, so four items remain, and "c" without
    // '=' gets an empty value. The flag makes '+' a space, as in form data.
    auto parsed = url::parseQuery("a=1&b=x%20y&&c&d=a+b", true);
    ASSERT_EQ(parsed.size(), 4u);
    EXPECT_EQ(parsed[0], (std::pair<std::string, std::string>{"a", "1"}));
    EXPECT_EQ(parsed[1], (std::pair<std::string, std::string>{"b", "x y"}));
    EXPECT_EQ(parsed[2], (std::pair<std::string, std::string>{"c", ""}));
    EXPECT_EQ(parsed[3], (std::pair<std::string, std::string>{"d", "a b"}));
    EXPECT_EQ(url::parseQuery("d=a+b")[0].second, "a+b");
}
