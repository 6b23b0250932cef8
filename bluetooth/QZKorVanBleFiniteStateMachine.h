#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

    // The legal states: every state from `connecting` to `last`.
    std::vector<std::int64_t> states() const override;

    // ---- events every procedure of the family handles alike ----------------
    // Losing the device's connection (the attempt this procedure runs on)
    // fails the procedure.
    void centralManagerDidDisconnectPeripheral(const platform::bt::CentralPtr& central, const PeripheralPtr& peripheral,
                                               const OptionalError& error) override;
    // Takes the family service ("fe95") and goes on to its characteristics.
    void peripheralDidDiscoverServices(const PeripheralPtr& peripheral, const OptionalError& error) override;
    // Goes on to `characteristicsFound`; a discovery error fails.
    void peripheralDidDiscoverCharacteristicsForService(const PeripheralPtr& peripheral, const ServicePtr& service,
                                                        const OptionalError& error) override;

protected:
    // The states and result codes that the family's procedures have in
    // common; each machine gives its own numbers.
    struct CommonSteps {
        std::int64_t connecting;
        std::int64_t discoveringServices;
        std::int64_t discoveringCharacteristics;
        std::int64_t characteristicsFound;       // the state after the characteristics were found
        std::int64_t readingFirmwareVersion;
        std::int64_t firmwareVersionRead;        // the state after the firmware version (or without it)
        std::int64_t failed;
        std::int64_t last;                       // the highest legal state
        std::int64_t codeConnectFailed;
        std::int64_t codeDisconnected;
        std::int64_t codeGattFailed;
    };

    explicit QZKorVanBleFiniteStateMachine(const CommonSteps& steps) : steps_(steps) {}

    // Builds the core, registers the common steps and the central's events;
    // each machine adds its own transitions after it.
    void init() override;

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

    void connect(const Info&);
    void findServices(const Info&);
    void findCharacteristics(const Info&);
    // Reads the firmware version; without a read under way the procedure goes
    // straight on to `firmwareVersionRead`.
    void readFirmwareVersion(const Info&);
    // Takes a value of "0004" while the firmware version is read (decrypted
    // with `token`) and goes on; answers whether the value was taken.
    bool takeFirmwareVersionAnswer(const CharacteristicPtr& characteristic,
                                   const std::optional<platform::Bytes>& token);
    // Ends the procedure in `failed` with `code`.
    void fail(std::int64_t code);
    // Cancels into `cancelledState`; a machine that has already ended calls
    // the block at once.
    void cancelInto(std::int64_t cancelledState, std::function<void()> callback);
    // Lets go of the device, disconnects it and reports the failure (with
    // errorCode).
    void disconnectAndReportFailure();
    // The end of a cancel: the clock stops, the result and time-out blocks
    // and the time-out are dropped, the delegates and the device are let go
    // (its pending connect answer dropped first when `dropConnectCallback`),
    // and the cancel's block runs.
    void finishCancel(bool dropConnectCallback);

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
    const CommonSteps steps_;
    // The peripheral registered for, so that the registration can be undone
    // after the device was let go.
    PeripheralPtr registeredPeripheral_;
    // The device's connection attempt this procedure runs on.
    std::uint64_t attempt_ = 0;
};
