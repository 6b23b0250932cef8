// The device factory's constructor for a device found on the local network:
// defined with the local protocol, whose record of a found device it reads.
#include "Ivok/IvokDevice.h"
#include "devices/QZDataDevice.h"
#include "devices/QZDevFactory.h"
#include "devices/QZDevice.h"
#include "devices/QZIvokDevice.h"

std::shared_ptr<QZDevice> QZDevFactory::deviceFromIvokDevice(const IvokDevice& found) {
    auto record = std::make_shared<QZDataDevice>();
    record->setModel(found.model);
    record->setDid(found.dId);
    record->setLocalip(found.ip);
    record->setToken(std::string());
    record->setIsOnline(true);
    record->setAdminFlag(false);
    record->setShareFlag(false);
    record->setResetFlag(true);
    record->setPid(0);
    record->setShowMode(1);
    auto device = deviceFromModelId(found.model.value_or(""), record);

    auto transport = QZIvokDevice::create();
    transport->setModel(found.model);
    transport->setDid(found.dId);
    transport->setLocalIP(found.ip);
    transport->setLocation(QZDevice::kLocationLocal);
    device->setIotDevice(transport);
    device->setLocation(QZDevice::kLocationLocal);

    const auto type = device->deviceType();
    if (type == 4) device->setPid(1);
    if (type == 27 || type == 28) {
        device->setName(found.name);
        device->setPid(2);
    }
    return device;
}
