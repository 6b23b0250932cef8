#include "Ivok/QZHandlerBase.h"

#include "Ivok/QZHandlerQueue.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"

namespace {

// The one lock that cancel() takes, shared by every handler.
std::mutex& cancelLock() {
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

}  // namespace

std::shared_ptr<QZRequestCallback> QZHandlerBase::callback() const {
    std::lock_guard lock(callbackMutex_);
    return callback_;
}

void QZHandlerBase::setCallback(std::shared_ptr<QZRequestCallback> v) {
    std::lock_guard lock(callbackMutex_);
    callback_ = std::move(v);
}

std::shared_ptr<platform::RunLoop> QZHandlerBase::workerLoop() const {
    std::lock_guard lock(loopMutex_);
    return workerLoop_;
}

void QZHandlerBase::setWorkerLoop(std::shared_ptr<platform::RunLoop> loop) {
    std::lock_guard lock(loopMutex_);
    workerLoop_ = std::move(loop);
}

void QZHandlerBase::start() {
    if (cancelled_) {
        finished_ = true;
        setCallback(nullptr);
        return;
    }
    {
        std::lock_guard lock(loopMutex_);
        if (!workerLoop_) workerLoop_ = platform::RunLoop::current();
        running_ = shared_from_this();
    }
    executing_ = true;
    starting_ = true;
    prepare(request_);
    starting_ = false;
    // A cancel that came while the work was being started.
    if (cancelled_) cancel();
}

void QZHandlerBase::cancel() {
    cancelled_ = true;
    std::lock_guard lock(cancelLock());
    if (!executing_) return;
    doCancel();
    if (finished_.exchange(true)) return;
    executing_ = false;
    handlerWillExit();
    setCallback(nullptr);
    auto ended = stopRunning();
}

void QZHandlerBase::finishWithResponse(const std::shared_ptr<QZUdpResponseBase>& response) {
    if (finished_.exchange(true)) return;
    executing_ = false;
    handlerWillExit();
    if (response && !cancelled_) postWithResponse(response);
    else setCallback(nullptr);
    auto ended = stopRunning();
}

std::shared_ptr<QZHandlerBase> QZHandlerBase::stopRunning() {
    std::lock_guard lock(loopMutex_);
    return std::move(running_);
}

void QZHandlerBase::postWithResponse(const std::shared_ptr<QZUdpResponseBase>& response) {
    const auto& main = platform::DispatchQueue::main();
    if (main->isCurrent() && !starting_) {
        if (!cancelled_) postResponse(response);
        setCallback(nullptr);
        return;
    }
    // Handed over without waiting for the main thread: the worker is shared
    // by every handler, and one waiting there would hold up the others.
    main->async([self = shared_from_this(), response] {
        // A cancel that reached the main thread first wins.
        if (!self->cancelled_) self->postResponse(response);
        self->setCallback(nullptr);
    });
}

void QZHandlerBase::postResponse(const std::shared_ptr<QZUdpResponseBase>& response) {
    if (auto target = callback()) target->handleRequestCallback(response);
}
