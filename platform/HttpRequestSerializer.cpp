/*
 * Builds HTTP requests from a method, a URL and a parameter Value. requestWithMethod checks the
 * URL and fills in the settings, then requestBySerializingRequest adds the default headers and
 * puts the parameters in the query or the body, depending on the method. The form version flattens
 * nested parameters into bracketed keys; JsonRequestSerializer writes a JSON body but shares the
 * query path. Failures travel back as the error of a Result, so no half-built request reaches the
 * caller.
 */
#include "platform/HttpRequestSerializer.h"

#include <charconv>

#include "platform/UrlError.h"

namespace platform {

namespace {

Error encodingError(const std::string& what) {
    Value info = Value::dictionary();
    info.set(Error::kLocalizedDescriptionKey, "The parameters can't be encoded: " + what);
    return Error(HttpRequestSerializer::kErrorDomain, HttpRequestSerializer::kCannotEncodeParameters, std::move(info));
}

// Null becomes an empty string, so its key is still sent, and booleans become 1 or 0. A type
// without a case here gives nullopt, which makes flatten refuse the whole parameter set.
std::optional<std::string> scalarText(const Value& value) {
    switch (value.type()) {
        case Value::Type::Null:
            return std::string();
        case Value::Type::Bool:
            return std::string(*value.asBool() ? "1" : "0");
        case Value::Type::Int:
            return std::to_string(*value.asInt());
        case Value::Type::UInt:
            return std::to_string(*value.asUInt());
        case Value::Type::Double: {
            char buffer[64];
            // to_chars writes the shortest digits that read back as the same double, whatever the
            // locale, so 0.5 gives "0.5". It adds no terminating zero, hence the string is built
            // up to result.ptr.
            auto result = std::to_chars(buffer, buffer + sizeof buffer, *value.asDouble());
            return std::string(buffer, result.ptr);
        }
        case Value::Type::String:
            return *value.asString();
        default:
            return std::nullopt;
    }
}

// Walks the value depth first and adds one item per scalar: {"a": {"b": [1, 2]}} gives a[b][]=1
// and a[b][]=2. Empty dictionaries and lists add nothing. On false, out may already hold some
// items, so the caller must discard it.
bool flatten(const std::string& key, const Value& value, url::QueryItems& out, int depth) {
    // Bounds the recursion. The top dictionary has depth 0, so a value 32 levels below it still
    // passes and one at 33 fails the encoding.
    if (depth > 32) return false;
    if (const auto* dict = value.asDictionary()) {
        for (const auto& [k, v] : *dict) {
            // The empty key marks the top level, where a name stands bare: "a", not "[a]".
            if (!flatten(key.empty() ? k : key + "[" + k + "]", v, out, depth + 1)) return false;
        }
        return true;
    }
    if (const auto* list = value.asList()) {
        for (const auto& v : *list) {
            if (!flatten(key + "[]", v, out, depth + 1)) return false;
        }
        return true;
    }
    auto text = scalarText(value);
    if (!text) return false;
    out.emplace_back(key, *text);
    return true;
}

// An empty list doesn't count as empty here; it goes on to formItems, which refuses anything but
// null or a dictionary.
bool isEmptyParameters(const Value& parameters) {
    return parameters.isNull() || (parameters.isDictionary() && parameters.empty());
}

std::string appendQueryBeforeFragment(const std::string& url, const std::string& query) {
    auto hash = url.find('#');
    // The query has to come before the fragment, so the URL is split at '#': "/p#top" gives "/p"
    // and "#top", and the fragment goes back on after the query. Without '#', substr takes the
    // whole URL.
    std::string base = url.substr(0, hash);
    std::string fragment = hash == std::string::npos ? std::string() : url.substr(hash);
    return url::appendQuery(base, query) + fragment;
}

}  // namespace

HttpRequestSerializer::HttpRequestSerializer() = default;

void HttpRequestSerializer::setValueForHttpHeaderField(const std::string& value, const std::string& field) {
    headers_.set(field, value);
}

void HttpRequestSerializer::removeHttpHeaderField(const std::string& field) { headers_.remove(field); }

std::optional<std::string> HttpRequestSerializer::valueForHttpHeaderField(const std::string& field) const {
    return headers_.value(field);
}

Result<HttpRequest> HttpRequestSerializer::requestWithMethod(const std::string& method, const std::string& url,
                                                             const Value& parameters) const {
    // The parsed form serves only as a check; the request keeps the URL text as given.
    if (!Url::parse(url)) return UrlError::make(UrlError::kBadUrl, "The URL is not valid.", url);
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.timeout = timeout_;
    request.shouldHandleCookies = handleCookies_;
    return requestBySerializingRequest(request, parameters);
}

Result<HttpRequest> HttpRequestSerializer::applyDefaults(const HttpRequest& request) const {
    HttpRequest out = request;
    for (const auto& [name, value] : headers_.fields()) {
        // A header already on the request wins over the default of the same name, compared without
        // regard to case.
        if (!out.headers.contains(name)) out.headers.add(name, value);
    }
    return out;
}

Result<std::string> HttpRequestSerializer::queryString(const Value& parameters) const {
    // An installed serializer replaces the form encoding entirely, for queries and form bodies
    // alike, and receives the parameters unchecked.
    if (queryStringSerializer_) return queryStringSerializer_(parameters);
    return formEncodedString(parameters);
}

Result<url::QueryItems> HttpRequestSerializer::formItems(const Value& parameters) {
    url::QueryItems items;
    // Null means no parameters and succeeds with no items, unlike other values that aren't
    // dictionaries.
    if (parameters.isNull()) return items;
    if (!parameters.isDictionary()) return encodingError("they are not a dictionary");
    if (!flatten("", parameters, items, 0)) return encodingError("a value has no text form");
    return items;
}

Result<std::string> HttpRequestSerializer::formEncodedString(const Value& parameters) {
    auto items = formItems(parameters);
    if (!items) return items.error();
    return url::buildQuery(*items, url::unreservedCharacters(), &url::unreservedCharacters());
}

Result<HttpRequest> HttpRequestSerializer::withQuery(const HttpRequest& request, const Value& parameters) const {
    HttpRequest out = request;
    // An installed query serializer is called even without parameters, since it may produce a
    // query of its own.
    if (isEmptyParameters(parameters) && !queryStringSerializer_) return out;
    auto query = queryString(parameters);
    if (!query) return query.error();
    // An empty query leaves the URL exactly as it was.
    if (!query->empty()) out.url = appendQueryBeforeFragment(out.url, *query);
    return out;
}

Result<HttpRequest> HttpRequestSerializer::requestBySerializingRequest(const HttpRequest& request,
                                                                       const Value& parameters) const {
    auto prepared = applyDefaults(request);
    if (!prepared) return prepared;
    if (encodesParametersInUri(prepared->method)) return withQuery(*prepared, parameters);
    // Returning here keeps the body and Content-Type the request already had; going on would
    // overwrite the body with an empty one.
    if (isEmptyParameters(parameters) && !queryStringSerializer_) return prepared;
    auto body = queryString(parameters);
    if (!body) return body.error();
    HttpRequest out = std::move(*prepared);
    // Defaults were merged in above, so a Content-Type from either the request or the serializer's
    // headers takes precedence over this one.
    if (!out.headers.contains("Content-Type")) out.headers.set("Content-Type", "application/x-www-form-urlencoded");
    out.body.assign(body->begin(), body->end());
    return out;
}

Result<HttpRequest> JsonRequestSerializer::requestBySerializingRequest(const HttpRequest& request,
                                                                       const Value& parameters) const {
    auto prepared = applyDefaults(request);
    if (!prepared) return prepared;
    if (encodesParametersInUri(prepared->method)) return withQuery(*prepared, parameters);
    // Only null leaves the body alone. An empty dictionary is still written as JSON, whereas the
    // form version skips it.
    if (parameters.isNull()) return prepared;
    auto json = parameters.toJson();
    // Wraps the JSON error's text in the same domain and code as form failures, so callers can
    // handle both alike.
    if (!json) return encodingError(json.error().localizedDescription());
    HttpRequest out = std::move(*prepared);
    if (!out.headers.contains("Content-Type")) out.headers.set("Content-Type", "application/json");
    out.body.assign(json->begin(), json->end());
    return out;
}

}  // namespace platform
