/*
 * Drives one bind as a chain of Bluetooth and cloud steps. restart enters Connecting; the base
 * class takes the link as far as ReadingDID, and from there each step starts one asynchronous
 * operation whose answer, in a peripheral event or a cloud reply, transfers to the next state.
 * Steps are reached through the (old, new) pairs registered in init, Failed through
 * generalCallback. Bound and Failed are not the end: each writes a closing code, and the device's
 * confirmation leads to binSuccess or bindFailed, which call finish and then report. finished_
 * shuts out late events and replies.
 */
#include "bluetooth/QZKorVanBleBindFiniteStateMachine.h"

#include <algorithm>

#include "bluetooth/QZBtDeviceKorVan.h"
#include "bluetooth/QZDeviceBluetoothKorVanDidRequests.h"
#include "bluetooth/QZDeviceBluetoothKorVanUtil.h"
#include "bluetooth/QZKorVanFirmwareSettings.h"
#include "cloud/QZNetworkEngine.h"
#include "cloud/QZRequestHandle.h"
#include "devices/QZDevice.h"
#include "platform/Text.h"

namespace {

using Device = QZBtDeviceKorVan;
using Util = QZDeviceBluetoothKorVanUtil;
constexpr const char* kFe95 = QZBtDeviceKorVan::kServiceUUID;

platform::Bytes codeBytes(const korvan_firmware::Code& code) { return platform::Bytes(code.begin(), code.end()); }

}  // namespace

// Maps the base class's common steps to this class's states. The base lists the legal states from
// connecting to last, here 0 to 10, so a state added after Failed would be refused by transfer
// unless last moves with it.
QZKorVanBleBindFiniteStateMachine::QZKorVanBleBindFiniteStateMachine()
    : QZKorVanBleFiniteStateMachine(CommonSteps{
          .connecting = Connecting,
          .discoveringServices = DiscoveringServices,
          .discoveringCharacteristics = DiscoveringCharacteristics,
          .characteristicsFound = ReadingDID,
          .readingFirmwareVersion = ReadingFirmwareVersion,
          .firmwareVersionRead = BindingDID,
          .failed = Failed,
          .last = Failed,
          .codeConnectFailed = kCodeConnectFailed,
          .codeDisconnected = kCodeDisconnected,
          .codeGattFailed = kCodeGattFailed,
      }) {}

const std::set<std::int64_t>& QZKorVanBleBindFiniteStateMachine::endStates() const {
    // Bound and Failed still wait for the device's closing-write
    // confirmation; the machine is done once it has reported (finished_).
    static const std::set<std::int64_t> none;
    return none;
}

void QZKorVanBleBindFiniteStateMachine::init() {
    // Goes first because it makes the core that on() registers into, and adds the pairs up to
    // DiscoveringCharacteristics.
    QZKorVanBleFiniteStateMachine::init();
    errorCode_ = kCodeNone;
    using M = QZKorVanBleBindFiniteStateMachine;
    on<M>(DiscoveringCharacteristics, ReadingDID, &M::readDID);
    on<M>(ReadingDID, ApplyingDID, &M::applyDID);
    on<M>(ApplyingDID, WritingDID, &M::writeDID);
    on<M>(ApplyingDID, ReadingBeaconKey, &M::readBeaconKey);
    on<M>(WritingDID, ReadingBeaconKey, &M::readBeaconKey);
    on<M>(ReadingBeaconKey, ReadingFirmwareVersion, &M::readFirmwareVersion);
    on<M>(ReadingFirmwareVersion, BindingDID, &M::bindDIDStep);
    on<M>(BindingDID, Bound, &M::writeSuccessCode);
}

void QZKorVanBleBindFiniteStateMachine::restart() {
    // Puts the state back to not started, which the pair that leads to connect needs as its old
    // state.
    QZFiniteStateMachine::restart();
    finished_ = false;
    if (!loginToken_ || loginToken_->empty()) {
        // Refused here: without the login token nothing read from the device
        // can be decrypted, no closing code can be sent, and the cloud calls
        // would carry an empty token.
        finish();
        iotDevice_ = nullptr;
        errorCode_ = kCodeNone;
        report(false, kCodeNone);
        return;
    }
    setTimeout();
    transfer(Connecting);
}

void QZKorVanBleBindFiniteStateMachine::cancelWithCallback(std::function<void()> callback) {
    if (!finished_) {
        // Dropped before finish, so nothing that runs while the call is cancelled can still
        // deliver a result.
        resultCallback_ = nullptr;
        finish();
        iotDevice_ = nullptr;
    }
    if (callback) callback();
}

void QZKorVanBleBindFiniteStateMachine::onTimeout() {
    if (finished_) return;
    // Tell the device when it can still hear it, without waiting for it.
    bindSuccess_ = false;
    if (iotDevice_)
        (void)iotDevice_->writeValue(Util::encryptData(codeBytes(korvan_firmware::kBindFailureCode), loginToken_),
                                     Device::kCharacteristicControl, kFe95, platform::bt::WriteType::WithResponse);
    // errorCode_ is still kCodeNone unless an earlier failure set it: a time-out while Failed
    // waits for its confirmation reports that failure's code.
    bindFailed();
}

void QZKorVanBleBindFiniteStateMachine::finish() {
    // Set first: should cancelling the request run its failure handler, alive() then turns it
    // away.
    finished_ = true;
    stopTimeout();
    unregisterDelegates();
    if (auto request = std::move(request_)) request->cancel();
    request_ = nullptr;
}

void QZKorVanBleBindFiniteStateMachine::bindFailed() {
    finish();
    iotDevice_ = nullptr;
    report(false, errorCode_);
}

void QZKorVanBleBindFiniteStateMachine::binSuccess() {
    finish();
    // The DID found on the device wins; appliedDID_ counts only when there was none.
    if (iotDevice_) iotDevice_->setDid(oldDID_ ? oldDID_ : appliedDID_);
    errorCode_ = kCodeBound;
    report(true, kCodeBound);
}

// ---- DID values --------------------------------------------------------------

bool QZKorVanBleBindFiniteStateMachine::isDataAllFF(const std::optional<platform::Bytes>& data) {
    if (!data) return false;
    // Empty data also answers true, so a value that could not be decrypted, which comes back
    // empty, counts as no DID in didFromValue.
    return std::all_of(data->begin(), data->end(), [](std::uint8_t b) { return b == 0xFF; });
}

bool QZKorVanBleBindFiniteStateMachine::isValidDid(const platform::Bytes& data) {
    auto text = utf8Text(data);
    // The marker may stand anywhere in the text and in either case, so "blt." matches too; bytes
    // that are not UTF-8 never do.
    return text && platform::asciiUpper(*text).find(kValidDidMarker) != std::string::npos;
}

platform::Bytes QZKorVanBleBindFiniteStateMachine::didValue(const std::string& did) {
    platform::Bytes out(kDidLength, 0);
    const std::size_t n = std::min(did.size(), kDidLength);
    // Copies the tail of the DID to the tail of the buffer: 18 characters leave two zero bytes in
    // front, 22 characters lose their first two.
    std::copy(did.end() - static_cast<std::ptrdiff_t>(n), did.end(), out.end() - static_cast<std::ptrdiff_t>(n));
    return out;
}

std::optional<std::string> QZKorVanBleBindFiniteStateMachine::didFromValue(const platform::Bytes& value) {
    if (isDataAllFF(value) || !isValidDid(value)) return std::nullopt;
    // Undoes didValue: two zero bytes followed by 18 characters give those 18 back. Bytes past the
    // twentieth are ignored.
    const std::size_t end = std::min(value.size(), kDidLength);
    std::size_t start = 0;
    while (start < end && value[start] == 0) ++start;
    auto text = utf8Text(platform::Bytes(value.begin() + static_cast<std::ptrdiff_t>(start),
                                         value.begin() + static_cast<std::ptrdiff_t>(end)));
    // A valid DID whose text is empty after the zeros still counts ("").
    return text;
}

// ---- steps -------------------------------------------------------------------

void QZKorVanBleBindFiniteStateMachine::readDID(const Info&) {
    // A read that cannot start brings no answer to move the state on, so the bind fails here.
    if (!iotDevice_->readValueOfCharacteristicUUID(Device::kCharacteristicDid, kFe95)) fail(kCodeGattFailed);
}

void QZKorVanBleBindFiniteStateMachine::applyDID(const Info&) {
    auto info = iotDevice_->serviceInfo();
    std::optional<std::string> mac;
    if (info && info->macAddress()) mac = QZDevice::macString2ColonSprMacString(*info->macAddress());
    // Without the advertisement's MAC the cloud cannot be asked for a DID.
    if (!mac) return fail(kCodeApplyRefused);
    auto request = std::make_shared<QZDeviceBluetoothKorVanDidApplyRequest>();
    request->setMac(mac);
    request->setModel(iotDevice_->model());
    request->setDeviceLoginToken(loginToken_);
    request->setOldDID(oldDID_);
    sendCloudRequest(request, ApplyingDID, [](QZKorVanBleBindFiniteStateMachine& me, const QZSafeDictionary& reply) {
        auto r = QZDeviceBluetoothKorVanDidApplyResponse::responseWithJSONObject(reply);
        if (r->code() != 0 || !r->did()) return me.fail(kCodeApplyRefused);
        // Without an old DID the reply's DID is new and must be written to the device; with one,
        // the reply must name the same DID, and the write is skipped.
        if (!me.oldDID_) {
            me.appliedDID_ = r->did();
            me.transfer(WritingDID);
        } else if (*me.oldDID_ == *r->did()) {
            me.transfer(ReadingBeaconKey);
        } else {
            // Goes to Failed without a code, so errorCode_ stays kCodeNone and the bind reports 7.
            me.transfer(Failed);
        }
    });
}

void QZKorVanBleBindFiniteStateMachine::sendCloudRequest(
    const std::shared_ptr<QZBaseRequest>& request, std::int64_t state,
    std::function<void(QZKorVanBleBindFiniteStateMachine&, const QZSafeDictionary&)> onReply) {
    std::weak_ptr<QZFiniteStateMachine> weak = weak_from_this();
    auto alive = [weak, state]() -> std::shared_ptr<QZKorVanBleBindFiniteStateMachine> {
        auto me = std::static_pointer_cast<QZKorVanBleBindFiniteStateMachine>(weak.lock());
        // A reply counts only while the bind still waits in the state that sent it; one that lands
        // after a disconnect moved the bind to Failed is dropped.
        return me && !me->finished_ && me->currentState() == state ? me : nullptr;
    };
    request_ = QZNetworkEngine::sharedInstance()->sendRequest(
        request,
        [alive, onReply = std::move(onReply)](const QZSafeDictionary& reply) {
            auto me = alive();
            if (!me) return;
            // Run from a copy: letting go of the call may let go of this closure.
            auto handler = onReply;
            // Cleared before the handler, since a failure in it can run through to finish, which
            // would otherwise cancel a call already answered.
            me->request_ = nullptr;
            handler(*me, reply);
        },
        [alive](const platform::Error& error) {
            auto me = alive();
            if (!me) return;
            me->request_ = nullptr;
            me->fail(cloudFailureCode(error.code()));
        });
}

void QZKorVanBleBindFiniteStateMachine::writeDID(const Info&) {
    if (!appliedDID_) return transfer(Failed);
    const platform::Bytes value = Util::encryptData(didValue(*appliedDID_), loginToken_);
    if (!iotDevice_->writeValue(value, Device::kCharacteristicDid, kFe95, platform::bt::WriteType::WithResponse))
        fail(kCodeGattFailed);
}

void QZKorVanBleBindFiniteStateMachine::readBeaconKey(const Info&) {
    if (!iotDevice_->readValueOfCharacteristicUUID(Device::kCharacteristicBeaconKey, kFe95)) fail(kCodeGattFailed);
}

void QZKorVanBleBindFiniteStateMachine::bindDIDStep(const Info&) { bindDID(); }

// Relies on the earlier states having filled the DID and beaconkey_; Bound follows only when the
// reply has both code 0 and bindSuccess.
void QZKorVanBleBindFiniteStateMachine::bindDID() {
    auto request = std::make_shared<QZDeviceBluetoothKorVanDidBindRequest>();
    request->setDid(oldDID_ ? oldDID_ : appliedDID_);
    request->setBeaconkey(beaconkey_);
    request->setDeviceLoginToken(loginToken_);
    sendCloudRequest(request, BindingDID, [](QZKorVanBleBindFiniteStateMachine& me, const QZSafeDictionary& reply) {
        auto r = QZDeviceBluetoothKorVanDidBindResponse::responseWithJSONObject(reply);
        if (r->code() == 0 && r->bindSuccess()) me.transfer(Bound);
        else me.fail(kCodeCloudRefused);
    });
}

void QZKorVanBleBindFiniteStateMachine::writeSuccessCode(const Info&) {
    bindSuccess_ = true;
    const platform::Bytes value = Util::encryptData(codeBytes(korvan_firmware::kBindSuccessCode), loginToken_);
    // Success is reported only once the device has taken the success code.
    if (!iotDevice_->writeValue(value, Device::kCharacteristicControl, kFe95, platform::bt::WriteType::WithResponse))
        fail(kCodeGattFailed);
}

// Tells the device that the bind failed and leaves the end to the write's confirmation. When no
// write can start, because iotDevice_ is gone or refuses it, no confirmation will come, so
// bindFailed ends the bind at once.
void QZKorVanBleBindFiniteStateMachine::failureStep() {
    bindSuccess_ = false;
    const platform::Bytes value = Util::encryptData(codeBytes(korvan_firmware::kBindFailureCode), loginToken_);
    if (!iotDevice_ ||
        !iotDevice_->writeValue(value, Device::kCharacteristicControl, kFe95, platform::bt::WriteType::WithResponse))
        bindFailed();
}

// Failed has no registered pair, so a transfer to it from whichever state arrives here, which is
// what lets each step fail without its own callback.
void QZKorVanBleBindFiniteStateMachine::generalCallback(const Info&, std::int64_t, std::int64_t newState) {
    if (finished_) return;
    if (newState == BindingDID) bindDID();
    else if (newState == Failed) failureStep();
}

// ---- events ------------------------------------------------------------------

void QZKorVanBleBindFiniteStateMachine::peripheralDidUpdateValueForCharacteristic(const PeripheralPtr& peripheral,
                                                                                  const CharacteristicPtr& characteristic,
                                                                                  const OptionalError& error) {
    if (!isOwnPeripheral(peripheral)) return;
    const std::int64_t state = currentState();
    if (is(characteristic, Device::kCharacteristicDid) && state == ReadingDID) {
        // A value that is missing or is no valid DID counts as no DID.
        auto value = error ? std::nullopt : characteristic->value();
        // didFromValue answers none for a value of all 0xFF, and the bind then goes on to write a
        // new DID.
        if (value) oldDID_ = didFromValue(Util::decryptData(value, loginToken_));
        transfer(ApplyingDID);
    } else if (is(characteristic, Device::kCharacteristicBeaconKey) && state == ReadingBeaconKey) {
        auto value = error ? std::nullopt : characteristic->value();
        // The beacon key is part of the cloud bind, so a missing one ends here; errorCode_ stays
        // kCodeNone, reported as 7.
        if (!value) return transfer(Failed);
        beaconkey_ = Util::decryptData(value, loginToken_);
        transfer(ReadingFirmwareVersion);
    } else {
        (void)takeFirmwareVersionAnswer(characteristic, loginToken_);
    }
}

void QZKorVanBleBindFiniteStateMachine::peripheralDidWriteValueForCharacteristic(const PeripheralPtr& peripheral,
                                                                                 const CharacteristicPtr& characteristic,
                                                                                 const OptionalError& error) {
    if (!isOwnPeripheral(peripheral)) return;
    const std::int64_t state = currentState();
    if (is(characteristic, Device::kCharacteristicDid) && state == WritingDID) {
        if (error) return fail(kCodeGattFailed);
        transfer(ReadingBeaconKey);
    } else if (is(characteristic, Device::kCharacteristicControl) && (state == Bound || state == Failed)) {
        // A refused success code is no success: the device was not told.
        if (state == Bound && !error) return binSuccess();
        // In Failed the code set earlier stands, and the bind ends whether or not the failure code
        // was taken.
        if (state == Bound) errorCode_ = kCodeGattFailed;
        bindFailed();
    }
}
