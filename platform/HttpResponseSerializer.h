#pragma once

#include <optional>
#include <set>
#include <string>

#include "platform/Error.h"
#include "platform/HttpMessage.h"
#include "platform/Value.h"

namespace platform {

// Validates a reply and decodes its body. The plain form accepts the status
// codes 200 to 299 and any content type, and answers the body as data.
// Subclasses decode differently by overriding responseObjectForResponse();
// they call validateResponse() first as the plain form does.
//
// A rejected reply gives an error of kErrorDomain whose user info holds the
// failing reply's head (kFailingResponseKey, HttpResponse::toValue()) and
// its body (kFailingResponseDataKey, data), so that a caller can still read
// the status, the headers and the body:
// - a content type outside the accepted set: UrlError::kCannotDecodeContentData;
// - a status outside the accepted set: UrlError::kBadServerResponse, with
//   the content-type error, when there is one as well, nested under
//   UrlError::kUnderlyingErrorKey.
class HttpResponseSerializer {
public:
    static constexpr const char* kErrorDomain = "HttpResponseSerializationErrorDomain";
    static constexpr const char* kFailingResponseKey = "HttpResponseSerializationFailingResponse";
    static constexpr const char* kFailingResponseDataKey = "HttpResponseSerializationFailingResponseData";

    HttpResponseSerializer();
    virtual ~HttpResponseSerializer() = default;

    // None accepts every status (or every content type).
    const std::optional<std::set<int>>& acceptableStatusCodes() const { return statusCodes_; }
    void setAcceptableStatusCodes(std::optional<std::set<int>> codes) { statusCodes_ = std::move(codes); }
    const std::optional<std::set<std::string>>& acceptableContentTypes() const { return contentTypes_; }
    void setAcceptableContentTypes(std::optional<std::set<std::string>> types) { contentTypes_ = std::move(types); }

    // The status and content-type checks; ok when the reply passes both.
    virtual Status validateResponse(const HttpResponse& response, const Bytes& data) const;
    // The decoded reply: the plain form validates and answers the body as data.
    virtual Result<Value> responseObjectForResponse(const HttpResponse& response, const Bytes& data) const;
    // The same for a caller that has no further use for the body: a
    // serializer that first turns the body into another form (deciphers it,
    // say) may let it go before it reads that form. Here, as
    // responseObjectForResponse.
    virtual Result<Value> responseObjectTakingData(const HttpResponse& response, Bytes&& data) const;

    // The failing reply's head and body kept in an error's user info (or in
    // an error nested in it).
    static std::optional<HttpResponse> failingResponse(const Error& error);
    static std::optional<Bytes> failingResponseData(const Error& error);
    // Whether the error, or one nested in it, is this domain's rejection of
    // the status (kBadServerResponse) or the content type
    // (kCannotDecodeContentData).
    static bool isStatusOrContentTypeRejection(const Error& error);

    static std::set<int> statusRange(int first, int last);

private:
    std::optional<std::set<int>> statusCodes_;
    std::optional<std::set<std::string>> contentTypes_;
};

// Decodes a JSON body. Accepts "application/json", "text/json" and
// "text/javascript" by default. An empty body (or one made only of white
// space) decodes to null without error; a body that is not JSON gives the
// JSON reader's error with the validation error, if any, nested in it.
class JsonResponseSerializer : public HttpResponseSerializer {
public:
    JsonResponseSerializer();
    Result<Value> responseObjectForResponse(const HttpResponse& response, const Bytes& data) const override;
};

}  // namespace platform
