/*
 * Runs one timed search at a time on top of the scan thread. Starting a search stores its blocks,
 * arms the timer and starts the thread's search; advertisements then come back through the
 * callback installed at creation, are packed into a broadcast info and go to the stored block. The
 * time-out tells its own block first and then ends the search the same way a caller would, through
 * stopSearch. Thread callback and timer both hold the object weakly, so neither keeps it alive.
 */
#include "bluetooth/IvokBluetoothDiscovery.h"

#include "platform/Crypto.h"
#include "platform/Encoding.h"

std::shared_ptr<IvokBluetoothDiscovery> IvokBluetoothDiscovery::create() {
    // The setup takes weak_from_this, which is empty until a shared_ptr owns the object, so it
    // runs here and not in the constructor.
    auto discovery = std::shared_ptr<IvokBluetoothDiscovery>(new IvokBluetoothDiscovery());
    discovery->setupBluetoothThread();
    return discovery;
}

IvokBluetoothDiscovery::~IvokBluetoothDiscovery() {
    if (isSearching()) {
        clearTimeoutTimer();
        bluetoothThread_->stopSearch();
    }
}

void IvokBluetoothDiscovery::setupBluetoothThread() {
    std::weak_ptr<IvokBluetoothDiscovery> weak = weak_from_this();
    bluetoothThread_ = IvokBluetoothThread::initWithCallback(
        [weak](std::uint64_t type, const std::shared_ptr<platform::bt::Peripheral>& peripheral,
               const platform::bt::AdvertisementData& data, std::optional<std::int64_t> rssi,
               const std::shared_ptr<platform::bt::Central>& central) {
            if (type != IvokBluetoothThread::kEventAdvertisement) return;
            auto self = weak.lock();
            if (!self) return;
            IvokBluetoothBroadcastInfo info;
            info.centralManager = central;
            info.peripheral = peripheral;
            info.advertisementData = data;
            info.RSSI = rssi;
            self->notifyNewBroadcast(info);
        });
    bluetoothThread_->start();
}

void IvokBluetoothDiscovery::startSearch(NewBroadcastBlock newBroadcastBlock, double timeout,
                                         TimeoutBlock timeoutBlock) {
    newBroadcastBlock_ = std::move(newBroadcastBlock);
    timeoutBlock_ = std::move(timeoutBlock);
    timeout_ = timeout;
    if (bluetoothThread_->isSearching()) return;
    startTimeoutTimer();
    bluetoothThread_->startSearch();
}

void IvokBluetoothDiscovery::stopSearch() {
    if (!bluetoothThread_->isSearching()) return;
    clearTimeoutTimer();
    bluetoothThread_->stopSearch();
    clear();
}

void IvokBluetoothDiscovery::resetTimeoutTimer() {
    clearTimeoutTimer();
    // The negated test also catches NaN, for which no timer is armed. A time-out of 0 does arm
    // one; the idle value -1 does not.
    if (!(timeout_ >= 0)) return;
    std::weak_ptr<IvokBluetoothDiscovery> weak = weak_from_this();
    timeoutTimer_ = platform::RunLoop::current()->addTimer(timeout_, false, [weak](platform::Timer&) {
        if (auto self = weak.lock()) self->onTimeoutTimer();
    });
}

void IvokBluetoothDiscovery::clearTimeoutTimer() {
    if (timeoutTimer_) timeoutTimer_->invalidate();
    timeoutTimer_.reset();
}

void IvokBluetoothDiscovery::onTimeoutTimer() {
    timeoutTimer_.reset();
    // Called through a copy: a block that itself calls stopSearch makes clear() empty
    // timeoutBlock_ while the block is still running.
    if (auto block = timeoutBlock_) block(nullptr);
    stopSearch();
}

void IvokBluetoothDiscovery::notifyNewBroadcast(const IvokBluetoothBroadcastInfo& info) {
    // The copy keeps the block alive if it ends the search from inside its own call. After clear()
    // there is no block and the broadcast is dropped.
    if (auto block = newBroadcastBlock_) block(info);
}

void IvokBluetoothDiscovery::clear() {
    newBroadcastBlock_ = nullptr;
    timeoutBlock_ = nullptr;
    timeout_ = -1.0;
}

std::string IvokBluetoothDiscovery::md5String(const std::string& text) {
    const auto digest = platform::md5(std::string_view(text));
    return platform::hexEncode(platform::ByteView(digest.data(), digest.size()), platform::HexCase::Upper);
}
