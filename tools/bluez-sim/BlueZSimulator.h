#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/SimulatedBluetooth.h"

// The system's Bluetooth daemon as its clients see it on D-Bus, written from
// the daemon's published D-Bus interface descriptions: the service
// "org.bluez" with an object manager at "/", one adapter
// (/org/bluez/hciN, org.bluez.Adapter1: Address, Powered, Discovering;
// StartDiscovery, StopDiscovery, SetDiscoveryFilter, RemoveDevice), its
// devices (.../dev_AA_BB_CC_DD_EE_FF, org.bluez.Device1: Address, Alias,
// Adapter, RSSI, ServiceData, ManufacturerData, UUIDs, Connected,
// ServicesResolved; Connect, Disconnect) and, while a device is connected,
// its GATT services (org.bluez.GattService1: UUID, Device, Primary) and
// characteristics (org.bluez.GattCharacteristic1: UUID, Service, Value,
// Flags, Notifying; ReadValue, WriteValue, StartNotify, StopNotify).
//
// The devices are SimulatedDevice objects (the same device sides the
// simulated world uses): their advertisements become the device's
// properties, their GATT tables the service and characteristic objects, and
// reads, writes and subscriptions go to them. Like the real daemon, a
// connect to a connected device answers success without any signal, and
// after a failed connect the device takes no new connect until it has been
// disconnected. It serves on its own thread; its calls are safe from any
// thread (and from a device's own callbacks).
namespace bluezsim {

class BlueZSimulator {
public:
    struct Options {
        std::string adapter = "hci0";
        std::string address = "00:1A:7D:DA:71:13";
        bool powered = true;
    };

    // Serves on the bus at the address; none when it can't connect or the
    // name is taken.
    static std::unique_ptr<BlueZSimulator> start(const std::string& busAddress, Options options);
    ~BlueZSimulator();

    // A device in range, with its address ("A0:B1:C2:D3:E4:F5"); it shows
    // on the bus with its first advertisement. Answers its object path.
    std::string addDevice(const std::string& address, std::shared_ptr<platform::bt::SimulatedDevice> device,
                          std::int16_t rssi = -60);
    // The device's object and its GATT objects go.
    void removeDevice(const std::string& address);
    // One advertisement: while discovering, the device's properties take it
    // (the object appears with its first one). Answers whether it was sent.
    bool advertise(const std::string& address);
    // A notification of a characteristic the client subscribed to; answers
    // whether it was sent.
    bool notify(const std::string& address, const platform::bt::UUID& service,
                const platform::bt::UUID& characteristic, const platform::Bytes& value);
    // The device ends its link.
    void dropConnection(const std::string& address);
    void setPowered(bool powered);

    // Faults of one device's connects: answered with this error (name,
    // message), e.g. "org.bluez.Error.Failed", "le-connection-abort-by-local"
    // for a connect the daemon timed out. None: connects work.
    void setConnectError(const std::string& address,
                         std::optional<std::pair<std::string, std::string>> error);
    // While held, the device's connects get no answer: the caller's call
    // stays pending. Letting go answers the waiting ones as a connect is
    // answered then.
    void holdConnects(const std::string& address, bool hold);

    // Inspection.
    bool isDiscovering() const;
    bool isConnected(const std::string& address) const;
    int connectCalls(const std::string& address) const;
    int disconnectCalls(const std::string& address) const;
    std::string devicePath(const std::string& address) const;

    struct Impl;

private:
    explicit BlueZSimulator(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace bluezsim
