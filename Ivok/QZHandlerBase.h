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

// One request handled on the queue's worker: start() starts the request's
// work (prepare) and returns; the handler ends when its work finishes it
// (finishWithResponse) or it is cancelled. The timers of the work run on the
// worker's run loop, one loop shared by every handler of the queue, so no
// thread is started or kept busy per request. The result goes to the
// callback object on the main thread. A cancelled handler never calls its
// callback object.
class QZHandlerBase : public std::enable_shared_from_this<QZHandlerBase> {
public:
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

    // The run loop of the worker that runs the work's timers; set by the
    // queue (none: the loop of the thread that starts the handler).
    std::shared_ptr<platform::RunLoop> workerLoop() const;
    void setWorkerLoop(std::shared_ptr<platform::RunLoop> loop);

    bool isConcurrent() const { return true; }
    bool isExecuting() const { return executing_; }
    bool isFinished() const { return finished_; }
    bool isCancelled() const { return cancelled_; }

    // Starts the request's work on the calling thread and returns.
    void start();
    // Marks the handler cancelled and, while it executes, stops its work and
    // ends it.
    void cancel();

    // Ends the handler from any thread: marks it finished and, unless it was
    // cancelled, hands the response (when there is one) to the callback
    // object on the main thread (inline when already there, outside start).
    void finishWithResponse(const std::shared_ptr<QZUdpResponseBase>& response);
    // Only the hand-over step of finishWithResponse.
    void postWithResponse(const std::shared_ptr<QZUdpResponseBase>& response);

protected:
    // Starts the work for a request; nothing here.
    virtual void prepare(const std::shared_ptr<QZRequestBase>& request) {}
    // Gives the response to the callback object, when there still is one.
    virtual void postResponse(const std::shared_ptr<QZUdpResponseBase>& response);
    // Stops the work; nothing here.
    virtual void doCancel() {}
    // The last step of a handler, as it ends; nothing here.
    virtual void handlerWillExit() {}

private:
    // Lets go of the handler's hold on itself; the caller keeps the handler
    // alive until it returns.
    std::shared_ptr<QZHandlerBase> stopRunning();

    std::shared_ptr<QZRequestBase> request_;
    // Held until the response is handed over (or the handler is cancelled),
    // so that a requester whose owner went away still ends its callers' calls.
    std::shared_ptr<QZRequestCallback> callback_;
    mutable std::mutex callbackMutex_;
    std::int32_t queuePriority_ = 0;
    double threadPriority_ = 0.8;
    std::atomic<bool> executing_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> cancelled_{false};
    // Set while start() runs prepare on the caller's thread: a result that
    // comes that early is handed over later, never inside the caller's call.
    std::atomic<bool> starting_{false};
    std::shared_ptr<platform::RunLoop> workerLoop_;
    mutable std::mutex loopMutex_;
    // The handler keeps itself while it executes (the queue holds it weakly).
    std::shared_ptr<QZHandlerBase> running_;
};
