/*
 * Turns a model text into a device object in two lookups: the model, or its form without trailing
 * digits, gives a class name, and the name gives a class description. The description decides
 * which object is made, and a record then fills it. Both tables sit behind one non-recursive
 * mutex: helpers ending in Locked expect the caller to hold it, while the public methods that
 * touch the tables take it themselves and must not be called with it held. Bluetooth
 * advertisements go the other way: the registered classes are asked in turn which one claims the
 * package.
 */
#include "devices/QZDevFactory.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <typeinfo>

#include "devices/QZDevice.h"
#include "devices/QZIvokDevice.h"
#include "platform/Text.h"

namespace {

struct Tables {
    std::mutex lock;
    std::map<std::string, std::string> registry;
    std::map<std::string, std::shared_ptr<const QZDeviceClass>> classes;
};

Tables& tables() {
    // Allocated once and not deleted, so the tables stay usable for code that still runs while
    // static objects are being destroyed at exit.
    static Tables* t = new Tables;
    return *t;
}

std::shared_ptr<const QZDeviceClass> resolveLocked(Tables& t, const std::string& name) {
    auto it = t.classes.find(name);
    return it == t.classes.end() ? nullptr : it->second;
}

// The exact model wins over its base: for "a.b.v2" the entry "a.b.v2" is tried first, then
// "a.b.v". The fallback covers a missing model entry only; when the model has an entry whose class
// name is not defined, the answer is none and the base is not tried.
std::shared_ptr<const QZDeviceClass> classFromModelLocked(Tables& t, const std::string& model) {
    std::string name;
    if (auto it = t.registry.find(model); it != t.registry.end()) name = it->second;
    if (name.empty()) {
        if (auto it = t.registry.find(QZDevFactory::getModelBaseFromModel(model)); it != t.registry.end())
            name = it->second;
    }
    if (name.empty()) return nullptr;
    return resolveLocked(t, name);
}

// A device of a class that is known only by its description: the plain
// device, answering the class's device type and transport name.
class QZDescribedDevice : public QZDevice {
public:
    // The class must not be null, since the overrides below read it unchecked; bareInstanceOf
    // rules that out before it makes one.
    explicit QZDescribedDevice(std::shared_ptr<const QZDeviceClass> cls) : class_(std::move(cls)) {}
    std::uint64_t getDeviceType() const override { return class_->deviceType; }
    std::optional<std::string> iOTDeviceClass() const override {
        if (!class_->transport) return std::nullopt;
        return class_->transport->name;
    }

private:
    std::shared_ptr<const QZDeviceClass> class_;
};

// Whether bareInstanceOf makes a plain QZDevice of the class without asking
// a factory of its own.
bool makesPlainDevice(const std::shared_ptr<const QZDeviceClass>& cls) {
    // Must stay in step with bareInstanceOf. A class with a maker counts as not plain, because
    // what the maker returns is known only by calling it.
    return !cls || (!cls->create && cls->deviceType == 0 && !cls->transport);
}

std::shared_ptr<QZDevice> bareInstanceOf(const std::shared_ptr<const QZDeviceClass>& cls) {
    if (!cls) return std::make_shared<QZDevice>();
    if (cls->create) {
        // A maker may return null; the plain device then stands in, so callers get an object in
        // every case and need no check.
        if (auto device = cls->create()) return device;
        return std::make_shared<QZDevice>();
    }
    if (cls->deviceType == 0 && !cls->transport) return std::make_shared<QZDevice>();
    return std::make_shared<QZDescribedDevice>(cls);
}

}  // namespace

const std::shared_ptr<const QZDeviceClass>& QZDevFactory::plainDeviceClass() {
    static const std::shared_ptr<const QZDeviceClass> plain =
        std::make_shared<const QZDeviceClass>(QZDeviceClass{"QZDevice", 0, nullptr, nullptr});
    return plain;
}

void QZDevFactory::defineDeviceClass(std::shared_ptr<const QZDeviceClass> deviceClass) {
    if (!deviceClass || deviceClass->name.empty()) return;
    auto& t = tables();
    std::lock_guard guard(t.lock);
    // Devices and callers that hold an earlier description of this name keep it alive and
    // unchanged; later lookups see the new one.
    t.classes[deviceClass->name] = std::move(deviceClass);
}

void QZDevFactory::removeAllDefinedClasses() {
    auto& t = tables();
    std::lock_guard guard(t.lock);
    t.classes.clear();
}

bool QZDevFactory::registerDeviceModelId(const std::string& model, const std::string& className,
                                         bool isRegisterBase) {
    if (model.empty() || className.empty()) return false;
    auto& t = tables();
    std::lock_guard guard(t.lock);
    t.registry[model] = className;
    // Registering "a.b.v1" this way also sets "a.b.v", which then answers for an unregistered
    // "a.b.v7". The last such registration of a family decides the base entry.
    if (isRegisterBase) t.registry[getModelBaseFromModel(model)] = className;
    return true;
}

bool QZDevFactory::isModelIdRegistered(const std::string& model, bool isCheckBase) {
    auto& t = tables();
    std::lock_guard guard(t.lock);
    if (t.registry.count(model)) return true;
    return isCheckBase && t.registry.count(getModelBaseFromModel(model));
}

void QZDevFactory::unregisterAllDevices() {
    auto& t = tables();
    std::lock_guard guard(t.lock);
    t.registry.clear();
}

bool QZDevFactory::unregisterDeviceModelId(const std::string& model, bool isUnregisterBase) {
    auto& t = tables();
    std::lock_guard guard(t.lock);
    if (t.registry.empty()) return false;
    t.registry.erase(model);
    // The base entry is shared, so removing it also takes the fallback from sibling models that
    // have no entry of their own.
    if (isUnregisterBase) t.registry.erase(getModelBaseFromModel(model));
    return true;
}

std::shared_ptr<const QZDeviceClass> QZDevFactory::deviceClassFromModel(const std::string& model) {
    auto& t = tables();
    std::lock_guard guard(t.lock);
    return classFromModelLocked(t, model);
}

std::map<std::string, std::string> QZDevFactory::deviceClasses() {
    auto& t = tables();
    std::lock_guard guard(t.lock);
    return t.registry;
}

std::string QZDevFactory::getModelBaseFromModel(const std::string& model) {
    std::size_t end = model.size();
    while (end > 0 && model[end - 1] >= '0' && model[end - 1] <= '9') --end;
    // Stripping everything would leave an empty key, so "123" stays "123".
    if (end == 0) return model;
    return model.substr(0, end);
}

std::optional<std::string> QZDevFactory::getModelTypeBaseFromModel(const std::string& model) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = model.find('.', start);
        parts.push_back(model.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // "a.b.c" and "a.b" both give "a.b"; "a" and "a.b.c.d" give none. Empty parts count too, so
    // "a." has two.
    if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
    return parts[0] + "." + parts[1];
}

std::shared_ptr<QZDevice> QZDevFactory::deviceFromModelId(const std::string& model,
                                                     const std::shared_ptr<QZDataDevice>& dataDevice) {
    // The class lookup has released the lock by the time the maker runs, so a maker may itself use
    // the factory.
    auto device = bareInstanceOf(deviceClassFromModel(model));
    // The model is set first because initialising also derives the type and default name, and
    // without a record nothing else supplies it.
    if (!dataDevice) device->setModel(model);
    device->initWithData(dataDevice);
    return device;
}

std::shared_ptr<QZDevice> QZDevFactory::deviceFromRecord(const std::string& model,
                                                    std::shared_ptr<QZDataDevice>&& record) {
    // A record that is a plain device object nobody else holds becomes the
    // device itself when the model's class is the plain one: no second object.
    if (record && record.use_count() == 1 && typeid(*record) == typeid(QZDevice) &&
        makesPlainDevice(deviceClassFromModel(model))) {
        // The exact type check above makes this cast valid. Device and record now share one
        // object, which initWithRecord recognises by its address, so it drops the second reference
        // instead of copying the fields onto themselves.
        auto device = std::static_pointer_cast<QZDevice>(record);
        device->initWithRecord(std::move(record));
        return device;
    }
    auto device = bareInstanceOf(deviceClassFromModel(model));
    if (!record) device->setModel(model);
    device->initWithRecord(std::move(record));
    return device;
}

std::shared_ptr<QZDevice> QZDevFactory::deviceFromModelId(const std::string& model) {
    return deviceFromModelId(model, nullptr);
}

bool QZDevFactory::takeTokenFromHello(QZDevice& device, const QZDataDevice& hello) {
    // Both dids must be present; two missing ones do not count as a match.
    if (!device.did() || !hello.did() || !platform::equalsIgnoringCase(*device.did(), *hello.did())) return false;
    if (!hello.token() || hello.token()->empty()) return false;
    device.setToken(hello.token());
    // The transport keeps a token of its own, so it has to be updated along with the device. Other
    // kinds of transport are left alone.
    if (auto transport = std::dynamic_pointer_cast<QZIvokDevice>(device.iotDevice())) transport->setToken(hello.token());
    return true;
}

std::uint64_t QZDevFactory::deviceTypeFromModelName(const std::string& model) {
    auto cls = deviceClassFromModel(model);
    return (cls ? cls : plainDeviceClass())->deviceType;
}

std::vector<std::shared_ptr<const QZDeviceClass>> QZDevFactory::supportedBluetoothDeviceClasses() {
    auto& t = tables();
    std::lock_guard guard(t.lock);
    std::vector<std::shared_ptr<const QZDeviceClass>> out;
    bool generic = false, family = false;
    // Several models may name one class, hence the search before adding. The order follows the
    // sorted model texts. A name without a class counts as the plain class, which has no transport
    // and so adds nothing.
    for (const auto& [model, name] : t.registry) {
        auto cls = resolveLocked(t, name);
        if (!cls) cls = plainDeviceClass();
        if (platform::equalsIgnoringCase(cls->name, "QZDeviceBluetooth")) {
            generic = true;
        } else if (platform::equalsIgnoringCase(cls->name, "QZDeviceBluetoothKorVan")) {
            family = true;
        } else if (cls->transport && cls->transport->isBluetooth &&
                   std::find(out.begin(), out.end(), cls) == out.end()) {
            out.push_back(cls);
        }
    }
    if (family) {
        if (auto cls = resolveLocked(t, "QZDeviceBluetoothKorVan")) out.push_back(cls);
    }
    if (generic) {
        if (auto cls = resolveLocked(t, "QZDeviceBluetooth")) out.push_back(cls);
    }
    return out;
}

// Works on a returned list whose shared pointers keep the classes alive, even if the tables are
// cleared meanwhile. The first claim wins, so the list's order matters.
std::shared_ptr<const QZDeviceClass> QZDevFactory::deviceClassFromBroadcast(QZBluetoothBroadcastPackage& package) {
    // The claims run outside the lock: a transport's test may parse at length.
    for (const auto& cls : supportedBluetoothDeviceClasses()) {
        if (cls->transport && cls->transport->isDeviceHit && cls->transport->isDeviceHit(package)) return cls;
    }
    return nullptr;
}

std::shared_ptr<const QZIoTDeviceClass> QZDevFactory::btDeviceClassFromBroadcast(
    QZBluetoothBroadcastPackage& package) {
    auto cls = deviceClassFromBroadcast(package);
    return cls ? cls->transport : nullptr;
}
