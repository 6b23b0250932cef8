#pragma once

#include <memory>

class QZRequestBase;
class QZUdpResponseBase;

// The requester's side of the exchange queue: receives each exchange's result
// on the main thread.
class QZRequestCallback {
public:
    virtual ~QZRequestCallback() = default;
    virtual void handleRequestCallback(const std::shared_ptr<QZUdpResponseBase>& response) {}
};

// The shared queue on which every local exchange runs, one request per
// exchange. The result (a response whose `request` is the request) reaches
// the callback on the main thread. The queue keeps the callback until then,
// so a client whose owner went away still ends its callers' calls.
//
// The datagram exchange itself is not part of this build: every exchange
// ends with the socket set-up failure (-9), as on a phone whose socket could
// not be opened.
class QZHandlerQueue {
public:
    static std::shared_ptr<QZHandlerQueue> sharedQueue();

    void addRequest(const std::shared_ptr<QZRequestBase>& request,
                    std::shared_ptr<QZRequestCallback> callback);
};
