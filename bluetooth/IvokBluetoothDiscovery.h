#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bluetooth/IvokBluetoothThread.h"
#include "platform/RunLoop.h"

// One discovery event as the scan front end hands it on; each field is
// present only when the event had it.
struct IvokBluetoothBroadcastInfo {
    std::shared_ptr<platform::bt::Central> centralManager;
    std::shared_ptr<platform::bt::Peripheral> peripheral;
    std::optional<platform::bt::AdvertisementData> advertisementData;
    std::optional<std::int64_t> RSSI;
};

// The scan front end: owns and starts the scan thread, hands each
// advertisement of the current search to the search's block, and ends a
// search after an optional time-out (one-shot from the start of the search,
// on the run loop of the thread that started it). Used on the main thread.
class IvokBluetoothDiscovery : public std::enable_shared_from_this<IvokBluetoothDiscovery> {
public:
    using NewBroadcastBlock = std::function<void(const IvokBluetoothBroadcastInfo&)>;
    // Always called with none.
    using TimeoutBlock = std::function<void(const IvokBluetoothBroadcastInfo*)>;

    // The discovery with its thread made and started.
    static std::shared_ptr<IvokBluetoothDiscovery> create();
    ~IvokBluetoothDiscovery();

    // Keeps both blocks and the time-out (replacing the earlier ones). While
    // a search runs it goes on with the new blocks and its timer untouched;
    // otherwise a timer is armed (a negative time-out arms none) and the
    // thread starts the scan.
    void startSearch(NewBroadcastBlock newBroadcastBlock, double timeout, TimeoutBlock timeoutBlock);
    // Only while searching: drops the timer, stops the scan, clears.
    void stopSearch();

    void notifyNewBroadcast(const IvokBluetoothBroadcastInfo& info);
    // Drops both blocks and sets the time-out to -1.
    void clear();

    double timeout() const { return timeout_; }
    bool isSearching() const { return bluetoothThread_ && bluetoothThread_->isSearching(); }
    const std::shared_ptr<IvokBluetoothThread>& bluetoothThread() const { return bluetoothThread_; }

    // The MD5 digest of the text's UTF-8 bytes as 32 upper-case hex digits.
    static std::string md5String(const std::string& text);

private:
    IvokBluetoothDiscovery() = default;
    void setupBluetoothThread();
    void startTimeoutTimer() { resetTimeoutTimer(); }
    void resetTimeoutTimer();
    void clearTimeoutTimer();
    void onTimeoutTimer();

    NewBroadcastBlock newBroadcastBlock_;
    TimeoutBlock timeoutBlock_;
    double timeout_ = -1.0;
    std::shared_ptr<platform::Timer> timeoutTimer_;
    std::shared_ptr<IvokBluetoothThread> bluetoothThread_;
};
