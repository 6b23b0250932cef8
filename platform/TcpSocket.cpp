#include "platform/TcpSocket.h"
#include "platform/Thread.h"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <atomic>
#include <deque>

#include "platform/IoService.h"
#include "platform/TlsSettings.h"

namespace platform {

namespace {

Error socketError(std::int64_t code, const std::string& description) {
    Value info = Value::dictionary();
    info.set(Error::kLocalizedDescriptionKey, description);
    return Error(TcpSocket::kErrorDomain, code, std::move(info));
}

Error errorFor(const std::error_code& ec) {
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        return socketError(TcpSocket::kClosedError, "Socket closed by remote peer");
    }
    if (ec.category() == asio::error::get_ssl_category()) return socketError(TcpSocket::kTlsError, ec.message());
    return PosixError::from(ec);
}

enum class State { Disconnected, Connecting, Connected };

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket&>;

// A TLS session over the socket. Handlers hold it so that it outlives every
// operation started on it, even after the socket closes.
struct Tls {
    Tls(asio::ip::tcp::socket& socket) : context(asio::ssl::context::tls_client), stream(socket, context) {
        // The TLS library is set up by now: ended threads are joined before
        // its clean-up at exit.
        joinEndedThreadsAtExit();
    }
    asio::ssl::context context;
    TlsStream stream;
};

}  // namespace

struct TcpSocket::Impl : std::enable_shared_from_this<Impl> {
    Impl() : socket(IoService::shared().context()), resolver(IoService::shared().context()) {}

    struct Read {
        std::size_t maxLength;
        double timeout;
        long tag;
    };
    struct Write {
        std::shared_ptr<Bytes> data;
        double timeout;
        long tag;
    };

    // Touched on the I/O thread only, except the atomics.
    asio::ip::tcp::socket socket;
    asio::ip::tcp::resolver resolver;
    std::shared_ptr<Tls> tls;
    std::weak_ptr<TcpSocketDelegate> delegate;
    std::shared_ptr<DispatchQueue> queue;
    std::weak_ptr<TcpSocket> owner;
    std::atomic<State> state{State::Disconnected};
    std::atomic<bool> secure{false};
    // Counts connections; work of an older one is ignored.
    std::uint64_t connection = 0;
    std::string host;
    std::uint16_t port = 0;
    std::optional<SocketAddress> remote;
    std::optional<SocketAddress> local;
    std::deque<Read> reads;
    std::deque<Write> writes;
    bool reading = false;
    bool writing = false;
    std::uint64_t readSequence = 0;
    std::uint64_t writeSequence = 0;
    std::optional<TlsOptions> tlsRequested;
    bool handshaking = false;
    bool closeAfterWrites = false;

    // Called on the I/O thread: the delegate and queue are read here, where
    // setDelegate changes them.
    template <typename F>
    void notify(F event) {
        queue->async([self = shared_from_this(), target = delegate, event] {
            auto socket = self->owner.lock();
            auto delegate = target.lock();
            if (socket && delegate) event(*delegate, *socket);
        });
    }

    // Runs `work` on the I/O thread after `seconds` on the shared clock,
    // unless the connection has changed by then.
    template <typename F>
    void after(double seconds, F work) {
        std::weak_ptr<Impl> weak = shared_from_this();
        std::uint64_t current = connection;
        DispatchQueue::global()->after(seconds, [weak, current, work] {
            IoService::shared().post([weak, current, work] {
                auto self = weak.lock();
                if (self && self->connection == current && self->state != State::Disconnected) work(*self);
            });
        });
    }

    void connected(const asio::ip::tcp::endpoint& endpoint) {
        state = State::Connected;
        std::error_code ec;
        socket.set_option(asio::ip::tcp::no_delay(true), ec);
        remote = SocketAddress{endpoint.address().to_string(), endpoint.port()};
        auto localEndpoint = socket.local_endpoint(ec);
        if (!ec) local = SocketAddress{localEndpoint.address().to_string(), localEndpoint.port()};
        notify([host = host, port = port](TcpSocketDelegate& d, TcpSocket& s) { d.socketDidConnect(s, host, port); });
        if (closeAfterWrites && writes.empty()) {
            close(std::nullopt);
            return;
        }
        pump();
    }

    void connectTo(const std::string& target, double timeout) {
        std::uint64_t current = connection;
        if (timeout > 0) {
            after(timeout, [](Impl& self) {
                if (self.state == State::Connecting) {
                    self.close(socketError(kConnectTimeoutError, "Attempt to connect to host timed out"));
                }
            });
        }
        auto onConnect = [self = shared_from_this(), current](std::error_code ec,
                                                               const asio::ip::tcp::endpoint& endpoint) {
            if (self->connection != current || self->state != State::Connecting) return;
            if (ec) {
                self->close(errorFor(ec));
                return;
            }
            self->connected(endpoint);
        };
        std::error_code ec;
        auto address = asio::ip::make_address(target, ec);
        if (!ec) {
            std::vector<asio::ip::tcp::endpoint> endpoints{asio::ip::tcp::endpoint(address, port)};
            asio::async_connect(socket, endpoints, onConnect);
            return;
        }
        resolver.async_resolve(target, std::to_string(port),
                               [self = shared_from_this(), current, onConnect](
                                   std::error_code rec, asio::ip::tcp::resolver::results_type results) {
                                   if (self->connection != current || self->state != State::Connecting) return;
                                   if (rec) {
                                       self->close(errorFor(rec));
                                       return;
                                   }
                                   asio::async_connect(self->socket, results, onConnect);
                               });
    }

    void pump() {
        if (state != State::Connected) return;
        if (tlsRequested && !handshaking && !reading && !writing) startHandshake();
        if (handshaking || tlsRequested) return;
        pumpRead();
        pumpWrite();
    }

    void pumpRead() {
        if (reading || reads.empty() || closeAfterWrites) return;
        Read op = reads.front();
        reading = true;
        std::uint64_t sequence = ++readSequence;
        if (op.timeout > 0) {
            after(op.timeout, [sequence](Impl& self) {
                if (self.reading && self.readSequence == sequence) {
                    self.close(socketError(kReadTimeoutError, "Read operation timed out"));
                }
            });
        }
        auto buffer = std::make_shared<Bytes>(op.maxLength);
        std::uint64_t current = connection;
        auto handler = [self = shared_from_this(), buffer, current, tag = op.tag, keep = tls](std::error_code ec,
                                                                                               std::size_t n) {
            if (self->connection != current || self->state != State::Connected) return;
            self->reading = false;
            if (ec) {
                self->close(errorFor(ec));
                return;
            }
            self->reads.pop_front();
            buffer->resize(n);
            self->notify([data = std::move(*buffer), tag](TcpSocketDelegate& d, TcpSocket& s) {
                d.socketDidReadData(s, data, tag);
            });
            self->pump();
        };
        if (tls) {
            tls->stream.async_read_some(asio::buffer(*buffer), handler);
        } else {
            socket.async_read_some(asio::buffer(*buffer), handler);
        }
    }

    void pumpWrite() {
        if (writing || writes.empty()) return;
        Write op = writes.front();
        writing = true;
        std::uint64_t sequence = ++writeSequence;
        if (op.timeout > 0) {
            after(op.timeout, [sequence](Impl& self) {
                if (self.writing && self.writeSequence == sequence) {
                    self.close(socketError(kWriteTimeoutError, "Write operation timed out"));
                }
            });
        }
        std::uint64_t current = connection;
        auto handler = [self = shared_from_this(), data = op.data, current, tag = op.tag, keep = tls](
                           std::error_code ec, std::size_t) {
            if (self->connection != current || self->state != State::Connected) return;
            self->writing = false;
            if (ec) {
                self->close(errorFor(ec));
                return;
            }
            self->writes.pop_front();
            self->notify([tag](TcpSocketDelegate& d, TcpSocket& s) { d.socketDidWriteData(s, tag); });
            if (self->closeAfterWrites && self->writes.empty()) {
                self->close(std::nullopt);
                return;
            }
            self->pump();
        };
        if (tls) {
            asio::async_write(tls->stream, asio::buffer(*op.data), handler);
        } else {
            asio::async_write(socket, asio::buffer(*op.data), handler);
        }
    }

    void startHandshake() {
        TlsOptions options = *tlsRequested;
        handshaking = true;
        tls = std::make_shared<Tls>(socket);
        std::error_code ec;
        // On the stream: its session took the context's settings when it was made.
        tls->stream.set_verify_mode(asio::ssl::verify_peer, ec);
        std::string caFile = TlsSettings::shared()->caFile();
        if (!ec && caFile.empty()) {
            tls->context.set_default_verify_paths(ec);
        } else if (!ec) {
            tls->context.load_verify_file(caFile, ec);
        }
        if (ec) {
            close(socketError(kTlsError, "The trust anchors could not be loaded: " + ec.message()));
            return;
        }
        std::string peer = options.peerName.empty() ? host : options.peerName;
        SSL* ssl = tls->stream.native_handle();
        std::error_code notAddress;
        asio::ip::make_address(peer, notAddress);
        if (notAddress) {
            SSL_set_tlsext_host_name(ssl, peer.c_str());
            SSL_set1_host(ssl, peer.c_str());
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), peer.c_str());
        }
        std::uint64_t current = connection;
        tls->stream.async_handshake(asio::ssl::stream_base::client,
                                    [self = shared_from_this(), current, keep = tls](std::error_code hec) {
                                        if (self->connection != current || self->state != State::Connected) return;
                                        self->handshaking = false;
                                        self->tlsRequested.reset();
                                        if (hec) {
                                            self->close(socketError(kTlsError, "TLS handshake failed: " +
                                                                                   hec.message()));
                                            return;
                                        }
                                        self->secure = true;
                                        self->notify([](TcpSocketDelegate& d, TcpSocket& s) { d.socketDidSecure(s); });
                                        self->pump();
                                    });
    }

    void close(std::optional<Error> error, bool announce = true) {
        if (state == State::Disconnected) return;
        state = State::Disconnected;
        ++connection;
        std::error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        resolver.cancel();
        tls.reset();
        secure = false;
        reads.clear();
        writes.clear();
        reading = writing = handshaking = closeAfterWrites = false;
        tlsRequested.reset();
        if (announce) {
            notify([error](TcpSocketDelegate& d, TcpSocket& s) { d.socketDidDisconnect(s, error); });
        }
    }
};

std::shared_ptr<TcpSocket> TcpSocket::create(std::weak_ptr<TcpSocketDelegate> delegate,
                                             std::shared_ptr<DispatchQueue> delegateQueue) {
    std::shared_ptr<TcpSocket> socket(new TcpSocket());
    socket->impl_ = std::make_shared<Impl>();
    socket->impl_->delegate = std::move(delegate);
    socket->impl_->queue = delegateQueue ? std::move(delegateQueue) : DispatchQueue::main();
    socket->impl_->owner = socket;
    return socket;
}

std::shared_ptr<TcpSocket> TcpSocket::adoptConnectedDescriptor(int descriptor, bool ipv6) {
    std::shared_ptr<TcpSocket> socket(new TcpSocket());
    socket->impl_ = std::make_shared<Impl>();
    socket->impl_->queue = DispatchQueue::global();
    socket->impl_->owner = socket;
    IoService::shared().call([impl = socket->impl_, descriptor, ipv6] {
        std::error_code ec;
        impl->socket.assign(ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), descriptor, ec);
        if (ec) {
            ::close(descriptor);
            return;
        }
        ++impl->connection;
        impl->state = State::Connected;
        impl->socket.set_option(asio::ip::tcp::no_delay(true), ec);
        auto remote = impl->socket.remote_endpoint(ec);
        if (!ec) {
            impl->remote = SocketAddress{remote.address().to_string(), remote.port()};
            impl->host = impl->remote->host;
            impl->port = impl->remote->port;
        }
        auto local = impl->socket.local_endpoint(ec);
        if (!ec) impl->local = SocketAddress{local.address().to_string(), local.port()};
    });
    return socket;
}

void TcpSocket::setDelegate(std::weak_ptr<TcpSocketDelegate> delegate, std::shared_ptr<DispatchQueue> delegateQueue) {
    IoService::shared().call([impl = impl_, delegate = std::move(delegate), queue = std::move(delegateQueue)] {
        impl->delegate = delegate;
        impl->queue = queue ? queue : DispatchQueue::main();
    });
}

TcpSocket::~TcpSocket() {
    if (!impl_) return;
    IoService::shared().post([impl = impl_] { impl->close(std::nullopt, false); });
}

Status TcpSocket::connectToHost(const std::string& host, std::uint16_t port, double timeout) {
    std::string target = TlsSettings::shared()->addressForHost(host).value_or(host);
    return IoService::shared().call([impl = impl_, host, port, timeout, target]() -> Status {
        if (impl->state != State::Disconnected) {
            return socketError(kBadConfigError, "Attempting to connect while connected or connecting. Disconnect first.");
        }
        if (host.empty() || port == 0) return socketError(kBadParamError, "Invalid host or port.");
        impl->state = State::Connecting;
        ++impl->connection;
        impl->host = host;
        impl->port = port;
        impl->remote.reset();
        impl->local.reset();
        impl->connectTo(target, timeout);
        return {};
    });
}

// Reads and writes are queued on the I/O thread before the call returns, so
// that a time-out counts from the call when nothing is ahead of it.
void TcpSocket::readData(double timeout, long tag, std::size_t maxLength) {
    IoService::shared().call([impl = impl_, timeout, tag, maxLength] {
        impl->reads.push_back({maxLength == 0 ? kDefaultReadLength : maxLength, timeout, tag});
        impl->pump();
    });
}

void TcpSocket::writeData(Bytes data, double timeout, long tag) {
    auto payload = std::make_shared<Bytes>(std::move(data));
    IoService::shared().call([impl = impl_, payload, timeout, tag] {
        if (impl->closeAfterWrites) return;
        impl->writes.push_back({payload, timeout, tag});
        impl->pump();
    });
}

void TcpSocket::startTls(TlsOptions options) {
    IoService::shared().call([impl = impl_, options] {
        if (impl->secure || impl->tlsRequested) return;
        impl->tlsRequested = options;
        impl->pump();
    });
}

void TcpSocket::disconnect() {
    IoService::shared().call([impl = impl_] { impl->close(std::nullopt); });
}

void TcpSocket::disconnectAfterWriting() {
    IoService::shared().call([impl = impl_] {
        if (impl->state == State::Disconnected) return;
        impl->closeAfterWrites = true;
        impl->reads.clear();
        if (!impl->writing && impl->writes.empty() && impl->state == State::Connected) impl->close(std::nullopt);
    });
}

bool TcpSocket::isConnected() const { return impl_->state == State::Connected; }
bool TcpSocket::isDisconnected() const { return impl_->state == State::Disconnected; }
bool TcpSocket::isSecure() const { return impl_->secure; }

std::optional<SocketAddress> TcpSocket::connectedAddress() const {
    return IoService::shared().call([impl = impl_] { return impl->remote; });
}

std::optional<SocketAddress> TcpSocket::localAddress() const {
    return IoService::shared().call([impl = impl_] { return impl->local; });
}

}  // namespace platform
