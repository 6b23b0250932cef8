#include "Ivok/QZHandlerQueue.h"
#include "platform/Context.h"

#include "Ivok/QZUdpDeviceRequest.h"
#include "Ivok/QZUdpResponseBase.h"
#include "platform/DispatchQueue.h"

std::shared_ptr<QZHandlerQueue> QZHandlerQueue::sharedQueue() {
    return platform::Context::current()->instance<QZHandlerQueue>();
}

void QZHandlerQueue::addRequest(const std::shared_ptr<QZRequestBase>& request,
                                std::shared_ptr<QZRequestCallback> callback) {
    if (!request) return;
    // The exchange runs off the caller's thread and ends on the main thread,
    // as a real one does.
    platform::DispatchQueue::global()->async([request, callback = std::move(callback)] {
        auto response =
            std::make_shared<QZUdpResponseBase>(QZUdpResponseBase::kCodeSocketSetupFailed);
        response->setRequest(request);
        platform::DispatchQueue::main()->async([response, callback] {
            if (callback) callback->handleRequestCallback(response);
        });
    });
}
