// URLs and their escapes, as they come in Location headers, redirects and
// configuration. A parsed URL written back as text must parse to the same
// parts; a reference resolved against a base must give a URL that does too;
// percent-decoding must give valid UTF-8 that encodes and decodes back.

#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/Url.h"

namespace {

using platform::Url;

bool sameParts(const Url& a, const Url& b) {
    return a.scheme() == b.scheme() && a.user() == b.user() && a.password() == b.password() &&
           a.host() == b.host() && a.port() == b.port() && a.path() == b.path() && a.query() == b.query() &&
           a.fragment() == b.fragment();
}

void checkRebuilds(const Url& url, const char* what) {
    const std::string text = url.absoluteString();
    auto again = Url::parse(text);
    fuzz::check(again.has_value(), what);
    fuzz::check(sameParts(*again, url), what);
    fuzz::check(again->absoluteString() == text, what);
    (void)url.hostAndPort();
    (void)url.requestTarget();
    (void)url.effectivePort();
    (void)url.hostIsIpAddress();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::textOf(data, size);

    if (auto url = Url::parse(text)) {
        checkRebuilds(*url, "a parsed URL rebuilds to the same parts");
    }

    static const Url base = *Url::parse("https://user:pw@www.example.com:8443/a/b/c?q=1#frag");
    if (auto resolved = base.resolve(text)) {
        checkRebuilds(*resolved, "a resolved reference rebuilds to the same parts");
    }

    if (auto decoded = platform::url::percentDecode(text)) {
        fuzz::check(platform::url::isValidUtf8(*decoded), "percent-decoding gives UTF-8");
        const std::string encoded = platform::url::percentEncode(*decoded);
        auto back = platform::url::percentDecode(encoded);
        fuzz::check(back.has_value() && *back == *decoded, "percent-encoding decodes back");
    }

    for (const auto& [key, value] : platform::url::parseQuery(text, size % 2 == 0)) {
        (void)key;
        (void)value;
    }
    return 0;
}
