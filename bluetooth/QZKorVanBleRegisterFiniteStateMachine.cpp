/*
 * Registers the phone with a device by agreeing on a new random token. After the start code is
 * confirmed, the token is mixed with the device's MAC and product id and sent as t1; the device's
 * answer t2 must lead back to the same token, and then the encrypted end code is written. Write
 * confirmations and value updates drive the transitions, and each registered step either starts
 * the next exchange or fails. newToken_ stays apart from loginToken_ until settleToken decides
 * which one the device object may read. Both restart and the mixing rely on the device, with its
 * advertised service information, being set beforehand.
 */
#include "bluetooth/QZKorVanBleRegisterFiniteStateMachine.h"

#include "bluetooth/QZBtDeviceKorVan.h"
#include "bluetooth/QZDeviceBluetoothKorVanUtil.h"
#include "bluetooth/QZKorVanFirmwareSettings.h"
#include "platform/Crypto.h"
#include "platform/Encoding.h"

namespace {

using Device = QZBtDeviceKorVan;
constexpr const char* kFe95 = QZBtDeviceKorVan::kServiceUUID;

platform::Bytes codeBytes(const korvan_firmware::Code& code) { return platform::Bytes(code.begin(), code.end()); }

}  // namespace

// characteristicsFound is SendingStartCode, so the shared discovery code leads straight into
// writeFirstCode once the characteristics are there.
QZKorVanBleRegisterFiniteStateMachine::QZKorVanBleRegisterFiniteStateMachine()
    : QZKorVanBleFiniteStateMachine(CommonSteps{
          .connecting = Connecting,
          .discoveringServices = DiscoveringServices,
          .discoveringCharacteristics = DiscoveringCharacteristics,
          .characteristicsFound = SendingStartCode,
          .readingFirmwareVersion = ReadingFirmwareVersion,
          .firmwareVersionRead = Registered,
          .failed = Failed,
          .last = Cancelled,
          .codeConnectFailed = kCodeConnectFailed,
          .codeDisconnected = kCodeDisconnected,
          .codeGattFailed = kCodeGattFailed,
      }) {}

// TimedOut counts as an end, so the timer and late Bluetooth events have no effect after it.
const std::set<std::int64_t>& QZKorVanBleRegisterFiniteStateMachine::endStates() const {
    static const std::set<std::int64_t> ends = {Registered, Failed, TimedOut, Cancelled};
    return ends;
}

void QZKorVanBleRegisterFiniteStateMachine::init() {
    QZKorVanBleFiniteStateMachine::init();
    using M = QZKorVanBleRegisterFiniteStateMachine;
    on<M>(DiscoveringCharacteristics, SendingStartCode, &M::writeFirstCode);
    on<M>(SendingStartCode, SendingT1, &M::writeT1);
    // ExchangeWritten is shared by two writes, and the old state tells them apart: from SendingT1
    // it confirms t1, from CheckingToken it confirms the end code.
    on<M>(SendingT1, ExchangeWritten, &M::awaitT2);
    on<M>(WaitingForT2, CheckingToken, &M::writeEncryptLastRegisterCode);
    on<M>(CheckingToken, ExchangeWritten, &M::readFirmwareAfterCheck);
    on<M>(ExchangeWritten, ReadingFirmwareVersion, &M::readFirmwareVersion);
    on<M>(ReadingFirmwareVersion, Registered, &M::succeed);
}

void QZKorVanBleRegisterFiniteStateMachine::restart() {
    QZFiniteStateMachine::restart();
    // Saved so that a failure can put back the token the machine started with, which may also be
    // none.
    earlierToken_ = loginToken_;
    newToken_.reset();
    newTokenConfirmed_ = false;
    setTimeout();
    isRegistering_ = true;
    transfer(Connecting);
}

void QZKorVanBleRegisterFiniteStateMachine::cancelWithCallback(std::function<void()> callback) {
    cancelInto(Cancelled, std::move(callback));
}

void QZKorVanBleRegisterFiniteStateMachine::onTimeout() {
    if (!isRegistering_ || isEnded()) return;
    isRegistering_ = false;
    transfer(TimedOut);
}

// For example, a connection lost while waiting for t2 leaves the earlier token, but one lost while
// the firmware version is read leaves the new token, since the end code's write was already
// confirmed.
void QZKorVanBleRegisterFiniteStateMachine::settleToken(bool succeeded) {
    // A failure never hands the device a token it has not confirmed: it
    // keeps its earlier one unless the device took the new one's end code.
    loginToken_ = succeeded || newTokenConfirmed_ ? newToken_ : earlierToken_;
}

// ---- steps -------------------------------------------------------------------

void QZKorVanBleRegisterFiniteStateMachine::writeFirstCode(const Info&) {
    // Without the advertisement's MAC the mixing keys cannot be formed: the
    // registration fails before the device is told anything.
    platform::Bytes mac, productId;
    // The two values are only tested here; writeT1 and the token check each fetch them again.
    if (!mixingSources(mac, productId)) return fail(kCodeGattFailed);
    if (!iotDevice_->writeValue(codeBytes(korvan_firmware::kRegisterStartCode), Device::kCharacteristicControl, kFe95,
                                platform::bt::WriteType::WithResponse))
        fail(kCodeGattFailed);
}

// Fills both outputs only when it answers true. The MAC text must decode to exactly 6 bytes, that
// is 12 hex digits, because the mixing functions get bare pointers without lengths.
bool QZKorVanBleRegisterFiniteStateMachine::mixingSources(platform::Bytes& mac, platform::Bytes& productId) const {
    auto info = iotDevice_ ? iotDevice_->serviceInfo() : nullptr;
    if (!info || !info->macAddress()) return false;
    auto decoded = platform::hexDecode(*info->macAddress());
    if (!decoded || decoded.value().size() != 6) return false;
    mac = std::move(decoded.value());
    const auto pid = static_cast<std::uint16_t>(info->productId() & 0xFFFF);
    // Low byte first: a product id of 0x1234 becomes 34 12.
    productId = {static_cast<std::uint8_t>(pid & 0xFF), static_cast<std::uint8_t>(pid >> 8)};
    return true;
}

// Expects the MAC and product id in the sizes mixingSources gives. The token is copied into a
// buffer of kTokenLength, cut if longer and padded with zeros if shorter, so the mixer always gets
// a full block.
platform::Bytes QZKorVanBleRegisterFiniteStateMachine::mixToken(const platform::Bytes& token,
                                                                const platform::Bytes& mac,
                                                                const platform::Bytes& productId) {
    platform::Bytes in(kTokenLength, 0), out(kTokenLength, 0);
    std::copy_n(token.begin(), std::min(token.size(), kTokenLength), in.begin());
    zos_mix_1(in.data(), mac.data(), productId.data(), out.data());
    return out;
}

// Recovers the token from t2 in two passes: zos_mix_2 gives an intermediate block, and zos_mix_1,
// the function that also made t1, turns that into the token. A short t2 is padded with zeros and
// then left to the caller's comparison.
platform::Bytes QZKorVanBleRegisterFiniteStateMachine::retrieveToken(const platform::Bytes& t2,
                                                                     const platform::Bytes& mac,
                                                                     const platform::Bytes& productId) {
    platform::Bytes in(kTokenLength, 0), u(kTokenLength, 0), out(kTokenLength, 0);
    std::copy_n(t2.begin(), std::min(t2.size(), kTokenLength), in.begin());
    zos_mix_2(in.data(), mac.data(), productId.data(), u.data());
    zos_mix_1(u.data(), mac.data(), productId.data(), out.data());
    return out;
}

void QZKorVanBleRegisterFiniteStateMachine::writeT1(const Info&) {
    platform::Bytes mac, productId;
    if (!mixingSources(mac, productId)) return fail(kCodeGattFailed);
    platform::Bytes token(kTokenLength, 0);
    platform::fillRandom(token);
    // The unmixed token is kept before t1 goes out, as it is what the value recovered from t2 is
    // compared with.
    newToken_ = token;
    const platform::Bytes t1 = mixToken(token, mac, productId);
    // Notifications are switched on before t1 is written, since t2 comes back on the same
    // characteristic.
    if (!iotDevice_->setNotify(true, Device::kCharacteristicExchange, kFe95) ||
        !iotDevice_->writeValue(t1, Device::kCharacteristicExchange, kFe95, platform::bt::WriteType::WithResponse))
        fail(kCodeGattFailed);
}

// Only the confirmed write of t1 opens this state, and the update handler accepts t2 in no other.
void QZKorVanBleRegisterFiniteStateMachine::awaitT2(const Info&) { transfer(WaitingForT2); }

// Stays in CheckingToken after the write: the write confirmation arriving in that state is what
// moves the registration on.
void QZKorVanBleRegisterFiniteStateMachine::writeEncryptLastRegisterCode(const Info& info) {
    const platform::Value* value = info.find(kT2Key);
    platform::Bytes mac, productId;
    if (!value || !value->isData() || !newToken_ || !mixingSources(mac, productId)) return fail(kCodeTokenMismatch);
    const platform::Bytes k = retrieveToken(*value->asData(), mac, productId);
    // Equality shows that the device's answer belongs to this run's token; otherwise the end code
    // is never sent.
    if (k != *newToken_) return fail(kCodeTokenMismatch);
    platform::Bytes answer(4, 0);
    (void)zos_encrypt(korvan_firmware::kRegisterEndCode.data(), 4, k.data(), static_cast<std::int32_t>(k.size()),
                      answer.data());
    if (!iotDevice_->writeValue(answer, Device::kCharacteristicExchange, kFe95, platform::bt::WriteType::WithResponse))
        fail(kCodeGattFailed);
}

void QZKorVanBleRegisterFiniteStateMachine::readFirmwareAfterCheck(const Info&) {
    // Set before the firmware read, because from here on even a failure has to keep the new token.
    newTokenConfirmed_ = true;
    transfer(ReadingFirmwareVersion);
}

void QZKorVanBleRegisterFiniteStateMachine::succeed(const Info&) {
    isRegistering_ = false;
    stopTimeout();
    unregisterDelegates();
    // Comes before the report, so the result block already reads the new token from loginToken.
    settleToken(true);
    errorCode_ = kCodeRegistered;
    report(true, kCodeRegistered);
}

void QZKorVanBleRegisterFiniteStateMachine::generalCallback(const Info&, std::int64_t oldState,
                                                            std::int64_t newState) {
    switch (newState) {
        case Failed: {
            isRegistering_ = false;
            stopTimeout();
            unregisterDelegates();
            // The token is settled before the failure is reported, so the result block sees the
            // one that remains valid.
            settleToken(false);
            disconnectAndReportFailure();
            break;
        }
        case TimedOut:
            // The machine is already in an end state, so the disconnect event this causes cannot
            // fail it a second time.
            if (iotDevice_) iotDevice_->disconnect();
            if (auto block = timeoutBlock_) {
                // The time-out block is this registration's one outcome.
                unregisterDelegates();
                settleToken(false);
                resultCallback_ = nullptr;
                iotDevice_ = nullptr;
                block();
            } else {
                // Failed ends the registrations, settles the token and reports, which is why those
                // steps are done above only when a time-out block exists.
                transfer(Failed);
            }
            break;
        case Cancelled:
            isRegistering_ = false;
            finishCancel(false);
            break;
        default:
            break;
    }
}

// ---- events ------------------------------------------------------------------

void QZKorVanBleRegisterFiniteStateMachine::peripheralDidWriteValueForCharacteristic(
    const PeripheralPtr& peripheral, const CharacteristicPtr& characteristic, const OptionalError& error) {
    if (!isOwnPeripheral(peripheral)) return;
    const std::int64_t state = currentState();
    // Confirmations count only in the state that waits for them. An exchange confirmation during
    // WaitingForT2, for instance, matches neither case and is ignored, whether or not it carries
    // an error.
    const bool control = is(characteristic, Device::kCharacteristicControl) && state == SendingStartCode;
    const bool exchange = is(characteristic, Device::kCharacteristicExchange) &&
                          (state == SendingT1 || state == CheckingToken);
    if (!control && !exchange) return;
    // A write the device refused is a failure, not a step forward.
    if (error) return fail(kCodeGattFailed);
    transfer(control ? SendingT1 : ExchangeWritten);
}

void QZKorVanBleRegisterFiniteStateMachine::peripheralDidUpdateNotificationStateForCharacteristic(
    const PeripheralPtr& peripheral, const CharacteristicPtr& characteristic, const OptionalError&) {
    if (!isOwnPeripheral(peripheral)) return;
    // The value this read brings goes through the update handler, which drops it unless the
    // machine is in WaitingForT2.
    if (is(characteristic, Device::kCharacteristicExchange) && characteristic->isNotifying())
        (void)iotDevice_->readValueOfCharacteristicUUID(Device::kCharacteristicExchange, kFe95);
}

void QZKorVanBleRegisterFiniteStateMachine::peripheralDidUpdateValueForCharacteristic(
    const PeripheralPtr& peripheral, const CharacteristicPtr& characteristic, const OptionalError&) {
    if (!isOwnPeripheral(peripheral)) return;
    const std::int64_t state = currentState();
    if (is(characteristic, Device::kCharacteristicExchange)) {
        // Only the answer to t1 counts: a value before t1's write was
        // confirmed, a repeated one, or an update without a value is ignored.
        auto value = characteristic->value();
        // After the first accepted t2 the state is CheckingToken, so a second copy stops here and
        // the end code is not written twice.
        if (state != WaitingForT2 || !value) return;
        platform::Value info;
        info.set(kT2Key, platform::Value(*value));
        // Any other characteristic is offered as the firmware version under newToken_, because
        // loginToken_ still holds the earlier token until the registration ends.
        transfer(CheckingToken, info);
    } else {
        (void)takeFirmwareVersionAnswer(characteristic, newToken_);
    }
}
