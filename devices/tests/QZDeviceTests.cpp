/*
 * Checks QZDevice: the defaults it has without a record, the fields it copies from a QZDataDevice,
 * and the answers it derives from them, such as location, status, version and page addresses. Most
 * tests make a device from a JSON literal through deviceOf and compare its answers with a table of
 * cases. The fixture supplies the strings, the host name and the context these answers depend on,
 * and clears the current account after each test. Later tests cover running init again, managers
 * made on first use, also from two threads, and the connect help texts.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Ivok/QZLocalDeviceRpcManager.h"
#include "cloud/QZAccount.h"
#include "cloud/QZNetworkEngine.h"
#include "cloud/QZPassportManager.h"
#include "cloud/QZSafeDictionary.h"
#include "core/QZCoreContext.h"
#include "devices/QZDataDevice.h"
#include "devices/QZDevFactory.h"
#include "devices/QZDevice.h"
#include "devices/QZDeviceBindManager.h"
#include "devices/QZDeviceLightManager.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "testing/Sandbox.h"

namespace {

using platform::Value;

Value json(const char* text) { return Value::fromJson(text).value(); }

std::shared_ptr<QZDataDevice> record(const char* text) {
    auto data = QZDataDevice::dataWithJSONObject(json(text));
    // A failed check is reported but does not stop the test, so the caller may still be handed a
    // null record.
    EXPECT_TRUE(data) << text;
    return data;
}

std::shared_ptr<QZDevice> deviceOf(const char* text) { return QZDevice::create(record(text)); }

// Strings of the test bundle for the texts a device shows.
ombrik::test::Sandbox::Options withStrings() {
    // These strings are expected word for word below. The blanks around "shared by" belong to the
    // entry, since the status text is joined from its parts without adding any.
    ombrik::test::Sandbox::Options options;
    options.strings = json(R"({"others": "Other device", "mydevice.label.online": "Online",
                               "mydevice.label.offline": "Offline", "mydevice.label.local": "Nearby",
                               "mydevice.tips.sharedfrom": " shared by "})");
    options.info = Value::dictionary();
    options.info.set(QZNetworkEngine::kWebHomeHostKey, "home.example.test");
    return options;
}

class QZDeviceTest : public ::testing::Test {
protected:
    // The account sits in a shared singleton that outlives the test, so one left behind would
    // change the region that later tests see.
    void TearDown() override { QZPassportManager::sharedSingleton()->setCurrentAccount(nullptr); }
    // The members are built in this order and destroyed in reverse: the sandbox stands before the
    // context is made and is still there when the scope and the context go. Keep the order when
    // adding members.
    ombrik::test::Sandbox sandbox_{withStrings()};
    // The context connects the local network's side that the managers come from.
    QZCoreContext context_;
    QZCoreContext::Scope scope_{context_};
};

TEST_F(QZDeviceTest, DeviceWithoutRecordHasTheDefaults) {
    auto device = QZDevice::create();
    EXPECT_EQ(device->location(), QZDevice::kLocationLocal);
    EXPECT_TRUE(device->isOpen());
    EXPECT_EQ(device->name(), "Other device");
    EXPECT_FALSE(device->version());
    EXPECT_FALSE(device->isShareReadonly());
    EXPECT_EQ(device->deviceType(), 0u);
    EXPECT_EQ(device->deviceBindPattern(), 1);
    EXPECT_EQ(device->firmwareVersionType(), 2);
    EXPECT_EQ(device->lightType(), 1);
    EXPECT_TRUE(device->isCanBeShared());
    EXPECT_TRUE(device->isCanBeDeleted());
    EXPECT_TRUE(device->isCanBeRenamed());
    EXPECT_FALSE(device->isNew());
    EXPECT_FALSE(device->isFromServer());
    EXPECT_FALSE(device->subDevices());
    // Switched on and online are separate answers: without a record isOpen is true, yet the status
    // is offline because the device is not online.
    EXPECT_EQ(device->getStatus(), QZDevice::kStatusOffline);
    EXPECT_TRUE(device->isShowConnectButton());
    EXPECT_TRUE(device->isShownInQuickConnectList());
    EXPECT_FALSE(device->isVirtual());
}

TEST_F(QZDeviceTest, RecordFieldsAreCopied) {
    auto device = deviceOf(R"({"did": "1001", "token": "0123456789abcdef", "name": "Desk lamp",
        "model": "a.light.v2", "parent_id": "77", "parent_model": "a.gw.v1", "pid": 3,
        "isOnline": true, "adminFlag": 1, "shareFlag": 0, "resetFlag": 1, "localip": "127.0.0.5",
        "owner": {"userid": 42, "nickname": "Ann"}, "show_mode": 1, "desc": "", "ssid": "home",
        "bssid": "aa:bb", "mac": "a1b2c3d4e5f6", "method": ["x"], "rssi": -40, "permitLevel": 3,
        "longitude": 1.5, "latitude": 2.5, "extra": {"platform": 7}})");
    EXPECT_EQ(device->did(), "1001");
    EXPECT_EQ(device->token(), "0123456789abcdef");
    EXPECT_EQ(device->name(), "Desk lamp");
    EXPECT_EQ(device->model(), "a.light.v2");
    EXPECT_EQ(device->parent_id(), "77");
    EXPECT_EQ(device->parent_model(), "a.gw.v1");
    EXPECT_EQ(device->pid(), 3);
    EXPECT_TRUE(device->isOnline());
    EXPECT_TRUE(device->adminFlag());
    EXPECT_FALSE(device->shareFlag());
    EXPECT_TRUE(device->resetFlag());
    EXPECT_EQ(device->localip(), "127.0.0.5");
    ASSERT_TRUE(device->owner());
    // The owner's id is sent as the number 42 and read as text.
    EXPECT_EQ(device->owner()->userid(), "42");
    EXPECT_EQ(device->showMode(), 1);
    EXPECT_EQ(device->ssid(), "home");
    EXPECT_EQ(device->bssid(), "aa:bb");
    EXPECT_EQ(device->mac(), "a1b2c3d4e5f6");
    EXPECT_EQ(device->method(), json(R"(["x"])"));
    EXPECT_EQ(device->rssi(), -40);
    EXPECT_EQ(device->permitLevel(), 3);
    EXPECT_DOUBLE_EQ(device->longitude(), 1.5);
    EXPECT_DOUBLE_EQ(device->latitude(), 2.5);
    // The platform has no entry of its own in the record; it is taken from inside "extra".
    EXPECT_EQ(device->platform(), 7);
    EXPECT_EQ(device->location(), QZDevice::kLocationCloud);
    // The record is online and has no "prop", so nothing says that the device is switched off.
    EXPECT_EQ(device->getStatus(), QZDevice::kStatusOn);
    // The token stays out of the description.
    EXPECT_EQ(device->description().find("0123456789abcdef"), std::string::npos);
}

TEST_F(QZDeviceTest, LocationFollowsOwnership) {
    // Either flag is enough to make the device a cloud one; it counts as local when neither is
    // set.
    const std::pair<const char*, std::int64_t> cases[] = {
        {R"({"adminFlag": 1, "shareFlag": 0})", QZDevice::kLocationCloud},
        {R"({"adminFlag": 0, "shareFlag": 1})", QZDevice::kLocationCloud},
        {R"({"adminFlag": 1, "shareFlag": 1})", QZDevice::kLocationCloud},
        {R"({"adminFlag": 0, "shareFlag": 0})", QZDevice::kLocationLocal},
    };
    for (const auto& [text, location] : cases) EXPECT_EQ(deviceOf(text)->location(), location) << text;
}

TEST_F(QZDeviceTest, SwitchedOnStateFromTheProperties) {
    // Texts and numbers are read as booleans too, so "off", "0" and 0 switch the device off while
    // "yes" and 2 leave it on. A "prop" that is a list has no "on" entry to read, even if the word
    // stands in it.
    const std::pair<const char*, bool> cases[] = {
        {R"({"isOnline": 1, "prop": {"on": false}})", false},
        {R"({"isOnline": 1, "prop": {"on": true}})", true},
        {R"({"isOnline": 1, "prop": {"on": "1"}})", true},
        {R"({"isOnline": 1, "prop": {"on": "0"}})", false},
        {R"({"isOnline": 1, "prop": {"on": "yes"}})", true},
        {R"({"isOnline": 1, "prop": {"on": "off"}})", false},
        {R"({"isOnline": 1, "prop": {"on": 0}})", false},
        {R"({"isOnline": 1, "prop": {"on": 2}})", true},
        {R"({"isOnline": 1, "prop": {}})", true},
        {R"({"isOnline": 1, "prop": ["on"]})", true},
        {R"({"isOnline": 1})", true},
        // An "on" entry with no boolean reading leaves the device switched on.
        {R"({"isOnline": 1, "prop": {"on": null}})", true},
        {R"({"isOnline": 1, "prop": {"on": {"a": 1}}})", true},
    };
    for (const auto& [text, open] : cases) {
        auto device = deviceOf(text);
        EXPECT_EQ(device->isOpen(), open) << text;
        // Each case is online, so the status depends on the switched-on state alone and
        // kStatusOffline cannot appear.
        EXPECT_EQ(device->getStatus(), open ? QZDevice::kStatusOn : QZDevice::kStatusOff) << text;
    }
}

TEST_F(QZDeviceTest, VersionFromFirmwareAndMcuVersions) {
    // Both parts have to be texts, and an empty mcu_version counts as missing. The number 123 is
    // not turned into text here, although a numeric did is.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"extra": {"fw_version": "1.2.3", "mcu_version": "0045"}})", "1.2.3.0045"},
        {R"({"extra": {"fw_version": "1.2.3", "mcu_version": ""}})", std::nullopt},
        {R"({"extra": {"fw_version": "1.2.3"}})", std::nullopt},
        {R"({"extra": {"fw_version": 123, "mcu_version": "0045"}})", std::nullopt},
        {R"({"extra": "1.2.3"})", std::nullopt},
    };
    for (const auto& [text, version] : cases) EXPECT_EQ(deviceOf(text)->version(), version) << text;
}

TEST_F(QZDeviceTest, ReadOnlyShareIsBitFiveOfThePermitLevel) {
    // Bit five has the value 32. 31 has the five lower bits set but not this one, while 96 is 64 +
    // 32 and 33 is 32 + 1, so other bits must not matter.
    const std::pair<std::int64_t, bool> cases[] = {{32, true}, {31, false}, {96, true}, {0, false}, {33, true}};
    for (const auto& [level, readonly] : cases) {
        auto data = std::make_shared<QZDataDevice>();
        data->setPermitLevel(level);
        EXPECT_EQ(QZDevice::create(data)->isShareReadonly(), readonly) << level;
    }
}

TEST_F(QZDeviceTest, StatusTexts) {
    // The cases follow the order of the decision: the cloud's own text first, then ownership, then
    // online or offline. A device with neither flag is shown as nearby, and the owner's name is
    // added for a shared device when the nickname is not empty.
    const std::pair<const char*, const char*> cases[] = {
        // A status text from the cloud wins, also for a shared device.
        {R"({"desc": "Heating", "shareFlag": 1, "isOnline": 1, "owner": {"nickname": "Ann"}})", "Heating"},
        {R"({"adminFlag": 1, "isOnline": 1})", "Online"},
        {R"({"adminFlag": 1, "isOnline": 0})", "Offline"},
        {R"({"isOnline": 1})", "Nearby"},
        {R"({"shareFlag": 1, "isOnline": 1, "owner": {"nickname": "Ann"}})", "Online shared by Ann"},
        {R"({"shareFlag": 1, "isOnline": 0, "owner": {"nickname": "Ann"}})", "Offline shared by Ann"},
        {R"({"shareFlag": 1, "isOnline": 1, "owner": {"nickname": ""}})", "Online"},
        {R"({"shareFlag": 1, "isOnline": 1})", "Online"},
    };
    for (const auto& [text, status] : cases) EXPECT_EQ(deviceOf(text)->getStatusDescription(), status) << text;
}

TEST_F(QZDeviceTest, TextsWithoutAnEntryStandForTheirKeys) {
    // Opened while the fixture's sandbox is still in place, and it takes over the string lookups
    // until the end of this test.
    ombrik::test::Sandbox bare;  // no strings table
    auto device = deviceOf(R"({"adminFlag": 1, "isOnline": 1})");
    EXPECT_EQ(device->getStatusDescription(), "mydevice.label.online");
    EXPECT_EQ(QZDevice::create()->name(), "others");
    EXPECT_EQ(device->lightStatusAfterReset(), "devcnnt.checklight.status.flicker.yellow");
}

TEST_F(QZDeviceTest, MacTextInColonFormReversed) {
    // The text is cut into pairs, and the pairs change order, not the digits within them: the last
    // pair "f6" comes first as "F6". Twelve digits are needed, so eleven give nothing, and
    // whatever follows the twelfth is ignored: "ff" in the fourth case does not appear.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"a1b2c3d4e5f6", "F6:E5:D4:C3:B2:A1"},
        {"0a1b2c3d4e5f", "5F:4E:3D:2C:1B:0A"},
        {"a0b1c2d3e4f5", "F5:E4:D3:C2:B1:A0"},
        {"a1b2c3d4e5f6ff", "F6:E5:D4:C3:B2:A1"},
        {"a1b2c3d4e5f", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [mac, colon] : cases) EXPECT_EQ(QZDevice::macString2ColonSprMacString(mac), colon) << mac;
}

TEST_F(QZDeviceTest, ResetPagesFollowTheAccountsRegion) {
    auto device = deviceOf(R"({"model": "a.plug.v3"})");
    // No account, and an account outside China without a country code: "sg".
    EXPECT_EQ(device->normalResetPageUrl(), "http://sg.home.example.test/device/reset?model=a.plug.v3");
    auto account = std::make_shared<QZAccount>();
    // An empty country code is treated like a missing account and leads to "sg" as well.
    account->setCountryCode(std::string());
    QZPassportManager::sharedSingleton()->setCurrentAccount(account);
    EXPECT_EQ(device->safeModeResetPageUrl(), "http://sg.home.example.test/device/safemode?model=a.plug.v3");
    // The account is changed in place after it was made current. The address is worked out on each
    // call, so the same device gives a new host at once.
    account->setCountryCode(std::string("in"));
    EXPECT_EQ(device->normalResetPageUrl(), "http://in.home.example.test/device/reset?model=a.plug.v3");
    account->setCountryCode(std::string("cn"));
    EXPECT_EQ(device->normalResetPageUrl(), "http://home.example.test/device/reset?model=a.plug.v3");
    // With "cn" the host has no region prefix. A device without a model still gets a full address,
    // with an empty model at its end.
    EXPECT_EQ(QZDevice::create()->normalResetPageUrl(), "http://home.example.test/device/reset?model=");
    EXPECT_EQ(device->quickConnectGuideVideoUrl(), "http://home.example.test/faq.html");
}

TEST_F(QZDeviceTest, ChangeNotificationCarriesDidAndType) {
    std::vector<Value> seen;
    // The list is checked straight after posting, with no waiting, so this test relies on the
    // callback running before the post returns.
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        nullptr, QZDevice::kNotificationDeviceControllSucceed, nullptr, nullptr,
        [&](const platform::Notification& n) {
            EXPECT_EQ(n.sender, nullptr);
            seen.push_back(n.userInfo);
        });
    deviceOf(R"({"did": "D1"})")->sendDeviceControllSucceedNotificationWithType(QZDevice::kControllTypeRename);
    // A device without a did posts nothing.
    QZDevice::create()->sendDeviceControllSucceedNotificationWithType(QZDevice::kControllTypeDelete);
    // The callback writes to a local variable by reference, so it has to be removed before the
    // test can leave, and the check below may leave early.
    platform::NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_EQ(seen.size(), 1u);
    // The rename type travels as its number, 2, next to the did.
    EXPECT_EQ(seen[0], json(R"({"QZNotificationKey_DeviceId": "D1", "QZNotificationKey_DeviceControllType": 2})"));
}

TEST_F(QZDeviceTest, SavedStatusLivesInTheStandardDefaults) {
    auto device = deviceOf(R"({"did": "D7"})");
    EXPECT_TRUE(device->restoreStatus().isNull());
    device->saveStatus(json(R"({"mode": 2})"));
    // Saving a null value does not erase the earlier status; the read below still finds mode 2.
    device->saveStatus(Value());  // none leaves it
    EXPECT_EQ(device->restoreStatus(), json(R"({"mode": 2})"));
    // The key is "extraInfo_" followed by the did, so devices with different dids do not share a
    // saved status.
    EXPECT_EQ(platform::UserDefaults::standardUserDefaults()->objectForKey("extraInfo_D7"), json(R"({"mode": 2})"));
    EXPECT_TRUE(deviceOf(R"({"did": "D8"})")->restoreStatus().isNull());
}

TEST_F(QZDeviceTest, DerivedAnswers) {
    auto a = deviceOf(R"({"did": "AbC", "model": "a.plug.x"})");
    auto b = deviceOf(R"({"did": "abc", "model": "a.plug.x12"})");
    EXPECT_FALSE(a->isSameWithDevice(b));  // exact case
    // A bare record can be compared as well as a device, and the did decides: the model is missing
    // here and does not matter.
    EXPECT_TRUE(a->isSameWithDevice(record(R"({"did": "AbC"})")));
    EXPECT_TRUE(a->isBaseModel());
    // An "x" at the start of the last part is not enough: "a.plug.x" is a base model and
    // "a.plug.x12" is not.
    EXPECT_FALSE(b->isBaseModel());
    EXPECT_EQ(a->bleDeviceUniqueID(), "AbC");
    EXPECT_FALSE(deviceOf(R"({"adminFlag": 1})")->isShowConnectButton());
    EXPECT_EQ(a->guideImageNameOfOnline(true), "device_guide_unknown_on");
    EXPECT_EQ(a->guideImageNameOfOnline(false), "device_guide_unknown_off");
    EXPECT_EQ(a->maxFirmwareUpdateFailCount(), 10);
}

// A model class with hooks of its own.
class VirtualLamp : public QZDevice {
public:
    std::uint64_t getDeviceType() const override { return 4; }
    std::string defaultName() const override { return "Lamp"; }
    // Returning the stored value lets the test below run through categories with setCategory.
    std::int64_t category() const override { return storedCategory(); }
};

TEST_F(QZDeviceTest, HooksOfTheActualClassShapeTheDefaults) {
    // A virtual call made inside the QZDevice constructor would reach the base versions, so the
    // type 4 and the name "Lamp" show that the defaults are taken from the finished object's own
    // class.
    auto lamp = QZDevice::create<VirtualLamp>();
    EXPECT_EQ(lamp->deviceType(), 4u);
    EXPECT_EQ(lamp->name(), "Lamp");
    // Categories 0, 1 and 6 are shown in the quick connect list; the other values tried, -1 among
    // them, are not. Category 5 alone makes the device virtual.
    const std::pair<std::int64_t, bool> quick[] = {{0, true}, {1, true}, {2, false}, {5, false},
                                                    {6, true}, {7, false}, {8, false}, {-1, false}};
    for (const auto& [category, shown] : quick) {
        lamp->setCategory(category);
        EXPECT_EQ(lamp->isShownInQuickConnectList(), shown) << category;
        EXPECT_EQ(lamp->isVirtual(), category == 5) << category;
    }
    // The base class does not read the stored category.
    auto plain = QZDevice::create();
    plain->setCategory(5);
    EXPECT_FALSE(plain->isVirtual());
}

TEST_F(QZDeviceTest, InitAgainKeepsIdentityAndDerivesTheDefaults) {
    auto device = QZDevice::create();
    device->setDid(std::string("55"));
    device->setModel(std::string("a.fan.v1"));
    device->setName(std::string("Fan"));
    device->setAdminFlag(true);
    // No flag leads to this value, so it must be gone after init, which works the location out
    // again from adminFlag.
    device->setLocation(7);
    device->init();
    EXPECT_EQ(device->did(), "55");
    EXPECT_EQ(device->model(), "a.fan.v1");
    EXPECT_EQ(device->name(), "Fan");
    EXPECT_EQ(device->location(), QZDevice::kLocationCloud);
}

TEST_F(QZDeviceTest, ManagersAreMadeOnFirstUseAndAfreshAfterInitAgain) {
    auto device = deviceOf(R"({"did": "77", "model": "a.plug.v1", "name": "Plug", "adminFlag": 1})");
    ASSERT_TRUE(device);
    (void)device->description();
    (void)device->getStatusDescription();
    // Asking for the description or the status text must not create the manager as a side effect.
    EXPECT_FALSE(device->hasLocalDeviceRPCManager());

    // Binding goes through the bind manager, which speaks through its own
    // connection: the device still has no local manager of its own.
    auto binder = device->deviceBindManager();
    ASSERT_TRUE(binder);
    EXPECT_EQ(binder->device(), device);
    EXPECT_EQ(device->deviceBindManager(), binder);
    EXPECT_FALSE(device->hasLocalDeviceRPCManager());

    auto local = device->localDeviceRPCManager();
    ASSERT_TRUE(local);
    EXPECT_TRUE(device->hasLocalDeviceRPCManager());
    // The device hands the manager out as a general channel, so a cast is needed to reach its
    // identity.
    auto manager = std::dynamic_pointer_cast<QZLocalDeviceRpcManager>(local);
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->managerIdentify(), QZDevice::kLocalRpcManagerIdentify);
    EXPECT_EQ(device->localDeviceRPCManager(), local);

    // Init again starts both afresh.
    device->init();
    EXPECT_FALSE(device->hasLocalDeviceRPCManager());
    // The old manager is still held by the local variable, so a new one cannot be placed at the
    // same address and the comparison is reliable. The same goes for binder on the next line.
    EXPECT_NE(device->localDeviceRPCManager(), local);
    EXPECT_NE(device->deviceBindManager(), binder);
    EXPECT_EQ(device->deviceBindManager()->device(), device);
}

TEST_F(QZDeviceTest, FirstUseFromTwoThreadsMakesOneManagerOfEachKind) {
    // A clash on first use depends on timing, so it is tried twenty times with a fresh device,
    // because a device that already has its managers no longer tests anything.
    for (int round = 0; round < 20; ++round) {
        auto device = deviceOf(R"({"did": "78", "model": "a.plug.v1", "adminFlag": 1})");
        ASSERT_TRUE(device);
        std::atomic<int> ready{0};
        std::shared_ptr<QZLocalRpcChannel> local[2];
        std::shared_ptr<QZDeviceBindManager> binder[2];
        auto use = [&](int i) {
            // Each thread reports in and waits for the other, so that both reach the first use at
            // nearly the same moment.
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
            // Each thread writes to its own slot, and the slots are read after both joins, so the
            // arrays need no lock.
            local[i] = device->localDeviceRPCManager();
            binder[i] = device->deviceBindManager();
        };
        std::thread first(use, 0);
        std::thread second(use, 1);
        first.join();
        second.join();
        // This may leave the test early, so it has to come after both joins: destroying a thread
        // that is still joinable ends the program.
        ASSERT_TRUE(local[0] && binder[0]);
        EXPECT_EQ(local[0], local[1]);
        EXPECT_EQ(binder[0], binder[1]);
        // A later call must find the manager the threads agreed on, not make another.
        EXPECT_EQ(device->localDeviceRPCManager(), local[0]);
    }
}

}  // namespace

namespace {

TEST_F(QZDeviceTest, ConnectHelpTextsFollowTheDevicesLightAndFirmwareTypes) {
    auto device = QZDevice::create();
    for (std::int64_t status = 0; status <= 3; ++status) {
        // The expected values are asked for with firmware type 2 and light type 1, which are the
        // defaults of a device without a record.
        EXPECT_EQ(device->lightDescriptionOfConnectStatus(status),
                  QZDeviceLightManager::getLightStatusOfConnectStatus(status, 2, 1))
            << status;
        EXPECT_EQ(device->connectFaqOfConnectStatus(status),
                  QZDeviceLightManager::getDeviceConnectFaqOfConnectStatus(status, 2))
            << status;
        // Both types are changed so that an answer that ignored the device's own settings and used
        // fixed ones would be noticed.
        device->setFirmwareVersionType(1);
        device->setLightType(0);
        EXPECT_EQ(device->lightDescriptionOfConnectStatus(status),
                  QZDeviceLightManager::getLightStatusOfConnectStatus(status, 1, 0))
            << status;
        EXPECT_EQ(device->connectFaqOfConnectStatus(status),
                  QZDeviceLightManager::getDeviceConnectFaqOfConnectStatus(status, 1))
            << status;
        // Puts the two types back to 2 and 1. Without this the next round would start with 1 and 0
        // and fail its first comparison.
        device->init();
    }
}

}  // namespace
