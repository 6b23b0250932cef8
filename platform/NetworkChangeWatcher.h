#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/Thread.h"

namespace platform {

// Tells when this machine's network changed: links, addresses or routes
// (Linux: a routing-netlink socket), and the changes the shared network
// facts' system service signals (the Wi-Fi network joined or left). The callback runs on the watcher's own
// thread, once per batch of kernel messages; it should only hand the news on.
class NetworkChangeWatcher {
public:
    // nullptr when the kernel offers no such socket.
    static std::unique_ptr<NetworkChangeWatcher> start(std::function<void()> changed);
    // Stops watching; no callback runs after it returns (unless called from
    // the callback itself).
    ~NetworkChangeWatcher();
    NetworkChangeWatcher(const NetworkChangeWatcher&) = delete;
    NetworkChangeWatcher& operator=(const NetworkChangeWatcher&) = delete;

private:
    NetworkChangeWatcher(int socket, int wake, std::function<void()> changed);
    void run();

    int socket_ = -1;
    int wake_ = -1;
    std::function<void()> changed_;
    std::atomic<bool> stopping_{false};
    Thread thread_;
    // Ends before the thread (declared after it).
    std::shared_ptr<void> factsObservation_;
};

}  // namespace platform
