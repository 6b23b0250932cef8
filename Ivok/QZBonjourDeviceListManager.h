#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Ivok/IvokDevice.h"

class QZDevice;

// The shared list of devices found on the local network, one device object
// per found device of the current search, in order of arrival.
//
// Arrivals and departures come from the discovery thread while the devices
// subsystem reads the list on the main thread: every change and read takes
// the list's lock, and readers get snapshots (copies of the list), so no
// walk ever sees the list change under it.
//
// Discovery itself (the Bonjour search started on Wi-Fi) is not part of this
// build: nothing reports arrivals, so the list stays empty.
class QZBonjourDeviceListManager : public std::enable_shared_from_this<QZBonjourDeviceListManager> {
public:
    static constexpr const char* kManagerIdentify = "ombrik.bonjourdevicelistmanager";
    // Device types of TVs and TV boxes.
    static constexpr std::uint64_t kDeviceTypeTV = 27;
    static constexpr std::uint64_t kDeviceTypeTVBox = 28;

    // Turns a found device into a device object (the device factory's
    // deviceFromIvokDevice); none means nothing is added.
    using DeviceMaker = std::function<std::shared_ptr<QZDevice>(const IvokDevice&)>;
    // What the list needs to know of a device object: its did and type.
    struct DeviceFacts {
        std::optional<std::string> did;
        std::uint64_t deviceType = 0;
    };
    using DeviceReader = std::function<DeviceFacts(const QZDevice&)>;

    static const std::shared_ptr<QZBonjourDeviceListManager>& sharedManager();

    explicit QZBonjourDeviceListManager(std::string identify = kManagerIdentify);
    virtual ~QZBonjourDeviceListManager();

    const std::string& managerIdentify() const { return managerIdentify_; }
    // "<identify>_UI_<address>"; posted with no sender and no user info.
    std::string notificationNameForUIUpdate() const;

    // A snapshot of the found devices, in the order found.
    std::vector<std::shared_ptr<QZDevice>> getDataList() const;
    std::size_t getDataListCount() const;
    // The dids of the found devices that have one, in list order; none (not
    // an empty list) when no device has been found.
    std::optional<std::vector<std::string>> getDeviceIdList() const;
    // The found TVs and TV boxes (type 27 or 28), in list order.
    std::vector<std::shared_ptr<QZDevice>> getZoTVAndBoxList() const;
    // Removes the first device whose did equals `did` ignoring case: YES; NO
    // when none matches (a missing did never matches).
    bool removeDevice(const std::optional<std::string>& did);

    bool isStopNotifyWhenFoundNewDevice() const;
    void setIsStopNotifyWhenFoundNewDevice(bool stop);

    // Discovery's reports (on the discovery thread). An arrival is made a
    // device object and appended, and announced; a departure removes the
    // device by its did and is announced only when it removed one and no more
    // departures are coming.
    void foundNewDevice(const IvokDevice& device, bool moreComing);
    void expiredDevice(const IvokDevice& device, bool moreComing);
    // Empties the list, searches again and announces. The page size is
    // ignored.
    void refresh(std::int64_t pageSize = 0);
    // Posts the UI-update notification on the calling thread (unless
    // announcements are stopped).
    void disposeSucceedResponseAndNotifyUI();

    // The factory and the device reader in force. Until the device object and
    // the factory's LAN constructor are wired in, no maker is set and found
    // devices are not listed.
    void setDeviceMaker(DeviceMaker maker);
    void setDeviceReader(DeviceReader reader);

private:
    struct Entry {
        std::shared_ptr<QZDevice> device;
        DeviceFacts facts;
    };
    void announce();

    std::string managerIdentify_;
    mutable std::mutex mutex_;
    std::vector<Entry> list_;
    bool isStopNotifyWhenFoundNewDevice_ = false;
    DeviceMaker maker_;
    DeviceReader reader_;
};
