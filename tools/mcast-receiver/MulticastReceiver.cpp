#include "mcast-receiver/MulticastReceiver.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace mcastrx {

namespace {

double secondsSince1970() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::string addressText(const std::uint8_t* p) {
    return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." +
           std::to_string(p[3]);
}

}  // namespace

MulticastReceiver::MulticastReceiver(ReceiverConfig config) : config_(std::move(config)) {}

MulticastReceiver::~MulticastReceiver() { stop(); }

bool MulticastReceiver::start(std::string* error) {
    auto fail = [&](std::string why) {
        if (error) *error = std::move(why) + (errno ? std::string(": ") + std::strerror(errno) : std::string());
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return false;
    };
    errno = 0;
    if (config_.interface.empty() || config_.interface.size() >= IFNAMSIZ) return fail("no interface named");
    const unsigned index = ::if_nametoindex(config_.interface.c_str());
    if (index == 0) return fail("no interface " + config_.interface);
    // Cooked frames: the IPv4 packet without its link header.
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd_ < 0) return fail("packet socket (needs CAP_NET_RAW)");
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_IP);
    link.sll_ifindex = static_cast<int>(index);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&link), sizeof link) != 0)
        return fail("bind to " + config_.interface);
    packet_mreq all{};
    all.mr_ifindex = static_cast<int>(index);
    all.mr_type = PACKET_MR_ALLMULTI;
    if (::setsockopt(fd_, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &all, sizeof all) != 0)
        return fail("all-multicast on " + config_.interface);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return fail("eventfd");
    thread_ = std::thread([this] { run(); });
    return true;
}

void MulticastReceiver::stop() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    // Closing the socket drops the all-multicast membership.
    if (fd_ >= 0) ::close(fd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    fd_ = wakeFd_ = -1;
}

void MulticastReceiver::setOnDatagram(std::function<void(const Datagram&)> callback) {
    std::lock_guard lock(mutex_);
    onDatagram_ = std::move(callback);
}

void MulticastReceiver::run() {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents & POLLIN) {
            const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (got > 0) handle(buffer.data(), static_cast<std::size_t>(got));
        }
    }
}

void MulticastReceiver::handle(const std::uint8_t* ip, std::size_t size) {
    // IPv4 header: version and header length, total length, fragment
    // field, protocol, addresses; then the UDP header.
    if (size < 20 || (ip[0] >> 4) != 4) return;
    const std::size_t headerLength = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
    const std::size_t total = read16(ip + 2);
    if (headerLength < 20 || total < headerLength + 8 || total > size) return;
    if ((read16(ip + 6) & 0x3FFF) != 0) return;  // a fragment: not a datagram of the plan
    if (ip[9] != 17) return;                     // UDP only
    if (ip[16] != 224 || ip[17] != 126) return;
    const std::uint8_t* udp = ip + headerLength;
    const std::size_t udpLength = read16(udp + 4);
    if (udpLength < 8 || headerLength + udpLength > total) return;
    const std::uint16_t destinationPort = read16(udp + 2);
    if (destinationPort != config_.port) return;

    Datagram d;
    d.time = secondsSince1970();
    d.group = addressText(ip + 16);
    d.source = addressText(ip + 12);
    d.sourcePort = read16(udp);
    d.destinationPort = destinationPort;
    d.length = udpLength - 8;
    d.payload.assign(udp + 8, udp + udpLength);
    std::function<void(const Datagram&)> callback;
    {
        std::lock_guard lock(mutex_);
        d.order = datagrams_.size();
        datagrams_.push_back(d);
        callback = onDatagram_;
    }
    changed_.notify_all();
    if (callback) callback(d);
}

std::vector<Datagram> MulticastReceiver::datagrams() const {
    std::lock_guard lock(mutex_);
    return datagrams_;
}

std::size_t MulticastReceiver::count() const {
    std::lock_guard lock(mutex_);
    return datagrams_.size();
}

bool MulticastReceiver::waitForCount(std::size_t count, double timeoutSeconds) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                             [&] { return datagrams_.size() >= count; });
}

std::vector<std::string> MulticastReceiver::groups() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(datagrams_.size());
    for (const auto& d : datagrams_) out.push_back(d.group);
    return out;
}

}  // namespace mcastrx
