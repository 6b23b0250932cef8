#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bluetooth/QZKorVanBleFiniteStateMachine.h"

class QZBaseRequest;
class QZRequestHandle;
class QZSafeDictionary;

// Binds a registered device of the family to the signed-in account: reads
// the device's DID, has the cloud assign or confirm one, writes a new DID to
// the device, reads the beacon key and firmware version, binds in the cloud
// and tells the device the outcome with a closing code on "0010". Every
// value exchanged with the device is RC4-encrypted with the login token.
//
// Made per bind by the device object, which sets iotDevice, loginToken,
// resultCallback and timeoutInterval, then calls restart.
class QZKorVanBleBindFiniteStateMachine : public QZKorVanBleFiniteStateMachine {
public:
    enum State : std::int64_t {
        Connecting = 0,
        DiscoveringServices = 1,
        DiscoveringCharacteristics = 2,
        ReadingDID = 3,
        ApplyingDID = 4,
        WritingDID = 5,
        ReadingBeaconKey = 6,
        ReadingFirmwareVersion = 7,
        BindingDID = 8,
        Bound = 9,
        Failed = 10,
    };
    static constexpr std::int64_t kCodeCloudRefused = 0;   // a cloud failure -1, or the bind refused
    static constexpr std::int64_t kCodeDisconnected = 1;
    static constexpr std::int64_t kCodeConnectFailed = 2;
    static constexpr std::int64_t kCodeCloudFailed = 3;    // any other cloud failure
    static constexpr std::int64_t kCodeApplyRefused = 4;   // no DID from the apply call
    static constexpr std::int64_t kCodeGattFailed = 5;     // fe95, discovery, reads and writes
    static constexpr std::int64_t kCodeBound = 6;
    static constexpr std::int64_t kCodeNone = 7;           // another DID, no beacon key, time-out

    static constexpr std::size_t kDidLength = 20;
    static constexpr const char* kValidDidMarker = "BLT.";

    static std::shared_ptr<QZKorVanBleBindFiniteStateMachine> make() {
        return create<QZKorVanBleBindFiniteStateMachine>();
    }

    void restart() override;
    // Ends the bind without a result; the cloud call under way is cancelled.
    void cancelWithCallback(std::function<void()> callback) override;
    void generalCallback(const Info& info, std::int64_t oldState, std::int64_t newState) override;
    bool isEnded() const override { return finished_; }

    // The DID as the 20 bytes written to "0013": right-aligned behind zero
    // bytes, or its last 20 bytes when longer.
    static platform::Bytes didValue(const std::string& did);
    // The DID text of a decrypted "0013" value; none when all 0xFF or not a
    // valid DID.
    static std::optional<std::string> didFromValue(const platform::Bytes& value);
    static bool isDataAllFF(const std::optional<platform::Bytes>& data);
    static bool isValidDid(const platform::Bytes& data);

    const std::optional<std::string>& oldDID() const { return oldDID_; }
    const std::optional<std::string>& appliedDID() const { return appliedDID_; }
    bool bindSuccess() const { return bindSuccess_; }

    void peripheralDidUpdateValueForCharacteristic(const PeripheralPtr& peripheral,
                                                   const CharacteristicPtr& characteristic,
                                                   const OptionalError& error) override;
    void peripheralDidWriteValueForCharacteristic(const PeripheralPtr& peripheral,
                                                  const CharacteristicPtr& characteristic,
                                                  const OptionalError& error) override;

protected:
    friend class QZFiniteStateMachine;
    QZKorVanBleBindFiniteStateMachine();
    void init() override;
    const std::set<std::int64_t>& endStates() const override;
    void onTimeout() override;

private:
    void readDID(const Info&);
    void applyDID(const Info&);
    void writeDID(const Info&);
    void readBeaconKey(const Info&);
    void bindDIDStep(const Info&);
    void writeSuccessCode(const Info&);
    void bindDID();
    void failureStep();
    void bindFailed();
    void binSuccess();
    // Ends the delegate registrations, the timer and the cloud call.
    void finish();
    // Sends the cloud call made while in `state`; the reply reaches `onReply`
    // only while this bind still waits in that state, and a failure fails the
    // bind with its cloud failure code.
    void sendCloudRequest(const std::shared_ptr<QZBaseRequest>& request, std::int64_t state,
                          std::function<void(QZKorVanBleBindFiniteStateMachine&, const QZSafeDictionary&)> onReply);
    // A cloud failure's code: 0 for -1, else 3.
    static std::int64_t cloudFailureCode(std::int64_t errorCode) { return errorCode == -1 ? kCodeCloudRefused : kCodeCloudFailed; }

    std::optional<std::string> oldDID_;
    std::optional<std::string> appliedDID_;
    std::optional<platform::Bytes> beaconkey_;
    bool bindSuccess_ = false;
    bool finished_ = false;
    std::shared_ptr<QZRequestHandle> request_;
};
