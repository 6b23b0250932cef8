/*
 * Keeps the list of devices found on the local network in step with what discovery reports and
 * with changes of the network. An arrival goes through the maker to become a device object, is
 * appended to the base's list, and is then asked for its token over RPC if it has an address; a
 * departure removes it by did. A network change or a refresh stops the search and empties the list
 * before searching again. The mutex here guards the maker, the taker, the RPC object and the mute
 * flag, while the list has the base's own lock.
 */
#include "Ivok/QZBonjourDeviceListManager.h"
#include "platform/Context.h"

#include <algorithm>

#include "Ivok/IVOKMsg.h"
#include "Ivok/IvokRpc.h"
#include "Ivok/QZUdpResponseBase.h"
#include "cloud/QZReachability.h"
#include "devices/QZDataDevice.h"
#include "devices/QZDevFactory.h"
#include "devices/QZDevice.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/Text.h"

std::shared_ptr<QZBonjourDeviceListManager> QZBonjourDeviceListManager::sharedManager() {
    return platform::Context::current()->instance<QZBonjourDeviceListManager>([] {
        auto made = std::make_shared<QZBonjourDeviceListManager>(kManagerIdentify);
        // Called on the finished object rather than in the constructor, because startWifiMonitor
        // needs shared_from_this, which works only once a shared_ptr owns the manager.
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
    // Held weakly so that the registered block doesn't keep the manager alive; a change delivered
    // after its end does nothing.
    std::weak_ptr<QZBonjourDeviceListManager> weak =
        std::static_pointer_cast<QZBonjourDeviceListManager>(shared_from_this());
    wifiObservation_ = platform::NotificationCenter::defaultCenter().addObserver(
        this, QZReachability::kDidChangeNotification, nullptr,
        platform::RunLoop::isMainThread() ? platform::DispatchQueue::main() : nullptr,
        [weak](const platform::Notification&) {
            if (auto self = weak.lock()) self->onNetworkChange();
        });
}

// Observers are told of the empty list before any new search begins. With a status other than
// Wi-Fi the list stays empty and no search runs until a later change or an explicit start.
void QZBonjourDeviceListManager::onNetworkChange() {
    stopSearch();
    removeAllData();
    announce();
    if (QZReachability::sharedManager()->networkReachabilityStatus() == QZReachability::Status::ViaWiFi)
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
    // None and an empty result differ: no devices gives none, while two devices without a did give
    // an empty list. Three devices of which one has no did give two entries.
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

// Only the first match goes, so a second entry with the same did would need another call.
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

void QZBonjourDeviceListManager::setTokenTaker(TokenTaker taker) {
    std::lock_guard lock(mutex_);
    tokenTaker_ = std::move(taker);
    // Made once, with the first taker, and kept when the taker is replaced or cleared, so askToken
    // finds an RPC object whenever a taker has been set.
    if (tokenTaker_ && !ivokRpc_) ivokRpc_ = std::make_shared<IvokRpc>();
}

void QZBonjourDeviceListManager::installDeviceFactory() {
    setDeviceMaker(
        [](const IvokDevice& found) { return QZDevFactory::deviceFromIvokDevice(found); });
    setTokenTaker([](QZDevice& device, const IVOKMsg& helloReply) {
        // A reply that yields no record leaves the device as it was.
        if (auto record = QZDataDevice::dataWithIvokMsg(helloReply))
            QZDevFactory::takeTokenFromHello(device, *record);
    });
}

// Each arrival is announced by itself, whatever moreComing says and also when no device object was
// made.
void QZBonjourDeviceListManager::foundNewDevice(const IvokDevice& device, bool moreComing) {
    DeviceMaker maker;
    TokenTaker taker;
    {
        // Copies are taken so that another thread can replace the maker or taker while this
        // arrival is still being handled with the old ones.
        std::lock_guard lock(mutex_);
        maker = maker_;
        taker = tokenTaker_;
    }
    // The factory runs outside the lock: it takes its own.
    auto made = maker ? maker(device) : nullptr;
    if (made) {
        appendData(made);
        // The factory gives a found device no token; its hello reply does.
        if (taker && made->localip() && !made->localip()->empty()) askToken(made, std::move(taker));
    }
    announce();
}

// The caller must have checked that the device has an address, since it is dereferenced here
// without a test.
void QZBonjourDeviceListManager::askToken(const std::shared_ptr<QZDevice>& device, TokenTaker taker) {
    std::shared_ptr<IvokRpc> rpc;
    {
        std::lock_guard lock(mutex_);
        rpc = ivokRpc_;
    }
    if (!rpc) return;
    // The request doesn't keep the device alive: if the list is emptied and nobody else holds the
    // device before the reply comes, the reply is dropped.
    std::weak_ptr<QZDevice> weakDevice = device;
    rpc->startGetTokenWithIP(*device->localip(), [weakDevice, taker = std::move(taker)](
                                                     const std::shared_ptr<QZUdpResponseBase>& response,
                                                     std::int64_t code) {
        // 0: the device revealed its token (a hidden one ends with -1).
        auto device = weakDevice.lock();
        const auto msg = response ? response->ivokMsg() : nullptr;
        if (code == 0 && device && msg) taker(*device, *msg);
    });
}

void QZBonjourDeviceListManager::expiredDevice(const IvokDevice& device, bool moreComing) {
    // The removal stands first in the condition so that it runs for every departure. For two
    // departures reported with true and then false, both are removed, and the announcement comes
    // once, with the second.
    if (removeDevice(device.dId) && !moreComing) announce();
}

// The stop has to precede the start, because startSearch does nothing while a search is running.
// Unlike a network change, this searches again without looking at the reachability status.
void QZBonjourDeviceListManager::refresh(std::int64_t pageSize) {
    stopSearch();
    removeAllData();
    startSearch();
    announce();
}

// The reply's content isn't read; the list is filled by discovery, so there is only the
// announcement to make.
void QZBonjourDeviceListManager::disposeSucceedResponseAndNotifyUI(const QZSafeDictionary& reply) {
    announce();
}

void QZBonjourDeviceListManager::announce() {
    // The flag is read under mutex_, which isn't recursive, so announce must not be called with
    // that lock held. While announcements are stopped the list still changes, and those changes
    // are not announced later by themselves.
    if (isStopNotifyWhenFoundNewDevice()) return;
    platform::NotificationCenter::defaultCenter().post(notificationNameForUIUpdate());
}
