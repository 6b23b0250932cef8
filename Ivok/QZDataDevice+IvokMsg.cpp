// The device record of a decoded local hello reply: the local protocol's
// constructor of the device record.
#include "Ivok/IVOKMsg.h"
#include "devices/QZDataDevice.h"

std::shared_ptr<QZDataDevice> QZDataDevice::dataWithIvokMsg(const IVOKMsg& msg) {
    return dataWithHello(msg.deviceId(), msg.token().value_or(platform::Bytes()), msg.senderIp().value_or(""));
}
