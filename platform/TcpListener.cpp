/*
 * Accepts TCP connections on the shared I/O thread and hands each one to the delegate on its
 * queue. The public methods run their work on that thread, which is why Impl needs no lock.
 * acceptOnAddress opens the acceptor and starts acceptNext, which starts itself again after each
 * accept until shut closes the acceptor. Pending work holds Impl, not the listener, so the
 * listener can go away meanwhile.
 */
#include "platform/TcpListener.h"

#include <asio/ip/tcp.hpp>

#include "platform/IoService.h"

namespace platform {

struct TcpListener::Impl : std::enable_shared_from_this<Impl> {
    Impl() : acceptor(IoService::shared().context()) {}

    // Touched on the I/O thread only.
    asio::ip::tcp::acceptor acceptor;
    std::weak_ptr<TcpListenerDelegate> delegate;
    std::shared_ptr<DispatchQueue> queue;
    std::weak_ptr<TcpListener> owner;
    std::uint16_t port = 0;
    std::uint64_t generation = 0;

    void acceptNext() {
        const std::uint64_t current = generation;
        acceptor.async_accept([self = shared_from_this(), current](std::error_code ec, asio::ip::tcp::socket peer) {
            // Start and stop both raise generation. After listen (1), close (2) and listen (3), a
            // late handler carrying 1 ends here instead of running a second accept loop.
            if (self->generation != current || !self->acceptor.is_open()) return;
            if (!ec) {
                const bool ipv6 = peer.local_endpoint(ec).address().is_v6();
                // release gives up ownership, so peer's destructor doesn't close the descriptor
                // passed on below. If a step fails before that, peer still owns it and closes the
                // connection.
                const int descriptor = ec ? -1 : peer.release(ec);
                if (!ec && descriptor >= 0) {
                    auto socket = TcpSocket::adoptConnectedDescriptor(descriptor, ipv6);
                    // Both weak references are checked on the delegate's queue, when the event
                    // runs; if either is gone, the socket is dropped.
                    self->queue->async([self, target = self->delegate, socket] {
                        auto listener = self->owner.lock();
                        auto delegate = target.lock();
                        if (listener && delegate) delegate->listenerDidAccept(*listener, socket);
                    });
                }
            }
            self->acceptNext();
        });
    }

    void shut() {
        ++generation;
        std::error_code ignored;
        acceptor.close(ignored);
        port = 0;
    }
};

std::shared_ptr<TcpListener> TcpListener::create(std::weak_ptr<TcpListenerDelegate> delegate,
                                                 std::shared_ptr<DispatchQueue> delegateQueue) {
    std::shared_ptr<TcpListener> listener(new TcpListener());
    listener->impl_ = std::make_shared<Impl>();
    listener->impl_->delegate = std::move(delegate);
    listener->impl_->queue = delegateQueue ? std::move(delegateQueue) : DispatchQueue::main();
    // Weak, because the listener owns Impl and a strong reference back would keep both alive.
    listener->impl_->owner = listener;
    return listener;
}

TcpListener::~TcpListener() {
    if (!impl_) return;
    IoService::shared().post([impl = impl_] { impl->shut(); });
}

Status TcpListener::acceptOnAddress(const std::string& address, std::uint16_t port) {
    return IoService::shared().call([impl = impl_, address, port]() -> Status {
        if (impl->acceptor.is_open()) return PosixError::from(std::make_error_code(std::errc::already_connected));
        std::error_code ec;
        auto ip = asio::ip::make_address(address, ec);
        if (ec) return PosixError::from(ec);
        asio::ip::tcp::endpoint endpoint(ip, port);
        impl->acceptor.open(endpoint.protocol(), ec);
        // Each step runs only if the ones before it succeeded, so ec keeps the first failure.
        if (!ec) impl->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
        if (!ec) impl->acceptor.bind(endpoint, ec);
        if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            // Closes a half-opened acceptor, which would otherwise make the next attempt fail as
            // already listening.
            impl->shut();
            return PosixError::from(ec);
        }
        // Read back from the socket, since for port 0 the system picks the number.
        impl->port = impl->acceptor.local_endpoint(ec).port();
        ++impl->generation;
        impl->acceptNext();
        return {};
    });
}

std::uint16_t TcpListener::localPort() const {
    return IoService::shared().call([impl = impl_] { return impl->port; });
}

void TcpListener::close() {
    IoService::shared().call([impl = impl_] { impl->shut(); });
}

}  // namespace platform
