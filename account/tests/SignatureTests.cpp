/*
 * Pins down the request signature in two stages: first the plain text that is signed, then its
 * digest as Base64 of SHA-1. The text joins method, URL path, sorted key=value pairs and the
 * security with "&". Further tests check that a missing security is refused with a log line,
 * caught by a sink that collects messages, and that the digest helpers treat empty and absent
 * input as expected.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/KNPassportRequest.h"
#include "account/RYKNEnDecryptUtil.h"
#include "platform/Log.h"

using platform::Value;
using Text = std::optional<std::string>;

namespace {

Value params(std::initializer_list<std::pair<const char*, Value>> items) {
    Value d = Value::dictionary();
    for (const auto& [k, v] : items) d.set(k, v);
    return d;
}

// The list lives until the process ends, so a test that captures must clear it first.
std::vector<std::string>& capturedLines() {
    static std::vector<std::string> lines;
    return lines;
}

// Copies the message, because the view need not outlive the call. Level and the second argument
// are dropped, so tests can check only the text.
void capture(platform::log::Level, std::string_view, std::string_view message) {
    capturedLines().emplace_back(message);
}

}  // namespace

// An absent or empty method, URL or dictionary adds neither text nor separator, but a URL without
// a path adds an empty part, hence "POST&&k=v&sec". Keys sort by code unit: "Z" (0x5A), "_"
// (0x5F), "d" (0x64). The negative number is -(2^53 + 1), which a double cannot hold, so a detour
// through floating point would change its last digit. Decoding makes "c%2Fd" sign the same as
// "c/d".
TEST(Signature, SignedTextOrderAndPathRules) {
    struct Case {
        const char* name;
        Text method;
        Text url;
        Value params;
        const char* expected;
    } cases[] = {
        {"method only", "get", std::nullopt, Value(), "GET&sec"},
        {"rpc request", "post", "https://api.example/app/home/rpc/42",
         params({{"data", "d"}, {"_nonce", "n"}}), "POST&/app/home/rpc/42&_nonce=n&data=d&sec"},
        {"keys in code-unit order", "POST", "https://h/p", params({{"b", "1"}, {"A", "2"}, {"a", "3"}}),
         "POST&/p&A=2&a=3&b=1&sec"},
        {"upper case before underscore before lower case", std::nullopt, std::nullopt,
         params({{"data", "x"}, {"_nonce", "y"}, {"Zeta", "z"}}), "Zeta=z&_nonce=y&data=x&sec"},
        {"number value in decimal", std::nullopt, std::nullopt, params({{"k", 5}}), "k=5&sec"},
        {"negative 64-bit number", std::nullopt, std::nullopt, params({{"nonce", -9007199254740993LL}}),
         "nonce=-9007199254740993&sec"},
        {"query is not signed", "GET", "https://h/a/b?x=1#frag", Value(), "GET&/a/b&sec"},
        {"trailing slash dropped", "GET", "https://h/a/b/", Value(), "GET&/a/b&sec"},
        {"root path kept", "GET", "https://h/", Value(), "GET&/&sec"},
        {"no path leaves an empty part", "POST", "https://h", params({{"k", "v"}}), "POST&&k=v&sec"},
        {"percent escapes decoded", "GET", "https://h/a%20b/c%2Fd", Value(), "GET&/a b/c/d&sec"},
        {"bare path", "GET", "/pass/serviceLogin?sid=x", Value(), "GET&/pass/serviceLogin&sec"},
        {"empty method and url contribute nothing", "", "", params({{"k", "v"}}), "k=v&sec"},
        {"empty dictionary contributes nothing", "GET", std::nullopt, Value::dictionary(), "GET&sec"},
        {"keys and values are not encoded", std::nullopt, std::nullopt, params({{"a b", "c&d=e"}}),
         "a b=c&d=e&sec"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KNPassportRequest::signatureBaseString(c.method, c.url, c.params, "sec"), c.expected) << c.name;
    }
}

// These go through the full signing call, so a change in either the text or the digest breaks
// them. The first row signs "GET&sec", whose digest the helper test below expects too.
TEST(Signature, DigestVectors) {
    // Computed independently: Base64(SHA-1(text)).
    struct Case {
        Text method;
        Text url;
        Value params;
        const char* security;
        const char* expected;
    } cases[] = {
        {"GET", std::nullopt, Value(), "sec", "3h9ap8oSuhlAUQbiljdEk3wx5+Q="},
        {"POST", "https://api.example/app/home/rpc/42",
         params({{"data", "{\"id\":1}"}, {"_nonce", "AAAAAAAAAAAAAAAA"}}), "c2VjcmV0",
         "AZUnBNJsczKbt6ESnxbXFiJaOOQ="},
        // The client signature of the service-token step: no method, no URL.
        {std::nullopt, std::nullopt, params({{"nonce", "-42"}}), "c2VjcmV0", "5xiKJdhSYypT2eaBbf33+nV5OFU="},
    };
    for (const auto& c : cases) {
        auto signature = KNPassportRequest::generateSignatureWithMethod(c.method, c.url, c.params, c.security);
        ASSERT_TRUE(signature);
        EXPECT_EQ(*signature, c.expected);
        // SHA-1 gives 20 bytes: six groups of three make 24 characters, and the two bytes left
        // over make three more plus one "=", 28 in all.
        EXPECT_EQ(signature->size(), 28u);
        EXPECT_EQ(signature->back(), '=');
    }
}

// Absent and empty security are treated alike: no signature, and one line logged for each, so two
// in total.
TEST(Signature, MissingSecurityIsRefusedWithAConsoleLine) {
    platform::log::setSink(capture);
    capturedLines().clear();
    for (const Text& security : {Text(), Text("")}) {
        EXPECT_EQ(KNPassportRequest::generateSignatureWithMethod("GET", "https://h/p", Value(), security),
                  std::nullopt);
    }
    // Taken out before the assertions, since a failing ASSERT leaves the test at once and would
    // keep the capture installed for later tests.
    platform::log::setSink(nullptr);
    ASSERT_EQ(capturedLines().size(), 2u);
    EXPECT_EQ(capturedLines()[0], "security is not nullable");
}

// The hex forms differ in case, upper for MD5 and lower for SHA-1, so results must be compared as
// they are. In the NUL example the string is 12 bytes long, 7 of text, the NUL and 4 of tail, and
// only the first 7 are hashed.
TEST(RYKNEnDecryptUtil, Digests) {
    EXPECT_EQ(RYKNEnDecryptUtil::buildSHA1AndBase64("GET&sec"), "3h9ap8oSuhlAUQbiljdEk3wx5+Q=");
    // The text's bytes end at its first NUL.
    EXPECT_EQ(RYKNEnDecryptUtil::buildSHA1AndBase64(std::string("GET&sec\0tail", 12)),
              "3h9ap8oSuhlAUQbiljdEk3wx5+Q=");
    EXPECT_EQ(RYKNEnDecryptUtil::buildSHA1AndBase64(""), std::nullopt);
    EXPECT_EQ(RYKNEnDecryptUtil::buildSHA1AndBase64(std::nullopt), std::nullopt);

    EXPECT_EQ(RYKNEnDecryptUtil::md5String("Hello"), "8B1A9953C4611296A827ABF8C47804D7");
    EXPECT_EQ(RYKNEnDecryptUtil::md5String(""), std::nullopt);
    EXPECT_EQ(RYKNEnDecryptUtil::md5String(std::nullopt), std::nullopt);

    EXPECT_EQ(RYKNEnDecryptUtil::SHA1ForString("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(RYKNEnDecryptUtil::SHA1ForString(""), std::nullopt);
    EXPECT_EQ(RYKNEnDecryptUtil::SHA1For(platform::Bytes{'a', 'b', 'c'}),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
    // Unlike the string helpers, the byte form accepts empty input and returns the SHA-1 of zero
    // bytes; only an absent value gives nullopt.
    EXPECT_EQ(RYKNEnDecryptUtil::SHA1For(platform::Bytes{}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(RYKNEnDecryptUtil::SHA1For(std::nullopt), std::nullopt);
}
