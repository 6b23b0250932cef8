#pragma once

#include <memory>
#include <mutex>

#include "Ivok/QZHandlerBase.h"
#include "Ivok/QZUdpEngineBase.h"

// The default handler: drives one exchange engine per request on its worker
// thread (so the engine's resend timer lives in the worker's run loop) and
// finishes with the engine's response.
class QZUdpHandlerBase : public QZHandlerBase, public QZUdpDelegate {
public:
    ~QZUdpHandlerBase() override;

    std::shared_ptr<QZUdpEngineBase> udpEngine() const;

    void notifyResponse(const std::shared_ptr<QZUdpResponseBase>& response) override;

protected:
    void prepare(const std::shared_ptr<QZRequestBase>& request) override;
    void doCancel() override;
    void handlerWillExit() override;

private:
    mutable std::mutex engineMutex_;
    std::shared_ptr<QZUdpEngineBase> udpEngine_;
};
