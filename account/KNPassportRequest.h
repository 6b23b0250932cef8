#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/CookieStore.h"
#include "platform/Error.h"
#include "platform/HttpMessage.h"
#include "platform/Value.h"

class KNPassportRequestDelegate;
class KNPassportURLConnectionAndDelegate;
class RYEnDecryptCoder;

// One request of the account kit to the account service: a URL, a method, a
// parameter dictionary, cookies, header fields and an optional string coder.
// The parameters become the query of a GET or the form body of any other
// method; a coder encrypts their values, a security signs them. The request
// hands itself to its connection holder, which runs it and reports to the
// request delegate on a queue of the connection's own.
class KNPassportRequest : public std::enable_shared_from_this<KNPassportRequest> {
public:
    using Text = std::optional<std::string>;
    using Cookies = std::vector<platform::HttpCookie>;

    static constexpr const char* kGET = "GET";
    static constexpr const char* kPOST = "POST";
    static constexpr const char* kSignatureKey = "signature";
    // Seconds without a complete reply before the request fails.
    static constexpr double kTimeoutSeconds = 60;

    // The designated initializer: keeps the URL, method, parameters, cookies,
    // headers and holder, and becomes the holder's request.
    static std::shared_ptr<KNPassportRequest> initWithWithParams(
        platform::Value params, Text httpMethod, Cookies cookies,
        std::shared_ptr<KNPassportURLConnectionAndDelegate> connectionHolder, Text requestURL,
        platform::HttpHeaders httpHeaders);
    // A new holder for the delegate, then the designated initializer.
    static std::shared_ptr<KNPassportRequest> initWithWithParams(
        platform::Value params, Text httpMethod, Cookies cookies,
        std::shared_ptr<KNPassportRequestDelegate> delegate, Text requestURL, platform::HttpHeaders httpHeaders);
    static std::shared_ptr<KNPassportRequest> initWithWithParams(platform::Value params, Text httpMethod,
                                                                 Cookies cookies,
                                                                 std::shared_ptr<KNPassportRequestDelegate> delegate,
                                                                 Text requestURL);
    // A new request without extra header fields.
    static std::shared_ptr<KNPassportRequest> requestWithParams(platform::Value params, Text httpMethod,
                                                                Cookies cookies,
                                                                std::shared_ptr<KNPassportRequestDelegate> delegate,
                                                                Text requestURL);

    // With a coder: the coder is kept for the reply, and every text parameter
    // but "signature" is replaced by its encrypted form. With a non-empty
    // security: the (encrypted) parameters are signed and the signature is
    // stored under "signature". Answers false when a value could not be
    // encrypted: the request then fails when it connects, and the plain value
    // is never sent.
    bool cryptWithCoder(std::shared_ptr<RYEnDecryptCoder> coder, const Text& security);

    // Builds the URL request and starts the connection. The delegate hears
    // requestLoading at once, on this thread; everything else arrives on the
    // connection's queue.
    void connect();

    // The parameters as a form body: "k=v&k2=v2", values percent-encoded.
    platform::Bytes generatePostBody() const;
    static void appendUTF8Body(platform::Bytes& body, const std::string& text);
    // Whether the URL is an https one (compared without regard to case).
    bool isHTTPS() const;
    // Whether a URL that a reply hands out (the service-token step) may be
    // followed with the login's proof: HTTPS, to a host inside one of the
    // domains (a host name, or a parent domain with or without its leading
    // dot; a port is ignored). The account kit and the cloud engine both
    // follow such steps only through this check.
    static bool isAllowedStepURL(const std::string& url, const std::vector<std::string>& domains);

    // The URL followed by "?" (or "&" when it has a query already) and the
    // parameters as "k=v" items joined by "&"; values percent-encoded with the
    // unreserved set, keys as they are. Data values are left out.
    static std::string serializeURL(const std::string& url, const platform::Value& params, const Text& httpMethod);
    // Percent-encodes every UTF-8 byte except the unreserved characters.
    static std::string urlEncode(const std::string& text);
    // Replaces every percent escape; none for a malformed one. "+" stays.
    static Text urlDecode(const std::string& text);
    // The decoded value of the first item of that name at the start of the URL
    // text or right after "?", "&" or "#"; none when there is none.
    static Text getParamValueFromUrl(const Text& url, const Text& paramName);

    // --- Fields -----------------------------------------------------------
    std::shared_ptr<KNPassportURLConnectionAndDelegate> connectionAndDelegate() const;
    void setConnectionAndDelegate(std::shared_ptr<KNPassportURLConnectionAndDelegate> holder);
    Text url() const;
    void setUrl(Text v);
    Text httpMethod() const;
    void setHttpMethod(Text v);
    Cookies httpCookies() const;
    void setHttpCookies(Cookies v);
    platform::HttpHeaders httpHeaders() const;
    void setHttpHeaders(platform::HttpHeaders v);
    platform::Value params() const;
    void setParams(platform::Value v);
    std::shared_ptr<RYEnDecryptCoder> cryptCoder() const;
    void setCryptCoder(std::shared_ptr<RYEnDecryptCoder> coder);

    // The head of the reply, once one has arrived.
    std::optional<platform::HttpResponse> response() const;
    void setResponse(std::optional<platform::HttpResponse> response);
    // Why the request cannot be sent (a value that could not be encrypted).
    std::optional<platform::Error> preparationError() const;

    // The URL request that connect() sends.
    platform::HttpRequest makeURLRequest() const;

    // The signature of a request: Base64 of the SHA-1 over the "&"-joined
    // upper-case method, the URL's decoded path (without a trailing slash
    // unless it is "/" alone), "key=value" for each parameter in ascending
    // key order, and the security. A missing method or URL, or an empty
    // parameter dictionary, contributes no part. None when the security is
    // not a non-empty text.
    static Text generateSignatureWithMethod(const Text& method, const Text& requestUrl,
                                            const platform::Value& params, const Text& security);

    // The text that generateSignatureWithMethod digests, or none when the
    // security is missing. Exposed for the request coding, which logs nothing
    // of it, and for checks.
    static Text signatureBaseString(const Text& method, const Text& requestUrl,
                                    const platform::Value& params, const Text& security);

    // The text form of a parameter value as it is signed: a text unchanged, an
    // integer in decimal, a real number in its shortest form.
    static std::string signatureValueText(const platform::Value& value);

private:
    struct Private {};

public:
    explicit KNPassportRequest(Private) {}

private:
    mutable std::mutex mutex_;
    std::shared_ptr<KNPassportURLConnectionAndDelegate> connectionAndDelegate_;
    Text url_;
    Text httpMethod_;
    Cookies httpCookies_;
    platform::HttpHeaders httpHeaders_;
    platform::Value params_;
    std::shared_ptr<RYEnDecryptCoder> cryptCoder_;
    std::optional<platform::HttpResponse> response_;
    std::optional<platform::Error> preparationError_;
};
