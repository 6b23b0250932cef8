#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QZHandlerBase;
class QZRequestBase;
class QZUdpResponseBase;
class QZUdpResendTimers;
class QZUdpSocketPool;

namespace platform {
class DispatchQueue;
class RunLoop;
}  // namespace platform

// The requester's side of the exchange queue: receives each exchange's result
// on the main thread.
class QZRequestCallback {
public:
    virtual ~QZRequestCallback() = default;
    virtual void handleRequestCallback(const std::shared_ptr<QZUdpResponseBase>& response) {}
};

// The shared queue on which every local exchange runs: each request gets a
// handler, and the handlers run concurrently, each started on the thread
// that adds its request, their timers on one worker thread that the queue
// starts with its first request and keeps (no thread per request), their
// first datagrams from the queue's socket pool (a socket per device kept
// between answered exchanges). The result (a response whose `request` is the
// request) reaches the callback on the main thread; a cancelled handler
// reports nothing.
class QZHandlerQueue {
public:
    // Posted (no sender, no user info) by cancelAllOperations.
    static constexpr const char* kAllRequestCancelledNotification = "kAllRequestCancelled";
    // The handler class of every request whose class has no entry.
    static constexpr const char* kDefaultHandlerClass = "QZUdpHandlerBase";

    static std::shared_ptr<QZHandlerQueue> sharedInstance();
    QZHandlerQueue();

    // Makes a handler for the request, gives it the request, the callback,
    // the priorities of the request's priority and the queue's worker loop
    // (and socket pool), starts it and returns it.
    std::shared_ptr<QZHandlerBase> addRequest(const std::shared_ptr<QZRequestBase>& request,
                                              std::shared_ptr<QZRequestCallback> callback);
    // A new handler of the class the request's class maps to.
    std::shared_ptr<QZHandlerBase> currentHandler(const std::shared_ptr<QZRequestBase>& request) const;
    void cancelRequest(const std::shared_ptr<QZHandlerBase>& handler);
    // Posts "kAllRequestCancelled", then cancels every handler of the queue.
    void cancelAllOperations();

    // Handlers that have not finished yet.
    std::size_t operationCount() const;

    // The worker's run loop, where the handlers' timers run (the worker
    // starts with the first call).
    std::shared_ptr<platform::RunLoop> workerLoop();
    // The sockets the exchanges send from.
    std::shared_ptr<QZUdpSocketPool> socketPool();
    // The exchanges' resend timers, on the worker loop.
    std::shared_ptr<QZUdpResendTimers> resendTimers();

    // Queue priority and thread priority of a request priority.
    struct Priorities {
        std::int32_t queuePriority;
        double threadPriority;
    };
    static Priorities prioritiesFor(std::int32_t requestPriority);

    const std::map<std::string, std::string>& functionNameToHandler() const { return functionNameToHandler_; }

private:
    std::vector<std::shared_ptr<QZHandlerBase>> liveHandlers() const;

    const std::map<std::string, std::string> functionNameToHandler_;
    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<QZHandlerBase>> handlers_;
    std::once_flag workerStarted_;
    std::shared_ptr<platform::DispatchQueue> worker_;
    std::shared_ptr<platform::RunLoop> workerLoop_;
    std::shared_ptr<QZUdpSocketPool> socketPool_;
    std::shared_ptr<QZUdpResendTimers> resendTimers_;
};
