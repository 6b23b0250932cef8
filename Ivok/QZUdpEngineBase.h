#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Ivok/QZUdpResendTimers.h"
#include "Ivok/QZUdpSocketPool.h"
#include "platform/UdpSocket.h"

class QZUdpRequestBase;
class QZUdpResponseBase;

namespace platform {
class RunLoop;
class Timer;
}

// The engine's listener. Every method is optional; the engine sends only
// notifyResponse.
class QZUdpDelegate {
public:
    virtual ~QZUdpDelegate() = default;
    virtual void notifyResponse(const std::shared_ptr<QZUdpResponseBase>& response) {}
    virtual void notifyProgress(std::int64_t progress, std::int64_t total, std::int64_t requestId) {}
    virtual void notifyUploadProgress(std::int64_t progress, std::int64_t total, std::int64_t requestId) {}
};

// One request/reply exchange with a device: the request's datagram goes out
// from a (dual-stack) UDP socket, one kept from an earlier answered exchange
// with the device when the engine has a socket pool, else a fresh one, and
// again every second from a new socket while no reply comes (so a late reply
// to an earlier datagram is lost with its socket); the first datagram from
// the request's address
// decides, except a command reply that names another JSON-RPC id than the
// command's (a late or replayed one), which is passed over like a datagram
// from elsewhere.
// Exactly one result reaches the delegate: 0 with the decoded reply, -3
// after five datagrams without a reply, -9 when a socket could not be set
// up, or the socket layer's code for a datagram that failed to go out; after
// cancelRequest, none. An answered exchange gives its socket back to the
// pool; any other end closes it. Socket events come on the main queue, the
// resend timer on the resend timers' loop (by default the run loop of the
// thread that first called sendRequest); the engine serialises them.
class QZUdpEngineBase : public platform::UdpSocketDelegate, public std::enable_shared_from_this<QZUdpEngineBase> {
public:
    static constexpr double kResendInterval = 1.0;
    // Resends after the first datagram before the exchange gives up.
    static constexpr std::int32_t kMaxResends = 4;

    // A process-wide engine; the exchange path never uses it.
    static std::shared_ptr<QZUdpEngineBase> sharedInstanse();

    QZUdpEngineBase() = default;
    ~QZUdpEngineBase() override;
    QZUdpEngineBase(const QZUdpEngineBase&) = delete;
    QZUdpEngineBase& operator=(const QZUdpEngineBase&) = delete;

    std::shared_ptr<QZUdpDelegate> udpDelegate() const;
    void setUdpDelegate(std::weak_ptr<QZUdpDelegate> delegate);
    // Where the first datagram's socket comes from and answered exchanges'
    // sockets go back to; none: a fresh socket for every datagram.
    void setSocketPool(std::shared_ptr<QZUdpSocketPool> pool);
    // Where the resend timer runs; none: on the run loop of the thread that
    // first calls sendRequest. Set before the first send.
    void setResendTimers(std::shared_ptr<QZUdpResendTimers> timers);

    // Starts (or restarts) the exchange: new socket, new timer, one datagram.
    void sendRequest(const std::shared_ptr<QZUdpRequestBase>& request);
    // Stops the exchange; the delegate hears nothing.
    void cancelRequest();

    std::int32_t retryIndex() const;
    bool cancelled() const;
    // The local port of the current socket, once it has sent.
    std::optional<platform::SocketAddress> localAddress() const;

    // Socket events (main queue).
    void udpSocketDidNotSendData(platform::UdpSocket& socket, long tag, const platform::Error& error) override;
    void udpSocketDidReceiveData(platform::UdpSocket& socket, const platform::Bytes& data,
                                 const platform::SocketAddress& from) override;

private:
    using Lock = std::unique_lock<std::mutex>;

    // The following run with the lock held.
    void sendLocked(Lock& lock, const std::shared_ptr<QZUdpRequestBase>& request);
    std::shared_ptr<QZUdpSocketPool::Lease> setupUdpSocketWithRequest(const QZUdpRequestBase& request);
    void handleTimeoutTimer();
    // Ends the exchange with a failure code: releases the lock, then tells
    // the delegate.
    void requestFailed(Lock& lock, std::int64_t code);
    void clean();
    void clearTimer();
    // Ends the exchange for the delegate: drops it, its UDP socket, which
    // goes back to the pool after an answer, the request and the timer, then
    // releases the lock and gives the delegate the response.
    void end(Lock& lock, const std::shared_ptr<QZUdpResponseBase>& response, bool answered);

    mutable std::mutex mutex_;
    std::shared_ptr<QZUdpSocketPool> pool_;
    std::shared_ptr<QZUdpResendTimers> resendTimers_;
    QZUdpResendTimers::Id resendTimer_ = 0;
    std::shared_ptr<platform::RunLoop> timerLoop_;
    // The current socket, and who hears its events while the engine holds it.
    std::shared_ptr<QZUdpSocketPool::Lease> lease_;
    platform::UdpSocket* udpSocket_ = nullptr;
    bool sent_ = false;
    std::shared_ptr<QZUdpRequestBase> request_;
    std::shared_ptr<platform::Timer> timer_;
    std::int32_t retryIndex_ = 0;
    std::weak_ptr<QZUdpDelegate> udpDelegate_;
    bool cancelled_ = false;
    // Set by whichever event ends the exchange first; nothing is reported
    // after it.
    bool ended_ = false;
};
