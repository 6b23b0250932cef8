#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Ivok/IvokSignalThread.h"
#include "platform/DnsSd.h"

// The search thread of LAN discovery: browses "_ivok._udp" (devices of the
// family) and "_rc._tcp" (TV remote-control services) in "local.", resolves
// each service it finds and reports resolutions and removals to its callback.
// Browsers, services and their reports all live on this thread.
class IvokBonjourThread : public IvokSearchThread {
public:
    static constexpr const char* kDeviceServiceType = "_ivok._udp";
    static constexpr const char* kTVServiceType = "_rc._tcp";
    static constexpr const char* kDomain = "local.";
    static constexpr double kResolveTimeout = 10.0;
    // Callback kinds.
    static constexpr std::int64_t kKindResolved = 0;
    static constexpr std::int64_t kKindRemoved = 1;

    using Callback = std::function<void(std::int64_t kind, const std::shared_ptr<platform::DnsService>& service,
                                        bool moreComing)>;

    // The DNS-SD backend is the context's unless one is given.
    explicit IvokBonjourThread(Callback callback, std::shared_ptr<platform::DnsSdBackend> backend = nullptr);
    ~IvokBonjourThread() override;

protected:
    void main() override;
    void startSearchOnThread() override;
    void stopSearchOnThread() override;

private:
    class Delegate;
    friend class Delegate;

    void initNetServiceBrowser();
    void didFindService(const std::shared_ptr<platform::DnsService>& service, bool moreComing);
    void didRemoveService(const std::shared_ptr<platform::DnsService>& service, bool moreComing);
    void didResolve(platform::DnsService& service);
    void didNotResolve(platform::DnsService& service);

    const Callback callback_;
    const std::shared_ptr<platform::DnsSdBackend> backend_;
    std::shared_ptr<Delegate> delegate_;
    // On the thread only.
    std::vector<std::shared_ptr<platform::DnsServiceBrowser>> netServiceBrowserArray_;
    std::vector<std::shared_ptr<platform::DnsService>> netServiceArray_;
    std::vector<std::shared_ptr<platform::DnsService>> netServiceWillResolveArray_;
    bool netServiceDidFindMoreComing_ = false;
};
