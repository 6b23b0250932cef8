#include "Ivok/QZBonjourDeviceListManager.h"
#include "platform/Context.h"

#include <algorithm>

#include "devices/QZDevice.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/ReachabilityMonitor.h"
#include "platform/RunLoop.h"
#include "platform/Text.h"

std::shared_ptr<QZBonjourDeviceListManager> QZBonjourDeviceListManager::sharedManager() {
    return platform::Context::current()->instance<QZBonjourDeviceListManager>([] {
        auto made = std::make_shared<QZBonjourDeviceListManager>(kManagerIdentify);
        made->startWifiMonitor();
        return made;
    });
}

QZBonjourDeviceListManager::QZBonjourDeviceListManager(std::string identify,
                                                       std::shared_ptr<platform::DnsSdBackend> backend)
    : QZDataListManagerBase<QZDevice>(std::move(identify)),
      ivokDiscovery_(std::make_unique<IvokDiscovery>(std::move(backend))) {}

QZBonjourDeviceListManager::~QZBonjourDeviceListManager() {
    if (wifiObservation_) platform::NotificationCenter::defaultCenter().removeObserver(wifiObservation_);
    // The discovery's thread ends here, before the members its blocks use.
    ivokDiscovery_.reset();
}

void QZBonjourDeviceListManager::startWifiMonitor() {
    if (wifiObservation_) return;
    std::weak_ptr<QZBonjourDeviceListManager> weak =
        std::static_pointer_cast<QZBonjourDeviceListManager>(shared_from_this());
    wifiObservation_ = platform::NotificationCenter::defaultCenter().addObserver(
        this, platform::ReachabilityMonitor::kReachabilityChangedNotification, nullptr,
        platform::RunLoop::isMainThread() ? platform::DispatchQueue::main() : nullptr,
        [weak](const platform::Notification&) {
            if (auto self = weak.lock()) self->onNetworkChange();
        });
}

void QZBonjourDeviceListManager::onNetworkChange() {
    stopSearch();
    removeAllData();
    announce();
    if (platform::ReachabilityMonitor::forInternetConnection()->currentStatus() ==
        platform::NetworkFacts::ReachabilityStatus::ViaWiFi)
        startSearch();
}

void QZBonjourDeviceListManager::startSearch() {
    // The discovery (and its thread) ends before this object's members go,
    // so its blocks may use the manager directly.
    ivokDiscovery_->startSearch([this](const IvokDevice& device, bool more) { foundNewDevice(device, more); },
                                [this](const IvokDevice& device, bool more) { expiredDevice(device, more); },
                                [](const std::vector<IvokDevice>&) {}, -1.0);
}

void QZBonjourDeviceListManager::stopSearch() { ivokDiscovery_->stopSearch(); }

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
    stopSearch();
    removeAllData();
    startSearch();
    announce();
}

void QZBonjourDeviceListManager::disposeSucceedResponseAndNotifyUI(const QZSafeDictionary& reply) {
    announce();
}

void QZBonjourDeviceListManager::announce() {
    if (isStopNotifyWhenFoundNewDevice()) return;
    platform::NotificationCenter::defaultCenter().post(notificationNameForUIUpdate());
}
