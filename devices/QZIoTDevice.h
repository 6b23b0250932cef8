#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud/QZSafeDictionary.h"
#include "platform/Error.h"
#include "platform/Value.h"

// The outcome blocks of a device command. A success receives the reply (the
// device's JSON reply on the local network, the decrypted cloud reply
// otherwise); a failure receives the error. Both are optional.
using QZDeviceSuccessBlock = std::function<void(const QZSafeDictionary& reply)>;
using QZDeviceFailureBlock = std::function<void(const platform::Error& error)>;

// The transport of a device: the object that payload sends go to. The base
// class is abstract in effect: it is never online and sends nothing. The
// Wi-Fi form is QZIvokDevice; the Bluetooth transport derives from this too.
class QZIoTDevice : public std::enable_shared_from_this<QZIoTDevice> {
public:
    virtual ~QZIoTDevice() = default;

    virtual bool isOnline() const { return false; }

    // Sends one JSON-RPC payload {"id", "method", "params"}. Nothing here.
    virtual void sendPayload(const platform::Value& payload, QZDeviceSuccessBlock success,
                             QZDeviceFailureBlock failure) {}
    // Sends the payload's "params" in pieces of `keyFrameLength` bytes.
    // Nothing here.
    virtual void sendPayload(const platform::Value& payload, std::uint64_t keyFrameLength,
                             const std::optional<std::string>& type, QZDeviceSuccessBlock success,
                             QZDeviceFailureBlock failure) {}
};
