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

// The requester's side of the exchange queue: receives each exchange's result
// on the main thread.
class QZRequestCallback {
public:
    virtual ~QZRequestCallback() = default;
    virtual void handleRequestCallback(const std::shared_ptr<QZUdpResponseBase>& response) {}
};

// The shared queue on which every local exchange runs: each request gets a
// handler, and each handler runs concurrently on a worker thread of its own.
// The result (a response whose `request` is the request) reaches the
// callback on the main thread; a cancelled handler reports nothing.
class QZHandlerQueue {
public:
    // Posted (no sender, no user info) by cancelAllOperations.
    static constexpr const char* kAllRequestCancelledNotification = "kAllRequestCancelled";
    // The handler class of every request whose class has no entry.
    static constexpr const char* kDefaultHandlerClass = "QZUdpHandlerBase";

    static std::shared_ptr<QZHandlerQueue> sharedInstance();
    QZHandlerQueue();

    // Makes a handler for the request, gives it the request, the callback and
    // the priorities of the request's priority, starts it on a worker thread
    // and returns it.
    std::shared_ptr<QZHandlerBase> addRequest(const std::shared_ptr<QZRequestBase>& request,
                                              std::shared_ptr<QZRequestCallback> callback);
    // A new handler of the class the request's class maps to.
    std::shared_ptr<QZHandlerBase> currentHandler(const std::shared_ptr<QZRequestBase>& request) const;
    void cancelRequest(const std::shared_ptr<QZHandlerBase>& handler);
    // Posts "kAllRequestCancelled", then cancels every handler of the queue.
    void cancelAllOperations();

    // Handlers that have not finished yet.
    std::size_t operationCount() const;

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
};
