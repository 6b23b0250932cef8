/*
 * Turns the search commands of the base thread into scan calls on the hub's central, and records
 * and forwards what the central reports. Commands run on this object's thread while reports arrive
 * through the hub, so the peripheral list is shared between threads and is touched only under its
 * mutex. A start that finds Bluetooth off does nothing; a later power-on report queues the start
 * command again if the search is still on.
 */
#include "bluetooth/IvokBluetoothThread.h"

#include <algorithm>

#include "bluetooth/IvokBluetoothUtils.h"

std::shared_ptr<IvokBluetoothThread> IvokBluetoothThread::initWithCallback(Callback callback) {
    auto thread = std::shared_ptr<IvokBluetoothThread>(new IvokBluetoothThread(std::move(callback)));
    IvokBluetoothUtils::sharedInstance()->registerCentralManagerDelegate(
        std::static_pointer_cast<platform::bt::CentralDelegate>(thread));
    return thread;
}

// Called here rather than left to the base destructor, which runs when this class's members and
// overrides are already gone.
IvokBluetoothThread::~IvokBluetoothThread() { stopThread(); }

std::vector<std::shared_ptr<platform::bt::Peripheral>> IvokBluetoothThread::peripherals() const {
    std::lock_guard lock(peripheralsMutex_);
    return peripherals_;
}

void IvokBluetoothThread::clearResults() {
    std::lock_guard lock(peripheralsMutex_);
    peripherals_.clear();
}

void IvokBluetoothThread::centralManagerStartSearch() {
    const auto& hub = IvokBluetoothUtils::sharedInstance();
    if (!hub->isBluetoothOn()) return;
    platform::bt::ScanOptions options;
    // The callback wants repeated advertisements too; the peripheral list does its own filtering.
    options.allowDuplicates = true;
    hub->centralManager()->scanForPeripherals(std::nullopt, options);
}

void IvokBluetoothThread::centralManagerStopSearch() {
    IvokBluetoothUtils::sharedInstance()->centralManager()->stopScan();
}

void IvokBluetoothThread::centralManagerDidUpdateState(const std::shared_ptr<platform::bt::Central>& central) {
    // A search that was asked while Bluetooth was off (or before the central's
    // first report) starts now rather than being lost.
    if (isSearching() && central && central->state() == platform::bt::ManagerState::PoweredOn)
        queueCommand(kCommandStart);
}

void IvokBluetoothThread::centralManagerDidDiscoverPeripheral(
    const std::shared_ptr<platform::bt::Central>&, const std::shared_ptr<platform::bt::Peripheral>& peripheral,
    const platform::bt::AdvertisementData& advertisementData, std::optional<std::int64_t> rssi) {
    if (peripheral) {
        // Each peripheral once: duplicates are reported at every advertisement.
        std::lock_guard lock(peripheralsMutex_);
        if (std::find(peripherals_.begin(), peripherals_.end(), peripheral) == peripherals_.end())
            peripherals_.push_back(peripheral);
    }
    // The lock ended with the block above, so the callback can call peripherals() without
    // deadlock. It also runs for peripherals already listed.
    if (callback_)
        callback_(kEventAdvertisement, peripheral, advertisementData, rssi,
                  IvokBluetoothUtils::sharedInstance()->centralManager());
}
