/*
 * Runs one UDP request through a new exchange engine and finishes the handler with that engine's
 * response. prepare builds and starts the engine, notifyResponse passes its result on, and
 * cancelling or destroying the handler stops it.
 */
#include "Ivok/QZUdpHandlerBase.h"

#include "Ivok/QZUdpDeviceRequest.h"

QZUdpHandlerBase::~QZUdpHandlerBase() {
    if (udpEngine_) udpEngine_->cancelRequest();
}

std::shared_ptr<QZUdpEngineBase> QZUdpHandlerBase::udpEngine() const {
    std::lock_guard lock(engineMutex_);
    return udpEngine_;
}

void QZUdpHandlerBase::setSocketPool(std::shared_ptr<QZUdpSocketPool> pool,
                                     std::shared_ptr<QZUdpResendTimers> timers) {
    std::lock_guard lock(engineMutex_);
    pool_ = std::move(pool);
    resendTimers_ = std::move(timers);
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
        // Stored before the cancel check below, so doCancel on another thread finds this engine;
        // if it cancels after that check, the engine has already ended and sendRequest does
        // nothing.
        udpEngine_ = engine;
        engine->setSocketPool(pool_);
        engine->setResendTimers(resendTimers_);
    }
    // The engine keeps only a weak reference, so a shared_ptr must own the handler.
    engine->setUdpDelegate(std::dynamic_pointer_cast<QZUdpDelegate>(shared_from_this()));
    // A cancel that came before the engine was made finds it here.
    if (isCancelled()) {
        engine->cancelRequest();
        return;
    }
    engine->sendRequest(udpRequest);
}

void QZUdpHandlerBase::notifyResponse(const std::shared_ptr<QZUdpResponseBase>& response) {
    finishWithResponse(response);
}

void QZUdpHandlerBase::doCancel() {
    if (auto engine = udpEngine()) engine->cancelRequest();
}
