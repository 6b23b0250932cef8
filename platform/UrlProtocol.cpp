/*
 * Keeps one process-wide list of URL protocols behind a mutex and offers each request to them,
 * newest registration first, until one accepts.
 */
#include "platform/UrlProtocol.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace platform {

namespace {

std::mutex& registryMutex() {
    // Allocated once and not destroyed, so a call made while static objects are torn down at exit
    // still finds a live mutex.
    static std::mutex& m = *new std::mutex;
    return m;
}

std::vector<std::shared_ptr<UrlProtocol>>& registry() {
    static auto& r = *new std::vector<std::shared_ptr<UrlProtocol>>;
    return r;
}

}  // namespace

void UrlProtocol::registerClass(const std::shared_ptr<UrlProtocol>& protocol) {
    if (!protocol) return;
    std::lock_guard lock(registryMutex());
    auto& r = registry();
    if (std::find(r.begin(), r.end(), protocol) == r.end()) r.insert(r.begin(), protocol);
}

void UrlProtocol::unregisterClass(const std::shared_ptr<UrlProtocol>& protocol) {
    std::lock_guard lock(registryMutex());
    std::erase(registry(), protocol);
}

std::shared_ptr<UrlProtocolLoad> UrlProtocol::startLoadingWithRegisteredClasses(HttpRequest& request,
                                                                             const HttpRequest& originalRequest) {
    std::vector<std::shared_ptr<UrlProtocol>> classes;
    {
        std::lock_guard lock(registryMutex());
        // Copied under the lock and walked after its release, so a protocol's callbacks may
        // register or unregister classes without deadlock; the copied pointers keep the protocols
        // alive meanwhile.
        classes = registry();
    }
    for (const auto& protocol : classes) {
        if (protocol->canInitWithRequest(request)) return protocol->startLoading(request, originalRequest);
    }
    return nullptr;
}

}  // namespace platform
