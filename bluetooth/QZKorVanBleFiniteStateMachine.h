#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "bluetooth/QZFiniteStateMachine.h"
#include "platform/Bluetooth.h"
#include "platform/RunLoop.h"

class QZBtDeviceKorVan;

// What the family's procedures (register, login, bind) share on top of the
// state-machine base: the device and its login token, the result block that
// is called at most once, the time-out timer, the cancel block, and the
// registrations with the hub for the device's central and peripheral events.
//
// A machine that has reached one of its end states ignores every further
// Bluetooth event, connect answer and timer, so a finished or cancelled
// procedure can never act on behalf of a newer one.
class QZKorVanBleFiniteStateMachine : public QZFiniteStateMachine,
                                      public platform::bt::CentralDelegate,
                                      public platform::bt::PeripheralDelegate {
public:
    using ResultCallback = std::function<void(bool succeeded, std::int64_t code)>;
    using Block = std::function<void()>;
    using PeripheralPtr = std::shared_ptr<platform::bt::Peripheral>;
    using CharacteristicPtr = std::shared_ptr<platform::bt::Characteristic>;
    using ServicePtr = std::shared_ptr<platform::bt::Service>;
    using OptionalError = platform::bt::OptionalError;

    ~QZKorVanBleFiniteStateMachine() override;

    const std::shared_ptr<QZBtDeviceKorVan>& iotDevice() const { return iotDevice_; }
    void setIotDevice(std::shared_ptr<QZBtDeviceKorVan> device) { iotDevice_ = std::move(device); }
    // Never logged.
    const std::optional<platform::Bytes>& loginToken() const { return loginToken_; }
    void setLoginToken(std::optional<platform::Bytes> token) { loginToken_ = std::move(token); }
    const ResultCallback& resultCallback() const { return resultCallback_; }
    void setResultCallback(ResultCallback callback) { resultCallback_ = std::move(callback); }
    double timeoutInterval() const { return timeoutInterval_; }
    void setTimeoutInterval(double seconds) { timeoutInterval_ = seconds; }
    const Block& timeoutBlock() const { return timeoutBlock_; }
    void setTimeoutBlock(Block block) { timeoutBlock_ = std::move(block); }
    const Block& cancelBlock() const { return cancelBlock_; }
    std::int64_t errorCode() const { return errorCode_; }
    void setErrorCode(std::int64_t code) { errorCode_ = code; }
    const std::shared_ptr<platform::Timer>& timeoutTimer() const { return timeoutTimer_; }

    // Whether the machine is in one of its end states.
    virtual bool isEnded() const { return endStates().count(currentState()) > 0; }

protected:
    // The states after which nothing more happens.
    virtual const std::set<std::int64_t>& endStates() const = 0;
    // Called when the armed time-out fires.
    virtual void onTimeout() {}

    // Registers for the central's events (through the device list).
    void registerCentralDelegate();
    // Registers for the device's peripheral events.
    void registerPeripheralDelegate();
    // Ends both registrations.
    void unregisterDelegates();
    // Schedules the one-shot time-out on the calling thread's loop when the
    // interval is above 0 (a pending one is stopped first).
    void setTimeout();
    void stopTimeout();
    // Calls the result block once; later calls do nothing.
    void report(bool succeeded, std::int64_t code);
    // Connects the device; the answer reaches `onConnected` while the machine
    // is still in `connectingState`.
    void connectDevice(std::int64_t connectingState, std::function<void(bool)> onConnected);

    // Whether an event of this peripheral concerns the running procedure.
    bool isOwnPeripheral(const PeripheralPtr& peripheral) const;
    // Whether the characteristic is the family's `uuid` ("0001", ...).
    static bool is(const CharacteristicPtr& characteristic, const char* uuid);
    // Looks for "fe95" among the peripheral's services; it becomes the
    // device's zoService (none when there is none). Answers whether found.
    bool takeFamilyService(const PeripheralPtr& peripheral);
    // The bytes as text when they are well-formed UTF-8.
    static std::optional<std::string> utf8Text(const platform::Bytes& bytes);
    // The firmware version from a value of "0004" encrypted with `token`.
    void takeFirmwareVersion(const CharacteristicPtr& characteristic, const std::optional<platform::Bytes>& token);

    template <typename T>
    std::shared_ptr<T> self() {
        return std::static_pointer_cast<T>(shared_from_this());
    }

    std::shared_ptr<QZBtDeviceKorVan> iotDevice_;
    std::optional<platform::Bytes> loginToken_;
    ResultCallback resultCallback_;
    double timeoutInterval_ = 0;
    Block timeoutBlock_;
    Block cancelBlock_;
    std::shared_ptr<platform::Timer> timeoutTimer_;
    std::int64_t errorCode_ = 0;

private:
    // The peripheral registered for, so that the registration can be undone
    // after the device was let go.
    PeripheralPtr registeredPeripheral_;
};
