#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "bluetooth/QZKorVanBleFiniteStateMachine.h"

// Logs the phone in to a registered device of the family: a 4-byte challenge
// (the device's tick) answered under a key made from the 12-byte login token
// and the tick, the device's confirmation checked under the same key, then
// the firmware version.
//
// Made per login by the device object, which sets iotDevice, loginToken,
// resultCallback and optionally timeoutInterval and timeoutBlock, then calls
// restart.
class QZKorVanBleLoginFiniteStateMachine : public QZKorVanBleFiniteStateMachine {
public:
    enum State : std::int64_t {
        Connecting = 0,
        DiscoveringServices = 1,
        DiscoveringCharacteristics = 2,
        StartCodeSent = 3,
        ValueReceived = 4,
        AnswerSent = 5,
        Verifying = 6,
        ReadingFirmwareVersion = 7,
        LoggedIn = 8,
        Failed = 9,
        TimedOut = 10,
        Cancelled = 11,
    };
    static constexpr std::int64_t kCodeConnectFailed = 0;
    static constexpr std::int64_t kCodeDisconnected = 1;
    static constexpr std::int64_t kCodeGattFailed = 2;
    static constexpr std::int64_t kCodeNotVerified = 3;  // also a short tick, confirmation or token
    static constexpr std::int64_t kCodeLoggedIn = 4;
    static constexpr std::int64_t kCodeNone = 5;         // time-out without its block, or no token

    static constexpr const char* kValueKey = "0001";
    static constexpr std::size_t kKeyLength = 12;
    static constexpr std::size_t kTickLength = 4;

    static std::shared_ptr<QZKorVanBleLoginFiniteStateMachine> make() {
        return create<QZKorVanBleLoginFiniteStateMachine>();
    }

    void restart() override;
    void cancelWithCallback(std::function<void()> callback) override;
    void generalCallback(const Info& info, std::int64_t oldState, std::int64_t newState) override;

    bool isLogining() const { return isLogining_; }
    const std::optional<platform::Bytes>& tick() const { return tick_; }

    // The answer key K′: the token's first 12 bytes with the first four XORed
    // with RC4(K, tick). None for a token shorter than 12 bytes or a tick
    // shorter than 4.
    static std::optional<platform::Bytes> answerKey(const platform::Bytes& token, const platform::Bytes& tick);

    void peripheralDidWriteValueForCharacteristic(const PeripheralPtr& peripheral,
                                                  const CharacteristicPtr& characteristic,
                                                  const OptionalError& error) override;
    void peripheralDidUpdateNotificationStateForCharacteristic(const PeripheralPtr& peripheral,
                                                               const CharacteristicPtr& characteristic,
                                                               const OptionalError& error) override;
    void peripheralDidUpdateValueForCharacteristic(const PeripheralPtr& peripheral,
                                                   const CharacteristicPtr& characteristic,
                                                   const OptionalError& error) override;

protected:
    friend class QZFiniteStateMachine;
    QZKorVanBleLoginFiniteStateMachine();
    void init() override;
    const std::set<std::int64_t>& endStates() const override;
    void onTimeout() override;

private:
    void writeFirstCode(const Info&);
    void writeEncryptedLastCode(const Info& info);
    void verify(const Info& info);
    void succeed(const Info&);

    std::optional<platform::Bytes> tick_;
    bool isLogining_ = false;
};
