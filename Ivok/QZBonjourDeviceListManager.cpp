#include "Ivok/QZBonjourDeviceListManager.h"

#include <algorithm>

#include "devices/QZDevice.h"
#include "platform/NotificationCenter.h"
#include "platform/Text.h"

const std::shared_ptr<QZBonjourDeviceListManager>& QZBonjourDeviceListManager::sharedManager() {
    static const std::shared_ptr<QZBonjourDeviceListManager> manager =
        std::make_shared<QZBonjourDeviceListManager>(kManagerIdentify);
    return manager;
}

QZBonjourDeviceListManager::QZBonjourDeviceListManager(std::string identify)
    : QZDataListManagerBase<QZDevice>(std::move(identify)) {}

QZBonjourDeviceListManager::~QZBonjourDeviceListManager() = default;

std::vector<std::shared_ptr<QZDevice>> QZBonjourDeviceListManager::getDataList() const {
    std::lock_guard lock(mutex_);
    return list_;
}

std::int32_t QZBonjourDeviceListManager::getDataListCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::int32_t>(list_.size());
}

std::shared_ptr<QZDevice> QZBonjourDeviceListManager::getLastObject() const {
    std::lock_guard lock(mutex_);
    return list_.empty() ? nullptr : list_.back();
}

std::optional<std::vector<std::string>> QZBonjourDeviceListManager::getDeviceIdList() const {
    std::lock_guard lock(mutex_);
    if (list_.empty()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& device : list_) {
        if (device->did()) out.push_back(*device->did());
    }
    return out;
}

std::vector<std::shared_ptr<QZDevice>> QZBonjourDeviceListManager::getZoTVAndBoxList() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<QZDevice>> out;
    for (const auto& device : list_) {
        if (device->deviceType() == kDeviceTypeTV || device->deviceType() == kDeviceTypeTVBox) {
            out.push_back(device);
        }
    }
    return out;
}

bool QZBonjourDeviceListManager::removeDevice(const std::optional<std::string>& did) {
    if (!did) return false;
    std::lock_guard lock(mutex_);
    auto it = std::find_if(list_.begin(), list_.end(), [&](const std::shared_ptr<QZDevice>& device) {
        return device->did() && platform::equalsIgnoringCase(*device->did(), *did);
    });
    if (it == list_.end()) return false;
    list_.erase(it);
    return true;
}

void QZBonjourDeviceListManager::removeAllData() {
    std::lock_guard lock(mutex_);
    list_.clear();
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
    if (auto made = maker ? maker(device) : nullptr) {
        std::lock_guard lock(mutex_);
        list_.push_back(std::move(made));
    }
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
