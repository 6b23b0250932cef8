#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/CookieStore.h"
#include "platform/Error.h"
#include "platform/HttpMessage.h"
#include "platform/TlsSettings.h"
#include "platform/Url.h"

namespace platform {

// The HTTP client of the kits: one request at a time, run to its end on the
// calling thread. Form POST and GET, headers, a 10 s time-out by default
// (measured on the shared clock), redirects followed, gzip and deflate bodies
// inflated, cookies attached and stored through the shared cookie store, TLS
// verified with the shared TLS settings. Connections are kept alive between
// calls. Safe to use from several threads at once.
//
// Failures carry this client's own codes, so that a caller can tell a
// connection failure from a time-out; the URL-loading error behind them is
// nested under UrlError::kUnderlyingErrorKey.
class BlockingHttpClient {
public:
    static constexpr double kDefaultTimeout = 10;
    static constexpr const char* kErrorDomain = "BlockingHttpClientErrorDomain";
    static constexpr std::int64_t kConnectionFailure = 1;
    static constexpr std::int64_t kTimedOut = 2;
    static constexpr std::int64_t kUnableToCreateRequest = 5;
    static constexpr std::int64_t kTooManyRedirects = 6;
    static constexpr std::int64_t kReplyTooLarge = 7;
    static constexpr std::int64_t kCannotDecodeReply = 8;
    static constexpr const char* kConnectionFailureDescription = "A connection failure occurred";
    static constexpr const char* kTimedOutDescription = "The request timed out";

    struct Reply {
        HttpResponse response;
        Bytes body;
        // The body as UTF-8 text, read in the character set the reply
        // declares (ISO Latin-1 when it declares none); none when the bytes
        // are not valid in it.
        std::optional<std::string> text() const;
    };

    BlockingHttpClient();
    BlockingHttpClient(std::shared_ptr<TlsSettings> tls, std::shared_ptr<CookieStore> cookies);
    ~BlockingHttpClient();

    double timeout() const { return timeout_; }
    void setTimeout(double seconds) { timeout_ = seconds; }
    std::size_t maximumReplySize() const { return maxReplyBytes_; }
    void setMaximumReplySize(std::size_t bytes) { maxReplyBytes_ = bytes; }

    Result<Reply> get(const std::string& url, const HttpHeaders& headers = {}) const;
    // A URL-encoded form body ("application/x-www-form-urlencoded;
    // charset=utf-8"), keys and values percent-encoded, in the given order.
    Result<Reply> postForm(const std::string& url, const url::QueryItems& fields,
                           const HttpHeaders& headers = {}) const;
    // Sends the request as it is (its own time-out and cookie choice).
    Result<Reply> perform(HttpRequest request) const;

    // This client's error for a URL-loading error.
    static Error errorFromUrlError(const Error& urlError);

private:
    struct Pool;
    std::shared_ptr<TlsSettings> tls_;
    std::shared_ptr<CookieStore> cookies_;
    double timeout_ = kDefaultTimeout;
    std::size_t maxReplyBytes_ = 64u * 1024u * 1024u;
    std::unique_ptr<Pool> pool_;
};

}  // namespace platform
