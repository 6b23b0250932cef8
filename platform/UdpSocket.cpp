/*
 * Sends and receives UDP datagrams, keeping socket state on one I/O thread and reporting to a
 * weakly held delegate on its queue. A send first tries the caller's thread and falls back to a
 * block on the I/O thread. The socket is opened by the first bind, broadcast change or queued
 * send; receiving or joining a group before that is refused. Incoming data goes from the single
 * outstanding receive to the delegate, or into a held list once receiving is paused. Closing is
 * final: the socket is never opened again, and sends still pending then end without a report.
 */
#include "platform/UdpSocket.h"

#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "platform/IoService.h"
#include "platform/TlsSettings.h"

namespace platform {

namespace {

// Makes the errors this class decides on itself, such as a bad parameter or a closed socket;
// failures reported by the system go through PosixError instead.
Error socketError(std::int64_t code, const std::string& description) {
    Value info = Value::dictionary();
    info.set(Error::kLocalizedDescriptionKey, description);
    return Error(UdpSocket::kErrorDomain, code, std::move(info));
}

// UDP's length field has 16 bits, so a datagram never exceeds 65535 bytes and a receive into this
// much room never cuts one short.
constexpr std::size_t kMaxDatagram = 65536;

}  // namespace

struct UdpSocket::Impl : std::enable_shared_from_this<Impl> {
    Impl() : socket(IoService::shared().context()), resolver(IoService::shared().context()) {}

    // Everything below is touched on the I/O thread only, except `closed`,
    // `made` and `queuedSends`, and the descriptor itself, which sendNow
    // sends on from the caller's thread under `descriptorMutex` once the
    // socket is made (closing takes the same lock).
    asio::ip::udp::socket socket;
    asio::ip::udp::resolver resolver;
    std::weak_ptr<UdpSocketDelegate> delegate;
    std::shared_ptr<DispatchQueue> queue;
    // Weak, since the socket owns this object and a strong pointer back would keep both alive for
    // ever.
    std::weak_ptr<UdpSocket> owner;
    std::atomic<bool> closed{false};
    std::mutex descriptorMutex;
    // Asked for dual-stack; set back to IPv4 alone where the system has no IPv6
    // (before `made` is set, and never after).
    bool dualStack = false;
    // Set once the descriptor is open and never cleared, not even by closing, so it has to be read
    // together with `closed`.
    std::atomic<bool> made{false};
    // Sends handed to the I/O thread and not yet gone out there: while there
    // are any, a later send queues behind them.
    std::atomic<int> queuedSends{0};
    bool bound = false;
    bool receiving = false;
    // True while a receive is outstanding. Pausing doesn't cancel that receive, so this can stay
    // true after `receiving` has turned false.
    bool receivePending = false;
    // Shared with `sender` by every receive, which is why only one may be outstanding at a time.
    std::array<std::uint8_t, kMaxDatagram> buffer{};
    asio::ip::udp::endpoint sender;
    // Data that arrived after a pause. No new receive is armed while paused, so this holds one
    // datagram at most, until receiving begins again.
    std::vector<std::pair<Bytes, SocketAddress>> held;
    // Ids of queued sends whose outcome is still unreported. Whoever erases an id first,
    // completion or time-out, makes the one report for it.
    std::unordered_set<std::uint64_t> pendingSends;
    std::uint64_t nextSend = 1;

    // Runs `event` with the delegate and the socket on the delegate queue,
    // unless either has gone (or, for received data, the socket has closed).
    template <typename F>
    void notify(F event, bool evenWhenClosed = false) {
        // The block owns this object but locks the delegate and the socket only when it runs, so
        // an event in the queue keeps neither alive. `closed` is also read then, not at queuing,
        // so data queued before a close is dropped if its turn comes after it.
        queue->async([self = shared_from_this(), event, evenWhenClosed] {
            if (self->closed && !evenWhenClosed) return;
            auto socket = self->owner.lock();
            auto delegate = self->delegate.lock();
            if (socket && delegate) event(*delegate, *socket);
        });
    }

    // Opens the socket at its first use and does nothing once it is open. A failed open leaves
    // `made` false, so a later call tries again.
    Status ensureMade() {
        if (closed) return socketError(kClosedError, "The socket is closed.");
        if (made) return {};
        std::error_code ec;
        if (dualStack) {
            socket.open(asio::ip::udp::v6(), ec);
            // Without this option an IPv6 socket may carry IPv6 traffic alone, depending on the
            // system's setting. A failure here also falls back to IPv4, so the half-made socket is
            // closed before the second open.
            if (!ec) socket.set_option(asio::ip::v6_only(false), ec);
            if (ec) {
                std::error_code ignored;
                socket.close(ignored);
                dualStack = false;
                ec.clear();
            }
        }
        if (!dualStack) socket.open(asio::ip::udp::v4(), ec);
        if (ec) return PosixError::from(ec);
        // The release store pairs with the acquire load in sendNow: a caller's thread that sees
        // true also sees the open descriptor and the final value of `dualStack`.
        made.store(true, std::memory_order_release);
        return {};
    }

    // Sends the datagram at once on the calling thread when nothing stands in
    // the way (the socket made and open, no earlier send still queued, a
    // literal address, room in the socket's buffer), without the hand-off to
    // the I/O thread; the outcome reaches the delegate as from the I/O
    // thread. Answers false, having sent nothing, when the send must queue.
    bool sendNow(const Bytes& data, const std::string& target, std::uint16_t port, long tag) {
        if (!made.load(std::memory_order_acquire) || closed || queuedSends.load() != 0 || data.size() > 65507)
            return false;
        std::error_code ec;
        auto address = asio::ip::make_address(target, ec);
        // A host name needs the resolver, which belongs to the I/O thread.
        if (ec) return false;
        const asio::ip::udp::endpoint endpoint(reachable(address), port);
        int error = 0;
        {
            std::lock_guard lock(descriptorMutex);
            // Checked again under the lock, because a close may have come in since the first
            // check. Holding the lock through the call keeps the descriptor number from being
            // closed, and perhaps given to another file, before the datagram is sent on it.
            if (closed) return false;
            const auto sent = ::sendto(socket.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                       endpoint.data(), static_cast<socklen_t>(endpoint.size()));
            if (sent < 0) error = errno;
        }
        // Nothing was sent in these cases, so the send can still queue, and the I/O thread waits
        // for room in the buffer.
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return false;
        if (error != 0) {
            notify([tag, failure = PosixError::from(std::error_code(error, std::system_category()))](
                       UdpSocketDelegate& d, UdpSocket& s) { d.udpSocketDidNotSendData(s, tag, failure); },
                   true);
        } else {
            notify([tag](UdpSocketDelegate& d, UdpSocket& s) { d.udpSocketDidSendData(s, tag); }, true);
        }
        return true;
    }

    // The address as this socket's family reaches it: an IPv4 address on a
    // dual-stack socket becomes IPv4-mapped.
    asio::ip::address reachable(const asio::ip::address& address) const {
        if (dualStack && address.is_v4())
            return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4());
        return address;
    }

    // Undoes the mapping made by reachable, so an IPv4 peer of a dual-stack socket shows up in
    // plain dotted form instead of with an ::ffff: prefix.
    static std::string textOf(const asio::ip::address& address) {
        if (address.is_v6() && address.to_v6().is_v4_mapped())
            return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
        return address.to_string();
    }

    void deliver(Bytes data, SocketAddress from) {
        notify([data = std::move(data), from](UdpSocketDelegate& d, UdpSocket& s) {
            d.udpSocketDidReceiveData(s, data, from);
        });
    }

    void arm() {
        // Makes the call harmless at any time: it starts a receive only when one is wanted and
        // none is outstanding.
        if (!receiving || receivePending || closed) return;
        receivePending = true;
        // The handler's own reference keeps the buffer and the sender's endpoint alive until the
        // receive completes, even if the UdpSocket has gone by then.
        socket.async_receive_from(asio::buffer(buffer), sender, [self = shared_from_this()](std::error_code ec,
                                                                                            std::size_t n) {
            self->receivePending = false;
            if (self->closed || ec == asio::error::operation_aborted) return;
            if (ec) {
                // A refused earlier send (ICMP) is reported here; other errors end receiving.
                if (ec != asio::error::connection_refused) return;
            } else {
                // Copied out before the next receive is armed, since that one writes into the same
                // buffer.
                Bytes data(self->buffer.begin(), self->buffer.begin() + static_cast<std::ptrdiff_t>(n));
                SocketAddress from{textOf(self->sender.address()), self->sender.port()};
                if (self->receiving) {
                    self->deliver(std::move(data), std::move(from));
                } else {
                    self->held.emplace_back(std::move(data), std::move(from));
                }
            }
            self->arm();
        });
    }

    void sendTo(std::uint64_t id, std::shared_ptr<Bytes> data, asio::ip::udp::endpoint endpoint, long tag) {
        if (closed) return;
        // asio's buffer only points at the bytes, so the handler captures `data` to keep them
        // alive until the send is over.
        socket.async_send_to(asio::buffer(*data), endpoint,
                             [self = shared_from_this(), id, data, tag](std::error_code ec, std::size_t) {
                                 self->finishSend(id, tag, ec ? std::optional<Error>(PosixError::from(ec))
                                                              : std::nullopt);
                             });
    }

    void finishSend(std::uint64_t id, long tag, std::optional<Error> error) {
        // The id works as a one-time ticket. If a time-out has erased it, the completion that
        // follows finds nothing and stays silent, so the delegate hears of a send once.
        if (pendingSends.erase(id) == 0) return;  // timed out already, or closed
        if (error) {
            notify([tag, error = *error](UdpSocketDelegate& d, UdpSocket& s) { d.udpSocketDidNotSendData(s, tag, error); },
                   true);
        } else {
            notify([tag](UdpSocketDelegate& d, UdpSocket& s) { d.udpSocketDidSendData(s, tag); }, true);
        }
    }

    // Runs on the I/O thread; a second close returns at once, so the delegate is told of the close
    // at most once.
    void closeNow(bool announce) {
        if (closed) return;
        {
            std::lock_guard lock(descriptorMutex);
            closed = true;
            std::error_code ignored;
            socket.close(ignored);
        }
        resolver.cancel();
        // Forgetting the ids silences the completions and time-outs still to come for these sends.
        pendingSends.clear();
        held.clear();
        if (announce) {
            notify([](UdpSocketDelegate& d, UdpSocket& s) { d.udpSocketDidClose(s, std::nullopt); }, true);
        }
    }
};

std::shared_ptr<UdpSocket> UdpSocket::create(std::weak_ptr<UdpSocketDelegate> delegate,
                                             std::shared_ptr<DispatchQueue> delegateQueue, Family family) {
    // The members are all filled in before the pointer is handed out, so no block on the I/O
    // thread can see them half set. Without a delegate queue, events go to the main queue.
    std::shared_ptr<UdpSocket> socket(new UdpSocket());
    socket->impl_ = std::make_shared<Impl>();
    socket->impl_->dualStack = family == Family::DualStack;
    socket->impl_->delegate = std::move(delegate);
    socket->impl_->queue = delegateQueue ? std::move(delegateQueue) : DispatchQueue::main();
    socket->impl_->owner = socket;
    return socket;
}

UdpSocket::~UdpSocket() {
    if (!impl_) return;
    // Posted rather than waited for, with the block holding the last state alive until the
    // descriptor is closed. No close is announced: the weak owner has expired, so the event could
    // not be delivered anyway.
    IoService::shared().post([impl = impl_] { impl->closeNow(false); });
}

Status UdpSocket::enableBroadcast(bool enabled) {
    return IoService::shared().call([impl = impl_, enabled]() -> Status {
        if (auto made = impl->ensureMade(); !made) return made;
        std::error_code ec;
        impl->socket.set_option(asio::socket_base::broadcast(enabled), ec);
        if (ec) return PosixError::from(ec);
        return {};
    });
}

Status UdpSocket::bindToPort(std::uint16_t port, const std::string& interfaceAddress) {
    return IoService::shared().call([impl = impl_, port, interfaceAddress]() -> Status {
        if (impl->closed) return socketError(kClosedError, "The socket is closed.");
        if (impl->bound) return socketError(kBadConfigError, "The socket is already bound.");
        // Comes before the address is chosen, because it may turn `dualStack` off, and an IPv6
        // wildcard would not fit the IPv4 socket that results.
        if (auto made = impl->ensureMade(); !made) return made;
        asio::ip::address address = impl->dualStack ? asio::ip::address(asio::ip::address_v6::any())
                                                    : asio::ip::address(asio::ip::address_v4::any());
        if (!interfaceAddress.empty()) {
            std::error_code ec;
            address = asio::ip::make_address(interfaceAddress, ec);
            // On an IPv4 socket an IPv6 interface address is refused here, before the system sees
            // it.
            if (ec || (!impl->dualStack && !address.is_v4()))
                return socketError(kBadParamError, "Unknown interface address.");
            address = impl->reachable(address);
        }
        std::error_code ec;
        impl->socket.set_option(asio::socket_base::reuse_address(true), ec);
        impl->socket.bind(asio::ip::udp::endpoint(address, port), ec);
        if (ec) return PosixError::from(ec);
        // Set only after success, so a bind that failed, on a port in use for example, can be
        // tried again with another port.
        impl->bound = true;
        return {};
    });
}

namespace {

// Joins or leaves a multicast group: the two differ only in the socket option
// and in what a socket that was never made is told.
template <typename Option, typename SocketImpl>
Status changeMembership(const std::shared_ptr<SocketImpl>& impl, const std::string& group,
                        const std::string& interfaceAddress, const char* notMadeMessage) {
    if (impl->closed) return socketError(UdpSocket::kClosedError, "The socket is closed.");
    if (!impl->made) return socketError(UdpSocket::kBadConfigError, notMadeMessage);
    // Tests what the socket has become, not what was asked for: one that fell back to IPv4 may
    // join groups.
    if (impl->dualStack) return socketError(UdpSocket::kBadConfigError, "Multicast groups need an IPv4 socket.");
    std::error_code ec;
    auto groupAddress = asio::ip::make_address_v4(group, ec);
    if (ec || !groupAddress.is_multicast()) return socketError(UdpSocket::kBadParamError, "Not a multicast group.");
    // The wildcard address leaves the choice of interface to the system. `ec` is still clear from
    // the group's check then, so the test below passes.
    auto interface = interfaceAddress.empty() ? asio::ip::address_v4::any()
                                              : asio::ip::make_address_v4(interfaceAddress, ec);
    if (ec) return socketError(UdpSocket::kBadParamError, "Unknown interface address.");
    impl->socket.set_option(Option(groupAddress, interface), ec);
    if (ec) return PosixError::from(ec);
    return {};
}

}  // namespace

Status UdpSocket::joinMulticastGroup(const std::string& group, const std::string& interfaceAddress) {
    return IoService::shared().call([impl = impl_, group, interfaceAddress]() -> Status {
        return changeMembership<asio::ip::multicast::join_group>(
            impl, group, interfaceAddress, "Must bind the socket before joining a multicast group.");
    });
}

Status UdpSocket::leaveMulticastGroup(const std::string& group, const std::string& interfaceAddress) {
    return IoService::shared().call([impl = impl_, group, interfaceAddress]() -> Status {
        return changeMembership<asio::ip::multicast::leave_group>(impl, group, interfaceAddress,
                                                                  "The socket has joined no group.");
    });
}

Status UdpSocket::beginReceiving() {
    return IoService::shared().call([impl = impl_]() -> Status {
        if (impl->closed) return socketError(kClosedError, "The socket is closed.");
        if (!impl->made) {
            return socketError(kBadConfigError,
                               "Must bind the socket before receiving: bind it, enable broadcast or send first.");
        }
        impl->receiving = true;
        // Held data is queued before the next receive is armed, so the delegate gets datagrams in
        // the order they arrived.
        for (auto& [data, from] : impl->held) impl->deliver(std::move(data), std::move(from));
        impl->held.clear();
        // Does nothing if a receive from before a pause is still outstanding; that one carries on.
        // After an error has ended receiving, calling this method again starts it anew.
        impl->arm();
        return {};
    });
}

void UdpSocket::pauseReceiving() {
    // Events already on the delegate queue are still delivered, and the outstanding receive may
    // complete once more, into `held`.
    IoService::shared().call([impl = impl_] { impl->receiving = false; });
}

void UdpSocket::sendData(Bytes data, const std::string& host, std::uint16_t port, double timeout, long tag) {
    // A mapped host turns into a literal address here, so it can take the direct path that a name
    // can't.
    std::string target = TlsSettings::shared()->addressForHost(host).value_or(host);
    // A send that goes out at once has nothing left for its time-out to end.
    if (impl_->sendNow(data, target, port, tag)) return;
    auto payload = std::make_shared<Bytes>(std::move(data));
    // Counted before the block is posted, so the next send from this thread sees it and can't
    // overtake this one on the direct path.
    ++impl_->queuedSends;
    IoService::shared().post([impl = impl_, payload, target, port, timeout, tag] {
        // Gone out, or failed, once this block ends (or its look-up does).
        std::shared_ptr<void> dequeue(nullptr, [impl](void*) { --impl->queuedSends; });
        std::uint64_t id = impl->nextSend++;
        // Must come before the first finishSend below, which reports nothing for an id it doesn't
        // find. This is also how a send on a closed socket still gets its failure reported.
        impl->pendingSends.insert(id);
        if (auto made = impl->ensureMade(); !made) {
            impl->finishSend(id, tag, made.error());
            return;
        }
        // 65507 bytes pass and 65508 fail. sendNow turns down the same sizes without a report, so
        // the failure is reported from here alone.
        if (payload->size() > 65507) {
            impl->finishSend(id, tag, socketError(kBadParamError, "The datagram is too large."));
            return;
        }
        // Zero or a negative value means no time-out.
        if (timeout > 0) {
            std::weak_ptr<Impl> weak = impl;
            // The timer holds only a weak pointer, so a long time-out doesn't keep a finished
            // socket's state alive. It hops back to the I/O thread because `pendingSends` may only
            // be touched there.
            DispatchQueue::global()->after(timeout, [weak, id, tag] {
                IoService::shared().post([weak, id, tag] {
                    if (auto self = weak.lock()) {
                        self->finishSend(id, tag, socketError(kSendTimeoutError, "Send operation timed out."));
                    }
                });
            });
        }
        std::error_code ec;
        auto address = asio::ip::make_address(target, ec);
        // A literal address skips the look-up.
        if (!ec) {
            impl->sendTo(id, payload, asio::ip::udp::endpoint(impl->reachable(address), port), tag);
            return;
        }
        // Holding `dequeue` keeps this send counted until the look-up is over, so later sends
        // queue instead of going out directly ahead of it.
        auto report = [impl, id, payload, tag, dequeue](std::error_code rec,
                                                         asio::ip::udp::resolver::results_type results) {
            if (impl->closed) return;
            if (rec || results.empty()) {
                impl->finishSend(id, tag, rec ? PosixError::from(rec)
                                              : socketError(kBadParamError, "The host could not be found."));
                return;
            }
            // Only the first address found is tried; the look-up has already put the port into the
            // endpoint.
            auto endpoint = results.begin()->endpoint();
            endpoint.address(impl->reachable(endpoint.address()));
            impl->sendTo(id, payload, endpoint, tag);
        };
        if (impl->dualStack) {
            impl->resolver.async_resolve(target, std::to_string(port), report);
            return;
        }
        // An IPv4 socket can't send to an IPv6 address, so only IPv4 results are asked for; a
        // dual-stack socket takes either family.
        impl->resolver.async_resolve(asio::ip::udp::v4(), target, std::to_string(port), report);
    });
}

void UdpSocket::close() {
    IoService::shared().call([impl = impl_] { impl->closeNow(true); });
}

// Reads the atomic flag directly, without a turn on the I/O thread.
bool UdpSocket::isClosed() const { return impl_->closed; }

std::optional<SocketAddress> UdpSocket::localAddress() const {
    return IoService::shared().call([impl = impl_]() -> std::optional<SocketAddress> {
        if (!impl->made || impl->closed) return std::nullopt;
        std::error_code ec;
        auto endpoint = impl->socket.local_endpoint(ec);
        // Port 0 means the system has given the socket no port yet, as when broadcast was enabled
        // but nothing was bound or sent.
        if (ec || endpoint.port() == 0) return std::nullopt;
        return SocketAddress{Impl::textOf(endpoint.address()), endpoint.port()};
    });
}

std::shared_ptr<DispatchQueue> UdpSocket::delegateQueue() const { return impl_->queue; }

}  // namespace platform
