#include "platform/BlockingHttpClient.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/Clock.h"
#include "platform/CurlExchange.h"
#include "platform/RunLoop.h"
#include "platform/UrlError.h"

namespace platform {

namespace {

// How often a running request looks at the clock while it waits for the
// network; a manual clock moved forward is noticed within this time.
constexpr int kPollMilliseconds = 20;
constexpr std::size_t kIdleHandlesKept = 8;

}  // namespace

// Easy handles, each with a multi handle of its own, kept between calls so
// that their connections stay alive.
struct BlockingHttpClient::Pool {
    struct Handle {
        CURLM* multi = nullptr;
        CURL* easy = nullptr;
    };

    ~Pool() {
        // Handles are cleaned up only while libcurl and the TLS library are
        // still set up; a client let go during the process's exit leaves
        // them to it.
        CurlExchange::ExitPass pass;
        if (!pass) {
            static std::mutex abandonedMutex;
            static auto* abandoned = new std::vector<Handle>();  // kept reachable: not a leak
            std::lock_guard lock(abandonedMutex);
            abandoned->insert(abandoned->end(), idle.begin(), idle.end());
            return;
        }
        for (auto& h : idle) {
            curl_easy_cleanup(h.easy);
            curl_multi_cleanup(h.multi);
        }
    }

    Handle take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                Handle h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        CurlExchange::globalInit();
        return Handle{curl_multi_init(), curl_easy_init()};
    }

    void give(Handle h) {
        std::lock_guard lock(mutex);
        if (idle.size() < kIdleHandlesKept) {
            idle.push_back(h);
            return;
        }
        curl_easy_cleanup(h.easy);
        curl_multi_cleanup(h.multi);
    }

    std::mutex mutex;
    std::vector<Handle> idle;
};

BlockingHttpClient::BlockingHttpClient() : BlockingHttpClient(TlsSettings::shared(), CookieStore::shared()) {}

BlockingHttpClient::BlockingHttpClient(std::shared_ptr<TlsSettings> tls, std::shared_ptr<CookieStore> cookies)
    : tls_(std::move(tls)), cookies_(std::move(cookies)), pool_(std::make_unique<Pool>()) {
    // libcurl's global set-up runs on the thread that makes the client (the
    // main thread, normally), before any worker sends: it also arranges for
    // the process's exit to wait for running transfers.
    CurlExchange::globalInit();
}

BlockingHttpClient::~BlockingHttpClient() = default;

std::optional<std::string> BlockingHttpClient::Reply::text() const {
    return decodeText(body, response.textEncodingName());
}

Result<BlockingHttpClient::Reply> BlockingHttpClient::get(const std::string& url, const HttpHeaders& headers) const {
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = headers;
    request.timeout = timeout_;
    return perform(std::move(request));
}

Result<BlockingHttpClient::Reply> BlockingHttpClient::postForm(const std::string& url, const url::QueryItems& fields,
                                                               const HttpHeaders& headers) const {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = headers;
    request.timeout = timeout_;
    if (!request.headers.contains("Content-Type")) {
        request.headers.set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    }
    std::string body = url::buildQuery(fields, url::unreservedCharacters(), &url::unreservedCharacters());
    request.body.assign(body.begin(), body.end());
    return perform(std::move(request));
}

Result<BlockingHttpClient::Reply> BlockingHttpClient::perform(HttpRequest request) const {
    CurlExchange::ExitPass pass;
    if (!pass) {
        return errorFromUrlError(UrlError::make(UrlError::kCancelled, "The process is exiting.", request.url));
    }
    // The TLS library keeps random generators for each thread that uses it,
    // freed when the thread ends. The queue threads that send through this
    // client live on while the process exits, after the library has cleaned
    // up, so each request gives them back before the process may exit; the
    // library makes them again on need.
    struct ThreadStateRelease {
        ~ThreadStateRelease() {
            if (!RunLoop::isMainThread()) OPENSSL_thread_stop();
        }
    } release;
    double timeout = request.timeout;
    CurlExchange exchange(std::move(request), tls_ ? tls_->snapshot() : TlsSettings::Snapshot{}, cookies_,
                          CurlExchange::Limits{maxReplyBytes_, 10});
    double deadline = platform::now() + timeout;
    Pool::Handle handle = pool_->take();

    while (true) {
        if (auto status = exchange.setUp(handle.easy); !status) {
            pool_->give(handle);
            return errorFromUrlError(status.error());
        }
        curl_multi_add_handle(handle.multi, handle.easy);
        CURLcode result = CURLE_OK;
        bool done = false;
        bool timedOut = false;
        while (true) {
            int running = 0;
            curl_multi_perform(handle.multi, &running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(handle.multi, &queued)) {
                if (message->msg == CURLMSG_DONE) {
                    result = message->data.result;
                    done = true;
                }
            }
            if (done) break;
            if (timeout > 0 && platform::now() >= deadline) {
                timedOut = true;
                break;
            }
            if (CurlExchange::closing()) {
                curl_multi_remove_handle(handle.multi, handle.easy);
                pool_->give(handle);
                return errorFromUrlError(UrlError::make(UrlError::kCancelled, "The process is exiting.",
                                                        exchange.currentRequest().url));
            }
            curl_multi_poll(handle.multi, nullptr, 0, kPollMilliseconds, nullptr);
        }
        curl_multi_remove_handle(handle.multi, handle.easy);
        if (timedOut) {
            pool_->give(handle);
            return errorFromUrlError(
                UrlError::make(UrlError::kTimedOut, "The request timed out.", exchange.currentRequest().url));
        }
        switch (exchange.complete(handle.easy, result)) {
            case CurlExchange::Outcome::Redirected:
                continue;
            case CurlExchange::Outcome::Failed:
                pool_->give(handle);
                return errorFromUrlError(exchange.error());
            case CurlExchange::Outcome::Finished: {
                pool_->give(handle);
                Reply reply{exchange.response(), std::move(exchange.body())};
                return reply;
            }
        }
    }
}

Error BlockingHttpClient::errorFromUrlError(const Error& urlError) {
    std::int64_t code = kConnectionFailure;
    std::string description = kConnectionFailureDescription;
    switch (urlError.code()) {
        case UrlError::kTimedOut:
            code = kTimedOut;
            description = kTimedOutDescription;
            break;
        case UrlError::kUnknown:
            // A failure libcurl reported is a failure of the connection.
            if (urlError.userInfo().contains("curlCode")) break;
            [[fallthrough]];
        case UrlError::kBadUrl:
        case UrlError::kUnsupportedUrl:
            code = kUnableToCreateRequest;
            description = "Unable to create request: " + urlError.localizedDescription();
            break;
        case UrlError::kTooManyRedirects:
            code = kTooManyRedirects;
            description = "The request was redirected too many times";
            break;
        case UrlError::kDataLengthExceedsMaximum:
            code = kReplyTooLarge;
            description = "The reply is larger than allowed";
            break;
        case UrlError::kCannotDecodeRawData:
            code = kCannotDecodeReply;
            description = "The reply's body could not be decoded";
            break;
        case UrlError::kServerCertificateUntrusted:
        case UrlError::kSecureConnectionFailed:
            description = std::string(kConnectionFailureDescription) + ": " + urlError.localizedDescription();
            break;
        default:
            break;
    }
    Value info = Value::dictionary();
    info.set(Error::kLocalizedDescriptionKey, description);
    info.set(UrlError::kUnderlyingErrorKey, errorToValue(urlError));
    return Error(kErrorDomain, code, std::move(info));
}

}  // namespace platform
