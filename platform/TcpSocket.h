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

class TcpSocket;

// What a TCP socket reports, on its delegate queue. Every method is optional.
class TcpSocketDelegate {
public:
    virtual ~TcpSocketDelegate() = default;
    virtual void socketDidConnect(TcpSocket& socket, const std::string& host, std::uint16_t port) {}
    virtual void socketDidSecure(TcpSocket& socket) {}
    virtual void socketDidReadData(TcpSocket& socket, const Bytes& data, long tag) {}
    virtual void socketDidWriteData(TcpSocket& socket, long tag) {}
    // Once per connection (or failed connect): no error after disconnect(),
    // else what ended it.
    virtual void socketDidDisconnect(TcpSocket& socket, const std::optional<Error>& error) {}
};

// A TCP client socket on the shared I/O thread. Reads and writes are queued
// and done one after another, each with an optional time-out measured on the
// shared clock from the call (negative: none); a time-out closes the socket
// with its error. Neither call waits for the I/O thread: a read that bytes
// already read ahead (or, on a plain connection, already arrived) can
// answer, and a write that a plain connection takes whole at once, are done
// from the caller's thread; their events still arrive on the delegate queue,
// in order.
// TLS can be started on the connection at any time: reads and writes queued
// after it wait until the handshake is done; the peer's certificate chain and
// its name are always verified (against the shared TLS settings' CA file or
// the system store). Host names are looked up after the host map of the
// shared TLS settings. Writing to a peer that has gone reports an error and
// never raises SIGPIPE.
class TcpSocket : public std::enable_shared_from_this<TcpSocket> {
public:
    static constexpr const char* kErrorDomain = "TcpSocketErrorDomain";
    static constexpr std::int64_t kBadConfigError = 1;
    static constexpr std::int64_t kBadParamError = 2;
    static constexpr std::int64_t kConnectTimeoutError = 3;
    static constexpr std::int64_t kReadTimeoutError = 4;
    static constexpr std::int64_t kWriteTimeoutError = 5;
    static constexpr std::int64_t kClosedError = 7;
    static constexpr std::int64_t kTlsError = 9;

    static constexpr std::size_t kDefaultReadLength = 64 * 1024;

    static std::shared_ptr<TcpSocket> create(std::weak_ptr<TcpSocketDelegate> delegate,
                                             std::shared_ptr<DispatchQueue> delegateQueue);

    // Hands the socket's events to another delegate on another queue (as for
    // a socket that a listener accepted); events already on their way still
    // reach the old one.
    void setDelegate(std::weak_ptr<TcpSocketDelegate> delegate, std::shared_ptr<DispatchQueue> delegateQueue);
    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Starts connecting. Refused at once when the socket is not
    // disconnected or the host or port is empty; a failure later arrives as
    // socketDidDisconnect with its error.
    Status connectToHost(const std::string& host, std::uint16_t port, double timeout = -1);

    // Reads whatever arrives next, at most `maxLength` bytes (0: the default).
    void readData(double timeout, long tag, std::size_t maxLength = 0);
    void writeData(Bytes data, double timeout, long tag);

    struct TlsOptions {
        // The name the peer's certificate must carry; empty: the host connected to.
        std::string peerName;
    };
    void startTls(TlsOptions options = {});

    // Closes at once; queued reads and writes are dropped.
    void disconnect();
    // Stops reading and closes once every queued write is done.
    void disconnectAfterWriting();

    bool isConnected() const;
    bool isDisconnected() const;
    bool isSecure() const;
    std::optional<SocketAddress> connectedAddress() const;
    std::optional<SocketAddress> localAddress() const;

private:
    friend class TcpListener;
    // A socket for a connection a listener accepted (it owns the descriptor
    // from then on); connected, without a delegate until one is set.
    static std::shared_ptr<TcpSocket> adoptConnectedDescriptor(int descriptor, bool ipv6);

    struct Impl;
    TcpSocket() = default;
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform
