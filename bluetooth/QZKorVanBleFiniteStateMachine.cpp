/*
 * Carries a Bluetooth procedure through the steps its subclasses share: connect, discover
 * services, discover characteristics, and later read the firmware version. Subclasses give their
 * state numbers and failure codes in steps_, so the same event handlers serve each of them. A step
 * starts an operation and the matching event transfers onward, but only if the peripheral is the
 * procedure's own and the state is the one that waits. fail records a code before it enters the
 * failed state, and report hands out the result once.
 */
#include "bluetooth/QZKorVanBleFiniteStateMachine.h"

#include "bluetooth/IvokBluetoothUtils.h"
#include "bluetooth/QZBluetoothDeviceListManager.h"
#include "bluetooth/QZBtDeviceKorVan.h"
#include "bluetooth/QZDeviceBluetoothKorVanUtil.h"
#include "platform/Url.h"

// Cleans up through raw pointers: during destruction no shared pointer to this object can be made
// any more, so unregisterDelegates cannot be used here.
QZKorVanBleFiniteStateMachine::~QZKorVanBleFiniteStateMachine() {
    if (timeoutTimer_) timeoutTimer_->invalidate();
    const auto& hub = IvokBluetoothUtils::sharedInstance();
    hub->unRegisterCentralManagerDelegate(static_cast<const platform::bt::CentralDelegate*>(this));
    if (registeredPeripheral_)
        hub->unRegisterPeripheral(registeredPeripheral_, static_cast<const platform::bt::PeripheralDelegate*>(this));
}

void QZKorVanBleFiniteStateMachine::registerCentralDelegate() {
    QZBluetoothDeviceListManager::sharedManager()->registerCentralManagerDelegate(
        self<QZKorVanBleFiniteStateMachine>());
}

void QZKorVanBleFiniteStateMachine::registerPeripheralDelegate() {
    if (!iotDevice_ || !iotDevice_->peripheral()) return;
    registeredPeripheral_ = iotDevice_->peripheral();
    iotDevice_->registerPeripheralDelegate(self<QZKorVanBleFiniteStateMachine>());
}

void QZKorVanBleFiniteStateMachine::unregisterDelegates() {
    auto me = self<QZKorVanBleFiniteStateMachine>();
    const auto& list = QZBluetoothDeviceListManager::sharedManager();
    if (registeredPeripheral_) {
        list->unRegisterPeripheral(registeredPeripheral_, me);
        registeredPeripheral_ = nullptr;
    }
    list->unRegisterCentralManagerDelegate(me);
}

void QZKorVanBleFiniteStateMachine::setTimeout() {
    // An interval of zero or less means no time-out; finishCancel sets -1.0, so a cancelled
    // procedure arms none.
    if (!(timeoutInterval_ > 0)) return;
    stopTimeout();
    std::weak_ptr<QZFiniteStateMachine> weak = weak_from_this();
    timeoutTimer_ = platform::RunLoop::current()->addTimer(timeoutInterval_, false, [weak](platform::Timer&) {
        if (auto me = std::static_pointer_cast<QZKorVanBleFiniteStateMachine>(weak.lock())) me->onTimeout();
    });
}

void QZKorVanBleFiniteStateMachine::stopTimeout() {
    if (timeoutTimer_) timeoutTimer_->invalidate();
    timeoutTimer_ = nullptr;
}

void QZKorVanBleFiniteStateMachine::report(bool succeeded, std::int64_t code) {
    // Moved out before the call, so the result is delivered at most once and the callback may set
    // a new one.
    auto callback = std::move(resultCallback_);
    resultCallback_ = nullptr;
    if (callback) callback(succeeded, code);
}

// Connects and passes the answer to onConnected only while the procedure is still in
// connectingState. attempt_ is set both in the answer and after the call, because the answer may
// come before connectWithCallback returns; centralManagerDidDisconnectPeripheral compares it to
// tell this link from an earlier one.
void QZKorVanBleFiniteStateMachine::connectDevice(std::int64_t connectingState, std::function<void(bool)> onConnected) {
    if (!iotDevice_) {
        onConnected(false);
        return;
    }
    std::weak_ptr<QZFiniteStateMachine> weak = weak_from_this();
    iotDevice_->connectWithCallback([weak, connectingState, onConnected](bool connected) {
        auto me = std::static_pointer_cast<QZKorVanBleFiniteStateMachine>(weak.lock());
        // A cancelled or finished procedure no longer takes the answer.
        if (!me || me->currentState() != connectingState) return;
        if (connected && me->iotDevice_) me->attempt_ = me->iotDevice_->connectionAttempt();
        onConnected(connected);
    });
    // The attempt this procedure waits on (unless it was answered at once).
    if (currentState() == connectingState && iotDevice_) attempt_ = iotDevice_->connectionAttempt();
}

bool QZKorVanBleFiniteStateMachine::isOwnPeripheral(const PeripheralPtr& peripheral) const {
    // Shuts out events for other devices and events that arrive after the end or after iotDevice_
    // was cleared; handlers can use iotDevice_ without a check once this is true.
    return !isEnded() && iotDevice_ && peripheral && iotDevice_->peripheral() == peripheral;
}

bool QZKorVanBleFiniteStateMachine::is(const CharacteristicPtr& characteristic, const char* uuid) {
    return characteristic && QZBtDevice::isAttribute(characteristic->uuid(), uuid);
}

bool QZKorVanBleFiniteStateMachine::takeFamilyService(const PeripheralPtr& peripheral) {
    iotDevice_->setZoService(nullptr);
    for (const auto& service : peripheral->services()) {
        if (QZBtDevice::isAttribute(service->uuid(), QZBtDeviceKorVan::kServiceUUID)) {
            iotDevice_->setZoService(service);
            return true;
        }
    }
    return false;
}

std::optional<std::string> QZKorVanBleFiniteStateMachine::utf8Text(const platform::Bytes& bytes) {
    std::string text(bytes.begin(), bytes.end());
    if (!platform::url::isValidUtf8(text)) return std::nullopt;
    return text;
}

void QZKorVanBleFiniteStateMachine::takeFirmwareVersion(const CharacteristicPtr& characteristic,
                                                        const std::optional<platform::Bytes>& token) {
    // An absent value or token decrypts to empty bytes; plain bytes that are not UTF-8 leave the
    // device with no version text.
    const platform::Bytes plain = QZDeviceBluetoothKorVanUtil::decryptData(characteristic->value(), token);
    iotDevice_->setFirmwareVersion(utf8Text(plain));
}

std::vector<std::int64_t> QZKorVanBleFiniteStateMachine::states() const {
    std::vector<std::int64_t> list;
    // Relies on the subclass numbering its states without gaps: connecting 0 and last 10 give
    // eleven legal states.
    for (std::int64_t s = steps_.connecting; s <= steps_.last; ++s) list.push_back(s);
    return list;
}

void QZKorVanBleFiniteStateMachine::fail(std::int64_t code) {
    // Stored before the transfer, because the failed state's callback runs inside it and may
    // report the code at once.
    errorCode_ = code;
    transfer(steps_.failed);
}

void QZKorVanBleFiniteStateMachine::cancelInto(std::int64_t cancelledState, std::function<void()> callback) {
    if (isEnded()) {
        // Nothing runs any more; the cancel is done at once.
        if (callback) callback();
        return;
    }
    // Stored first: the cancelled state's callback runs within the transfer, and finishCancel
    // takes the block from here.
    cancelBlock_ = std::move(callback);
    transfer(cancelledState);
}

void QZKorVanBleFiniteStateMachine::disconnectAndReportFailure() {
    // Taken out before disconnect, so a disconnect event that follows no longer passes
    // isOwnPeripheral and cannot fail the procedure a second time.
    auto device = std::move(iotDevice_);
    iotDevice_ = nullptr;
    if (device) device->disconnect();
    report(false, errorCode_);
}

// Ends a cancelled procedure without a result: timer, callbacks and delegates go first and
// cancelBlock_ runs last, so code in the block finds nothing of the procedure still active.
// dropConnectCallback also withdraws the device's pending connect callback, which must happen
// while iotDevice_ is still set.
void QZKorVanBleFiniteStateMachine::finishCancel(bool dropConnectCallback) {
    stopTimeout();
    resultCallback_ = nullptr;
    timeoutBlock_ = nullptr;
    timeoutInterval_ = -1.0;
    unregisterDelegates();
    if (dropConnectCallback && iotDevice_) iotDevice_->cancelConnectCallback();
    iotDevice_ = nullptr;
    if (auto block = std::move(cancelBlock_)) block();
}

// ---- common steps --------------------------------------------------------------

void QZKorVanBleFiniteStateMachine::init() {
    QZFiniteStateMachine::init();
    using M = QZKorVanBleFiniteStateMachine;
    // The first steps every procedure takes: connect, find the services,
    // find the family service's characteristics.
    on<M>(QZFiniteStateMachineCore::kNotStarted, steps_.connecting, &M::connect);
    on<M>(steps_.connecting, steps_.discoveringServices, &M::findServices);
    on<M>(steps_.discoveringServices, steps_.discoveringCharacteristics, &M::findCharacteristics);
    // Registered this early so that a disconnect during connecting is seen; the peripheral
    // delegate waits until findServices, when the link is up.
    registerCentralDelegate();
}

void QZKorVanBleFiniteStateMachine::connect(const Info&) {
    std::weak_ptr<QZFiniteStateMachine> weak = weak_from_this();
    connectDevice(steps_.connecting, [weak](bool connected) {
        auto me = std::static_pointer_cast<QZKorVanBleFiniteStateMachine>(weak.lock());
        if (!me || me->isEnded()) return;
        if (connected) me->transfer(me->steps_.discoveringServices);
        else me->fail(me->steps_.codeConnectFailed);
    });
}

void QZKorVanBleFiniteStateMachine::findServices(const Info&) {
    registerPeripheralDelegate();
    iotDevice_->discoverServices();
}

void QZKorVanBleFiniteStateMachine::findCharacteristics(const Info&) {
    iotDevice_->discoverCharacteristicsOfServiceUUID(QZBtDeviceKorVan::kServiceUUID);
}

void QZKorVanBleFiniteStateMachine::readFirmwareVersion(const Info&) {
    // The version is optional: when the read cannot start, the procedure goes on as if it had been
    // read.
    if (!iotDevice_->readValueOfCharacteristicUUID(QZBtDeviceKorVan::kCharacteristicFirmwareVersion,
                                                   QZBtDeviceKorVan::kServiceUUID))
        transfer(steps_.firmwareVersionRead);
}

// True only when the value was the firmware version and the procedure was waiting for it; a
// version that is missing or unreadable still moves it on.
bool QZKorVanBleFiniteStateMachine::takeFirmwareVersionAnswer(const CharacteristicPtr& characteristic,
                                                              const std::optional<platform::Bytes>& token) {
    if (!is(characteristic, QZBtDeviceKorVan::kCharacteristicFirmwareVersion) ||
        currentState() != steps_.readingFirmwareVersion)
        return false;
    takeFirmwareVersion(characteristic, token);
    transfer(steps_.firmwareVersionRead);
    return true;
}

// ---- common events -------------------------------------------------------------

void QZKorVanBleFiniteStateMachine::centralManagerDidDisconnectPeripheral(const platform::bt::CentralPtr&,
                                                                          const PeripheralPtr& peripheral,
                                                                          const OptionalError&) {
    if (!isOwnPeripheral(peripheral)) return;
    // Only the loss of this procedure's own connection attempt ends it: the
    // disconnect of an earlier attempt (the failure of the procedure before
    // this one, say) may land while this one connects or after it connected.
    if (iotDevice_->isLinkOf(attempt_)) return;
    fail(steps_.codeDisconnected);
}

void QZKorVanBleFiniteStateMachine::peripheralDidDiscoverServices(const PeripheralPtr& peripheral,
                                                                  const OptionalError&) {
    // The state check keeps a repeated discovery answer from setting the procedure back.
    if (!isOwnPeripheral(peripheral) || currentState() != steps_.discoveringServices) return;
    if (takeFamilyService(peripheral)) transfer(steps_.discoveringCharacteristics);
    else fail(steps_.codeGattFailed);
}

void QZKorVanBleFiniteStateMachine::peripheralDidDiscoverCharacteristicsForService(const PeripheralPtr& peripheral,
                                                                                   const ServicePtr&,
                                                                                   const OptionalError& error) {
    if (!isOwnPeripheral(peripheral) || currentState() != steps_.discoveringCharacteristics) return;
    if (error) fail(steps_.codeGattFailed);
    else transfer(steps_.characteristicsFound);
}
