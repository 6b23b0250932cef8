#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "bluetooth/QZKorVanBleFiniteStateMachine.h"

// The first pairing of a device of the family: a new 12-byte login token,
// sent hidden with the first mixing function; the device's reply t2 must give
// the token back through both mixing functions before the phone confirms with
// the register end code encrypted under it; then the firmware version.
//
// Made per registration by the device object, which sets iotDevice,
// loginToken, resultCallback and optionally timeoutInterval and timeoutBlock,
// then calls restart.
class QZKorVanBleRegisterFiniteStateMachine : public QZKorVanBleFiniteStateMachine {
public:
    enum State : std::int64_t {
        Connecting = 0,
        DiscoveringServices = 1,
        DiscoveringCharacteristics = 2,
        SendingStartCode = 3,
        Unused = 4,
        SendingT1 = 5,
        ExchangeWritten = 6,
        WaitingForT2 = 7,
        CheckingToken = 8,
        ReadingFirmwareVersion = 9,
        Registered = 10,
        Failed = 11,
        TimedOut = 12,
        Cancelled = 13,
    };
    // Result codes.
    static constexpr std::int64_t kCodeConnectFailed = 0;  // also a time-out without its block
    static constexpr std::int64_t kCodeDisconnected = 1;
    static constexpr std::int64_t kCodeGattFailed = 2;     // no fe95, discovery, notify or write failed
    static constexpr std::int64_t kCodeTokenMismatch = 3;
    static constexpr std::int64_t kCodeRegistered = 5;

    static constexpr const char* kT2Key = "t2";
    static constexpr std::size_t kTokenLength = 12;

    static std::shared_ptr<QZKorVanBleRegisterFiniteStateMachine> make() {
        return create<QZKorVanBleRegisterFiniteStateMachine>();
    }

    void restart() override;
    void cancelWithCallback(std::function<void()> callback) override;
    void generalCallback(const Info& info, std::int64_t oldState, std::int64_t newState) override;

    bool isRegistering() const { return isRegistering_; }

    // The token obtained back from the device's reply t2 (its first 12 bytes;
    // missing bytes count as 0).
    static platform::Bytes retrieveToken(const platform::Bytes& t2, const platform::Bytes& mac,
                                         const platform::Bytes& productId);
    // t1 for a token.
    static platform::Bytes mixToken(const platform::Bytes& token, const platform::Bytes& mac,
                                    const platform::Bytes& productId);

    // ---- events ------------------------------------------------------------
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
    QZKorVanBleRegisterFiniteStateMachine();
    void init() override;
    const std::set<std::int64_t>& endStates() const override;
    void onTimeout() override;

private:
    void writeFirstCode(const Info&);
    void writeT1(const Info&);
    void awaitT2(const Info&);
    void writeEncryptLastRegisterCode(const Info& info);
    void readFirmwareAfterCheck(const Info&);
    void succeed(const Info&);
    // The MAC bytes and product id of the device's advertisement; false when
    // the record has no usable MAC.
    bool mixingSources(platform::Bytes& mac, platform::Bytes& productId) const;
    // The token the device keeps when the procedure ends now.
    void settleToken(bool succeeded);

    bool isRegistering_ = false;
    // The device's token when the registration began, and the new one.
    std::optional<platform::Bytes> earlierToken_;
    std::optional<platform::Bytes> newToken_;
    // The device confirmed the end code written under the new token.
    bool newTokenConfirmed_ = false;
};
