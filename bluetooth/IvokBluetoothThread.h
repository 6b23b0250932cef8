#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Ivok/IvokSignalThread.h"
#include "platform/Bluetooth.h"

// The Bluetooth scan thread: starts and stops the hub's central's scan on a
// thread of its own (the commands of IvokSearchThread) and hands each
// advertisement that the central reports (through the hub, on the main
// thread) to its callback.
//
// A search asked while Bluetooth is not on counts as running; the scan
// starts when the central reports that it is powered on.
class IvokBluetoothThread final : public IvokSearchThread,
                                  public platform::bt::CentralDelegate,
                                  public std::enable_shared_from_this<IvokBluetoothThread> {
public:
    // Event type of a received advertisement, the only one sent.
    static constexpr std::uint64_t kEventAdvertisement = 0;

    using Callback = std::function<void(std::uint64_t type, const std::shared_ptr<platform::bt::Peripheral>&,
                                        const platform::bt::AdvertisementData&, std::optional<std::int64_t> rssi,
                                        const std::shared_ptr<platform::bt::Central>&)>;

    // The thread, registered as central delegate of the hub (not started).
    static std::shared_ptr<IvokBluetoothThread> initWithCallback(Callback callback);
    ~IvokBluetoothThread() override;

    // The peripherals reported since the current search started, each once,
    // in the order first reported.
    std::vector<std::shared_ptr<platform::bt::Peripheral>> peripherals() const;

    void centralManagerDidUpdateState(const std::shared_ptr<platform::bt::Central>& central) override;
    void centralManagerDidDiscoverPeripheral(const std::shared_ptr<platform::bt::Central>& central,
                                             const std::shared_ptr<platform::bt::Peripheral>& peripheral,
                                             const platform::bt::AdvertisementData& advertisementData,
                                             std::optional<std::int64_t> rssi) override;

protected:
    void startSearchOnThread() override { centralManagerStartSearch(); }
    void stopSearchOnThread() override { centralManagerStopSearch(); }
    void clearResults() override;

private:
    explicit IvokBluetoothThread(Callback callback)
        : IvokSearchThread("ivok.bluetooth"), callback_(std::move(callback)) {}
    // Scans (duplicates reported) when Bluetooth is on; nothing otherwise.
    void centralManagerStartSearch();
    void centralManagerStopSearch();

    Callback callback_;
    mutable std::mutex peripheralsMutex_;
    std::vector<std::shared_ptr<platform::bt::Peripheral>> peripherals_;
};
