#pragma once

#include <memory>
#include <mutex>

#include "Ivok/QZHandlerBase.h"
#include "Ivok/QZUdpEngineBase.h"

class QZUdpResendTimers;
class QZUdpSocketPool;

// The default handler: drives one exchange engine per request, whose resend
// timer runs on the queue's resend timers (on the worker loop) and whose
// first datagram goes from the queue's socket pool, and finishes with the
// engine's response.
class QZUdpHandlerBase : public QZHandlerBase, public QZUdpDelegate {
public:
    ~QZUdpHandlerBase() override;

    std::shared_ptr<QZUdpEngineBase> udpEngine() const;
    // The sockets the engine sends from and the timers it resends by; set by
    // the queue (none: a fresh socket for every datagram, and a timer of the
    // handler's worker loop).
    void setSocketPool(std::shared_ptr<QZUdpSocketPool> pool, std::shared_ptr<QZUdpResendTimers> timers);

    void notifyResponse(const std::shared_ptr<QZUdpResponseBase>& response) override;

protected:
    void prepare(const std::shared_ptr<QZRequestBase>& request) override;
    void doCancel() override;

private:
    mutable std::mutex engineMutex_;
    std::shared_ptr<QZUdpEngineBase> udpEngine_;
    std::shared_ptr<QZUdpSocketPool> pool_;
    std::shared_ptr<QZUdpResendTimers> resendTimers_;
};
