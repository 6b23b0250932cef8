#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/CookieStore.h"
#include "platform/HttpMessage.h"
#include "platform/Value.h"

// What the account kit's web pages (the login page and the authorize dialog)
// do alike: the first request of a page and the redirect URI that ends it.
namespace RYWebPageLoading {

// GET of the server URL with the parameters as its query: "key=value" items
// in the dictionary's order, values percent-encoded, up to the first value
// that is not a non-empty text; "?" before them, or "&" when the URL has a
// query already. The cookies go in a Cookie header.
platform::HttpRequest loadRequest(const std::optional<std::string>& serverURL, const platform::Value& authParams,
                                  const std::vector<platform::HttpCookie>& cookies);

// When the URL about to load begins with the redirect URI: {"url": the URL,
// "query" and "fragment" when not empty}. None otherwise, and always none
// without a redirect URI.
std::optional<platform::Value> redirectInfo(const std::optional<std::string>& redirectURI, const std::string& url);

// The URL without its query and fragment, for a log line: those may carry an
// authorization code.
std::string loggableUrl(const std::string& url);

// Runs `work` now on the main thread, or queues it there from any other.
void onMainThread(std::function<void()> work);

}  // namespace RYWebPageLoading
