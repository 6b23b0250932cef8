#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "platform/Error.h"
#include "platform/HttpMessage.h"
#include "platform/Url.h"
#include "platform/Value.h"

namespace platform {

// Turns (method, URL, parameters, headers) into a request. The plain form
// puts the parameters in the query of GET, HEAD and DELETE requests and in a
// URL-encoded form body otherwise. Subclasses change what the parameters
// become by overriding requestBySerializingRequest().
//
// Parameters are a dictionary. Texts go as they are, numbers in decimal,
// booleans as 1 and 0; a nested dictionary gives "key[sub]" items and a list
// "key[]" items; data and dates can't be encoded and give an error. Items
// come in the dictionary's order (sorted keys); keys and values are
// percent-encoded with the unreserved set.
class HttpRequestSerializer {
public:
    static constexpr const char* kErrorDomain = "HttpRequestSerializationErrorDomain";
    static constexpr std::int64_t kCannotEncodeParameters = 1;

    HttpRequestSerializer();
    virtual ~HttpRequestSerializer() = default;

    // Header fields added to every request that doesn't set them itself.
    const HttpHeaders& httpRequestHeaders() const { return headers_; }
    void setValueForHttpHeaderField(const std::string& value, const std::string& field);
    void removeHttpHeaderField(const std::string& field);
    std::optional<std::string> valueForHttpHeaderField(const std::string& field) const;

    double timeoutInterval() const { return timeout_; }
    void setTimeoutInterval(double seconds) { timeout_ = seconds; }
    bool httpShouldHandleCookies() const { return handleCookies_; }
    void setHttpShouldHandleCookies(bool handle) { handleCookies_ = handle; }

    const std::set<std::string>& methodsEncodingParametersInUri() const { return queryMethods_; }
    void setMethodsEncodingParametersInUri(std::set<std::string> methods) { queryMethods_ = std::move(methods); }

    // Replaces the query-string encoding of the parameters.
    using QueryStringSerializer = std::function<Result<std::string>(const Value& parameters)>;
    void setQueryStringSerialization(QueryStringSerializer serializer) { queryStringSerializer_ = std::move(serializer); }

    // A new request for the method and URL, with this serializer's headers,
    // time-out and cookie choice, and the parameters serialized into it. A
    // URL that doesn't parse gives UrlError::kBadUrl.
    Result<HttpRequest> requestWithMethod(const std::string& method, const std::string& url,
                                          const Value& parameters) const;

    // Adds the default headers the request lacks and serializes the
    // parameters into its query or body.
    virtual Result<HttpRequest> requestBySerializingRequest(const HttpRequest& request, const Value& parameters) const;

    // The parameters as "k=v&k2=v2" (the custom encoding when one is set).
    Result<std::string> queryString(const Value& parameters) const;

    // The standard form encoding of a dictionary of parameters.
    static Result<url::QueryItems> formItems(const Value& parameters);
    static Result<std::string> formEncodedString(const Value& parameters);

protected:
    // Default headers, query or body: the shared part of every subclass.
    Result<HttpRequest> applyDefaults(const HttpRequest& request) const;
    bool encodesParametersInUri(const std::string& method) const { return queryMethods_.count(method) > 0; }
    Result<HttpRequest> withQuery(const HttpRequest& request, const Value& parameters) const;

private:
    HttpHeaders headers_;
    double timeout_ = 60;
    bool handleCookies_ = true;
    std::set<std::string> queryMethods_ = {"GET", "HEAD", "DELETE"};
    QueryStringSerializer queryStringSerializer_;
};

// Parameters as a JSON body ("application/json") for the methods that carry
// a body; the query-string methods behave as in the plain form.
class JsonRequestSerializer : public HttpRequestSerializer {
public:
    Result<HttpRequest> requestBySerializingRequest(const HttpRequest& request, const Value& parameters) const override;
};

}  // namespace platform
