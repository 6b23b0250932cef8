#include "platform/TcpSocket.h"
#include "platform/Thread.h"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <mutex>

#include "platform/Clock.h"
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

    // Each read and write keeps when it was asked for: its time-out counts
    // from then, or from the end of the one ahead of it.
    struct Read {
        std::size_t maxLength;
        double timeout;
        long tag;
        double askedAt;
    };
    struct Write {
        std::shared_ptr<Bytes> data;
        double timeout;
        long tag;
        double askedAt;
    };

    // A read from the connection takes up to this much of what has arrived;
    // what the read asked for goes to it, the rest waits here for the reads
    // that follow, which take it without another trip to the I/O thread.
    static constexpr std::size_t kReadAheadLength = 16 * 1024;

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
    double lastReadEnd = 0;
    double lastWriteEnd = 0;
    // When the connection (or its TLS) came up: nothing waiting for it
    // started its time-out before.
    double readyAt = 0;
    // Bytes of the head write already out, and when the write timer fires.
    static constexpr double kNoTimer = std::numeric_limits<double>::infinity();
    std::size_t writeOffset = 0;
    double writeTimerDue = kNoTimer;
    double readDeadline = kNoTimer;  // of the read from the connection under way

    // Guards what a read or write asked for on another thread looks at: the
    // bytes read ahead, the count of reads asked for and not yet done, the
    // count of writes likewise, whether a write may go straight to the
    // connection, the descriptor while it closes, and the delegate with its
    // queue (changed on the I/O thread under it).
    std::mutex readMutex;
    Bytes ahead;
    std::size_t aheadAt = 0;
    std::size_t readsAsked = 0;
    std::size_t writesAsked = 0;
    bool writeInPlace = false;  // connected, in the clear, not closing: reads may go there too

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

    // Under readMutex: up to `maxLength` of the bytes read ahead go to the
    // delegate as one read. False when there are none.
    bool takeAheadLocked(std::size_t maxLength, long tag) {
        if (aheadAt >= ahead.size()) return false;
        const std::size_t n = std::min(maxLength, ahead.size() - aheadAt);
        Bytes data(ahead.begin() + static_cast<std::ptrdiff_t>(aheadAt),
                   ahead.begin() + static_cast<std::ptrdiff_t>(aheadAt + n));
        aheadAt += n;
        if (aheadAt == ahead.size()) {
            ahead.clear();
            aheadAt = 0;
        }
        notify([data = std::move(data), tag](TcpSocketDelegate& d, TcpSocket& s) { d.socketDidReadData(s, data, tag); });
        return true;
    }

    void dropAheadLocked() {
        ahead.clear();
        aheadAt = 0;
    }

    // From any thread: `check` runs on the I/O thread `seconds` from now.
    // The time-outs armed there as an operation starts may be armed after a
    // manual clock has moved on; one armed by the call itself counts from it.
    template <typename F>
    void checkAfter(double seconds, F check) {
        std::weak_ptr<Impl> weak = shared_from_this();
        DispatchQueue::global()->after(seconds, [weak, check] {
            IoService::shared().post([weak, check] {
                auto self = weak.lock();
                if (self && self->state == State::Connected) check(*self);
            });
        });
    }

    // The time-out of an operation that starts now: counted from when it was
    // asked for, or from the end of the one before it.
    double remaining(double timeout, double askedAt, double previousEnd) const {
        return timeout - (Clock::shared()->now() - std::max({askedAt, previousEnd, readyAt}));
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
        readyAt = Clock::shared()->now();
        allowWritesInPlace();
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
        {
            // Reads that what came ahead already holds are done at once.
            std::lock_guard lock(readMutex);
            while (takeAheadLocked(op.maxLength, op.tag)) {
                reads.pop_front();
                --readsAsked;
                lastReadEnd = Clock::shared()->now();
                if (reads.empty()) return;
                op = reads.front();
            }
        }
        reading = true;
        std::uint64_t sequence = ++readSequence;
        readDeadline = kNoTimer;
        if (op.timeout > 0) {
            readDeadline = std::max({op.askedAt, lastReadEnd, readyAt}) + op.timeout;
            after(remaining(op.timeout, op.askedAt, lastReadEnd), [sequence](Impl& self) {
                if (self.reading && self.readSequence == sequence) {
                    self.close(socketError(kReadTimeoutError, "Read operation timed out"));
                }
            });
        }
        auto buffer = std::make_shared<Bytes>(std::max(op.maxLength, kReadAheadLength));
        std::uint64_t current = connection;
        auto handler = [self = shared_from_this(), buffer, current, maxLength = op.maxLength, tag = op.tag,
                        keep = tls](std::error_code ec, std::size_t n) {
            if (self->connection != current || self->state != State::Connected) return;
            self->reading = false;
            if (ec) {
                self->close(errorFor(ec));
                return;
            }
            self->reads.pop_front();
            self->lastReadEnd = Clock::shared()->now();
            const std::size_t taken = std::min(n, maxLength);
            {
                std::lock_guard lock(self->readMutex);
                --self->readsAsked;
                self->ahead.insert(self->ahead.end(), buffer->begin() + static_cast<std::ptrdiff_t>(taken),
                                   buffer->begin() + static_cast<std::ptrdiff_t>(n));
                buffer->resize(taken);
                self->notify([data = std::move(*buffer), tag](TcpSocketDelegate& d, TcpSocket& s) {
                    d.socketDidReadData(s, data, tag);
                });
            }
            self->pump();
        };
        if (tls) {
            tls->stream.async_read_some(asio::buffer(*buffer), handler);
        } else {
            socket.async_read_some(asio::buffer(*buffer), handler);
        }
    }

    // Writes go out together: whatever is queued when the socket can write is
    // handed to it in one go, and each write is reported done once all of its
    // bytes are out, in order, those done together in one event. Its time-out
    // counts from when it was asked for, or from the end of the write before.
    static constexpr std::size_t kGatherLength = 256 * 1024;

    double writeDeadline(const Write& op) const { return std::max({op.askedAt, lastWriteEnd, readyAt}) + op.timeout; }

    // One timer watches the write at the head of the queue; armed again for
    // the next one when it fires, rather than one timer for every write.
    void watchWrites() {
        if (writes.empty() || writes.front().timeout <= 0) return;
        const double deadline = writeDeadline(writes.front());
        if (writeTimerDue <= deadline) return;
        writeTimerDue = deadline;
        after(deadline - Clock::shared()->now(), [deadline](Impl& self) {
            if (self.writeTimerDue != deadline) return;  // a sooner one replaced it
            self.writeTimerDue = kNoTimer;
            // Not writing (waiting for TLS): the write that starts arms it again.
            if (!self.writing || self.writes.empty() || self.writes.front().timeout <= 0) return;
            if (writeDeadlinePassed(self)) {
                self.close(socketError(kWriteTimeoutError, "Write operation timed out"));
                return;
            }
            self.watchWrites();
        });
    }
    static bool writeDeadlinePassed(const Impl& self) {
        return Clock::shared()->now() >= self.writeDeadline(self.writes.front());
    }

    void pumpWrite() {
        if (writing || writes.empty()) return;
        writing = true;
        watchWrites();
        // The head's bytes not yet out, then those of the writes behind it.
        std::shared_ptr<Bytes> data;
        const Write& head = writes.front();
        if (writes.size() == 1 || head.data->size() - writeOffset >= kGatherLength) {
            data = head.data;
        } else {
            data = std::make_shared<Bytes>(head.data->begin() + static_cast<std::ptrdiff_t>(writeOffset),
                                           head.data->end());
            for (auto it = writes.begin() + 1; it != writes.end() && data->size() < kGatherLength; ++it) {
                data->insert(data->end(), it->data->begin(), it->data->end());
            }
        }
        const std::size_t from = data == head.data ? writeOffset : 0;
        std::uint64_t current = connection;
        auto handler = [self = shared_from_this(), data, current, keep = tls](std::error_code ec, std::size_t n) {
            if (self->connection != current || self->state != State::Connected) return;
            self->writing = false;
            if (ec) {
                self->close(errorFor(ec));
                return;
            }
            self->wrote(n);
            if (self->closeAfterWrites && self->writes.empty()) {
                self->close(std::nullopt);
                return;
            }
            self->pump();
        };
        auto buffer = asio::buffer(data->data() + from, data->size() - from);
        if (tls) {
            tls->stream.async_write_some(buffer, handler);
        } else {
            socket.async_write_some(buffer, handler);
        }
    }

    // `n` bytes of the queued writes are out: those now whole are done.
    void wrote(std::size_t n) {
        std::vector<long> done;
        while (!writes.empty()) {
            const std::size_t left = writes.front().data->size() - writeOffset;
            if (n < left) {
                writeOffset += n;
                break;
            }
            n -= left;
            done.push_back(writes.front().tag);
            writes.pop_front();
            writeOffset = 0;
            lastWriteEnd = Clock::shared()->now();
        }
        if (done.empty()) return;
        // Reported before a write in place that follows them can report.
        std::lock_guard lock(readMutex);
        writesAsked -= done.size();
        notify([done = std::move(done)](TcpSocketDelegate& d, TcpSocket& s) {
            for (long tag : done) d.socketDidWriteData(s, tag);
        });
    }

    void startHandshake() {
        bool early = false;
        {
            std::lock_guard lock(readMutex);
            early = aheadAt < ahead.size();
        }
        if (early) {
            // Bytes that came before TLS started are not part of it: the
            // handshake would have read them, and failed.
            close(socketError(kTlsError, "TLS handshake failed: data arrived before it started"));
            return;
        }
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
                                        self->readyAt = Clock::shared()->now();
                                        self->notify([](TcpSocketDelegate& d, TcpSocket& s) { d.socketDidSecure(s); });
                                        self->pump();
                                    });
    }

    // A write asked for on another thread may go straight to the
    // connection while it is up, in the clear and not closing, and nothing
    // written before it is still waiting.
    void allowWritesInPlace() {
        std::lock_guard lock(readMutex);
        writeInPlace = state == State::Connected && !tls && !tlsRequested && !closeAfterWrites;
    }
    void stopWritesInPlace() {
        std::lock_guard lock(readMutex);
        writeInPlace = false;
    }

    void close(std::optional<Error> error, bool announce = true) {
        if (state == State::Disconnected) return;
        state = State::Disconnected;
        ++connection;
        {
            // Under the lock: no write in place is using the descriptor.
            std::lock_guard lock(readMutex);
            writeInPlace = false;
            std::error_code ignored;
            socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
            dropAheadLocked();
            readsAsked -= reads.size();
            writesAsked -= writes.size();
        }
        resolver.cancel();
        tls.reset();
        secure = false;
        reads.clear();
        writes.clear();
        writeOffset = 0;
        writeTimerDue = kNoTimer;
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
        impl->readyAt = Clock::shared()->now();
        impl->allowWritesInPlace();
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
        std::lock_guard lock(impl->readMutex);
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

// Reads and writes are handed to the I/O thread without waiting for it; each
// keeps the time it was asked for, so that a time-out counts from the call
// when nothing is ahead of it. A read that bytes already read ahead (or, on a
// plain connection, bytes already arrived) can answer is answered from here,
// when no earlier read is still waiting.
void TcpSocket::readData(double timeout, long tag, std::size_t maxLength) {
    const std::size_t length = maxLength == 0 ? kDefaultReadLength : maxLength;
    {
        std::lock_guard lock(impl_->readMutex);
        if (impl_->readsAsked == 0 && impl_->takeAheadLocked(length, tag)) return;
        // On a plain connection with nothing read ahead, bytes already waiting
        // are taken from here; the end of the stream, an error or nothing
        // there yet go the usual way, where the I/O thread meets them.
        if (impl_->readsAsked == 0 && impl_->writeInPlace) {
            // Read into this thread's scratch room, then kept at the size that came.
            thread_local Bytes scratch;
            if (scratch.size() < length) scratch.resize(length);
            const ssize_t n = ::recv(impl_->socket.native_handle(), scratch.data(), length, MSG_DONTWAIT);
            if (n > 0) {
                Bytes data(scratch.begin(), scratch.begin() + n);
                impl_->notify([data = std::move(data), tag](TcpSocketDelegate& d, TcpSocket& s) {
                    d.socketDidReadData(s, data, tag);
                });
                return;
            }
        }
        ++impl_->readsAsked;
    }
    if (timeout > 0) {
        impl_->checkAfter(timeout, [](Impl& self) {
            if (self.reading && Clock::shared()->now() >= self.readDeadline) {
                self.close(socketError(kReadTimeoutError, "Read operation timed out"));
            }
        });
    }
    IoService::shared().post([impl = impl_, timeout, tag, length, askedAt = Clock::shared()->now()] {
        impl->reads.push_back({length, timeout, tag, askedAt});
        impl->pump();
    });
}

// A write with nothing ahead of it on a plain connection goes out at once
// from here when the connection takes all of it; what it doesn't take goes
// to the I/O thread as the rest of that write.
void TcpSocket::writeData(Bytes data, double timeout, long tag) {
    std::size_t offset = 0;
    {
        std::lock_guard lock(impl_->readMutex);
        if (impl_->writeInPlace && impl_->writesAsked == 0 && !data.empty()) {
            const ssize_t n = ::send(impl_->socket.native_handle(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n == static_cast<ssize_t>(data.size())) {
                impl_->notify([tag](TcpSocketDelegate& d, TcpSocket& s) { d.socketDidWriteData(s, tag); });
                return;
            }
            // The rest (or, after an error, all of it) goes the usual way,
            // where the error is met again and reported.
            if (n > 0) offset = static_cast<std::size_t>(n);
        }
        ++impl_->writesAsked;
    }
    if (timeout > 0) {
        impl_->checkAfter(timeout, [](Impl& self) {
            if (self.writing && !self.writes.empty() && Impl::writeDeadlinePassed(self)) {
                self.close(socketError(kWriteTimeoutError, "Write operation timed out"));
            }
        });
    }
    auto payload = std::make_shared<Bytes>(std::move(data));
    IoService::shared().post([impl = impl_, payload, offset, timeout, tag, askedAt = Clock::shared()->now()] {
        if (impl->closeAfterWrites) {
            std::lock_guard lock(impl->readMutex);
            --impl->writesAsked;
            return;
        }
        if (impl->writes.empty()) impl->writeOffset = offset;
        impl->writes.push_back({payload, timeout, tag, askedAt});
        impl->pump();
    });
}

void TcpSocket::startTls(TlsOptions options) {
    IoService::shared().call([impl = impl_, options] {
        if (impl->secure || impl->tlsRequested) return;
        impl->tlsRequested = options;
        impl->stopWritesInPlace();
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
        {
            std::lock_guard lock(impl->readMutex);
            impl->writeInPlace = false;
            impl->dropAheadLocked();
            impl->readsAsked -= impl->reads.size();
        }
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
