#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "Ivok/IvokWeakMutableArray.h"
#include "platform/Bluetooth.h"

// The process's one Bluetooth LE central and the one delegate of it and of
// every peripheral that some object listens to. It keeps a list of central
// delegates and, per peripheral, a list of peripheral delegates, both weak
// and without duplicates, and passes every event on, unchanged and in
// registration order, to each live member. A walk works on a copy of its
// list: members (un)registered during it do not change it.
//
// Events arrive on the main thread and are forwarded there. Registration is
// guarded by a lock, so it is safe from any thread; no lock is held while a
// member runs.
class IvokBluetoothUtils final : public platform::bt::CentralDelegate,
                                 public platform::bt::PeripheralDelegate,
                                 public std::enable_shared_from_this<IvokBluetoothUtils> {
public:
    // The identifier under which the system may restore the central's state.
    static constexpr const char* kRestoreIdentifier = "ombrikCentralManager";

    using CentralDelegatePtr = std::shared_ptr<platform::bt::CentralDelegate>;
    using PeripheralDelegatePtr = std::shared_ptr<platform::bt::PeripheralDelegate>;
    using PeripheralPtr = std::shared_ptr<platform::bt::Peripheral>;

    // Made once, on first use, from any thread; lives for the whole process.
    static const std::shared_ptr<IvokBluetoothUtils>& sharedInstance();

    const std::shared_ptr<platform::bt::Central>& centralManager() const { return centralManager_; }
    // YES exactly when the central has reported that it is powered on.
    bool isBluetoothOn() const;

    void registerCentralManagerDelegate(const CentralDelegatePtr& delegate);
    void unRegisterCentralManagerDelegate(const CentralDelegatePtr& delegate);
    // The first member of a peripheral makes the hub its delegate; removing
    // the last one (dead entries count) clears it.
    void registerPeripheral(const PeripheralPtr& peripheral, const PeripheralDelegatePtr& delegate);
    void unRegisterPeripheral(const PeripheralPtr& peripheral, const PeripheralDelegatePtr& delegate);

    // The same by the member's address, for a member that unregisters while
    // it is destroyed.
    void unRegisterCentralManagerDelegate(const platform::bt::CentralDelegate* delegate);
    void unRegisterPeripheral(const PeripheralPtr& peripheral, const platform::bt::PeripheralDelegate* delegate);

    // Inspection: the central delegate list's count (dead entries included)
    // and whether a peripheral has an entry.
    std::int64_t centralDelegateCount() const;
    bool hasPeripheralEntry(const PeripheralPtr& peripheral) const;

    // ---- the central's events ----------------------------------------------
    using CentralPtr = std::shared_ptr<platform::bt::Central>;
    using OptionalError = platform::bt::OptionalError;
    void centralManagerDidUpdateState(const CentralPtr& central) override;
    void centralManagerWillRestoreState(const CentralPtr& central, const platform::Value& state) override;
    void centralManagerDidDiscoverPeripheral(const CentralPtr& central, const PeripheralPtr& peripheral,
                                             const platform::bt::AdvertisementData& advertisementData,
                                             std::optional<std::int64_t> rssi) override;
    void centralManagerDidConnectPeripheral(const CentralPtr& central, const PeripheralPtr& peripheral) override;
    void centralManagerDidFailToConnectPeripheral(const CentralPtr& central, const PeripheralPtr& peripheral,
                                                  const OptionalError& error) override;
    void centralManagerDidDisconnectPeripheral(const CentralPtr& central, const PeripheralPtr& peripheral,
                                               const OptionalError& error) override;

    // ---- the peripherals' events -------------------------------------------
    using ServicePtr = std::shared_ptr<platform::bt::Service>;
    using CharacteristicPtr = std::shared_ptr<platform::bt::Characteristic>;
    using DescriptorPtr = std::shared_ptr<platform::bt::Descriptor>;
    void peripheralDidDiscoverServices(const PeripheralPtr& p, const OptionalError& e) override;
    void peripheralDidDiscoverIncludedServicesForService(const PeripheralPtr& p, const ServicePtr& s,
                                                         const OptionalError& e) override;
    void peripheralDidDiscoverCharacteristicsForService(const PeripheralPtr& p, const ServicePtr& s,
                                                        const OptionalError& e) override;
    void peripheralDidUpdateValueForCharacteristic(const PeripheralPtr& p, const CharacteristicPtr& c,
                                                   const OptionalError& e) override;
    void peripheralDidWriteValueForCharacteristic(const PeripheralPtr& p, const CharacteristicPtr& c,
                                                  const OptionalError& e) override;
    void peripheralDidUpdateNotificationStateForCharacteristic(const PeripheralPtr& p, const CharacteristicPtr& c,
                                                               const OptionalError& e) override;
    void peripheralDidDiscoverDescriptorsForCharacteristic(const PeripheralPtr& p, const CharacteristicPtr& c,
                                                           const OptionalError& e) override;
    void peripheralDidUpdateValueForDescriptor(const PeripheralPtr& p, const DescriptorPtr& d,
                                               const OptionalError& e) override;
    void peripheralDidWriteValueForDescriptor(const PeripheralPtr& p, const DescriptorPtr& d,
                                              const OptionalError& e) override;
    void peripheralDidReadRSSI(const PeripheralPtr& p, std::optional<std::int64_t> rssi,
                               const OptionalError& e) override;
    void peripheralDidUpdateRSSI(const PeripheralPtr& p, const OptionalError& e) override;

private:
    IvokBluetoothUtils() = default;

    struct PeripheralEntry {
        PeripheralPtr peripheral;
        IvokWeakMutableArray<platform::bt::PeripheralDelegate> delegates;
    };

    void forEachCentralDelegate(const std::function<void(platform::bt::CentralDelegate&)>& call);
    void forEachPeripheralDelegate(const PeripheralPtr& peripheral,
                                   const std::function<void(platform::bt::PeripheralDelegate&)>& call);

    std::shared_ptr<platform::bt::Central> centralManager_;
    mutable std::mutex mutex_;
    // None until the first registration.
    std::unique_ptr<IvokWeakMutableArray<platform::bt::CentralDelegate>> delegates_;
    std::unique_ptr<std::map<const platform::bt::Peripheral*, PeripheralEntry>> peripheralDelegates_;
};
