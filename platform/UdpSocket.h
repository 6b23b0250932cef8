#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/DispatchQueue.h"
#include "platform/Error.h"
#include "platform/SocketAddress.h"
#include "platform/Value.h"

namespace platform {

class UdpSocket;

// What a UDP socket reports, on its delegate queue. Every method is optional.
class UdpSocketDelegate {
public:
    virtual ~UdpSocketDelegate() = default;
    virtual void udpSocketDidSendData(UdpSocket& socket, long tag) {}
    virtual void udpSocketDidNotSendData(UdpSocket& socket, long tag, const Error& error) {}
    virtual void udpSocketDidReceiveData(UdpSocket& socket, const Bytes& data, const SocketAddress& from) {}
    virtual void udpSocketDidClose(UdpSocket& socket, const std::optional<Error>& error) {}
};

// A UDP socket on the shared I/O thread: IPv4, or dual-stack (one IPv6
// socket that also carries IPv4; where the system has no IPv6 it is IPv4
// alone). Its events go to the
// delegate on the delegate queue. The socket itself is made by the first
// operation that needs it: enabling broadcast, binding, or the first send
// (which takes a port of the system's choice). Receiving needs the socket to
// exist already. A dual-stack socket sends to IPv4 and IPv6 addresses alike
// (an IPv6 scope, "fe80::1%eth0", is kept) and reports IPv4 senders by their
// IPv4 text; multicast membership is IPv4 sockets' only. Host names given to send are looked up, after the host map
// of the shared TLS settings.
//
// Operations answer at once; sends report through the delegate. Dropping the
// last reference closes the socket without a close event.
class UdpSocket : public std::enable_shared_from_this<UdpSocket> {
public:
    static constexpr const char* kErrorDomain = "UdpSocketErrorDomain";
    static constexpr std::int64_t kBadConfigError = 1;
    static constexpr std::int64_t kBadParamError = 2;
    static constexpr std::int64_t kSendTimeoutError = 3;
    static constexpr std::int64_t kClosedError = 4;
    static constexpr std::int64_t kOtherError = 5;

    enum class Family { IPv4, DualStack };

    static std::shared_ptr<UdpSocket> create(std::weak_ptr<UdpSocketDelegate> delegate,
                                             std::shared_ptr<DispatchQueue> delegateQueue,
                                             Family family = Family::IPv4);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Makes the socket when needed and sets its broadcast option.
    Status enableBroadcast(bool enabled);
    // Binds to the port (0 for any) on the interface address ("" for all);
    // the address may be reused by other sockets.
    Status bindToPort(std::uint16_t port, const std::string& interfaceAddress = {});
    // The socket must exist (bound, or broadcast set, or sent from).
    Status joinMulticastGroup(const std::string& group, const std::string& interfaceAddress = {});
    Status leaveMulticastGroup(const std::string& group, const std::string& interfaceAddress = {});
    // Delivers every datagram that arrives until paused or closed. Refused
    // while the socket does not exist yet, or once it is closed.
    Status beginReceiving();
    void pauseReceiving();

    // Sends one datagram. A negative time-out means none; otherwise a send
    // not done in that time (on the shared clock) reports kSendTimeoutError.
    void sendData(Bytes data, const std::string& host, std::uint16_t port, double timeout, long tag);

    // Closes the socket; the delegate hears udpSocketDidClose once.
    void close();
    bool isClosed() const;

    // The local address once the socket is bound (explicitly or by a send).
    std::optional<SocketAddress> localAddress() const;

    std::shared_ptr<DispatchQueue> delegateQueue() const;

private:
    struct Impl;
    UdpSocket() = default;
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform
