#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/SocketAddress.h"
#include "platform/Value.h"

namespace ombrik::test {

// A datagram as the peer received it.
struct Datagram {
    platform::Bytes data;
    platform::SocketAddress from;
};

// A UDP peer for tests, bound to any 127.x.y.z address and port (0 for a
// free one), on its own thread and plain sockets. Each arriving datagram is
// recorded and handed to the next script in line; what the script answers
// is sent back to the sender, one datagram per element (nothing: silence).
// When the scripts run out, the default script applies (silence unless set).
class UdpPeer {
public:
    using Script = std::function<std::vector<platform::Bytes>(const Datagram&)>;

    explicit UdpPeer(std::string address = "127.0.0.1", std::uint16_t port = 0);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    const std::string& address() const { return address_; }
    std::uint16_t port() const { return port_; }

    // Queues a script for the next datagram not yet taken.
    void then(Script script);
    // Queues a reply of these bytes (or of nothing) for the next datagram.
    void thenReply(platform::Bytes reply);
    void thenStaySilent();
    void setDefault(Script script);

    // Sends a datagram from this peer's socket.
    void sendTo(const platform::Bytes& data, const std::string& host, std::uint16_t port);

    std::vector<Datagram> received() const;
    bool waitForDatagrams(std::size_t count, double timeoutSeconds = 5) const;

    static platform::Bytes bytes(std::string_view text) { return platform::Bytes(text.begin(), text.end()); }

private:
    void run();

    std::string address_;
    std::uint16_t port_ = 0;
    int fd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Script> scripts_;
    Script fallback_;
    std::vector<Datagram> received_;
};

}  // namespace ombrik::test
