#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/CookieStore.h"
#include "platform/DispatchQueue.h"
#include "platform/Error.h"
#include "platform/HttpMessage.h"
#include "platform/HttpRequestSerializer.h"
#include "platform/HttpResponseSerializer.h"
#include "platform/TlsSettings.h"
#include "platform/Value.h"

namespace platform {

class HttpClient;

// One request in flight, handed to the result callbacks.
class HttpTask {
public:
    enum class State { Running, Canceling, Completed };

    std::uint64_t taskIdentifier() const { return identifier_; }
    const HttpRequest& originalRequest() const { return *request_; }
    // The head of the final reply, once the transfer has ended with one.
    std::optional<HttpResponse> response() const;
    State state() const;
    // Stops the transfer; the failure callback then gets UrlError::kCancelled.
    // Does nothing once the transfer has ended.
    void cancel();

    HttpTask(std::uint64_t identifier, HttpRequest request);
    HttpTask(std::uint64_t identifier, std::shared_ptr<const HttpRequest> request);

private:
    friend class HttpClient;
    struct Transfer;

    const std::uint64_t identifier_;
    // Shared with the transfer's exchange, which keeps it as the original of
    // its hops.
    const std::shared_ptr<const HttpRequest> request_;
    mutable std::mutex mutex_;
    State state_ = State::Running;
    std::optional<HttpResponse> response_;
    std::function<void()> cancelHook_;
    std::shared_ptr<Transfer> transfer_;
};

// The asynchronous HTTP client. Each request is built by the request
// serializer installed when it is made and its reply decoded by the reply
// serializer installed then, so a caller may swap serializers between
// requests. A request is set up and written out on the thread that sends
// it; the process's one HTTP I/O thread, which all clients share (one
// libcurl multi handle, connections kept alive), waits for the replies.
// Every reply, large ones included, is decoded on that I/O thread as soon as
// its transfer ends, off the caller's thread; the result callbacks then run
// on the completion queue (the main queue unless another is named, for the
// client or for one request), one hand-off from the I/O thread. A request
// the main thread sends for the main queue on a connection kept alive is
// answered without that hand-off: the main run loop watches the connection
// and reads and decodes the reply itself (the I/O thread takes over a reply
// the loop leaves unread for a few milliseconds).
//
// Cookies come from and go to the shared cookie store unless the request
// opts out; TLS peers are verified with the shared TLS settings. The
// time-out of a request is measured on the shared clock. Destroying the
// client cancels what is still running.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
    // The reply object handed to the success callback is made for that one
    // call and read by nothing after it, so the callback may take it over
    // (move it out) instead of copying a large reply.
    using Success = std::function<void(const std::shared_ptr<HttpTask>& task, const Value& responseObject)>;
    using Failure = std::function<void(const std::shared_ptr<HttpTask>& task, const Error& error)>;

    static std::shared_ptr<HttpClient> create();
    static std::shared_ptr<HttpClient> create(std::shared_ptr<TlsSettings> tls, std::shared_ptr<CookieStore> cookies);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    std::shared_ptr<HttpRequestSerializer> requestSerializer() const;
    void setRequestSerializer(std::shared_ptr<HttpRequestSerializer> serializer);
    std::shared_ptr<HttpResponseSerializer> responseSerializer() const;
    void setResponseSerializer(std::shared_ptr<HttpResponseSerializer> serializer);
    std::shared_ptr<DispatchQueue> completionQueue() const;
    // nullptr restores the main queue.
    void setCompletionQueue(std::shared_ptr<DispatchQueue> queue);

    std::size_t maximumResponseSize() const { return maxResponseBytes_; }
    void setMaximumResponseSize(std::size_t bytes) { maxResponseBytes_ = bytes; }

    std::shared_ptr<HttpTask> GET(const std::string& url, const Value& parameters, Success success, Failure failure);
    std::shared_ptr<HttpTask> POST(const std::string& url, const Value& parameters, Success success, Failure failure);
    // Builds the request with the installed request serializer and sends it.
    // When the serializer refuses, the failure callback gets its error (with
    // no task) and nullptr is answered.
    std::shared_ptr<HttpTask> request(const std::string& method, const std::string& url, const Value& parameters,
                                      Success success, Failure failure);
    // Sends a ready request; the reply serializer and the queue default to
    // the installed ones.
    std::shared_ptr<HttpTask> send(HttpRequest request, Success success, Failure failure,
                                   std::shared_ptr<HttpResponseSerializer> responseSerializer = nullptr,
                                   std::shared_ptr<DispatchQueue> queue = nullptr);

    void cancelAllTasks();
    std::size_t runningTaskCount() const;
    // Transfers running in every client of the process, each counted until
    // the callback that hears its outcome has run (a host uses it to tell
    // when the code it runs has heard back from its servers).
    static std::size_t processRunningTaskCount();

    // Starts the process's HTTP I/O thread ahead of the first request (from
    // a thread that is not in a hurry: it waits for libcurl's process-wide
    // set-up). The thread first makes the TLS library's one-time client
    // set-up, which the first connection would otherwise wait for, and then
    // waits for work. Without this call the engine starts with the first
    // request.
    static void startEngine();

private:
    struct Engine;
    friend struct HttpTask::Transfer;
    // Transfers of one client that have not ended yet.
    struct Tally {
        std::atomic<std::size_t> running{0};
    };
    HttpClient(std::shared_ptr<TlsSettings> tls, std::shared_ptr<CookieStore> cookies);
    static std::uint64_t nextOwner();

    std::shared_ptr<TlsSettings> tls_;
    std::shared_ptr<CookieStore> cookies_;
    mutable std::mutex mutex_;
    std::shared_ptr<HttpRequestSerializer> requestSerializer_;
    std::shared_ptr<HttpResponseSerializer> responseSerializer_;
    std::shared_ptr<DispatchQueue> completionQueue_;
    std::atomic<std::size_t> maxResponseBytes_{64u * 1024u * 1024u};
    std::atomic<std::uint64_t> nextIdentifier_{1};
    const std::uint64_t owner_;
    const std::shared_ptr<Tally> tally_;
};

}  // namespace platform
