#include "Ivok/QZBonjourDeviceListManager.h"

#include <algorithm>
#include <cstdio>

#include "platform/NotificationCenter.h"
#include "platform/Text.h"

const std::shared_ptr<QZBonjourDeviceListManager>& QZBonjourDeviceListManager::sharedManager() {
    static const std::shared_ptr<QZBonjourDeviceListManager> manager =
        std::make_shared<QZBonjourDeviceListManager>(kManagerIdentify);
    return manager;
}

QZBonjourDeviceListManager::QZBonjourDeviceListManager(std::string identify)
    : managerIdentify_(std::move(identify)) {}

QZBonjourDeviceListManager::~QZBonjourDeviceListManager() = default;

std::string QZBonjourDeviceListManager::notificationNameForUIUpdate() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return managerIdentify_ + "_UI_" + address;
}

std::vector<std::shared_ptr<QZDevice>> QZBonjourDeviceListManager::getDataList() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<QZDevice>> out;
    out.reserve(list_.size());
    for (const auto& e : list_) out.push_back(e.device);
    return out;
}

std::size_t QZBonjourDeviceListManager::getDataListCount() const {
    std::lock_guard lock(mutex_);
    return list_.size();
}

std::optional<std::vector<std::string>> QZBonjourDeviceListManager::getDeviceIdList() const {
    std::lock_guard lock(mutex_);
    if (list_.empty()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : list_) {
        if (e.facts.did) out.push_back(*e.facts.did);
    }
    return out;
}

std::vector<std::shared_ptr<QZDevice>> QZBonjourDeviceListManager::getZoTVAndBoxList() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<QZDevice>> out;
    for (const auto& e : list_) {
        if (e.facts.deviceType == kDeviceTypeTV || e.facts.deviceType == kDeviceTypeTVBox) {
            out.push_back(e.device);
        }
    }
    return out;
}

bool QZBonjourDeviceListManager::removeDevice(const std::optional<std::string>& did) {
    if (!did) return false;
    std::lock_guard lock(mutex_);
    auto it = std::find_if(list_.begin(), list_.end(), [&](const Entry& e) {
        return e.facts.did && platform::equalsIgnoringCase(*e.facts.did, *did);
    });
    if (it == list_.end()) return false;
    list_.erase(it);
    return true;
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

void QZBonjourDeviceListManager::setDeviceReader(DeviceReader reader) {
    std::lock_guard lock(mutex_);
    reader_ = std::move(reader);
}

void QZBonjourDeviceListManager::foundNewDevice(const IvokDevice& device, bool moreComing) {
    DeviceMaker maker;
    DeviceReader reader;
    {
        std::lock_guard lock(mutex_);
        maker = maker_;
        reader = reader_;
    }
    // The factory runs outside the lock: it may take its own.
    std::shared_ptr<QZDevice> made = maker ? maker(device) : nullptr;
    if (made) {
        Entry entry{made, reader ? reader(*made) : DeviceFacts{device.dId, 0}};
        std::lock_guard lock(mutex_);
        list_.push_back(std::move(entry));
    }
    announce();
}

void QZBonjourDeviceListManager::expiredDevice(const IvokDevice& device, bool moreComing) {
    if (removeDevice(device.dId) && !moreComing) announce();
}

void QZBonjourDeviceListManager::refresh(std::int64_t pageSize) {
    {
        std::lock_guard lock(mutex_);
        list_.clear();
    }
    announce();
}

void QZBonjourDeviceListManager::disposeSucceedResponseAndNotifyUI() { announce(); }

void QZBonjourDeviceListManager::announce() {
    if (isStopNotifyWhenFoundNewDevice()) return;
    platform::NotificationCenter::defaultCenter().post(notificationNameForUIUpdate());
}
