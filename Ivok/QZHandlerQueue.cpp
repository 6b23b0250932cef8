/*
 * Turns each request into a handler that has been started by the time the caller gets it. The
 * request's class name picks the handler's class; the handler is then given its settings, listed
 * weakly and started on the calling thread. The worker loop, socket pool and resend timers come
 * into being together, at the first call that needs one of them. Counting and cancelling work on a
 * snapshot of the list taken under its lock.
 */
#include "Ivok/QZHandlerQueue.h"

#include <functional>

#include "Ivok/QZHandlerBase.h"
#include "Ivok/QZUdpDeviceRequest.h"
#include "Ivok/QZUdpHandlerBase.h"
#include "Ivok/QZUdpResendTimers.h"
#include "Ivok/QZUdpSocketPool.h"
#include "platform/Context.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"

namespace {

// Handler classes by name.
std::shared_ptr<QZHandlerBase> makeHandler(const std::string& className) {
    static const std::map<std::string, std::function<std::shared_ptr<QZHandlerBase>()>> classes = {
        {"QZUdpHandlerBase", [] { return std::make_shared<QZUdpHandlerBase>(); }},
    };
    auto it = classes.find(className);
    return it == classes.end() ? nullptr : it->second();
}

}  // namespace

std::shared_ptr<QZHandlerQueue> QZHandlerQueue::sharedInstance() {
    return platform::Context::current()->instance<QZHandlerQueue>();
}

// The one entry names a request class that the system does not define, so
// every request gets the default handler.
QZHandlerQueue::QZHandlerQueue() : functionNameToHandler_{{"QZUdpBroadcastRequest", kDefaultHandlerClass}} {}

QZHandlerQueue::Priorities QZHandlerQueue::prioritiesFor(std::int32_t requestPriority) {
    switch (requestPriority) {
    case 0:
        return {-4, 0.1};
    case 2:
        return {4, 1.0};
    default:
        return {0, 0.8};
    }
}

// Falls back to the default class in two places: for a null request or a class without an entry,
// and for an entry whose name makeHandler does not know.
std::shared_ptr<QZHandlerBase> QZHandlerQueue::currentHandler(const std::shared_ptr<QZRequestBase>& request) const {
    std::string handlerClass = kDefaultHandlerClass;
    if (request) {
        auto it = functionNameToHandler_.find(request->className());
        if (it != functionNameToHandler_.end()) handlerClass = it->second;
    }
    auto handler = makeHandler(handlerClass);
    return handler ? handler : makeHandler(kDefaultHandlerClass);
}

std::shared_ptr<QZHandlerBase> QZHandlerQueue::addRequest(const std::shared_ptr<QZRequestBase>& request,
                                                          std::shared_ptr<QZRequestCallback> callback) {
    auto handler = currentHandler(request);
    handler->setRequest(request);
    handler->setCallback(std::move(callback));
    // A null request counts as priority 1 and gets {0, 0.8}; a request left at its initial
    // priority 2 gets {4, 1.0}.
    auto priorities = prioritiesFor(request ? request->priority() : 1);
    handler->setQueuePriority(priorities.queuePriority);
    handler->setThreadPriority(priorities.threadPriority);
    // Must come before start(), which otherwise takes the calling thread's own loop.
    handler->setWorkerLoop(workerLoop());
    if (auto udp = std::dynamic_pointer_cast<QZUdpHandlerBase>(handler))
        udp->setSocketPool(socketPool(), resendTimers());
    {
        // The lock ends before start(): the mutex is not recursive, so an operationCount() called
        // from the starting work would otherwise deadlock.
        std::lock_guard lock(mutex_);
        std::erase_if(handlers_, [](const std::weak_ptr<QZHandlerBase>& h) {
            auto live = h.lock();
            return !live || live->isFinished();
        });
        // Listed before it starts, so that cancelAllOperations() on another thread can find it;
        // start() then sees the cancelled flag and ends at once.
        handlers_.push_back(handler);
    }
    // The queue does not limit how many run at once. Starting the work here
    // sends the first datagram straight away, where a thread per request cost
    // a thread's start and two hand-offs before it.
    handler->start();
    return handler;
}

std::shared_ptr<platform::RunLoop> QZHandlerQueue::workerLoop() {
    // Concurrent first callers wait here until all four members are set, so these can be read
    // afterwards without mutex_.
    std::call_once(workerStarted_, [this] {
        worker_ = platform::DispatchQueue::serial("ivok.handler");
        // current() has to run on the worker to give its loop, and sync() waits, so workerLoop_ is
        // set before the pool and the timers are built from it.
        worker_->sync([this] { workerLoop_ = platform::RunLoop::current(); });
        socketPool_ = QZUdpSocketPool::create(workerLoop_);
        resendTimers_ = std::make_shared<QZUdpResendTimers>(workerLoop_);
    });
    return workerLoop_;
}

std::shared_ptr<QZUdpResendTimers> QZHandlerQueue::resendTimers() {
    workerLoop();
    return resendTimers_;
}

std::shared_ptr<QZUdpSocketPool> QZHandlerQueue::socketPool() {
    workerLoop();
    return socketPool_;
}

void QZHandlerQueue::cancelRequest(const std::shared_ptr<QZHandlerBase>& handler) {
    if (handler) handler->cancel();
}

// Gives strong references, so the handlers outlive the loop in cancelAllOperations(), and their
// cancel() runs without mutex_ held.
std::vector<std::shared_ptr<QZHandlerBase>> QZHandlerQueue::liveHandlers() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<QZHandlerBase>> out;
    for (const auto& weak : handlers_) {
        if (auto h = weak.lock(); h && !h->isFinished()) out.push_back(std::move(h));
    }
    return out;
}

void QZHandlerQueue::cancelAllOperations() {
    platform::Notification note;
    note.name = kAllRequestCancelledNotification;
    platform::NotificationCenter::defaultCenter().post(std::move(note));
    for (const auto& handler : liveHandlers()) handler->cancel();
}

std::size_t QZHandlerQueue::operationCount() const { return liveHandlers().size(); }
