#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Ivok/IvokDevice.h"
#include "Ivok/IvokDiscovery.h"
#include "cloud/QZDataListManagerBase.h"
#include "devices/QZLocalDeviceList.h"

class IVOKMsg;
class IvokRpc;
class QZDevice;
namespace platform {
class ObservationToken;
}

// The shared list of devices found on the local network, one device object
// per found device of the current search, in order of arrival.
//
// Arrivals and departures come from the discovery thread while the devices
// subsystem reads the list on the main thread: the list is the base's, every
// change and read takes the base's list lock, and readers take snapshots
// (dataListSnapshot), so no walk ever sees the list change under it.
//
// Its discovery (made with the manager, its Bonjour thread running at once)
// searches from a reachability change that reports Wi-Fi until the next
// change; the shared manager watches reachability from its creation.
class QZBonjourDeviceListManager : public QZDataListManagerBase<QZDevice>,
                                   public QZLocalDeviceList {
public:
    static constexpr const char* kManagerIdentify = "ombrik.bonjourdevicelistmanager";
    // Device types of TVs and TV boxes.
    static constexpr std::uint64_t kDeviceTypeTV = 27;
    static constexpr std::uint64_t kDeviceTypeTVBox = 28;

    // Turns a found device into a device object (the device factory's
    // deviceFromIvokDevice); none means nothing is added.
    using DeviceMaker = std::function<std::shared_ptr<QZDevice>(const IvokDevice&)>;
    // Gives a listed device what its own hello reply tells (its token).
    using TokenTaker = std::function<void(QZDevice& device, const IVOKMsg& helloReply)>;

    static std::shared_ptr<QZBonjourDeviceListManager> sharedManager();

    // The DNS-SD backend is the context's unless one is given.
    explicit QZBonjourDeviceListManager(std::string identify = kManagerIdentify,
                                        std::shared_ptr<platform::DnsSdBackend> backend = nullptr);
    ~QZBonjourDeviceListManager() override;

    // Watches the reachability manager's (QZReachability) change
    // announcements, from any sender (delivered on the main queue when called
    // on the main thread, else on the posting thread); each change stops the
    // search, empties the list, announces, and searches again when the shared
    // reachability manager reports Wi-Fi.
    void startWifiMonitor();
    // Runs the discovery until stopped (no time-out); nothing while one runs.
    void startSearch();
    void stopSearch();
    IvokDiscovery& ivokDiscovery() { return *ivokDiscovery_; }

    // Nothing in the system reads or sets it.
    bool searching() const { return searching_.load(); }
    void setSearching(bool searching) { searching_.store(searching); }

    // The dids of the found devices that have one, in list order; none (not
    // an empty list) when no device has been found.
    std::optional<std::vector<std::string>> getDeviceIdList() const override;
    // The found TVs and TV boxes (type 27 or 28), in list order.
    std::vector<std::shared_ptr<QZDevice>> getZoTVAndBoxList() const;
    // Removes the first device whose did equals `did` ignoring case: YES; NO
    // when none matches (a missing did, or a device without one, never
    // matches).
    bool removeDevice(const std::optional<std::string>& did) override;

    bool isStopNotifyWhenFoundNewDevice() const;
    void setIsStopNotifyWhenFoundNewDevice(bool stop);

    // Discovery's reports (on the discovery thread). An arrival is made a
    // device object, appended and announced; a departure removes the device
    // by its did and is announced only when it removed one and no more
    // departures are coming.
    void foundNewDevice(const IvokDevice& device, bool moreComing);
    void expiredDevice(const IvokDevice& device, bool moreComing);
    // Stops the search, empties the list, searches again and announces. The
    // page size is ignored.
    void refresh(std::int64_t pageSize) override;
    using QZDataListManagerBase<QZDevice>::refresh;
    // Announces: posts the UI-update notification, no sender and no user
    // info, on the calling thread, unless announcements are stopped.
    void disposeSucceedResponseAndNotifyUI(const QZSafeDictionary& reply) override;

    // The maker of device objects for found devices. None is set until the
    // factory's constructor for LAN-found devices is wired in; without one,
    // found devices are not listed.
    void setDeviceMaker(DeviceMaker maker);
    // With a taker set, each device listed with an address is asked for its
    // token (one hello), and a device that reveals it is given it through the
    // taker on the main thread; devices listed without one can't be sent
    // local commands. None is set by default.
    void setTokenTaker(TokenTaker taker);
    // Sets both to the device factory's: each found device becomes a device
    // object through QZDevFactory::deviceFromIvokDevice and takes the token
    // of its own hello reply (done when a device list is created).
    void installDeviceFactory() override;

    // The device list's view (QZLocalDeviceList).
    std::string listNotificationName() const override { return notificationNameForUIUpdate(); }
    std::vector<std::shared_ptr<QZDevice>> localDevicesSnapshot() const override {
        return dataListSnapshot();
    }

private:
    void announce();
    void onNetworkChange();
    void askToken(const std::shared_ptr<QZDevice>& device, TokenTaker taker);

    mutable std::mutex mutex_;
    bool isStopNotifyWhenFoundNewDevice_ = false;
    DeviceMaker maker_;
    TokenTaker tokenTaker_;
    std::shared_ptr<IvokRpc> ivokRpc_;
    std::atomic<bool> searching_{false};
    std::shared_ptr<platform::ObservationToken> wifiObservation_;
    std::unique_ptr<IvokDiscovery> ivokDiscovery_;
};
