#include "Ivok/QZUdpHandlerBase.h"

#include "Ivok/QZUdpDeviceRequest.h"

QZUdpHandlerBase::~QZUdpHandlerBase() {
    if (udpEngine_) udpEngine_->cancelRequest();
}

std::shared_ptr<QZUdpEngineBase> QZUdpHandlerBase::udpEngine() const {
    std::lock_guard lock(engineMutex_);
    return udpEngine_;
}

void QZUdpHandlerBase::prepare(const std::shared_ptr<QZRequestBase>& request) {
    auto udpRequest = std::dynamic_pointer_cast<QZUdpRequestBase>(request);
    if (!udpRequest) {
        finishWithResponse(nullptr);
        return;
    }
    auto engine = std::make_shared<QZUdpEngineBase>();
    {
        std::lock_guard lock(engineMutex_);
        if (udpEngine_) udpEngine_->cancelRequest();
        udpEngine_ = engine;
    }
    engine->setUdpDelegate(std::dynamic_pointer_cast<QZUdpDelegate>(shared_from_this()));
    engine->sendRequest(udpRequest);
}

void QZUdpHandlerBase::notifyResponse(const std::shared_ptr<QZUdpResponseBase>& response) {
    finishWithResponse(response);
}

void QZUdpHandlerBase::doCancel() {
    if (auto engine = udpEngine()) engine->cancelRequest();
}

void QZUdpHandlerBase::handlerWillExit() {
    // A cancel that came while the engine was being made finds it here.
    if (isCancelled()) doCancel();
}
