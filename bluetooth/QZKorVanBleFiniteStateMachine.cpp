#include "bluetooth/QZKorVanBleFiniteStateMachine.h"

#include "bluetooth/IvokBluetoothUtils.h"
#include "bluetooth/QZBluetoothDeviceListManager.h"
#include "bluetooth/QZBtDeviceKorVan.h"
#include "bluetooth/QZDeviceBluetoothKorVanUtil.h"
#include "platform/Url.h"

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
    auto callback = std::move(resultCallback_);
    resultCallback_ = nullptr;
    if (callback) callback(succeeded, code);
}

void QZKorVanBleFiniteStateMachine::connectDevice(std::int64_t connectingState, std::function<void(bool)> onConnected) {
    if (!iotDevice_) {
        onConnected(false);
        return;
    }
    std::weak_ptr<QZFiniteStateMachine> weak = weak_from_this();
    iotDevice_->connectWithCallback([weak, connectingState, onConnected](bool connected) {
        auto me = weak.lock();
        // A cancelled or finished procedure no longer takes the answer.
        if (!me || me->currentState() != connectingState) return;
        onConnected(connected);
    });
}

bool QZKorVanBleFiniteStateMachine::isOwnPeripheral(const PeripheralPtr& peripheral) const {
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
    const platform::Bytes plain = QZDeviceBluetoothKorVanUtil::decryptData(characteristic->value(), token);
    iotDevice_->setFirmwareVersion(utf8Text(plain));
}
