#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class QZRequestBase;
class QZRequestCallback;
class QZUdpResponseBase;

namespace platform {
class RunLoop;
}

// One request handled on a worker thread of its own: start() runs the
// request's work (prepare) and keeps the worker's run loop turning in short
// slices until the handler finishes or is cancelled; the result goes to the
// callback object on the main thread. A cancelled handler never calls its
// callback object.
class QZHandlerBase : public std::enable_shared_from_this<QZHandlerBase> {
public:
    // The length of one run-loop slice of the worker, in seconds.
    static constexpr double kRunLoopSlice = 0.05;

    virtual ~QZHandlerBase() = default;

    const std::shared_ptr<QZRequestBase>& request() const { return request_; }
    void setRequest(std::shared_ptr<QZRequestBase> v) { request_ = std::move(v); }
    std::shared_ptr<QZRequestCallback> callback() const;
    void setCallback(std::shared_ptr<QZRequestCallback> v);

    // Set by the queue from the request's priority.
    std::int32_t queuePriority() const { return queuePriority_; }
    void setQueuePriority(std::int32_t v) { queuePriority_ = v; }
    double threadPriority() const { return threadPriority_; }
    void setThreadPriority(double v) { threadPriority_ = v; }

    bool isConcurrent() const { return true; }
    bool isExecuting() const { return executing_; }
    bool isFinished() const { return finished_; }
    bool isCancelled() const { return cancelled_; }

    // Runs the handler on the calling (worker) thread until it ends.
    void start();
    // Marks the handler cancelled and, while it executes, stops its work.
    void cancel();

    // Ends the handler from any thread: stops the worker's run loop, marks
    // the handler finished and, unless it was cancelled, hands the response
    // (when there is one) to the callback object on the main thread, waiting
    // until it has run (inline when already on the main thread).
    void finishWithResponse(const std::shared_ptr<QZUdpResponseBase>& response);
    // Only the hand-over step of finishWithResponse.
    void postWithResponse(const std::shared_ptr<QZUdpResponseBase>& response);

protected:
    // Starts the work for a request; nothing here.
    virtual void prepare(const std::shared_ptr<QZRequestBase>& request) {}
    // Turns the worker's run loop for `seconds` (0: until the handler ends),
    // leaving early once the handler is finished or cancelled.
    virtual void startRunloop(double seconds);
    // Gives the response to the callback object, when there still is one.
    virtual void postResponse(const std::shared_ptr<QZUdpResponseBase>& response);
    // Stops the work; nothing here.
    virtual void doCancel() {}
    // The last step on the worker thread; nothing here.
    virtual void handlerWillExit() {}

private:
    std::shared_ptr<QZRequestBase> request_;
    // Held until the handler ends, so that a requester whose owner went away
    // still ends its callers' calls.
    std::shared_ptr<QZRequestCallback> callback_;
    mutable std::mutex callbackMutex_;
    std::int32_t queuePriority_ = 0;
    double threadPriority_ = 0.8;
    std::atomic<bool> executing_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> cancelled_{false};
    std::shared_ptr<platform::RunLoop> workerLoop_;
    std::mutex loopMutex_;
};
