/*
 * Checks the factory that turns a model id into a device class, a device type and finally a device
 * object. The factory's tables are static, so the fixture clears them around its tests, and a test
 * defines classes, registers models to class names and then looks models up. A lookup goes from
 * the model to a class name and from there to the class description; when either link is missing
 * the result is no class and type 0. Broadcast packages take another path: the transports of the
 * registered Bluetooth classes are asked in order of precedence, and the one that claims the
 * package decides the class.
 */
#include <gtest/gtest.h>

#include "platform/Error.h"

#include <string>
#include <thread>
#include <tuple>
#include <typeinfo>

#include "bluetooth/QZBluetoothBroadcastPackage.h"
#include "devices/QZDevFactory.h"
#include "devices/QZDevice.h"

namespace {

// Each test starts from empty tables and leaves them empty.
class QZDevFactoryTest : public ::testing::Test {
protected:
    // The tables belong to the whole process, so clearing only at the end would let entries made
    // outside this fixture reach its first test.
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        // Two tables need clearing: registrations map a model to a class name, definitions hold
        // the class under that name. A definition left behind would give a later test a class it
        // expects to be unknown.
        QZDevFactory::unregisterAllDevices();
        QZDevFactory::removeAllDefinedClasses();
    }

    // Publishes a class description and returns the very pointer that was stored, so that tests
    // can compare lookups by identity. The last field, the function that makes device objects,
    // stays null. Defining a class registers no model; the two steps are separate and may come in
    // either order.
    static std::shared_ptr<const QZDeviceClass> define(const std::string& name, std::uint64_t type = 0,
                                                       std::shared_ptr<const QZIoTDeviceClass> transport = nullptr) {
        auto cls = std::make_shared<const QZDeviceClass>(QZDeviceClass{name, type, std::move(transport), nullptr});
        QZDevFactory::defineDeviceClass(cls);
        return cls;
    }

    // Builds a transport whose broadcast handler notes its name in `asked` and then answers
    // `claims`. Pass null for `asked` where the order does not matter. The handler keeps the raw
    // pointer, so the vector has to be alive whenever a broadcast is offered.
    static std::shared_ptr<const QZIoTDeviceClass> bluetoothTransport(std::string name, bool claims,
                                                                     std::vector<std::string>* asked) {
        // Copied before `name` is moved from. The braces below are evaluated left to right, so a
        // handler that captured `name` itself would get the string after the move.
        auto tname = name;
        return std::make_shared<const QZIoTDeviceClass>(QZIoTDeviceClass{
            std::move(name), true, [claims, asked, tname](QZBluetoothBroadcastPackage& p) {
                if (asked) asked->push_back(tname);
                // Only a claiming handler writes to the package, so a filled `extra` shows that a
                // claim took place and an empty one that none did.
                if (claims) p.extra = QZSafeDictionary::safeDict(platform::Value::dictionary());
                return claims;
            },
            {},
            {}});
    }
};

}  // namespace

// Digits at the end are cut and digits elsewhere stay: a.plug.x12 becomes a.plug.x, while x9y is
// unchanged. A model made of digits alone, such as 2016, is kept whole instead of shrinking to an
// empty text.
TEST(QZDevFactoryModels, BaseModel) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.plug.x12", "a.plug.x"}, {"a.plug", "a.plug"}, {"2016", "2016"},
        {"123", "123"},             {"x9y", "x9y"},       {"", ""},
        {"a.light.v1", "a.light.v"},
    };
    for (const auto& [model, base] : cases) EXPECT_EQ(QZDevFactory::getModelBaseFromModel(model), base) << model;
}

// The type base is the first two dotted parts, given for models of two or three parts. One part or
// four parts yield no value at all, which differs from an empty text.
TEST(QZDevFactoryModels, TypeBase) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"a.plug.x1", "a.plug"}, {"a.b", "a.b"}, {"a.b.c.d", std::nullopt},
        {"abc", std::nullopt},   {"", std::nullopt},
    };
    for (const auto& [model, base] : cases) EXPECT_EQ(QZDevFactory::getModelTypeBaseFromModel(model), base) << model;
}

TEST_F(QZDevFactoryTest, RegistrationWithAndWithoutTheBaseModel) {
    auto plug = define("PlugDevice", 4);
    EXPECT_TRUE(QZDevFactory::registerDeviceModelId("a.plug.x1", "PlugDevice", true));
    EXPECT_EQ(QZDevFactory::deviceClassFromModel("a.plug.x7"), plug);
    EXPECT_EQ(QZDevFactory::deviceClassFromModel("a.plug.x"), plug);
    EXPECT_EQ(QZDevFactory::deviceTypeFromModelName("a.plug.x9"), 4u);
    // Here the flag says whether the base may answer. a.plug.x3 has no entry of its own, so it
    // counts as registered only through a.plug.x.
    EXPECT_TRUE(QZDevFactory::isModelIdRegistered("a.plug.x3", true));
    EXPECT_FALSE(QZDevFactory::isModelIdRegistered("a.plug.x3", false));

    EXPECT_TRUE(QZDevFactory::registerDeviceModelId("b.lamp.v1", "PlugDevice", false));
    EXPECT_EQ(QZDevFactory::deviceClassFromModel("b.lamp.v1"), plug);
    EXPECT_EQ(QZDevFactory::deviceClassFromModel("b.lamp.v2"), nullptr);
    EXPECT_EQ(QZDevFactory::deviceTypeFromModelName("b.lamp.v2"), 0u);

    // Two registrations leave three entries, because the first one brought its base along.
    auto registry = QZDevFactory::deviceClasses();
    EXPECT_EQ(registry, (std::map<std::string, std::string>{
                            {"a.plug.x1", "PlugDevice"}, {"a.plug.x", "PlugDevice"}, {"b.lamp.v1", "PlugDevice"}}));
}

// Empty texts are turned away at registration, but a class name is not checked against the
// definitions. An unknown class shows up only at lookup, which is what allows a model to be
// registered before its class is defined.
TEST_F(QZDevFactoryTest, EmptyTextsAreRefusedAndUnknownClassesResolveToNone) {
    EXPECT_FALSE(QZDevFactory::registerDeviceModelId("", "PlugDevice", true));
    EXPECT_FALSE(QZDevFactory::registerDeviceModelId("a.plug.x1", "", true));
    EXPECT_TRUE(QZDevFactory::deviceClasses().empty());

    EXPECT_TRUE(QZDevFactory::registerDeviceModelId("a.plug.x1", "NoSuchClass", false));
    EXPECT_EQ(QZDevFactory::deviceClassFromModel("a.plug.x1"), nullptr);
    EXPECT_EQ(QZDevFactory::deviceTypeFromModelName("a.plug.x1"), 0u);
}

TEST_F(QZDevFactoryTest, Unregistration) {
    // The registry is empty here, so there is nothing to remove and the answer is false.
    EXPECT_FALSE(QZDevFactory::unregisterDeviceModelId("a.plug.x1", true));
    // Makes two entries, a.plug.x1 and a.plug.x. The class is left undefined, since the registry
    // only stores its name.
    QZDevFactory::registerDeviceModelId("a.plug.x1", "PlugDevice", true);
    // YES whenever the registry held an entry, also for a model it lacks.
    EXPECT_TRUE(QZDevFactory::unregisterDeviceModelId("zzz", false));
    EXPECT_TRUE(QZDevFactory::unregisterDeviceModelId("a.plug.x1", false));
    EXPECT_TRUE(QZDevFactory::isModelIdRegistered("a.plug.x1", true));  // the base stays
    // The exact entry is already gone, yet the call answers true because the base entry is still
    // there. The flag then removes that one as well and the registry ends up empty.
    EXPECT_TRUE(QZDevFactory::unregisterDeviceModelId("a.plug.x1", true));
    EXPECT_TRUE(QZDevFactory::deviceClasses().empty());
}

// A class without a transport cannot be asked about a broadcast, so registering its model adds
// nothing to the Bluetooth list and the package passes through unchanged.
TEST_F(QZDevFactoryTest, NoBluetoothClassMeansNoClaim) {
    define("PlugDevice", 4);
    QZDevFactory::registerDeviceModelId("a.plug.x1", "PlugDevice", true);
    QZBluetoothBroadcastPackage package;
    EXPECT_TRUE(QZDevFactory::supportedBluetoothDeviceClasses().empty());
    EXPECT_EQ(QZDevFactory::deviceClassFromBroadcast(package), nullptr);
    EXPECT_EQ(QZDevFactory::btDeviceClassFromBroadcast(package), nullptr);
    EXPECT_FALSE(package.extra);
}

// Only the generic transport claims, and it is asked last, so the whole order becomes visible. The
// expected order is other Bluetooth classes first, then QZDeviceBluetoothKorVan, then
// QZDeviceBluetooth. Asked earlier, the generic class would take packages that a more specific
// class could claim.
TEST_F(QZDevFactoryTest, BluetoothClassesAreAskedInOrderOfPrecedence) {
    std::vector<std::string> asked;
    auto genericTransport = bluetoothTransport("QZBtDevice", true, &asked);
    auto familyTransport = bluetoothTransport("QZBtDeviceKorVan", false, &asked);
    auto otherTransport = bluetoothTransport("OtherBt", false, &asked);
    auto generic = define("QZDeviceBluetooth", 0, genericTransport);
    auto family = define("QZDeviceBluetoothKorVan", 0, familyTransport);
    auto other = define("OtherBtDevice", 0, otherTransport);
    define("PlugDevice", 4);  // not Bluetooth
    // "a" sorts first, so the generic class is met before the others.
    QZDevFactory::registerDeviceModelId("a.bt.v1", "QZDeviceBluetooth", false);
    // Registration with the base gives this class two entries, b.fam.v1 and b.fam.v, yet the list
    // below must hold the class once.
    QZDevFactory::registerDeviceModelId("b.fam.v1", "QZDeviceBluetoothKorVan", true);
    QZDevFactory::registerDeviceModelId("c.oth.v1", "OtherBtDevice", true);
    QZDevFactory::registerDeviceModelId("d.plug.v1", "PlugDevice", true);

    auto list = QZDevFactory::supportedBluetoothDeviceClasses();
    EXPECT_EQ(list, (std::vector<std::shared_ptr<const QZDeviceClass>>{other, family, generic}));

    QZBluetoothBroadcastPackage package;
    EXPECT_EQ(QZDevFactory::deviceClassFromBroadcast(package), generic);
    // Checked before the next lookup, since a further round of asking would append more names to
    // this vector.
    EXPECT_EQ(asked, (std::vector<std::string>{"OtherBt", "QZBtDeviceKorVan", "QZBtDevice"}));
    EXPECT_TRUE(package.extra);
    // This lookup answers with the transport of the claiming class, where the one above answers
    // with the device class itself.
    EXPECT_EQ(QZDevFactory::btDeviceClassFromBroadcast(package), genericTransport);
}

// Lookups run here while another thread changes the same static tables, with no lock in the test,
// so the factory has to guard them itself. What the lookups return in the loop depends on timing
// and is ignored; only the state after the join is checked.
TEST_F(QZDevFactoryTest, ReadsWhileAnotherThreadRegisters) {
    define("PlugDevice", 4);
    std::thread writer([] {
        // All these models share the base m.x. Even numbers enter it along with the exact model,
        // odd ones enter the exact model only; 499 is odd and gets its own entry.
        for (int i = 0; i < 500; ++i)
            QZDevFactory::registerDeviceModelId("m.x" + std::to_string(i), "PlugDevice", i % 2 == 0);
    });
    for (int i = 0; i < 500; ++i) {
        QZDevFactory::deviceTypeFromModelName("m.x" + std::to_string(i));
        QZDevFactory::supportedBluetoothDeviceClasses();
    }
    // Only after the join is m.x499 certain to be registered. A std::thread destroyed while still
    // joinable would also end the program.
    writer.join();
    EXPECT_EQ(QZDevFactory::deviceTypeFromModelName("m.x499"), 4u);
}

namespace {

// A C++ type of its own, so that a dynamic cast can tell whether the class's maker function was
// used or a plain device was made instead.
class TestPlug : public QZDevice {
public:
    std::uint64_t getDeviceType() const override { return 4; }
    // Seen only while no record supplies a name; the record named Mine takes precedence below.
    std::string defaultName() const override { return "Plug"; }
};

}  // namespace

TEST_F(QZDevFactoryTest, DeviceObjectsOfRegisteredAndUnregisteredModels) {
    QZDevFactory::defineDeviceClass(std::make_shared<const QZDeviceClass>(
        QZDeviceClass{"TestPlug", 4, nullptr, [] { return std::make_shared<TestPlug>(); }}));
    QZDevFactory::registerDeviceModelId("a.plug.x1", "TestPlug", true);
    QZDevFactory::registerDeviceModelId("a.ghost.v1", "NoSuchClass", false);

    // a.plug.x5 is found through the base a.plug.x, but the device must carry the model that was
    // asked for, not the registered one.
    auto plug = QZDevFactory::deviceFromModelId("a.plug.x5");
    EXPECT_TRUE(std::dynamic_pointer_cast<TestPlug>(plug));
    EXPECT_EQ(plug->model(), "a.plug.x5");
    EXPECT_EQ(plug->deviceType(), 4u);
    EXPECT_EQ(plug->name(), "Plug");
    // A device made without a record counts as local, while the one made from a record below
    // counts as a cloud device.
    EXPECT_EQ(plug->location(), QZDevice::kLocationLocal);

    auto data = QZDataDevice::dataWithJSONObject(
        platform::Value::fromJson(R"({"did": "9", "model": "a.plug.x1", "adminFlag": 1, "name": "Mine"})").value());
    auto owned = QZDevFactory::deviceFromModelId("a.plug.x1", data);
    EXPECT_TRUE(std::dynamic_pointer_cast<TestPlug>(owned));
    EXPECT_EQ(owned->did(), "9");
    EXPECT_EQ(owned->name(), "Mine");
    EXPECT_EQ(owned->location(), QZDevice::kLocationCloud);

    // The first model is not registered and the second names an undefined class. Both give a plain
    // QZDevice rather than null. The check uses typeid because a cast to QZDevice would also
    // succeed for a TestPlug.
    for (const char* model : {"b.lamp.v1", "a.ghost.v1"}) {
        auto plain = QZDevFactory::deviceFromModelId(model);
        EXPECT_EQ(typeid(*plain), typeid(QZDevice)) << model;
        EXPECT_EQ(plain->model(), model);
        EXPECT_EQ(plain->deviceType(), 0u);
    }
}

// The class has a type but no maker function, so no overriding C++ class can supply the 28. Both
// the plain getter and the virtual one have to take it from the description.
TEST_F(QZDevFactoryTest, ClassKnownOnlyByItsDescriptionGivesItsDeviceType) {
    define("TvBox", 28);
    QZDevFactory::registerDeviceModelId("a.tvbox.v1", "TvBox", false);
    auto box = QZDevFactory::deviceFromModelId("a.tvbox.v1");
    EXPECT_EQ(box->deviceType(), 28u);
    EXPECT_EQ(box->getDeviceType(), 28u);
}

// The device families are known to the factory only through the classes
// defined in it: a model registered to a family whose classes were never
// defined gets exactly what a model nobody registered gets.
TEST_F(QZDevFactoryTest, AFamilyWhoseClassesAreNotDefinedFallsBackAsAnUnknownModel) {
    QZDevFactory::registerDeviceModelId("k.band.v1", "QZDeviceBluetoothKorVan", true);
    QZDevFactory::registerDeviceModelId("g.ble.v1", "QZDeviceBluetooth", false);
    // Gives each model the same record, so that devices compared below can differ only through
    // their model. The model is pasted into the JSON text as it is and must not contain quotes or
    // backslashes.
    const auto recordOf = [](const char* model) {
        return QZDataDevice::dataWithJSONObject(
            platform::Value::fromJson(
                std::string(R"({"did": "31", "name": "Band", "adminFlag": 1, "model": ")") + model +
                "\"}")
                .value());
    };
    const auto unknown = QZDevFactory::deviceFromModelId("z.none.v1", recordOf("z.none.v1"));
    // k.band.v7 is registered only through its base k.band.v, so the fallback is checked for base
    // matches as well as exact ones.
    for (const char* model : {"k.band.v1", "k.band.v7", "g.ble.v1"}) {
        SCOPED_TRACE(model);
        EXPECT_EQ(QZDevFactory::deviceClassFromModel(model), nullptr);
        EXPECT_EQ(QZDevFactory::deviceTypeFromModelName(model), 0u);
        const auto device = QZDevFactory::deviceFromModelId(model, recordOf(model));
        EXPECT_EQ(typeid(*device), typeid(*unknown));
        EXPECT_EQ(device->deviceType(), unknown->deviceType());
        EXPECT_EQ(device->iOTDeviceClass(), unknown->iOTDeviceClass());
        EXPECT_EQ(device->iotDevice(), nullptr);
        EXPECT_EQ(device->location(), unknown->location());
        EXPECT_EQ(device->name(), unknown->name());
        EXPECT_EQ(device->pid(), unknown->pid());
    }
    QZBluetoothBroadcastPackage package;
    EXPECT_TRUE(QZDevFactory::supportedBluetoothDeviceClasses().empty());
    EXPECT_EQ(QZDevFactory::deviceClassFromBroadcast(package), nullptr);

    // Defining the family's class is what makes its models its own.
    auto family =
        define("QZDeviceBluetoothKorVan", 0, bluetoothTransport("QZBtDeviceKorVan", true, nullptr));
    // Nothing is registered again: the registry kept the class name all along, so the definition
    // alone completes the link, even for a model found through its base.
    EXPECT_EQ(QZDevFactory::deviceClassFromModel("k.band.v7"), family);
    EXPECT_EQ(QZDevFactory::deviceFromModelId("k.band.v1")->iOTDeviceClass(), "QZBtDeviceKorVan");
    EXPECT_EQ(QZDevFactory::deviceClassFromBroadcast(package), family);
}

// A record the caller gives up makes the same device as a kept one: read into
// a plain device object and of a plain model, that object becomes the device;
// otherwise its parts move into a new object of the model's class; a record
// someone else still holds is copied and left as it was.
TEST_F(QZDevFactoryTest, ARecordGivenUpMakesTheSameDeviceAsAKeptOne) {
    QZDevFactory::defineDeviceClass(std::make_shared<const QZDeviceClass>(
        QZDeviceClass{"TestPlug", 4, nullptr, [] { return std::make_shared<TestPlug>(); }}));
    QZDevFactory::registerDeviceModelId("a.plug.x1", "TestPlug", true);
    // The word MODEL is replaced by each model in turn; everything else in the record stays the
    // same in both rounds.
    const char* entry = R"({"did": "9", "model": "MODEL", "name": "Mine", "shareFlag": 1, "permitLevel": 32,
                            "token": "0123456789abcdef0123456789abcdef", "prop": {"on": true, "bright": 80},
                            "extra": {"fw_version": "1.4.2", "mcu_version": "0007", "platform": 2}})";
    // Gathers the values that must agree between two devices, so that one comparison covers them.
    // A value left out here could differ without any check noticing.
    auto fields = [](const QZDevice& d) {
        return std::tuple(typeid(d).name(), d.did(), d.model(), d.name(), d.token(), d.prop(), d.extra(),
                          d.permitLevel(), d.version(), d.location(), d.deviceType(), d.isOpen(),
                          d.isShareReadonly(), d.getStatus());
    };
    // The first model is unregistered and gets a plain device, the second gets a TestPlug, so both
    // ways of taking over a record are run.
    for (const char* model : {"b.lamp.v1", "a.plug.x1"}) {
        std::string text = entry;
        text.replace(text.find("MODEL"), 5, model);
        const auto value = platform::Value::fromJson(text).value();
        const auto kept = QZDataDevice::dataWithJSONObject(value);
        const auto expected = fields(*QZDevFactory::deviceFromModelId(model, kept));

        auto object = std::make_shared<QZDevice>();
        // Reads a copy of the parsed value, because the same value is needed again for the records
        // further down.
        ASSERT_TRUE(QZDataDevice::readEntry(*object, platform::Value(value)));
        // Noted before the pointer is given away, since `object` cannot be relied on afterwards.
        const QZDevice* objectAddress = object.get();
        auto fromObject = QZDevFactory::deviceFromRecord(model, std::move(object));
        EXPECT_EQ(fields(*fromObject), expected) << model;
        // Only a plain model's device is the record's own object.
        EXPECT_EQ(fromObject.get() == objectAddress, std::string(model) == "b.lamp.v1") << model;

        auto record = QZDataDevice::dataWithJSONObject(value);
        EXPECT_EQ(fields(*QZDevFactory::deviceFromRecord(model, std::move(record))), expected) << model;

        auto held = QZDataDevice::dataWithJSONObject(value);
        // The second pointer makes the record shared. Moving its parts out would empty what this
        // holder sees, so its properties and token are compared with the kept record afterwards.
        auto alsoHeld = held;
        EXPECT_EQ(fields(*QZDevFactory::deviceFromRecord(model, std::move(held))), expected) << model;
        EXPECT_EQ(alsoHeld->prop(), kept->prop()) << model;
        EXPECT_EQ(alsoHeld->token(), kept->token()) << model;
    }
    // An entry that is not a dictionary leaves the object as it was.
    QZDevice untouched;
    EXPECT_FALSE(QZDataDevice::readEntry(untouched, platform::Value("x")));
    EXPECT_FALSE(untouched.did());
}
