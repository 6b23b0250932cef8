/*
 * Runs a scripted UDP endpoint over IPv4. The constructor binds the socket and then starts a
 * thread in run(), which records each datagram, picks its script under mutex_ and sends the
 * answers after letting the lock go. Test threads queue scripts and read the record under the same
 * mutex, and changed_ wakes those waiting for a count. The destructor signals wakeFd_ and joins
 * the thread before it closes either descriptor.
 */
#include "testing/UdpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace ombrik::test {

namespace {

// Takes numeric IPv4 addresses; a host name such as "localhost" ends the process.
sockaddr_in endpoint(const std::string& address, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        std::fprintf(stderr, "UDP peer: bad address %s\n", address.c_str());
        std::abort();
    }
    return addr;
}

}  // namespace

UdpPeer::UdpPeer(std::string address, std::uint16_t port) : address_(std::move(address)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = endpoint(address_, port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("UDP peer: bind");
        std::abort();
    }
    // For port 0 the kernel chose a port during bind, and this reads it back.
    socklen_t length = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last: run() uses both descriptors and the members declared after thread_.
    thread_ = std::thread([this] { run(); });
}

UdpPeer::~UdpPeer() {
    // run() polls without a timeout, so this write is what ends its wait.
    std::uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(wakeFd_);
}

void UdpPeer::then(Script script) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
}

void UdpPeer::thenReply(platform::Bytes reply) {
    then([reply](const Datagram&) { return std::vector<platform::Bytes>{reply}; });
}

void UdpPeer::thenStaySilent() {
    then([](const Datagram&) { return std::vector<platform::Bytes>{}; });
}

void UdpPeer::setDefault(Script script) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(script);
}

void UdpPeer::sendTo(const platform::Bytes& data, const std::string& host, std::uint16_t port) {
    sockaddr_in to = endpoint(host, port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::vector<Datagram> UdpPeer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

// The count is a total since construction, not of new arrivals. Returns false if it is not reached
// in time.
bool UdpPeer::waitForDatagrams(std::size_t count, double timeoutSeconds) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                             [&] { return received_.size() >= count; });
}

void UdpPeer::run() {
    // Larger than any UDP payload over IPv4, so nothing is cut off.
    std::vector<std::uint8_t> buffer(65536);
    while (true) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        Datagram datagram{platform::Bytes(buffer.begin(), buffer.begin() + n), {text, ntohs(from.sin_port)}};
        Script script;
        {
            std::lock_guard lock(mutex_);
            received_.push_back(datagram);
            if (!scripts_.empty()) {
                // Taken out under the lock but run after it, so a script may itself call then() or
                // received() without deadlock.
                script = std::move(scripts_.front());
                scripts_.pop_front();
            } else {
                script = fallback_;
            }
            changed_.notify_all();
        }
        // Calling an empty std::function would throw; no script means no answer.
        if (!script) continue;
        for (const auto& reply : script(datagram)) {
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }
}

}  // namespace ombrik::test
