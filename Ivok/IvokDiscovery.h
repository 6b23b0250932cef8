#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Ivok/IvokBonjourThread.h"
#include "Ivok/IvokDevice.h"

namespace platform {
class Timer;
}

// LAN discovery: turns the Bonjour thread's resolved and removed services
// into device records, keeps the devices of the current search and reports
// arrivals, departures and the end of a search, with an optional time-out
// that ends a search after a quiet spell.
//
// The device list and the blocks are guarded by one lock; blocks are called
// outside it. Arrivals and departures are reported on the Bonjour thread; the
// end of a search on the thread that stops it (or the Bonjour thread, for a
// time-out).
class IvokDiscovery {
public:
    using DeviceBlock = std::function<void(const IvokDevice&, bool moreComing)>;
    using AllDevicesBlock = std::function<void(const std::vector<IvokDevice>&)>;

    static constexpr const char* kTVModel = "korvan.tv.v1";
    static constexpr const char* kTVBoxModel = "korvan.tvbox.v1";
    static constexpr long kTVPlatformIdMin = 600;

    // The DNS-SD backend is the context's unless one is given. The Bonjour
    // thread starts with the first search (a discovery that never searches,
    // off Wi-Fi say, costs no thread); commands wait for its loop.
    explicit IvokDiscovery(std::shared_ptr<platform::DnsSdBackend> backend = nullptr);
    ~IvokDiscovery();
    IvokDiscovery(const IvokDiscovery&) = delete;
    IvokDiscovery& operator=(const IvokDiscovery&) = delete;

    // Nothing while a search runs (the blocks given are dropped). A negative
    // time-out arms none.
    void startSearch(DeviceBlock newDevice, DeviceBlock expiredDevice, AllDevicesBlock allDevices, double timeout);
    // Only while searching: reports the list once and forgets the blocks.
    void stopSearch();

    bool isSearching() const;
    std::vector<IvokDevice> deviceList() const;
    double timeout() const;
    IvokBonjourThread& bonjourThread() { return *bonjourThread_; }

    // The thread's report (kind 0 resolved, 1 removed).
    void onServiceReport(std::int64_t kind, const platform::DnsService& service, bool moreComing);

    static std::optional<std::string> deviceIdFromBonjourService(const platform::DnsService& service);
    static std::optional<IvokDevice> deviceFromBonjourService(const platform::DnsService& service);
    static std::string md5String(const std::string& text);
    // Reads a neutral address record (platform/DnsSd.h); every output is
    // optional. Fails (outputs cleared) for a short record or an unknown
    // family. An IPv6 host keeps its scope ("fe80::1%eth0"), unlike the
    // bare address text, so that a link-local device can be reached.
    static bool getHost(std::string* host, std::uint16_t* port, std::uint8_t* family, const platform::Bytes& address);

private:
    void resetTimeoutTimer();
    void clearTimeoutTimer();
    void addNewDeviceAndNotify(const IvokDevice& device, bool moreComing);
    void removeExpiredDeviceAndNotify(const std::string& did, bool moreComing);
    void notifyAllDevicesAndClear();

    mutable std::mutex mutex_;
    DeviceBlock newDeviceBlock_;
    DeviceBlock expiredDeviceBlock_;
    AllDevicesBlock allDevicesBlock_;
    std::vector<IvokDevice> deviceList_;
    double timeout_ = -1.0;
    std::shared_ptr<platform::Timer> timeoutTimer_;
    std::unique_ptr<IvokBonjourThread> bonjourThread_;
};
