/*
 * Runs the login handshake as a chain of states: Bluetooth events call transfer, the step
 * registered for that pair of old and new state does the next piece of work, and generalCallback
 * cleans up after a failure, time-out or cancel. The start code goes out on the control
 * characteristic, while the device's tick and later its confirmation arrive as updates of the
 * exchange characteristic. loginToken_ and tick_ carry over between steps, because the same answer
 * key is formed from them twice, once to answer and once to check. The device and token must be
 * set before restart.
 */
#include "bluetooth/QZKorVanBleLoginFiniteStateMachine.h"

#include "bluetooth/QZBtDeviceKorVan.h"
#include "bluetooth/QZDeviceBluetoothKorVanUtil.h"
#include "bluetooth/QZKorVanFirmwareSettings.h"

namespace {

using Device = QZBtDeviceKorVan;
constexpr const char* kFe95 = QZBtDeviceKorVan::kServiceUUID;

// Gives none for a missing key as well as for a value that is not data, so the steps treat both
// like a failed check.
std::optional<platform::Bytes> bytesOf(const platform::Value& info, const char* key) {
    const platform::Value* value = info.find(key);
    if (!value || !value->isData()) return std::nullopt;
    return *value->asData();
}

}  // namespace

QZKorVanBleLoginFiniteStateMachine::QZKorVanBleLoginFiniteStateMachine()
    : QZKorVanBleFiniteStateMachine(CommonSteps{
          .connecting = Connecting,
          .discoveringServices = DiscoveringServices,
          .discoveringCharacteristics = DiscoveringCharacteristics,
          .characteristicsFound = StartCodeSent,
          .readingFirmwareVersion = ReadingFirmwareVersion,
          .firmwareVersionRead = LoggedIn,
          .failed = Failed,
          .last = Cancelled,
          .codeConnectFailed = kCodeConnectFailed,
          .codeDisconnected = kCodeDisconnected,
          .codeGattFailed = kCodeGattFailed,
      }) {}

// Includes TimedOut, so a late answer is ignored even while the time-out block is still running.
const std::set<std::int64_t>& QZKorVanBleLoginFiniteStateMachine::endStates() const {
    static const std::set<std::int64_t> ends = {LoggedIn, Failed, TimedOut, Cancelled};
    return ends;
}

void QZKorVanBleLoginFiniteStateMachine::init() {
    QZKorVanBleFiniteStateMachine::init();
    using M = QZKorVanBleLoginFiniteStateMachine;
    // ValueReceived is entered twice in one login, and the old state picks the step: from
    // StartCodeSent the value is the tick, from AnswerSent it is the confirmation.
    on<M>(DiscoveringCharacteristics, StartCodeSent, &M::writeFirstCode);
    on<M>(StartCodeSent, ValueReceived, &M::writeEncryptedLastCode);
    on<M>(AnswerSent, ValueReceived, &M::verify);
    on<M>(Verifying, ReadingFirmwareVersion, &M::readFirmwareVersion);
    on<M>(ReadingFirmwareVersion, LoggedIn, &M::succeed);
    errorCode_ = kCodeNone;
}

void QZKorVanBleLoginFiniteStateMachine::restart() {
    QZFiniteStateMachine::restart();
    // A tick left from an earlier run would otherwise take part in the repeat check and the key of
    // this one.
    tick_.reset();
    setTimeout();
    isLogining_ = true;
    transfer(Connecting);
}

void QZKorVanBleLoginFiniteStateMachine::cancelWithCallback(std::function<void()> callback) {
    cancelInto(Cancelled, std::move(callback));
}

void QZKorVanBleLoginFiniteStateMachine::onTimeout() {
    if (!isLogining_ || isEnded()) return;
    isLogining_ = false;
    transfer(TimedOut);
}

// Encrypts the tick under the first 12 token bytes and XORs the 4 resulting bytes into the key's
// start: key[0] to key[3] change, key[4] to key[11] stay the token's own.
std::optional<platform::Bytes> QZKorVanBleLoginFiniteStateMachine::answerKey(const platform::Bytes& token,
                                                                            const platform::Bytes& tick) {
    // Short values are never read past their end: they fail the check.
    if (token.size() < kKeyLength || tick.size() < kTickLength) return std::nullopt;
    platform::Bytes key(token.begin(), token.begin() + kKeyLength);
    platform::Bytes e(kTickLength, 0);
    (void)zos_encrypt(tick.data(), kTickLength, key.data(), kKeyLength, e.data());
    // Must follow the encryption, which needs the key still unmodified.
    for (std::size_t i = 0; i < kTickLength; ++i) key[i] ^= e[i];
    return key;
}

// ---- steps -------------------------------------------------------------------

void QZKorVanBleLoginFiniteStateMachine::writeFirstCode(const Info&) {
    const auto& code = korvan_firmware::kLoginStartCode;
    // Notifications are requested before the start code is written, since the tick comes back as
    // an update of the exchange characteristic.
    if (!iotDevice_->setNotify(true, Device::kCharacteristicExchange, kFe95) ||
        !iotDevice_->writeValue(platform::Bytes(code.begin(), code.end()), Device::kCharacteristicControl, kFe95,
                                platform::bt::WriteType::WithResponse))
        fail(kCodeGattFailed);
}

void QZKorVanBleLoginFiniteStateMachine::writeEncryptedLastCode(const Info& info) {
    // Kept in the member because verify forms the key again and the update handler compares later
    // values with it.
    tick_ = bytesOf(info, kValueKey);
    // Bypasses fail, so errorCode_ is left at the kCodeNone that init gave it.
    if (!loginToken_) return transfer(Failed);
    auto key = tick_ ? answerKey(*loginToken_, *tick_) : std::nullopt;
    if (!key) return fail(kCodeNotVerified);
    platform::Bytes answer(kTickLength, 0);
    (void)zos_encrypt(korvan_firmware::kLoginEndCode.data(), kTickLength, key->data(), kKeyLength, answer.data());
    // In 5 before the write, so that the confirmation finds the machine there.
    transfer(AnswerSent);
    if (!iotDevice_->writeValue(answer, Device::kCharacteristicExchange, kFe95, platform::bt::WriteType::WithResponse))
        fail(kCodeGattFailed);
}

void QZKorVanBleLoginFiniteStateMachine::verify(const Info& info) {
    // Leaving ValueReceived first matters twice: the firmware step is registered for the move out
    // of Verifying, and failures below start from a state of their own.
    transfer(Verifying);
    auto confirmation = bytesOf(info, kValueKey);
    auto key = loginToken_ && tick_ ? answerKey(*loginToken_, *tick_) : std::nullopt;
    // A confirmation longer than 4 bytes passes this test, but only its first 4 bytes are
    // decrypted and compared.
    if (!key || !confirmation || confirmation->size() < kTickLength) return fail(kCodeNotVerified);
    platform::Bytes plain(kTickLength, 0);
    (void)zos_encrypt(confirmation->data(), kTickLength, key->data(), kKeyLength, plain.data());
    const auto& expected = korvan_firmware::kLoginConfirmationCode;
    // This form of std::equal compares lengths too, so the expected code has to be exactly 4 bytes
    // to match.
    if (!std::equal(plain.begin(), plain.end(), expected.begin(), expected.end())) return fail(kCodeNotVerified);
    transfer(ReadingFirmwareVersion);
}

// Reports last, so the result block finds the clock stopped, the registrations ended and errorCode
// set.
void QZKorVanBleLoginFiniteStateMachine::succeed(const Info&) {
    isLogining_ = false;
    stopTimeout();
    unregisterDelegates();
    errorCode_ = kCodeLoggedIn;
    report(true, kCodeLoggedIn);
}

void QZKorVanBleLoginFiniteStateMachine::generalCallback(const Info&, std::int64_t, std::int64_t newState) {
    switch (newState) {
        case Failed: {
            isLogining_ = false;
            stopTimeout();
            unregisterDelegates();
            disconnectAndReportFailure();
            break;
        }
        case TimedOut:
            unregisterDelegates();
            if (iotDevice_) iotDevice_->disconnect();
            // The local copy keeps the block alive during the call, even if the member is replaced
            // meanwhile. Without a block the time-out goes on to Failed, which reports through the
            // result block.
            if (auto block = timeoutBlock_) {
                // The time-out block is this login's one outcome.
                resultCallback_ = nullptr;
                iotDevice_ = nullptr;
                block();
            } else {
                transfer(Failed);
            }
            break;
        case Cancelled:
            isLogining_ = false;
            finishCancel(true);
            break;
        default:
            break;
    }
}

// ---- events ------------------------------------------------------------------

void QZKorVanBleLoginFiniteStateMachine::peripheralDidWriteValueForCharacteristic(
    const PeripheralPtr& peripheral, const CharacteristicPtr& characteristic, const OptionalError& error) {
    // A write the device refused ends the login instead of leaving it to
    // wait for an answer that cannot come.
    if (!isOwnPeripheral(peripheral) || !error) return;
    if (is(characteristic, Device::kCharacteristicControl) || is(characteristic, Device::kCharacteristicExchange))
        fail(kCodeGattFailed);
}

// A successful subscription needs no step, as the login is waiting for the tick; only a refusal
// ends it.
void QZKorVanBleLoginFiniteStateMachine::peripheralDidUpdateNotificationStateForCharacteristic(
    const PeripheralPtr& peripheral, const CharacteristicPtr& characteristic, const OptionalError& error) {
    if (!isOwnPeripheral(peripheral) || !error) return;
    if (is(characteristic, Device::kCharacteristicExchange)) fail(kCodeGattFailed);
}

void QZKorVanBleLoginFiniteStateMachine::peripheralDidUpdateValueForCharacteristic(
    const PeripheralPtr& peripheral, const CharacteristicPtr& characteristic, const OptionalError&) {
    if (!isOwnPeripheral(peripheral)) return;
    const std::int64_t state = currentState();
    if (is(characteristic, Device::kCharacteristicExchange)) {
        // The tick is taken in 3 and the confirmation in 5; anything else (an
        // update without a value, the tick repeated) is not an answer.
        auto value = characteristic->value();
        if (!value || (state != StartCodeSent && state != AnswerSent)) return;
        // For example, if the tick was 01 02 03 04 and the same four bytes arrive again in
        // AnswerSent, they are dropped instead of being checked as a confirmation and failing the
        // login.
        if (state == AnswerSent && tick_ && *value == *tick_) return;
        platform::Value info;
        info.set(kValueKey, platform::Value(*value));
        transfer(ValueReceived, info);
    } else {
        (void)takeFirmwareVersionAnswer(characteristic, loginToken_);
    }
}
