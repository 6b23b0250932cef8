#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "platform/UdpSocket.h"

class QZUdpRequestBase;

namespace platform {
class ObservationToken;
class RunLoop;
class Timer;
}  // namespace platform

// The UDP sockets that exchanges with devices send from, kept between
// exchanges: an exchange that got its answer gives its socket back, and the
// next exchange with the same device (address, port and socket options)
// sends from it again instead of setting up a socket, a descriptor and a
// local port of its own. Exchanges that overlap each hold a socket of their
// own, so no reply reaches another exchange's socket. At most
// kMaxIdlePerDevice sockets wait per device and kMaxIdle in all; a socket
// that waits kIdleSeconds (on the shared clock) unused is closed, and so is
// every waiting socket when the network changes. Whatever arrives on a
// waiting socket is dropped. Safe from any thread.
class QZUdpSocketPool : public std::enable_shared_from_this<QZUdpSocketPool> {
public:
    static constexpr double kIdleSeconds = 30.0;
    static constexpr std::size_t kMaxIdlePerDevice = 2;
    static constexpr std::size_t kMaxIdle = 16;

    // One socket and the exchange that holds it: the socket's events (on the
    // main queue) go to the holder while it holds it, and nowhere while the
    // socket waits in the pool. Dropping the last reference closes the socket.
    class Lease : public platform::UdpSocketDelegate, public std::enable_shared_from_this<Lease> {
    public:
        const std::shared_ptr<platform::UdpSocket>& udpSocket() const { return socket_; }
        // Whether the socket served an earlier exchange before this one.
        bool wasKept() const { return kept_; }

        void udpSocketDidNotSendData(platform::UdpSocket& socket, long tag, const platform::Error& error) override;
        void udpSocketDidReceiveData(platform::UdpSocket& socket, const platform::Bytes& data,
                                     const platform::SocketAddress& from) override;

    private:
        friend class QZUdpSocketPool;
        using Key = std::tuple<std::string, std::uint16_t, bool, bool>;

        std::shared_ptr<platform::UdpSocketDelegate> holder() const;
        // From now on the socket's events reach nobody.
        void release();
        // The socket's events reach `holder` from the events that the socket
        // reports after this call on: those already on their way to the
        // delegate queue came before the new holder sent anything, and are
        // dropped.
        void handOver(std::weak_ptr<platform::UdpSocketDelegate> holder);

        Key key_;
        std::shared_ptr<platform::UdpSocket> socket_;
        mutable std::mutex mutex_;
        std::weak_ptr<platform::UdpSocketDelegate> holder_;
        std::uint64_t holders_ = 0;  // counts hand-overs and releases
        bool kept_ = false;          // set when it waits, under the pool's lock
        double idleSince_ = 0;
    };

    // `timers` runs the idle time-out.
    static std::shared_ptr<QZUdpSocketPool> create(std::shared_ptr<platform::RunLoop> timers);
    ~QZUdpSocketPool();
    QZUdpSocketPool(const QZUdpSocketPool&) = delete;
    QZUdpSocketPool& operator=(const QZUdpSocketPool&) = delete;

    // A new socket set up for the request (dual-stack; broadcast and
    // receiving as the request asks), held by `holder`; nullptr when setting
    // it up failed.
    static std::shared_ptr<Lease> make(const QZUdpRequestBase& request,
                                       std::weak_ptr<platform::UdpSocketDelegate> holder);
    // A waiting socket for the request's device when there is one, else a
    // new one (as make).
    std::shared_ptr<Lease> take(const QZUdpRequestBase& request, std::weak_ptr<platform::UdpSocketDelegate> holder);
    // Keeps the socket of an exchange that has ended with its answer for the
    // next exchange with the same device (or closes it, past the limits).
    void giveBack(std::shared_ptr<Lease> lease);
    // Closes every waiting socket.
    void closeIdle();
    // Sockets waiting now.
    std::size_t idleCount() const;

private:
    using Idle = std::vector<std::shared_ptr<Lease>>;

    explicit QZUdpSocketPool(std::shared_ptr<platform::RunLoop> timers);

    // Closes the sockets that have waited long enough and sets the time-out
    // for the rest.
    void sweep();
    // Sets the time-out for the earliest-waiting socket, unless one is set.
    void armLocked();

    const std::shared_ptr<platform::RunLoop> timers_;
    mutable std::mutex mutex_;
    std::map<Lease::Key, Idle> idle_;
    std::size_t idleTotal_ = 0;
    std::shared_ptr<platform::Timer> sweepTimer_;
    std::shared_ptr<platform::ObservationToken> networkObservation_;
};
