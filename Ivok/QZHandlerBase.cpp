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

void QZHandlerBase::start() {
    if (cancelled_) {
        finished_ = true;
        setCallback(nullptr);
        return;
    }
    {
        std::lock_guard lock(loopMutex_);
        workerLoop_ = platform::RunLoop::current();
    }
    executing_ = true;
    prepare(request_);
    if (!cancelled_) {
        while (!finished_ && !cancelled_) startRunloop(kRunLoopSlice);
    }
    handlerWillExit();
    if (cancelled_ && !finished_) {
        executing_ = false;
        finished_ = true;
    }
    {
        std::lock_guard lock(loopMutex_);
        workerLoop_.reset();
    }
    if (cancelled_) setCallback(nullptr);
}

void QZHandlerBase::startRunloop(double seconds) {
    auto loop = platform::RunLoop::current();
    auto done = [this] { return finished_ || cancelled_; };
    if (seconds == 0) {
        while (!loop->runUntil(done, 3600)) {
        }
    } else {
        loop->runUntil(done, seconds);
    }
}

void QZHandlerBase::cancel() {
    cancelled_ = true;
    {
        std::lock_guard lock(loopMutex_);
        if (workerLoop_) workerLoop_->wakeUp();
    }
    std::lock_guard lock(cancelLock());
    if (executing_) doCancel();
}

void QZHandlerBase::finishWithResponse(const std::shared_ptr<QZUdpResponseBase>& response) {
    // The worker's loop, whichever thread the result came on.
    {
        std::lock_guard lock(loopMutex_);
        if (workerLoop_) workerLoop_->wakeUp();
    }
    if (finished_.exchange(true)) return;
    executing_ = false;
    if (response && !cancelled_) postWithResponse(response);
    setCallback(nullptr);
}

void QZHandlerBase::postWithResponse(const std::shared_ptr<QZUdpResponseBase>& response) {
    auto self = shared_from_this();
    platform::DispatchQueue::main()->sync([self, response] {
        // A cancel that reached the main thread first wins.
        if (!self->cancelled_) self->postResponse(response);
    });
}

void QZHandlerBase::postResponse(const std::shared_ptr<QZUdpResponseBase>& response) {
    if (auto target = callback()) target->handleRequestCallback(response);
}
