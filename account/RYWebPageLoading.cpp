/*
 * Turns the server URL, parameters and cookies into a page's first GET, and recognises the
 * redirect URI that ends the page. The functions keep no state, so both kinds of page can share
 * them.
 */
#include "account/RYWebPageLoading.h"

#include "account/KNPassportRequest.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/Url.h"

namespace RYWebPageLoading {

platform::HttpRequest loadRequest(const std::optional<std::string>& serverURL, const platform::Value& authParams,
                                  const std::vector<platform::HttpCookie>& cookies) {
    std::string address = serverURL.value_or("");
    std::string query;
    if (const platform::Dictionary* params = authParams.asDictionary()) {
        for (const auto& [key, value] : *params) {
            const std::string* text = value.asString();
            // Leaves the loop, not just this item: if the dictionary yields a="1", b=5 and c="3",
            // the number ends the query at "a=1" and c is not sent.
            if (!text || text->empty()) break;
            if (!query.empty()) query += "&";
            query += key + "=" + KNPassportRequest::urlEncode(*text);
        }
    }
    // A URL that has a query already gets "&", not a second "?".
    if (!query.empty()) address += (address.find('?') == std::string::npos ? "?" : "&") + query;
    platform::HttpRequest request;
    request.method = "GET";
    request.url = address;
    if (!cookies.empty()) request.headers.add("Cookie", platform::CookieStore::cookieHeader(cookies));
    return request;
}

std::optional<platform::Value> redirectInfo(const std::optional<std::string>& redirectURI, const std::string& url) {
    // rfind at position 0 can match only at the start, which makes this a prefix test. An empty
    // URI is turned away first because it would match every URL.
    if (!redirectURI || redirectURI->empty() || url.rfind(*redirectURI, 0) != 0) return std::nullopt;
    platform::Value info = platform::Value::dictionary();
    info.set("url", url);
    // A URL that does not parse still counts as the redirect; the info then holds "url" alone.
    if (auto parsed = platform::Url::parse(url)) {
        if (parsed->query() && !parsed->query()->empty()) info.set("query", *parsed->query());
        if (parsed->fragment() && !parsed->fragment()->empty()) info.set("fragment", *parsed->fragment());
    }
    return info;
}

std::string loggableUrl(const std::string& url) {
    const auto end = url.find_first_of("?#");
    return end == std::string::npos ? url : url.substr(0, end);
}

void onMainThread(std::function<void()> work) {
    if (platform::RunLoop::isMainThread()) {
        // On the main thread the work has finished when this returns; from another thread it may
        // not have started.
        work();
    } else {
        platform::DispatchQueue::main()->async(std::move(work));
    }
}

}  // namespace RYWebPageLoading
