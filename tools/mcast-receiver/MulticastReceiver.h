#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcast-receiver/SmartConfigPlan.h"

namespace mcastrx {

// One smart-config datagram seen on the interface.
struct Datagram {
    std::size_t order = 0;       // 0, 1, 2, ... in the order they arrived
    double time = 0;             // arrival, seconds since 1970 (system clock)
    std::string group;           // destination "224.126.x.y"
    std::string source;          // sender's address
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    std::size_t length = 0;      // UDP payload length
    Bytes payload;
};

struct ReceiverConfig {
    std::string interface;                     // e.g. "eth0", "vb"
    std::uint16_t port = kSmartConfigPort;     // destination port to record
};

// Listens on one interface for every multicast group 224.126.x.y, as a device
// in provisioning mode does: the interface is put in all-multicast mode (the
// link-level form of joining every group) and IPv4 frames are read from a
// packet socket, so no group has to be joined one by one. Records each UDP
// datagram to a 224.126.0.0/16 group and the configured port; everything else
// (IGMP, other groups, other ports) is ignored. Needs CAP_NET_RAW (root).
class MulticastReceiver {
public:
    explicit MulticastReceiver(ReceiverConfig config);
    ~MulticastReceiver();
    MulticastReceiver(const MulticastReceiver&) = delete;
    MulticastReceiver& operator=(const MulticastReceiver&) = delete;

    // Opens the interface and starts recording on a thread of its own; false
    // with a reason when the interface or the socket can't be had.
    bool start(std::string* error = nullptr);
    void stop();

    // Called on the receiver's thread for each datagram, after it is recorded.
    void setOnDatagram(std::function<void(const Datagram&)> callback);

    std::vector<Datagram> datagrams() const;
    std::size_t count() const;
    // Waits (real time) until at least `count` datagrams were recorded.
    bool waitForCount(std::size_t count, double timeoutSeconds) const;
    // The groups in arrival order.
    std::vector<std::string> groups() const;

private:
    void run();
    void handle(const std::uint8_t* frame, std::size_t size);

    ReceiverConfig config_;
    int fd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Datagram> datagrams_;
    std::function<void(const Datagram&)> onDatagram_;
};

}  // namespace mcastrx
