#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct QZBluetoothBroadcastPackage;
class QZDataDevice;
class QZDevice;
class QZIoTDevice;
class IvokDevice;

// What the factory knows of a transport class: its name, whether it is the
// Bluetooth transport or derives from it, and (for Bluetooth transports)
// whether it claims an advertisement. A claim may record its parse in the
// package.
struct QZIoTDeviceClass {
    std::string name;
    bool isBluetooth = false;
    std::function<bool(QZBluetoothBroadcastPackage&)> isDeviceHit;
    // Bluetooth transports: the identity under which the Bluetooth device
    // list recognises the sender of an advertisement again, and a new
    // transport object made from the advertisement.
    std::function<std::optional<std::string>(QZBluetoothBroadcastPackage&)> bleDeviceUniqueIDOfBroadcast;
    std::function<std::shared_ptr<QZIoTDevice>(const std::shared_ptr<QZBluetoothBroadcastPackage>&)>
        createFromBroadcast;
};

// What the factory knows of a device class: its name, its class-level device
// type, its transport class (none for the plain device class), and how to
// make a bare instance of it (the factory then initialises it from a
// record). A class without a maker gets device objects of the plain class
// that answer this class's device type.
struct QZDeviceClass {
    std::string name;
    std::uint64_t deviceType = 0;
    std::shared_ptr<const QZIoTDeviceClass> transport;
    std::function<std::shared_ptr<QZDevice>()> create;
};

// Chooses the device class that stands for a device model.
//
// Two process-wide tables, both guarded by one lock: the registry (model ->
// class name), which a host fills at start-up and nothing in this system
// fills, and the class table (class name -> class), filled by whoever defines
// device classes. Class names are resolved through the class table each time
// a class is needed; a name with no class resolves to none.
class QZDevFactory {
public:
    // The plain device class: type 0, no transport.
    static const std::shared_ptr<const QZDeviceClass>& plainDeviceClass();

    // Makes a class known by its name (replacing an earlier one of that name).
    static void defineDeviceClass(std::shared_ptr<const QZDeviceClass> deviceClass);
    // Forgets every defined class.
    static void removeAllDefinedClasses();

    // NO and no change unless both texts are non-empty; else maps the model
    // (and its base model when asked) to the class name.
    static bool registerDeviceModelId(const std::string& model, const std::string& className,
                                      bool isRegisterBase);
    static bool isModelIdRegistered(const std::string& model, bool isCheckBase);
    static void unregisterAllDevices();
    // NO when the registry is empty; else removes the model's entry (and its
    // base model's when asked) and answers YES, also when the model had none.
    static bool unregisterDeviceModelId(const std::string& model, bool isUnregisterBase);

    // The class registered for the model, else for its base model; none when
    // neither has a name or the name resolves to no class.
    static std::shared_ptr<const QZDeviceClass> deviceClassFromModel(const std::string& model);
    // A copy of the registry.
    static std::map<std::string, std::string> deviceClasses();

    // The model without its trailing decimal digits; a model made only of
    // digits stays whole.
    static std::string getModelBaseFromModel(const std::string& model);
    // The first two dot-separated parts when the model has two or three;
    // none otherwise.
    static std::optional<std::string> getModelTypeBaseFromModel(const std::string& model);

    // A new device object of the model's class (the plain class when none is
    // registered or its name resolves to no class), initialised once from the
    // record. Without a record it has the defaults and the given model; with
    // one, the record's model.
    static std::shared_ptr<QZDevice> deviceFromModelId(const std::string& model,
                                                       const std::shared_ptr<QZDataDevice>& dataDevice);
    static std::shared_ptr<QZDevice> deviceFromModelId(const std::string& model);
    // The same from a record the caller gives up (QZDevice::initWithRecord):
    // its texts and values move into the device.
    static std::shared_ptr<QZDevice> deviceFromRecord(const std::string& model, std::shared_ptr<QZDataDevice>&& record);
    // A device object for a device found on the local network: its model,
    // did and address, an empty token, online, neither owned nor shared,
    // reset flag on, pid 0 (1 for type 4), show mode 1, reached at location
    // 1 through a local-network transport of the same did, model and
    // address. A TV or TV box (type 27 or 28) takes the found name and pid 2.
    // (Defined with the local protocol, QZDevFactory+IvokDevice.cpp.)
    static std::shared_ptr<QZDevice> deviceFromIvokDevice(const IvokDevice& found);
    // A device found on the local network takes its token from the record of
    // its own hello reply (QZDataDevice::dataWithIvokMsg), so that local
    // commands can be sealed: the device and its local transport get the
    // record's token when the record's did is the device's (ignoring case)
    // and the token is not empty. Answers whether it took it.
    static bool takeTokenFromHello(QZDevice& device, const QZDataDevice& hello);

    // The device type of the class that a new device object of the model
    // gets (0 for the plain class).
    static std::uint64_t deviceTypeFromModelName(const std::string& model);

    // The registered device classes with a Bluetooth transport; the family
    // class "QZDeviceBluetoothKorVan" comes after the others and the generic
    // "QZDeviceBluetooth" last, since its transport claims everything.
    static std::vector<std::shared_ptr<const QZDeviceClass>> supportedBluetoothDeviceClasses();
    // The first of those whose transport claims the advertisement; none when
    // none does (and always none while no Bluetooth class is registered).
    static std::shared_ptr<const QZDeviceClass> deviceClassFromBroadcast(QZBluetoothBroadcastPackage& package);
    // The transport class of that same class.
    static std::shared_ptr<const QZIoTDeviceClass> btDeviceClassFromBroadcast(
        QZBluetoothBroadcastPackage& package);
};
