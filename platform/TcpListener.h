#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/DispatchQueue.h"
#include "platform/Error.h"
#include "platform/TcpSocket.h"

namespace platform {

class TcpListener;

// What a listener reports, on its delegate queue.
class TcpListenerDelegate {
public:
    virtual ~TcpListenerDelegate() = default;
    // A connection came in. The socket is connected and has no delegate yet:
    // set one (TcpSocket::setDelegate) before reading; until then nothing is
    // read from it. Dropping it closes the connection.
    virtual void listenerDidAccept(TcpListener& listener, std::shared_ptr<TcpSocket> socket) {}
};

// A listening TCP socket on the shared I/O thread that accepts connections
// until it is closed.
class TcpListener : public std::enable_shared_from_this<TcpListener> {
public:
    static std::shared_ptr<TcpListener> create(std::weak_ptr<TcpListenerDelegate> delegate,
                                               std::shared_ptr<DispatchQueue> delegateQueue);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Listens on the address (an IP address text) and port (0: any free
    // one). Refused when already listening or the address can't be bound.
    [[nodiscard]] Status acceptOnAddress(const std::string& address, std::uint16_t port);
    // The port listened on, 0 when not listening.
    std::uint16_t localPort() const;
    void close();

private:
    struct Impl;
    TcpListener() = default;
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform
