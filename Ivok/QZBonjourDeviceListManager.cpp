#include "Ivok/QZBonjourDeviceListManager.h"
#include "platform/Context.h"

#include <algorithm>

#include "devices/QZDevice.h"
#include "platform/NotificationCenter.h"
#include "platform/Text.h"

std::shared_ptr<QZBonjourDeviceListManager> QZBonjourDeviceListManager::sharedManager() {
    return platform::Context::current()->instance<QZBonjourDeviceListManager>(
        [] { return std::make_shared<QZBonjourDeviceListManager>(kManagerIdentify); });
}

QZBonjourDeviceListManager::QZBonjourDeviceListManager(std::string identify)
    : QZDataListManagerBase<QZDevice>(std::move(identify)) {}

QZBonjourDeviceListManager::~QZBonjourDeviceListManager() = default;

std::optional<std::vector<std::string>> QZBonjourDeviceListManager::getDeviceIdList() const {
    const List list = dataListSnapshot();
    if (list.empty()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& device : list) {
        if (device->did()) out.push_back(*device->did());
    }
    return out;
}

std::vector<std::shared_ptr<QZDevice>> QZBonjourDeviceListManager::getZoTVAndBoxList() const {
    std::vector<std::shared_ptr<QZDevice>> out;
    for (const auto& device : dataListSnapshot()) {
        if (device->deviceType() == kDeviceTypeTV || device->deviceType() == kDeviceTypeTVBox) {
            out.push_back(device);
        }
    }
    return out;
}

bool QZBonjourDeviceListManager::removeDevice(const std::optional<std::string>& did) {
    if (!did) return false;
    return removeFirstDataWhere([&](const std::shared_ptr<QZDevice>& device) {
        return device->did() && platform::equalsIgnoringCase(*device->did(), *did);
    });
}

bool QZBonjourDeviceListManager::isStopNotifyWhenFoundNewDevice() const {
    std::lock_guard lock(mutex_);
    return isStopNotifyWhenFoundNewDevice_;
}

void QZBonjourDeviceListManager::setIsStopNotifyWhenFoundNewDevice(bool stop) {
    std::lock_guard lock(mutex_);
    isStopNotifyWhenFoundNewDevice_ = stop;
}

void QZBonjourDeviceListManager::setDeviceMaker(DeviceMaker maker) {
    std::lock_guard lock(mutex_);
    maker_ = std::move(maker);
}

void QZBonjourDeviceListManager::foundNewDevice(const IvokDevice& device, bool moreComing) {
    DeviceMaker maker;
    {
        std::lock_guard lock(mutex_);
        maker = maker_;
    }
    // The factory runs outside the lock: it takes its own.
    if (auto made = maker ? maker(device) : nullptr) appendData(std::move(made));
    announce();
}

void QZBonjourDeviceListManager::expiredDevice(const IvokDevice& device, bool moreComing) {
    if (removeDevice(device.dId) && !moreComing) announce();
}

void QZBonjourDeviceListManager::refresh(std::int64_t pageSize) {
    removeAllData();
    announce();
}

void QZBonjourDeviceListManager::disposeSucceedResponseAndNotifyUI(const QZSafeDictionary& reply) {
    announce();
}

void QZBonjourDeviceListManager::announce() {
    if (isStopNotifyWhenFoundNewDevice()) return;
    platform::NotificationCenter::defaultCenter().post(notificationNameForUIUpdate());
}
