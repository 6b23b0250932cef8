/*
 * Decides whether an HTTP reply is acceptable and turns its body into a Value. Both serializers
 * run validateResponse() first; the base form then answers the raw bytes, while the JSON form
 * parses them. A rejection is an Error that carries the reply's URL, head and body in its user
 * info. The static readers at the end walk a chain of nested errors to get those back, so a caller
 * can reach them even after the rejection was wrapped in another error.
 */
#include "platform/HttpResponseSerializer.h"

#include <algorithm>

#include "platform/UrlError.h"

namespace platform {

namespace {

// Words for the error text, not for the wire. Exact codes are tried before the ranges, so 404
// gives "not found" and 418 falls through to "client error". "no error" is reached by a code such
// as 204 when the accepted set was narrowed to leave it out.
const char* reasonPhrase(int status) {
    switch (status) {
        case 400: return "bad request";
        case 401: return "unauthorized";
        case 403: return "forbidden";
        case 404: return "not found";
        case 405: return "method not allowed";
        case 408: return "request timed out";
        case 409: return "conflict";
        case 429: return "too many requests";
        case 500: return "internal server error";
        case 502: return "bad gateway";
        case 503: return "service unavailable";
        case 504: return "gateway timed out";
        default: break;
    }
    if (status >= 100 && status < 200) return "informational";
    if (status >= 300 && status < 400) return "redirected";
    if (status >= 400 && status < 500) return "client error";
    if (status >= 500 && status < 600) return "server error";
    return "no error";
}

Error rejection(std::int64_t code, const std::string& description, const HttpResponse& response, const Bytes& data) {
    Value info = Value::dictionary();
    info.set(Error::kLocalizedDescriptionKey, description);
    info.set(UrlError::kFailingUrlKey, response.url);
    info.set(HttpResponseSerializer::kFailingResponseKey, response.toValue());
    info.set(HttpResponseSerializer::kFailingResponseDataKey, Value(data));
    return Error(HttpResponseSerializer::kErrorDomain, code, std::move(info));
}

// True for an empty body as well, since all_of holds on an empty range; the JSON decoder relies on
// this to treat both cases alike.
bool onlyWhiteSpace(const Bytes& data) {
    return std::all_of(data.begin(), data.end(), [](std::uint8_t b) {
        return b == ' ' || b == '\t' || b == '\r' || b == '\n';
    });
}

}  // namespace

HttpResponseSerializer::HttpResponseSerializer() : statusCodes_(statusRange(200, 299)) {}

std::set<int> HttpResponseSerializer::statusRange(int first, int last) {
    std::set<int> codes;
    for (int c = first; c <= last; ++c) codes.insert(c);
    return codes;
}

// A 404 with an HTML body, checked against the JSON types, fails both checks: the result is the
// status error "Request failed: not found (404)" with the content-type error nested in it.
Status HttpResponseSerializer::validateResponse(const HttpResponse& response, const Bytes& data) const {
    std::optional<Error> error;
    std::string mime = response.mimeType();
    // A reply with neither a type nor a body passes, as a 204 often looks. An empty body that does
    // name an unaccepted type is still rejected.
    if (contentTypes_ && !contentTypes_->count(mime) && !(mime.empty() && data.empty())) {
        error = rejection(UrlError::kCannotDecodeContentData,
                          "Request failed: unacceptable content-type: " + (mime.empty() ? "(none)" : mime), response,
                          data);
    }
    if (statusCodes_ && !statusCodes_->count(response.statusCode)) {
        Error statusError = rejection(UrlError::kBadServerResponse,
                                      "Request failed: " + std::string(reasonPhrase(response.statusCode)) + " (" +
                                          std::to_string(response.statusCode) + ")",
                                      response, data);
        // The content type is checked first so that its error exists by now and can go under the
        // status error, which is the one callers see outermost.
        error = error ? withUnderlyingError(statusError, *error) : statusError;
    }
    if (error) return *error;
    return {};
}

Result<Value> HttpResponseSerializer::responseObjectForResponse(const HttpResponse& response, const Bytes& data) const {
    if (auto valid = validateResponse(response, data); !valid) return valid.error();
    return Value(data);
}

// The named parameter is an lvalue here, so nothing is moved out of it. The call is virtual: a
// subclass that overrides just responseObjectForResponse() gets its own decoding through this
// entry too.
Result<Value> HttpResponseSerializer::responseObjectTakingData(const HttpResponse& response, Bytes&& data) const {
    return responseObjectForResponse(response, data);
}

std::optional<HttpResponse> HttpResponseSerializer::failingResponse(const Error& error) {
    std::optional<Error> current = error;
    // The outermost error holding the key wins. The depth limit ends the walk after 32 errors,
    // however long the chain is.
    for (int depth = 0; current && depth < 32; ++depth) {
        if (const Value* v = current->userInfo().find(kFailingResponseKey)) return HttpResponse::fromValue(*v);
        current = underlyingError(*current);
    }
    return std::nullopt;
}

std::optional<Bytes> HttpResponseSerializer::failingResponseData(const Error& error) {
    std::optional<Error> current = error;
    for (int depth = 0; current && depth < 32; ++depth) {
        if (const Bytes* data = current->userInfo().getData(kFailingResponseDataKey)) return *data;
        current = underlyingError(*current);
    }
    return std::nullopt;
}

bool HttpResponseSerializer::isStatusOrContentTypeRejection(const Error& error) {
    return errorChainContains(error, kErrorDomain, UrlError::kBadServerResponse) ||
           errorChainContains(error, kErrorDomain, UrlError::kCannotDecodeContentData);
}

JsonResponseSerializer::JsonResponseSerializer() {
    setAcceptableContentTypes(std::set<std::string>{"application/json", "text/json", "text/javascript"});
}

Result<Value> JsonResponseSerializer::responseObjectForResponse(const HttpResponse& response, const Bytes& data) const {
    auto valid = validateResponse(response, data);
    // A rejected status or type ends here without parsing. Another validation error, which an
    // override of validateResponse() may give, lets the body be read first, so that a parse
    // failure can be reported with that error nested in it.
    if (!valid && isStatusOrContentTypeRejection(valid.error())) return valid.error();
    if (onlyWhiteSpace(data)) {
        if (!valid) return valid.error();
        return Value();
    }
    auto parsed = Value::fromJson(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (!parsed) return valid ? parsed.error() : withUnderlyingError(parsed.error(), valid.error());
    if (!valid) return valid.error();
    return parsed;
}

}  // namespace platform
