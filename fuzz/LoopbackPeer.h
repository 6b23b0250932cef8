#pragma once

// A scripted peer on 127.0.0.1 for the fuzz targets whose reader sits behind
// a real connection: it accepts one connection at a time and, after every
// read, hands its script everything read on that connection so far; the
// script writes the reply (the fuzz input among it) and closes. Built on the
// platform's own listener and socket, on a serial queue of its own.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "platform/DispatchQueue.h"
#include "platform/TcpListener.h"
#include "platform/TcpSocket.h"
#include "platform/Url.h"
#include "platform/UrlProtocol.h"

namespace fuzz {

class LoopbackPeer : public platform::TcpListenerDelegate,
                     public platform::TcpSocketDelegate,
                     public std::enable_shared_from_this<LoopbackPeer> {
  public:
    // Called on the peer's queue with what the connection sent so far.
    using Script = std::function<void(LoopbackPeer& peer, const std::string& received)>;

    static std::shared_ptr<LoopbackPeer> start() {
        auto peer = std::shared_ptr<LoopbackPeer>(new LoopbackPeer());
        peer->listener_ = platform::TcpListener::create(peer, peer->queue_);
        check(peer->listener_->acceptOnAddress("127.0.0.1", 0).ok(), "the loopback peer listens");
        return peer;
    }

    std::uint16_t port() const { return listener_->localPort(); }

    // The script of the next connection (and of any later one until changed).
    void serve(Script script) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }

    // For the script.
    void write(std::string_view bytes) {
        if (socket_) socket_->writeData(platform::Bytes(bytes.begin(), bytes.end()), 10, 0);
    }
    void closeAfterWriting() {
        if (socket_) socket_->disconnectAfterWriting();
        socket_.reset();
    }

    void listenerDidAccept(platform::TcpListener&, std::shared_ptr<platform::TcpSocket> socket) override {
        // A connection left over from the input before is let go.
        if (socket_) socket_->disconnect();
        socket_ = std::move(socket);
        received_.clear();
        socket_->setDelegate(weak_from_this(), queue_);
        socket_->readData(10, 0);
    }

    void socketDidReadData(platform::TcpSocket& socket, const platform::Bytes& data, long) override {
        if (socket_.get() != &socket) return;
        received_.append(data.begin(), data.end());
        Script script;
        {
            std::lock_guard lock(mutex_);
            script = script_;
        }
        if (script) script(*this, received_);
        if (socket_) socket_->readData(10, 0);
    }

  private:
    LoopbackPeer() : queue_(platform::DispatchQueue::serial("fuzz.loopback-peer")) {}

    const std::shared_ptr<platform::DispatchQueue> queue_;
    std::shared_ptr<platform::TcpListener> listener_;
    std::mutex mutex_;
    Script script_;
    // On the queue:
    std::shared_ptr<platform::TcpSocket> socket_;
    std::string received_;
};

// Keeps the platform's HTTP clients on loopback: any request (a redirect's
// next hop included) that would leave 127.0.0.1 goes to `port` there instead,
// so no input can send a request off the machine.
class LoopbackOnly : public platform::UrlProtocol {
  public:
    explicit LoopbackOnly(std::uint16_t port) : port_(port) {}
    bool canInitWithRequest(const platform::HttpRequest& request) const override {
        auto url = platform::Url::parse(request.url);
        return !url || url->scheme() != "http" || url->host() != "127.0.0.1";
    }
    std::shared_ptr<platform::UrlProtocolLoad> startLoading(platform::HttpRequest& request,
                                                           const platform::HttpRequest&) override {
        request.url = "http://127.0.0.1:" + std::to_string(port_) + "/elsewhere";
        return std::make_shared<platform::UrlProtocolLoad>();
    }

  private:
    const std::uint16_t port_;
};

}  // namespace fuzz
