#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/Error.h"
#include "platform/HttpMessage.h"
#include "platform/Value.h"

namespace platform {
class DispatchQueue;
class HttpClient;
class HttpTask;
}  // namespace platform

class KNPassportRequest;
class KNPassportRequestDelegate;

// Runs one account request: sends it through the kit's HTTP client, collects
// the reply on a queue of its own, decodes and parses the body and reports to
// the request delegate. The holder keeps its delegate (as a rule the session)
// alive and refers to its request weakly; while the connection runs the
// request is kept in KNPassportRequestMemoryHolder.
//
// The server's certificate chain is verified against the trust anchors of
// the shared TLS settings; a chain that does not verify cancels the
// connection, and the delegate hears the cancellation error (with the reason
// nested under the underlying-error key).
class KNPassportURLConnectionAndDelegate
    : public std::enable_shared_from_this<KNPassportURLConnectionAndDelegate> {
public:
    // The marker that may precede a JSON reply.
    static constexpr const char* kReplyMarker = "&&&START&&&";
    // Largest reply body taken.
    static constexpr std::size_t kMaximumReplyBytes = 4u * 1024u * 1024u;

    static std::shared_ptr<KNPassportURLConnectionAndDelegate> initWithDelegate(
        std::shared_ptr<KNPassportRequestDelegate> delegate);
    virtual ~KNPassportURLConnectionAndDelegate();

    // Registers the request in the memory holder and starts the connection
    // for the URL request on a new queue of its own.
    void connect(platform::HttpRequest urlRequest);
    // Reports `error` on a new connection queue instead of connecting (a
    // request that must not be sent), then finishes as a failed connection.
    void failWithoutConnecting(platform::Error error);
    // Drops the collected data and the connection, and takes the request out
    // of the memory holder.
    void didConnectionFinish();

    // Hands the body to the delegate: raw first, then parsed.
    void handleResponseData(const platform::Bytes& data);
    void failedWithError(const platform::Error& error);
    // The reply as the delegate gets it: a JSON object with members (or an
    // error for one whose "code" is not 0), else the text; none when the body
    // is not UTF-8 text or cannot be decrypted.
    std::optional<platform::Value> parseJsonResponse(const platform::Bytes& data,
                                                     std::optional<platform::Error>& error) const;

    // An error of the kit's domain.
    static platform::Error formError(std::int64_t code, platform::Value userInfo);
    // The integer value of a reply's "code": numbers, booleans and numeric
    // texts (leading digits, as a number object reads them); 0 for anything else.
    static std::int64_t integerValue(const platform::Value& value);

    bool requestRecoredInRequestMemoryManager() const;
    platform::Bytes responseData() const;
    std::shared_ptr<platform::HttpTask> connection() const;
    std::shared_ptr<KNPassportRequestDelegate> delegate() const;
    std::shared_ptr<KNPassportRequest> request() const;
    void setRequest(std::weak_ptr<KNPassportRequest> request);

    // The HTTP client every account request goes through: the shared TLS
    // settings and cookie store, every status and content type accepted.
    static const std::shared_ptr<platform::HttpClient>& sharedHttpClient();

protected:
    explicit KNPassportURLConnectionAndDelegate(std::shared_ptr<KNPassportRequestDelegate> delegate);

    // The connection's messages, on the connection's queue.
    // Whether the request takes the shared store's cookies and leaves the
    // reply's there (the platform's default handling).
    virtual bool usesSharedCookies() const { return true; }
    virtual void connectionDidReceiveResponse(const platform::HttpResponse& response);
    virtual void connectionDidReceiveData(const platform::Bytes& data);
    virtual void connectionDidFinishLoading();
    virtual void connectionDidFailWithError(const platform::Error& error);

private:
    void registerRequest();

    mutable std::mutex mutex_;
    bool requestRecoredInRequestMemoryManager_ = false;
    platform::Bytes responseData_;
    std::shared_ptr<platform::HttpTask> connection_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    const std::shared_ptr<KNPassportRequestDelegate> delegate_;
    std::weak_ptr<KNPassportRequest> request_;
};
