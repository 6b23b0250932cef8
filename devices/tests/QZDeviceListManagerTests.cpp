/*
 * Tests the manager that merges the cloud's device list with the devices found on the local
 * network. A reply's records are merged with local devices, local TVs and the dids of newly
 * connected devices, and the result yields addresses, locations, parent links, counts and lookups.
 * The work draws on shared state, namely the factory's tables, the handler queue and the
 * local-network list, so the fixture resets it around each test. Some tests call the static merge
 * with lists of their own, others send a reply through the manager and watch what it announces.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Ivok/IvokDevice.h"
#include "Ivok/QZBonjourDeviceListManager.h"
#include "Ivok/QZHandlerQueue.h"
#include "devices/QZDevFactory.h"
#include "devices/QZDevice.h"
#include "devices/QZDeviceListManager.h"
#include "core/QZCoreContext.h"
#include "devices/QZIvokDevice.h"
#include "platform/Clock.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "testing/ManualTime.h"
#include "testing/Sandbox.h"

namespace {

using platform::Value;
using Devices = std::vector<std::shared_ptr<QZDevice>>;

// Meant for literals that are a valid JSON list: the parse result and the list are used without a
// check.
std::vector<std::shared_ptr<QZDataDevice>> records(const char* list) {
    std::vector<std::shared_ptr<QZDataDevice>> out;
    const Value parsed = Value::fromJson(list).value();
    for (const auto& entry : *parsed.asList()) out.push_back(QZDataDevice::dataWithJSONObject(entry));
    return out;
}

// Makes a device through the same factory call that serves real finds, always with one model. A
// missing did and an empty address are separate cases, and both are used below.
std::shared_ptr<QZDevice> lanDevice(std::optional<std::string> did, std::optional<std::string> ip,
                                    std::optional<std::string> name = std::nullopt) {
    return QZDevFactory::deviceFromIvokDevice(IvokDevice{std::move(did), std::move(name), "a.lan.v1", std::move(ip)});
}

std::vector<std::string> didsOf(const Devices& devices) {
    std::vector<std::string> out;
    // A device without a did still takes a place in the result, so positions and length match the
    // device list.
    for (const auto& d : devices) out.push_back(d->did().value_or("(none)"));
    return out;
}

// A TV model whose class answers type 27.
class TestTV : public QZDevice {
public:
    std::uint64_t getDeviceType() const override { return 27; }
};

class QZDeviceListManagerTest : public ombrik::test::SandboxTest {
protected:
    // A core context of the test's own: a fresh local-network list.
    QZCoreContext context_;
    // Refers to `context_` and is declared after it. Members are destroyed in reverse order, so
    // the scope ends while the context still exists.
    QZCoreContext::Scope installed_{context_};

    void SetUp() override {
        QZDevFactory::unregisterAllDevices();
        QZDevFactory::removeAllDefinedClasses();
        manager_ = QZDeviceListManager::initWithManagerIdentify(QZDeviceListManager::kManagerIdentify);
    }
    void TearDown() override {
        // Found devices are asked for their tokens: no such exchange outlives
        // the test.
        QZHandlerQueue::sharedInstance()->cancelAllOperations();
        // Cancelled operations may need the loop to finish, so it runs until the queue is empty,
        // for at most 5 seconds. The local list and the factory's tables are cleared only after
        // that, so that no late exchange works on them.
        platform::RunLoop::main()->runUntil([] { return QZHandlerQueue::sharedInstance()->operationCount() == 0; },
                                            5.0);
        QZBonjourDeviceListManager::sharedManager()->refresh();
        QZDevFactory::unregisterAllDevices();
        QZDevFactory::removeAllDefinedClasses();
        manager_.reset();
        // Runs what is still queued for the main loop, so that it is not left for the next test.
        platform::RunLoop::main()->runUntilIdle();
    }

    // Takes the path of a successful reply, so the manager adds its own local devices and newly
    // connected dids. Tests that call mergeDevices directly pass these lists themselves.
    void merge(const char* list) {
        QZGetDeviceListResponse response;
        response.setResult(records(list));
        manager_->disposeSucceedResponse(response);
    }

    // Collects the codes the manager announces.
    std::vector<std::int64_t> announced(const std::function<void()>& work) {
        std::vector<std::int64_t> codes;
        auto& center = platform::NotificationCenter::defaultCenter();
        auto token = center.addObserver(nullptr, manager_->notificationNameForUIUpdate(), nullptr, nullptr,
                                        [&](const platform::Notification& n) {
                                            // The manager posts without a sender, so observers
                                            // have to tell managers apart by the notification's
                                            // name.
                                            EXPECT_EQ(n.sender, nullptr);
                                            // -999 marks a notification without a code, so that it
                                            // cannot pass for the 0 the tests expect.
                                            codes.push_back(n.userInfo.getInt("QZNotificationKey_ResponseCode").value_or(-999));
                                        });
        // Only announcements made while `work` runs are collected. Work that depends on the main
        // loop must therefore run the loop itself.
        work();
        // The observer holds a reference to `codes`, so it must be removed before this function
        // returns.
        center.removeObserver(token);
        return codes;
    }

    std::shared_ptr<QZDeviceListManager> manager_;
};

// For AbC1 the address found locally replaces the one the cloud sent, while y3, which was not
// found locally, stays a cloud device.
TEST_F(QZDeviceListManagerTest, LocalNetworkDevicesLendTheirAddress) {
    auto list = QZDeviceListManager::mergeDevices(
        records(R"([{"did": "AbC1", "adminFlag": 1, "localip": "10.9.9.9"},
                    {"did": "x2", "adminFlag": 1, "localip": "127.0.0.20"},
                    {"did": "y3", "adminFlag": 1}])"),
        {lanDevice("abc1", "127.0.0.11"), lanDevice("ABC1", "127.0.0.12"), lanDevice("X2", "")}, {}, {});
    ASSERT_EQ(list.size(), 3u);
    // Letter case aside the dids match; only the first match counts.
    EXPECT_EQ(list[0]->location(), QZDevice::kLocationLocal);
    EXPECT_EQ(list[0]->localip(), "127.0.0.11");
    // An empty local address still makes the device local and keeps its own.
    EXPECT_EQ(list[1]->location(), QZDevice::kLocationLocal);
    EXPECT_EQ(list[1]->localip(), "127.0.0.20");
    EXPECT_EQ(list[2]->location(), QZDevice::kLocationCloud);
    // Being found locally changes the location but not the origin: a record from the reply stays
    // marked as coming from the server.
    for (const auto& d : list) EXPECT_TRUE(d->isFromServer());
}

// Two missing dids must not count as equal. Otherwise a record without a did would take the
// address of an unrelated local device that also lacks one.
TEST_F(QZDeviceListManagerTest, DeviceWithoutDidIsNeverMatched) {
    auto list = QZDeviceListManager::mergeDevices(records(R"([{"adminFlag": 1, "name": "no did"}])"),
                                                  {lanDevice(std::nullopt, "127.0.0.11")},
                                                  {lanDevice(std::nullopt, "127.0.0.12")}, {"x"});
    // The two entries are the record and the device from the third list. The unmatched device of
    // the second list is not added, since that list only lends addresses to records.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->location(), QZDevice::kLocationCloud);
    EXPECT_FALSE(list[0]->isNew());
    // The local-only TV without a did is appended beside it.
    EXPECT_EQ(list[1]->localip(), "127.0.0.12");
    EXPECT_FALSE(QZDeviceListManager::isSameDid(std::nullopt, std::nullopt));
    merge(R"([{"adminFlag": 1}])");
    EXPECT_EQ(manager_->getDeviceWithId(std::nullopt), nullptr);
    // An empty did is not a missing one. This finds nothing because the only device has no did,
    // while the test of many lookups does find a device whose did is an empty text.
    EXPECT_EQ(manager_->getDeviceWithId(std::string()), nullptr);
}

// A link needs a parent_id equal to another device's did and a parent_model that fits that
// device's model, both without regard to letter case. s1 names 345 and GATEWAY and so hangs on
// a.gateway.x3; s4 names 345 as well, but plug does not fit that model.
TEST_F(QZDeviceListManagerTest, SubDevicesHangOnTheGatewayWhoseDidIsTheirParentId) {
    auto list = QZDeviceListManager::mergeDevices(
        records(R"([{"did": "1234567", "model": "a.gateway.x3"},
                    {"did": "345", "model": "a.gateway.x3"},
                    {"did": "GW9", "model": "b.gateway.v1"},
                    {"did": "s1", "model": "a.sensor.v1", "parent_id": "345", "parent_model": "GATEWAY"},
                    {"did": "s2", "model": "a.sensor.v1", "parent_id": "gw9", "parent_model": "gateway"},
                    {"did": "s3", "model": "a.sensor.v1", "parent_id": "404", "parent_model": "gateway"},
                    {"did": "s4", "model": "a.sensor.v1", "parent_id": "345", "parent_model": "plug"},
                    {"did": "s5", "model": "a.sensor.v1", "parent_id": "345", "parent_model": ""},
                    {"did": "s6", "model": "a.self.v1", "parent_id": "s6", "parent_model": "self"},
                    {"did": "GW9", "model": "c.gateway.v2"}])"),
        {}, {}, {});
    ASSERT_EQ(list.size(), 10u);
    // Every device stays an entry of the list.
    EXPECT_EQ(didsOf(list), (std::vector<std::string>{"1234567", "345", "GW9", "s1", "s2", "s3", "s4", "s5", "s6", "GW9"}));
    // A did that merely contains the parent id is no parent.
    EXPECT_FALSE(list[0]->subDevices());
    ASSERT_TRUE(list[1]->subDevices());
    EXPECT_EQ(didsOf(*list[1]->subDevices()), (std::vector<std::string>{"s1"}));
    // Of two candidates the first in reply order takes it.
    ASSERT_TRUE(list[2]->subDevices());
    EXPECT_EQ(didsOf(*list[2]->subDevices()), (std::vector<std::string>{"s2"}));
    EXPECT_FALSE(list[9]->subDevices());
    // No parent in the reply, a parent model that does not match, no parent
    // model, and a device naming itself: no parent link.
    for (std::size_t i = 3; i < 9; ++i) EXPECT_FALSE(list[i]->subDevices()) << i;
}

TEST_F(QZDeviceListManagerTest, LocalOnlyTVsAreAppendedAndCountedAsOther) {
    QZDevFactory::defineDeviceClass(std::make_shared<const QZDeviceClass>(
        QZDeviceClass{"TestTV", 27, nullptr, [] { return std::make_shared<TestTV>(); }}));
    QZDevFactory::registerDeviceModelId("a.tv.v1", "TestTV", false);
    // TV1 is in the reply as tv1, so it must not be added a second time. TV2 is known only locally
    // and goes behind the reply's records.
    auto listedTV = QZDevFactory::deviceFromIvokDevice(IvokDevice{"TV1", "Hall TV", "a.tv.v1", "127.0.0.31"});
    auto newTV = QZDevFactory::deviceFromIvokDevice(IvokDevice{"TV2", "Den TV", "a.tv.v1", "127.0.0.32"});
    EXPECT_EQ(newTV->name(), "Den TV");
    EXPECT_EQ(newTV->pid(), 2);

    auto list = QZDeviceListManager::mergeDevices(
        records(R"([{"did": "tv1", "adminFlag": 1, "name": "Hall"}, {"did": "p1", "shareFlag": 1}])"), {},
        {listedTV, newTV}, {});
    EXPECT_EQ(didsOf(list), (std::vector<std::string>{"tv1", "p1", "TV2"}));
    // Compares pointers: the local device object itself enters the list, not a copy of it.
    EXPECT_EQ(list[2], newTV);
    EXPECT_EQ(list[2]->location(), QZDevice::kLocationLocal);
}

// The groups may overlap. c has both flags and counts as bound and as shared, so the groups a and
// c, b and c, d and e add up to 6 for a total of 5. Other means that neither flag is set.
TEST_F(QZDeviceListManagerTest, CountsAndDerivedLists) {
    merge(R"([{"did": "a", "adminFlag": 1}, {"did": "b", "shareFlag": 1}, {"did": "c", "adminFlag": 1, "shareFlag": 1},
              {"did": "d"}, {"did": "e"}])");
    EXPECT_EQ(manager_->totalDeviceNum(), 5);
    EXPECT_EQ(manager_->bindedDeviceNum(), 2);
    EXPECT_EQ(manager_->sharedDeviceNum(), 2);
    EXPECT_EQ(manager_->otherDeviceNum(), 2);
    EXPECT_EQ(didsOf(manager_->getBindedDeviceList()), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(didsOf(manager_->getUnbindedAndUnsharedDeviceList()), (std::vector<std::string>{"d", "e"}));
    // An empty reply is a real answer and replaces the old list, so the counts fall back to 0.
    merge("[]");
    EXPECT_EQ(manager_->totalDeviceNum(), 0);
    EXPECT_TRUE(manager_->getBindedDeviceList().empty());
}

// Two dids in this list differ in letter case only. The lookup returns the first of them, and it
// returns the list's own object.
TEST_F(QZDeviceListManagerTest, LookupIgnoresCase) {
    merge(R"([{"did": "Lumi.ABC", "adminFlag": 1}, {"did": "lumi.abc", "adminFlag": 1}, {"did": "7"}])");
    auto found = manager_->getDeviceWithId(std::string("LUMI.abc"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found, manager_->getDataList()->at(0));
    EXPECT_EQ(manager_->getDeviceWithId(std::string("8")), nullptr);
}

// The answer has one place for each did asked, in the same order: null where nothing matches, and
// the same device twice for the repeated 7. Each place must agree with a single lookup, so a
// change to how one of them compares dids has to be made in both.
TEST_F(QZDeviceListManagerTest, ManyLookupsAtOnceFindWhatSingleLookupsFind) {
    merge(R"([{"did": "Lumi.ABC"}, {"did": "lumi.abc"}, {"model": "no.did"}, {"did": "7"}, {"did": "É1"},
              {"did": "é1"}, {"did": ""}])");
    const std::vector<std::optional<std::string>> dids = {
        std::string("LUMI.abc"), std::string("lumi.abc"), std::string("7"), std::nullopt, std::string("8"),
        std::string("É1"),       std::string("é1"),       std::string(""),  std::string("7"), std::string("lumi.ab")};
    const auto found = manager_->getDevicesWithIds(dids);
    ASSERT_EQ(found.size(), dids.size());
    for (std::size_t i = 0; i < dids.size(); ++i) {
        EXPECT_EQ(found[i], manager_->getDeviceWithId(dids[i])) << dids[i].value_or("(none)");
    }
    // The first of two dids that differ in case only; the non-ASCII case is
    // not folded; an empty did is a did.
    const auto& list = *manager_->getDataList();
    EXPECT_EQ(found[0], list.at(0));
    // lumi.abc is spelled exactly like the second entry, yet the first one, Lumi.ABC, wins. An
    // exact match has no precedence over an earlier one that differs in case.
    EXPECT_EQ(found[1], list.at(0));
    EXPECT_EQ(found[5], list.at(4));
    EXPECT_EQ(found[6], list.at(5));
    EXPECT_EQ(found[7], list.at(6));
    EXPECT_EQ(found[3], nullptr);
    EXPECT_EQ(found[4], nullptr);
    EXPECT_TRUE(manager_->getDevicesWithIds({}).empty());
}

TEST_F(QZDeviceListManagerTest, ConnectedNewDevicesAreMarked) {
    // n1 counts as the same did as N1, so the list keeps the first spelling and does not grow. A
    // missing did is ignored.
    manager_->addNewConnectedDevice(std::string("N1"));
    manager_->addNewConnectedDevice(std::string("n1"));
    manager_->addNewConnectedDevice(std::nullopt);
    EXPECT_EQ(manager_->connectedNewDeviceIdList(), (std::vector<std::string>{"N1"}));
    // The mark is set while a reply is merged, so the dids have to be added before the merge.
    merge(R"([{"did": "n1"}, {"did": "n2"}])");
    EXPECT_TRUE(manager_->getDeviceWithId(std::string("n1"))->isNew());
    EXPECT_FALSE(manager_->getDeviceWithId(std::string("n2"))->isNew());
    manager_->delNewConnectedDevice(std::string("N1"));
    EXPECT_TRUE(manager_->connectedNewDeviceIdList().empty());
}

// Repeats the merge rules through the shared list, where the manager itself has to sort out which
// local devices lend an address and which are TVs to append.
TEST_F(QZDeviceListManagerTest, MergeReadsTheSharedLocalNetworkList) {
    auto& lan = *QZBonjourDeviceListManager::sharedManager();
    lan.foundNewDevice(IvokDevice{"L1", "lamp", "a.lamp.v1", "127.0.0.41"}, false);
    ASSERT_EQ(lan.dataListSnapshot().size(), 1u);
    EXPECT_EQ(lan.dataListSnapshot()[0]->location(), QZDevice::kLocationLocal);
    EXPECT_EQ(manager_->localDids(), (std::vector<std::string>{"L1"}));
    QZDevFactory::defineDeviceClass(std::make_shared<const QZDeviceClass>(
        QZDeviceClass{"TestTV", 27, nullptr, [] { return std::make_shared<TestTV>(); }}));
    QZDevFactory::registerDeviceModelId("a.tv.v1", "TestTV", false);
    // Unlike the lamp L1, this TV is missing from the reply below, so it can only get into the
    // result by being appended.
    lan.foundNewDevice(IvokDevice{"TV9", "Hall TV", "a.tv.v1", "127.0.0.42"}, false);

    merge(R"([{"did": "l1", "adminFlag": 1}])");
    EXPECT_EQ(manager_->getDeviceWithId(std::string("L1"))->localip(), "127.0.0.41");
    EXPECT_EQ(manager_->getDeviceWithId(std::string("L1"))->location(), QZDevice::kLocationLocal);
    // The local-only TV follows the cloud's devices and counts as other.
    EXPECT_EQ(didsOf(*manager_->getDataList()), (std::vector<std::string>{"l1", "TV9"}));
    EXPECT_EQ(manager_->otherDeviceNum(), 1);
    EXPECT_EQ(manager_->bindedDeviceNum(), 1);
}

TEST_F(QZDeviceListManagerTest, FullListRequestCarriesLocalDidsAndTheCameraWindow) {
    // Keeps the time fixed, so that the ages below are exact and do not grow between setting the
    // camera's time and building the request.
    ombrik::test::ManualTime clock(1'800'000'000.0);
    auto request = std::dynamic_pointer_cast<QZGetDeviceListRequest>(manager_->packageRefreshRequest(0));
    ASSERT_TRUE(request);
    // With nothing found locally the did list is absent from the request, not present and empty.
    EXPECT_FALSE(request->localDidList());
    EXPECT_FALSE(request->checkMoreWifi());
    // The full list's records are made while its reply is read; a refresh of
    // some devices only announces, and reads its reply whole.
    EXPECT_TRUE(request->readsRecordsAside());
    EXPECT_FALSE(manager_->packageRefreshSomeDevicesRequest({"1"})->readsRecordsAside());
    // The window is open for ages below 300 seconds: 299.9 sends the flag and 300.0 does not.
    // There is no lower limit, so an age of -5, a time ahead of the clock, still counts as inside.
    const std::pair<double, bool> cases[] = {{299.9, true}, {300.0, false}, {0.0, true}, {-5.0, true}, {1000.0, false}};
    for (const auto& [age, sent] : cases) {
        manager_->setConnectCameraTs(clock.now() - age);
        auto r = std::dynamic_pointer_cast<QZGetDeviceListRequest>(manager_->packageRefreshRequest(0));
        EXPECT_EQ(r->checkMoreWifi(), sent) << age;
    }
    QZBonjourDeviceListManager::sharedManager()->foundNewDevice(IvokDevice{"L1", "lamp", "a.lamp.v1", "127.0.0.41"}, false);
    // A request takes the local dids at the moment it is packaged, so a new one is needed after L1
    // was found.
    request = std::dynamic_pointer_cast<QZGetDeviceListRequest>(manager_->packageRefreshRequest(0));
    EXPECT_EQ(request->localDidList(), (std::vector<std::string>{"L1"}));
}

TEST_F(QZDeviceListManagerTest, DeleteAndCancelShareDropTheDevice) {
    merge(R"([{"did": "a", "adminFlag": 1}, {"did": "b", "shareFlag": 1}, {"did": "c", "adminFlag": 1}])");
    // Posts the notification of a successful device control and then runs the main loop until
    // idle, so that the manager's reaction falls within the time in which `announced` collects
    // codes.
    auto post = [](const char* did, std::int64_t type) {
        Value info = Value::dictionary();
        info.set("QZNotificationKey_DeviceId", did);
        info.set("QZNotificationKey_DeviceControllType", platform::Value(type));
        platform::NotificationCenter::defaultCenter().post(QZDevice::kNotificationDeviceControllSucceed, nullptr, info);
        platform::RunLoop::main()->runUntilIdle();
    };
    // B matches the listed b, letter case aside. The device leaves the list and the counts are
    // lowered without a new reply from the cloud.
    EXPECT_EQ(announced([&] { post("B", QZDevice::kControllTypeCancelShare); }), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(didsOf(*manager_->getDataList()), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(manager_->sharedDeviceNum(), 0);
    EXPECT_EQ(announced([&] { post("a", QZDevice::kControllTypeDelete); }), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(manager_->bindedDeviceNum(), 1);
    // A rename keeps the device; a delete of an unknown did changes nothing;
    // both still announce 0.
    EXPECT_EQ(announced([&] { post("c", QZDevice::kControllTypeRename); }), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(announced([&] { post("zz", QZDevice::kControllTypeDelete); }), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(didsOf(*manager_->getDataList()), (std::vector<std::string>{"c"}));
    EXPECT_EQ(manager_->totalDeviceNum(), 1);
}

TEST_F(QZDeviceListManagerTest, PresetsAreReplayedWithTheirBaseModels) {
    // In the four-argument form the third argument asks for the base model and the fourth keeps
    // the registration as a preset. Here only the exact model is entered for now, but it is
    // remembered for the replay.
    EXPECT_TRUE(QZDeviceListManager::registerDeviceModelId("a.plug.x1", "Plug", false, true));
    EXPECT_FALSE(QZDevFactory::isModelIdRegistered("a.plug.x", false));
    // In this shorter form the base b.lamp.v is entered although the third argument is false, so
    // that argument does not mean what it means in the four-argument form.
    EXPECT_TRUE(QZDeviceListManager::registerDeviceModelId("b.lamp.v2", "Lamp", false));  // base and preset
    EXPECT_TRUE(QZDevFactory::isModelIdRegistered("b.lamp.v", false));
    EXPECT_TRUE(QZDeviceListManager::registerDeviceModelId("c.fan.v1", "Fan", false, false));  // not a preset
    EXPECT_FALSE(QZDeviceListManager::registerDeviceModelId("", "Fan", true, true));

    // The replay starts over from the presets. c.fan.v1 disappears because it was not kept as one,
    // and a.plug.x appears although the first registration had left the base out.
    QZDeviceListManager::reRegisterPresetModels();
    EXPECT_EQ(QZDevFactory::deviceClasses(), (std::map<std::string, std::string>{{"a.plug.x1", "Plug"},
                                                                                  {"a.plug.x", "Plug"},
                                                                                  {"b.lamp.v2", "Lamp"},
                                                                                  {"b.lamp.v", "Lamp"}}));
    // Unregistering has to forget the preset as well; if only the registry entry went, the next
    // replay would bring a.plug.x1 and its base back.
    EXPECT_TRUE(QZDeviceListManager::unregisterDeviceModelId("a.plug.x1", true));
    QZDeviceListManager::reRegisterPresetModels();
    EXPECT_EQ(QZDevFactory::deviceClasses(),
              (std::map<std::string, std::string>{{"b.lamp.v2", "Lamp"}, {"b.lamp.v", "Lamp"}}));
}

}  // namespace
