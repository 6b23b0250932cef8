/*
 * Turns kernel network notices and the shared facts' change signals into calls of one callback. A
 * thread sleeps in poll on a routing socket and on an eventfd, which exists only to wake it for
 * the end. The content of the messages is not looked at; their arrival is the news.
 */
#include "platform/NetworkChangeWatcher.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/NetworkFacts.h"

namespace platform {

std::unique_ptr<NetworkChangeWatcher> NetworkChangeWatcher::start(std::function<void()> changed) {
    // Non-blocking, because run() reads until nothing is left and must not hang there.
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return nullptr;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return nullptr;
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        ::close(fd);
        return nullptr;
    }
    auto watcher = std::unique_ptr<NetworkChangeWatcher>(new NetworkChangeWatcher(fd, wake, changed));
    // The second source calls the same callback directly, without passing through run().
    watcher->factsObservation_ = NetworkFacts::shared()->observeChanges(changed);
    return watcher;
}

NetworkChangeWatcher::NetworkChangeWatcher(int socket, int wake, std::function<void()> changed)
    : socket_(socket), wake_(wake), changed_(std::move(changed)) {
    thread_.start("net.watch", [this] { run(); });
}

NetworkChangeWatcher::~NetworkChangeWatcher() {
    // The facts' observation ends first. The flag is set before the wake-up, so the woken thread
    // finds it, and the descriptors are closed only after the join because the thread polls them.
    factsObservation_.reset();
    stopping_ = true;
    // An eventfd takes writes of eight bytes.
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // From the callback itself the thread is let go when the object ends.
    thread_.join();
    ::close(socket_);
    ::close(wake_);
}

void NetworkChangeWatcher::run() {
    alignas(nlmsghdr) char buffer[16 * 1024];
    while (!stopping_) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || stopping_ || (fds[1].revents & POLLIN)) break;
        bool any = false;
        // Emptying the socket turns a burst into one call: five waiting messages set the flag five
        // times but call back once.
        while (true) {
            ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
            if (n > 0) {
                any = true;
                continue;
            }
            // ENOBUFS: messages were lost, which is a change all the same.
            if (n < 0 && errno == ENOBUFS) {
                any = true;
                continue;
            }
            break;
        }
        if (any && !stopping_ && changed_) changed_();
    }
}

}  // namespace platform
