// The device services against the loopback cloud: rename, delete, share and
// its cancel, firmware and show mode, power timers as scenes, property
// subscriptions, binding, and some-device refreshes beside full ones.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/tests/CloudSimFixture.h"
#include "devices/tests/DeviceCloudTestSupport.h"
#include "Ivok/QZHandlerQueue.h"
#include "cloud/QZPlistCacheEngine.h"
#include "cloud/QZLocationManager.h"
#include "devices/QZDataDeviceTimer.h"
#include "devices/QZDevFactory.h"
#include "devices/QZDevice.h"
#include "devices/QZDeviceBindManager.h"
#include "devices/QZDeviceConnectLocalStorageManager.h"
#include "devices/QZDeviceListManager.h"
#include "devices/QZDeviceShare.h"
#include "devices/QZDeviceSubscribeManager.h"
#include "platform/Dates.h"
#include "platform/LocationProvider.h"
#include "push/QZPushManager.h"
#include "lan-device-sim/LanDevice.h"
#include "testing/ManualTime.h"

namespace {

using cloud_test::Json;
using platform::Value;

// These two ids name the accounts the tests log in as with handOff, and they also decide who owns
// the simulated devices. The token is given to the simulated unbound devices, to the phone's token
// store and to the LAN devices, so a bind succeeds where the sides agree on it.
constexpr const char* kUser = "1000001";
constexpr const char* kOther = "1000002";
constexpr const char* kToken = "00112233445566778899aabbccddeeff";

using device_test::CodeLog;
using device_test::deviceSpec;

// What one operation reported.
struct Report {
    int successes = 0;
    int failures = 0;
    // Stays empty when the operation fails without an error object. Several tests check exactly
    // that, to tell a refusal in an ordinary reply from an error such as a ret code.
    std::optional<platform::Error> error;
    // Turns true on the first callback of either kind. A wait on it does not see a second callback
    // that comes later, so a test that cares about repeats has to drain first and then look at the
    // counts.
    bool done() const { return successes + failures > 0; }
};

// The returned block holds the Report by shared pointer, so a reply that arrives after a failed
// wait has ended the test body still writes to live memory.
QZDeviceCloudFailure failureInto(const std::shared_ptr<Report>& r) {
    return [r](const std::optional<platform::Error>& error) {
        ++r->failures;
        r->error = error;
    };
}
QZDeviceResponseSuccess responseInto(const std::shared_ptr<Report>& r) {
    return [r](const std::shared_ptr<QZBaseResponse>&) { ++r->successes; };
}

// Change notifications of devices: (did, type) in order, with the events of
// the test's own blocks mixed in.
struct ChangeLog {
    std::vector<std::string> events;
    std::shared_ptr<platform::ObservationToken> token;
    // The observer block captures this, so the object must stay where it was built. The events of
    // a copy would never grow, and the copy's destructor would remove the observer of the first
    // one.
    ChangeLog() {
        token = platform::NotificationCenter::defaultCenter().addObserver(
            nullptr, QZDevice::kNotificationDeviceControllSucceed, nullptr, nullptr,
            [this](const platform::Notification& n) {
                // A notification without a type is logged as "type -1" and one without a did ends
                // in an empty id, so a malformed notification shows up as a mismatch in the
                // compared list instead of being lost.
                events.push_back("type " +
                                 std::to_string(n.userInfo.getInt(QZDevice::kNotificationKeyDeviceControllType).value_or(-1)) +
                                 " " + n.userInfo.getString(QZDevice::kNotificationKeyDeviceId).value_or(""));
            });
    }
    // Must run before the memory of events goes away, since the notification centre would
    // otherwise still call a block that points into this object.
    ~ChangeLog() { platform::NotificationCenter::defaultCenter().removeObserver(token); }
};


// Sets the default time zone for the lifetime of the object, so timer tests give the same hours on
// every machine. The destructor passes an empty name and does not remember the earlier zone, so an
// inner scope would not put back the zone of an outer one.
struct ZoneScope {
    explicit ZoneScope(const char* zone) { EXPECT_TRUE(platform::setDefaultTimeZone(zone)); }
    ~ZoneScope() { platform::setDefaultTimeZone(""); }
};

// Common ground of the cloud tests: a simulated cloud with a fixed set of devices, and helpers
// that start an operation, run the main loop until its callback has come, and then compare the
// phone's objects with the simulator's state. Tests call handOff first to choose the account.
class DeviceServicesCloudTest : public cloud_test::CloudSimTest {
protected:
    // 1001 belongs to kUser, and 2002 belongs to kOther but is shared with kUser, so a full
    // refresh as kUser lists exactly these two. 5005 and 5006 have no owner and differ in polling:
    // 5005 binds on its third poll, 5006 on none of the 30 polls a bind makes. 4004 is another
    // user's device, there to be refused.
    cloudsim::Scenario scenario() const override {
        auto s = cloud_test::twoAccountScenario();
        auto plug = deviceSpec("1001", kUser);
        // The installed version is below the latest one, so the version test has a value to read
        // and the upgrade has somewhere to go.
        plug.extra = Json{{"fw_version", "1.2.3"}, {"latest_version", "1.3.0"}};
        auto lamp = deviceSpec("2002", kOther);
        lamp.sharedWith = {kUser};
        auto unbound = deviceSpec("5005", "");
        unbound.token = kToken;
        unbound.bindAfterPolls = 3;
        auto stubborn = deviceSpec("5006", "");
        stubborn.token = kToken;
        stubborn.bindAfterPolls = 0;
        auto stranger = deviceSpec("4004", kOther);
        s.devices = {plug, lamp, unbound, stubborn, stranger};
        return s;
    }

    void SetUp() override {
        cloud_test::CloudSimTest::SetUp();
        // Clears the model classes registered with the factory, so that registrations made
        // elsewhere in the same process do not carry over into these tests.
        QZDevFactory::unregisterAllDevices();
    }

    void TearDown() override {
        cloud_test::CloudSimTest::TearDown();
        // Blocks still queued on the main loop run here, after the cloud fixture has been taken
        // down, and do not spill into the next test.
        platform::RunLoop::main()->runUntilIdle();
    }

    // Starts a full refresh and answers the codes of the update notifications it caused. The log
    // is set up before the refresh so that no early notification is missed. After the count is
    // reached, drain lets any extra ones arrive, so the answer may hold more than count codes and
    // a caller can notice them.
    std::vector<std::int64_t> refreshAndWait(std::size_t count = 1) {
        const auto& manager = QZDeviceListManager::sharedManager();
        CodeLog log(manager->notificationNameForUIUpdate());
        manager->refresh();
        EXPECT_TRUE(runUntil([&] { return log.codes.size() >= count; }));
        drain();
        return log.codes;
    }

    // Answers null when the did is not in the current list. The pointer keeps the device object
    // alive after the list drops it, which the delete and cancel tests use to repeat an operation.
    std::shared_ptr<QZDevice> listed(const char* did) {
        return QZDeviceListManager::sharedManager()->getDeviceWithId(std::string(did));
    }

    std::vector<std::string> listedDids() const {
        std::vector<std::string> out;
        // A device without a did gives an empty string, so it still takes its place and breaks the
        // comparison.
        for (const auto& d : *QZDeviceListManager::sharedManager()->getDataList()) out.push_back(d->did().value_or(""));
        return out;
    }

    // A device object of an unbound device the phone found.
    static std::shared_ptr<QZDevice> foundDevice(const char* did) {
        auto record = std::make_shared<QZDataDevice>();
        record->setDid(std::string(did));
        // The subscription test reads this pid back from the cloud's record, so a change here
        // needs the same change there.
        record->setPid(7);
        record->setModel(std::string("a.plug.v1"));
        record->setLocalip(std::string("127.0.0.1"));
        return QZDevice::create(record);
    }

    // Works on a snapshot of the simulator's state and answers a copy, so a result kept from
    // before an operation does not change with it; ask again afterwards. An unknown did gives an
    // empty Json value.
    Json simDevice(const std::string& did) const {
        const Json state = sim_->state();
        for (const auto& d : state["devices"]) {
            if (d["did"] == did) return d;
        }
        return Json();
    }

    void addFault(const char* json) {
        std::string error;
        // A fatal assertion leaves only this helper. The calling test goes on, marked as failed,
        // without the fault it asked for.
        ASSERT_TRUE(sim_->addFault(Json::parse(json), &error)) << error;
    }

    // Hides the waitFor of the base fixture, because a method of the same name in a derived class
    // hides all base overloads. A test that waits on a sent request must name the base class, as
    // the cloud-written scene test does.
    bool waitFor(const std::shared_ptr<Report>& r) { return runUntil([&] { return r->done(); }); }
};

TEST_F(DeviceServicesCloudTest, RenameStoresTheNameThenPostsItsNotification) {
    handOff(kUser);
    refreshAndWait();
    auto plug = listed("1001");
    ASSERT_TRUE(plug);
    ChangeLog changes;
    auto r = std::make_shared<Report>();
    // The success block writes into the same log as the notifications, which makes their order
    // visible. It also reads the name at that moment, so "success as Desk" shows that the new name
    // was already stored when the block ran.
    plug->changeName(
        "Desk",
        [r, plug, &changes](const std::shared_ptr<QZBaseResponse>&) {
            ++r->successes;
            changes.events.push_back("success as " + plug->name().value_or(""));
        },
        failureInto(r));
    ASSERT_TRUE(waitFor(r));
    EXPECT_EQ(changes.events, (std::vector<std::string>{"success as Desk", "type 2 1001"}));
    EXPECT_EQ(simDevice("1001")["name"], "Desk");

    // A device of another user: the cloud refuses, the name stays, nothing is posted.
    auto stranger = foundDevice("4004");
    // The found device gets a name of its own, so that the check after the refusal can tell an
    // untouched name from one that was never set.
    stranger->setName(std::string("Old"));
    auto refused = std::make_shared<Report>();
    stranger->changeName("New", responseInto(refused), failureInto(refused));
    ASSERT_TRUE(waitFor(refused));
    EXPECT_EQ(refused->failures, 1);
    // The cloud answered but did not accept the change, so the failure block runs without an error
    // object.
    EXPECT_FALSE(refused->error);
    EXPECT_EQ(stranger->name(), std::optional<std::string>("Old"));
    EXPECT_EQ(changes.events.size(), 2u);
}

TEST_F(DeviceServicesCloudTest, DeleteRemovesTheDeviceFromTheList) {
    handOff(kUser);
    refreshAndWait();
    ASSERT_EQ(listedDids(), (std::vector<std::string>{"1001", "2002"}));
    auto plug = listed("1001");
    ChangeLog changes;
    std::optional<std::int64_t> result;
    // The completion gets a number rather than a success or failure: 1 when the cloud removed the
    // device, 0 when it did not. The optional tells "not answered yet" from 0.
    plug->deleteWithComplete([&](std::int64_t r) { result = r; });
    ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
    drain();
    EXPECT_EQ(result, 1);
    // The object held by the test outlives its place in the list, and deletion has cleared its
    // admin flag as well.
    EXPECT_FALSE(plug->adminFlag());
    EXPECT_EQ(changes.events, (std::vector<std::string>{"type 1 1001"}));
    EXPECT_EQ(listedDids(), (std::vector<std::string>{"2002"}));
    EXPECT_EQ(simDevice("1001")["owner"], "");

    // Deleting it again: the cloud answers 0, only the completion runs.
    result.reset();
    // No wait for further notifications is needed to see the result, but the event count must
    // still be 1: a refused delete posts no "type 1" of its own.
    plug->deleteWithComplete([&](std::int64_t r) { result = r; });
    ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(changes.events.size(), 1u);
}

TEST_F(DeviceServicesCloudTest, ShareThenCancelByTheReceiver) {
    handOff(kUser);
    auto manager = QZDeviceShareManager::initWithManagerIdentify("test.share");
    {
        // Scoped to the sharing half of the test, so the log stops listening before the account
        // changes and the list is refreshed.
        CodeLog log(manager->notificationNameForUIUpdate());
        manager->shareDevices({"1001"}, kOther, std::string("all"));
        ASSERT_TRUE(runUntil([&] { return !log.codes.empty(); }));
        drain();
        EXPECT_EQ(log.codes, (std::vector<std::int64_t>{0}));
        // No receiver: refused before anything is sent.
        manager->shareDevices({"1001"}, "", std::nullopt);
        // Read straight after the call with no wait, so the refusal has to be posted
        // synchronously, within shareDevices itself.
        EXPECT_EQ(log.codes.back(), QZDeviceShareManager::kMissingParameterCode);
    }
    EXPECT_EQ(simDevice("1001")["sharedWith"], Json::array({kOther}));
    auto sent = requests("cloud", "/app/share/share_request");
    // One request for two calls to shareDevices: the one with an empty receiver never reached the
    // cloud.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["params"]["type"], "all");

    // The receiver gives it up; the list drops it after notification 3.
    handOff(kOther);
    // The list has to be fetched again after the change of account. Seen by kOther, the same
    // device 1001 now carries the share flag.
    refreshAndWait();
    auto shared = listed("1001");
    ASSERT_TRUE(shared);
    ASSERT_TRUE(shared->shareFlag());
    ChangeLog changes;
    auto r = std::make_shared<Report>();
    shared->cancelShareWithSuccess(
        [r, &changes](const std::shared_ptr<QZBaseResponse>&) {
            ++r->successes;
            changes.events.push_back("success");
        },
        failureInto(r));
    ASSERT_TRUE(waitFor(r));
    drain();
    // The order is the reverse of a rename: here the notification is posted first and the success
    // block runs after it.
    EXPECT_EQ(changes.events, (std::vector<std::string>{"type 3 1001", "success"}));
    EXPECT_EQ(simDevice("1001")["sharedWith"], Json::array());
    EXPECT_EQ(listed("1001"), nullptr);

    // Cancelling again: the cloud's ret -2.
    auto again = std::make_shared<Report>();
    // The phone's object still exists though the share is gone, so the request is really sent. The
    // cloud's ret -2 then comes back as the code of an error in the remote error domain.
    shared->cancelShareWithSuccess(responseInto(again), failureInto(again));
    ASSERT_TRUE(waitFor(again));
    ASSERT_TRUE(again->error);
    EXPECT_EQ(again->error->domain(), QZNetworkEngine::kRemoteErrorDomain);
    EXPECT_EQ(again->error->code(), -2);
}

// Three operations each get a reply that lacks what proves success: an empty result for the
// cancel, a null result for the upgrade, and a status of 0 for the timer edit. Each must end in
// its failure block, and the phone's state must stay as it was. Every fault has a count of 1, so
// it serves one request and the next operation needs its own.
TEST_F(DeviceServicesCloudTest, ReplyWithoutItsResultIsNoSuccess) {
    handOff(kUser);
    refreshAndWait();
    auto lamp = listed("2002");
    auto plug = listed("1001");
    ASSERT_TRUE(lamp && plug);
    addFault(R"({"service": "cloud", "path": "/app/share/cancel", "count": 1,
                 "patch": [{"pointer": "/result", "value": {}}]})");
    ChangeLog changes;
    auto cancel = std::make_shared<Report>();
    lamp->cancelShareWithSuccess(responseInto(cancel), failureInto(cancel));
    ASSERT_TRUE(waitFor(cancel));
    drain();
    EXPECT_EQ(cancel->failures, 1);
    EXPECT_FALSE(cancel->error);
    EXPECT_TRUE(changes.events.empty());
    // The lamp stays listed, because the device is dropped only after a confirmed cancel.
    EXPECT_TRUE(listed("2002"));

    addFault(R"({"service": "cloud", "path": "/app/home/devupgrade", "count": 1,
                 "patch": [{"pointer": "/result", "value": null}]})");
    auto upgrade = std::make_shared<Report>();
    plug->upgradeWithSuccess([upgrade](const QZSafeDictionary&) { ++upgrade->successes; }, failureInto(upgrade));
    ASSERT_TRUE(waitFor(upgrade));
    EXPECT_EQ(upgrade->failures, 1);

    addFault(R"({"service": "cloud", "path": "/app/scene/edit", "count": 1,
                 "patch": [{"pointer": "/result", "value": {"status": 0}}]})");
    auto t = std::make_shared<QZDataDeviceTimer>();
    // An id set beforehand makes it visible that a failed edit does not write another one into the
    // caller's timer.
    t->timerId = 55;
    auto edit = std::make_shared<Report>();
    plug->editTimer(t, responseInto(edit), failureInto(edit));
    ASSERT_TRUE(waitFor(edit));
    EXPECT_EQ(edit->failures, 1);
    EXPECT_EQ(t->timerId, 55);
}

TEST_F(DeviceServicesCloudTest, VersionUpgradeAndShowMode) {
    handOff(kUser);
    refreshAndWait();
    auto plug = listed("1001");
    auto version = std::make_shared<Report>();
    plug->getVersionWithSuccess(responseInto(version), failureInto(version));
    ASSERT_TRUE(waitFor(version));
    EXPECT_EQ(plug->version(), std::optional<std::string>("1.2.3"));

    auto upgrade = std::make_shared<Report>();
    plug->upgradeWithSuccess([upgrade](const QZSafeDictionary&) { ++upgrade->successes; }, failureInto(upgrade));
    ASSERT_TRUE(waitFor(upgrade));
    EXPECT_EQ(upgrade->successes, 1);
    EXPECT_EQ(simDevice("1001")["firmwareState"], "upgrading");

    // The reply holds a version, but it is also marked as frequent. The call must fail and ignore
    // the "9", so the version read earlier stays.
    addFault(R"({"service": "cloud", "path": "/app/home/checkversion", "count": 1,
                 "patch": [{"pointer": "/frequent", "value": true}, {"pointer": "/result/curr", "value": "9"}]})");
    auto frequent = std::make_shared<Report>();
    plug->getVersionWithSuccess(responseInto(frequent), failureInto(frequent));
    ASSERT_TRUE(waitFor(frequent));
    EXPECT_EQ(frequent->failures, 1);
    EXPECT_EQ(plug->version(), std::optional<std::string>("1.2.3"));

    auto mode = std::make_shared<Report>();
    plug->setShowMode(1, [mode](const QZSafeDictionary&) { ++mode->successes; }, failureInto(mode));
    ASSERT_TRUE(waitFor(mode));
    EXPECT_EQ(plug->showMode(), 1);
    // The check before this one reads the phone's object after the call. This one reads the device
    // again after a fresh list from the cloud, so the mode must have been kept there too.
    refreshAndWait();
    EXPECT_EQ(listed("1001")->showMode(), 1);
}

TEST_F(DeviceServicesCloudTest, TimerEditedThenReadBackEqualsItself) {
    ZoneScope zone("UTC");
    handOff(kUser);
    refreshAndWait();
    auto plug = listed("1001");
    auto t = std::make_shared<QZDataDeviceTimer>();
    t->onHour = 23;
    t->onMinute = 30;
    // Repeat days are bits with Monday as the lowest: 21 is 1 + 4 + 16, so Monday, Wednesday and
    // Friday. 127 below has all seven bits set and stands for every day.
    t->onRepeatType = 21;
    t->offHour = 6;
    t->offMinute = 0;
    t->offRepeatType = 127;
    t->offParam = platform::List{Value("off"), Value(0)};  // two parameters go as a list
    // The model's own power-on method replaces the timer's.
    plug->setPowerMethod(Value::fromJson(R"({"onMethod": "set_on"})").value());
    auto edit = std::make_shared<Report>();
    plug->editTimer(t, responseInto(edit), failureInto(edit));
    ASSERT_TRUE(waitFor(edit));
    ASSERT_EQ(edit->successes, 1);
    // The edit writes the id the cloud chose back into the caller's timer. The deletes at the end
    // of the test depend on it.
    EXPECT_NE(t->timerId, 0);
    EXPECT_EQ(t->onHour, 23);  // the given timer stays in local time

    // The cloud holds China Standard Time: Mon/Wed/Fri 23:30 here is Tue/Thu/Sat 07:30 there.
    auto scenes = sim_->state()["scenes"];
    ASSERT_EQ(scenes.size(), 1u);
    // China Standard Time is eight hours ahead of UTC, so 23:30 becomes 07:30 on the next day and
    // every weekday moves on by one: Monday, Wednesday, Friday (1,3,5) turn into 2,4,6. The off
    // time 06:00 becomes 14:00 on the same day, so its days do not move.
    EXPECT_EQ(scenes[0]["setting"]["on_time"], "30 7 * * 2,4,6");
    EXPECT_EQ(scenes[0]["setting"]["off_time"], "0 14 * * 0,1,2,3,4,5,6");
    // A single parameter is sent as a bare value, while the two off parameters on the next line
    // travel as a list.
    EXPECT_EQ(scenes[0]["setting"]["on_param"], "on");
    EXPECT_EQ(scenes[0]["setting"]["off_param"], Json::array({"off", 0}));
    EXPECT_EQ(scenes[0]["setting"]["on_method"], "set_on");
    EXPECT_EQ(scenes[0]["setting"]["enable_timer_on"], true);
    EXPECT_EQ(scenes[0]["identify"], "1001");
    EXPECT_EQ(scenes[0]["st_id"], "8");

    std::vector<std::shared_ptr<QZDataDeviceTimer>> read;
    auto list = std::make_shared<Report>();
    plug->getTimerListWithSuccess(
        [&read, list](const std::vector<std::shared_ptr<QZDataDeviceTimer>>& timers) {
            read = timers;
            ++list->successes;
        },
        failureInto(list));
    ASSERT_TRUE(waitFor(list));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0]->onMethod, std::optional<std::string>("set_on"));
    // The timer read back carries the method that was sent, not the one the caller's timer had.
    // The caller's timer is given the same method here so that the comparison covers the remaining
    // values.
    t->onMethod = std::string("set_on");
    EXPECT_TRUE(read[0]->isEqualWithTimer(*t));
    EXPECT_EQ(plug->powerTimerList().size(), 1u);

    // The cache keeps the list across device objects.
    plug->saveTimerList();
    // Saving does not finish within the call, so the test polls the cache until the entry can be
    // loaded. The entry's name holds the did, which is why another object with the same did can
    // find it.
    ASSERT_TRUE(runUntil([] { return QZPlistCacheEngine::sharedEngine()->syncLoadFromFile("timerList_1001").has_value(); }));
    auto again = foundDevice("1001");
    std::optional<Value> loaded;
    bool finished = false;
    again->restoreTimerListWithFinish([&](const std::optional<Value>& v) {
        loaded = v;
        finished = true;
    });
    ASSERT_TRUE(runUntil([&] { return finished; }));
    ASSERT_EQ(again->powerTimerList().size(), 1u);
    // The timer list holds its entries under a more general type, so the restored one has to be
    // cast before its times can be compared. A failed cast gives null and stops the test.
    auto restored = std::dynamic_pointer_cast<QZDataDeviceTimer>(again->powerTimerList()[0]);
    ASSERT_TRUE(restored);
    EXPECT_TRUE(restored->isEqualWithTimer(*t));

    auto del = std::make_shared<Report>();
    plug->deleteTimerId(t->timerId, responseInto(del), failureInto(del));
    ASSERT_TRUE(waitFor(del));
    EXPECT_EQ(del->successes, 1);
    EXPECT_TRUE(sim_->state()["scenes"].empty());
    auto gone = std::make_shared<Report>();
    // The scene no longer exists, so the same id is now refused, and the cloud's code -6 reaches
    // the failure block as an error.
    plug->deleteTimerId(t->timerId, responseInto(gone), failureInto(gone));
    ASSERT_TRUE(waitFor(gone));
    ASSERT_TRUE(gone->error);
    EXPECT_EQ(gone->error->code(), -6);
}

TEST_F(DeviceServicesCloudTest, SceneWrittenByTheCloudBecomesTimersInLocalTime) {
    ZoneScope zone("UTC");
    handOff(kUser);
    // Scenes as another client wrote them: China Standard Time, flags as texts.
    for (const char* setting : {
             R"({"on_time": "30 7 * * 2", "off_time": "0 9 1 1 *", "enable_timer_on": "1",
                 "enable_timer_off": "0", "enable_timer": "1", "on_method": "set_power", "on_param": "on"})",
             R"({"on_time": "0 12 * * *", "off_time": "", "enable_timer_on": "1", "enable_timer_off": "1"})"}) {
        Value scene = Value::dictionary();
        scene.set("st_id", Value("8"));
        scene.set("identify", Value("1001"));
        scene.set("authed", Value::fromJson(R"(["1001"])").value());
        scene.set("setting", Value::fromJson(setting).value());
        auto sent = send(std::make_shared<cloud_test::PathRequest>("/scene/edit", scene));
        // Named in full because the fixture's own waitFor takes a Report and hides this one. Each
        // scene is stored before the next is sent.
        ASSERT_TRUE(cloud_test::CloudSimTest::waitFor(sent));
        ASSERT_TRUE(sent->succeeded);
    }
    auto plug = foundDevice("1001");
    std::vector<std::shared_ptr<QZDataDeviceTimer>> read;
    auto list = std::make_shared<Report>();
    plug->getTimerListWithIdentify(
        "1001",
        [&read, list](const std::vector<std::shared_ptr<QZDataDeviceTimer>>& timers) {
            read = timers;
            ++list->successes;
        },
        failureInto(list));
    ASSERT_TRUE(waitFor(list));
    // The second scene has no off time and holds no timer.
    ASSERT_EQ(read.size(), 1u);
    const auto& t = *read[0];
    EXPECT_EQ(t.onHour, 23);
    EXPECT_EQ(t.onMinute, 30);
    EXPECT_EQ(t.onRepeatType, 1);  // Tuesday morning there is Monday night here
    // A time with a fixed date keeps its day and month and has a repeat value of 0; only the hour
    // moves here, from 9 to 1.
    EXPECT_EQ(t.offHour, 1);
    EXPECT_EQ(t.offRepeatType, 0);
    EXPECT_EQ(t.offDay, 1);
    EXPECT_EQ(t.offMonth, 1);
    EXPECT_TRUE(t.isOnOpen);
    // The flags arrive as the texts "1" and "0" and must be read as truth values: the off side is
    // closed though it has a valid time, and the timer as a whole is still enabled.
    EXPECT_FALSE(t.isOffOpen);
    EXPECT_TRUE(t.isEnabled);
    EXPECT_NE(t.timerId, 0);
}

TEST_F(DeviceServicesCloudTest, SubscriptionStoredRestoredAndEndedOnce) {
    handOff(kUser);
    auto plug = foundDevice("1001");
    auto& subscriptions = *QZDeviceSubscribeManager::sharedInstance();
    std::vector<bool> outcomes;
    auto record = [&](bool ok) { outcomes.push_back(ok); };

    // Without a push registration nothing is sent, but the record is kept.
    subscriptions.subscribe(plug, std::vector<std::string>{"power"}, 120, record);
    // Checked without waiting: with no push registration the block is called with false inside
    // subscribe.
    EXPECT_EQ(outcomes, (std::vector<bool>{false}));
    EXPECT_TRUE(subscriptions.isSubscribed("1001"));
    EXPECT_TRUE(requests("cloud", "/app/zopush/eventsub").empty());

    Value registration = Value::dictionary();
    registration.set("regid", Value("reg-1"));
    // Stands in for a finished push registration by handing the push manager its success reply.
    // The regid in it is what later subscriptions send as their pushid.
    QZPushManager::sharedInstance()->zoPushRequestSuccWithSelector(QZPushManager::kBindDeviceTokenSelector, registration);
    outcomes.clear();
    // Subscribing the same device again replaces the kept record. The restore further down brings
    // back 300, not the 120 of the first call.
    subscriptions.subscribe(plug, std::vector<std::string>{"power", "bright"}, 300, record);
    ASSERT_TRUE(runUntil([&] { return outcomes.size() == 1; }));
    EXPECT_EQ(outcomes, (std::vector<bool>{true}));
    auto stored = sim_->state()["subscriptions"][kUser]["1001"];
    EXPECT_EQ(stored["method"], Json::array({"power", "bright"}));
    EXPECT_EQ(stored["expire"], 300);
    EXPECT_EQ(stored["pid"], 7);
    EXPECT_EQ(stored["pushid"], "reg-1");

    outcomes.clear();
    // Ends the subscriptions at the cloud but keeps the records on the phone, so that
    // restoreSubscriptions can send them again later with the same properties and lifetime.
    subscriptions.storeSubscriptions(record);
    ASSERT_TRUE(runUntil([&] { return !outcomes.empty(); }));
    drain();
    EXPECT_EQ(outcomes, (std::vector<bool>{true}));
    EXPECT_TRUE(sim_->state()["subscriptions"][kUser].empty());
    EXPECT_TRUE(subscriptions.isSubscribed("1001"));
    EXPECT_FALSE(requests("cloud", "/app/zopush/eventunsub")[0]["params"].contains("expire"));

    outcomes.clear();
    subscriptions.restoreSubscriptions(record);
    ASSERT_TRUE(runUntil([&] { return !outcomes.empty(); }));
    drain();
    EXPECT_EQ(outcomes, (std::vector<bool>{true}));
    EXPECT_EQ(sim_->state()["subscriptions"][kUser]["1001"]["expire"], 300);

    outcomes.clear();
    plug->unsubscribe(record);
    ASSERT_TRUE(runUntil([&] { return !outcomes.empty(); }));
    // The first unsubscribe has been answered and its record removed, so this one reports false
    // and sends nothing.
    plug->unsubscribe(record);  // no record left: NO at once
    drain();
    EXPECT_EQ(outcomes, (std::vector<bool>{true, false}));
    EXPECT_FALSE(subscriptions.isSubscribed("1001"));
    // One of the two requests came from storeSubscriptions and one from the first unsubscribe.
    EXPECT_EQ(requests("cloud", "/app/zopush/eventunsub").size(), 2u);
}

class DeviceBindTest : public DeviceServicesCloudTest {
protected:
    // Runs a polling bind on the manual clock, one tick a second, each tick's
    // reply handled before the next; answers the progress values seen.
    std::vector<std::int64_t> pollBind(const std::shared_ptr<QZDevice>& device, std::optional<std::int64_t>& result,
                                       ombrik::test::ManualTime& time) {
        std::vector<std::int64_t> progress;
        // Pattern 0 selects the polling bind. Its callback runs many times: with finished false it
        // passes the ticks that remain, and with finished true it passes the final code.
        device->setDeviceBindPattern(0);
        device->bindWithCallback([&](bool finished, std::int64_t ret, const Value&) {
            if (finished) result = ret;
            else progress.push_back(ret);
        });
        const auto& manager = device->deviceBindManager();
        // The limit lies above the 30 ticks after which the bind gives up by itself, so a correct
        // bind always ends first and a stuck one still lets the loop end.
        for (int tick = 0; tick < 40 && !result; ++tick) {
            // Time stands still until the open request has been answered. Without this wait the
            // clock could run through several ticks while one reply is on its way, and the
            // progress values would depend on the machine's speed.
            EXPECT_TRUE(time.runMainUntil([&] { return manager->requestOperation() == nullptr || result; }, 10.0));
            time.runFor(QZDeviceBindManager::kPollInterval);
        }
        return progress;
    }
};

TEST_F(DeviceBindTest, PollingBindShowsProgressAndBindsOnTheThirdTry) {
    handOff(kUser);
    ombrik::test::ManualTime time(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    // With the token already stored, the bind does not have to ask a device on the network for it.
    QZDeviceConnectLocalStorageManager::sharedManager()->addDid("5005", kToken);
    auto device = foundDevice("5005");
    ChangeLog changes;
    CodeLog notices(device->deviceBindManager()->notificationNameForUIUpdate());
    std::optional<std::int64_t> result;
    auto progress = pollBind(device, result, time);
    EXPECT_EQ(result, 1);
    // The countdown starts from 30 and is reported once per tick, so three polls give 29, 28 and
    // 27. The third poll binds 5005, and the next callback is the final one with code 1.
    EXPECT_EQ(progress, (std::vector<std::int64_t>{29, 28, 27}));
    EXPECT_TRUE(device->adminFlag());
    EXPECT_EQ(changes.events, (std::vector<std::string>{"type 0 5005"}));
    EXPECT_EQ(notices.codes, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(simDevice("5005")["owner"], kUser);
    // The stored token went with the requests; no later tick asks again.
    time.runFor(5);
    drain();
    auto binds = requests("cloud", "/app/home/binddevice");
    EXPECT_EQ(binds.size(), 3u);
    // The simulator's log masks tokens; it binds only on the device's own
    // token, so the owner above shows the stored one went out.
    EXPECT_EQ(binds[0]["params"]["token"], "(set)");
}

TEST_F(DeviceBindTest, PollingBindTimesOutAfterThirtyTicks) {
    handOff(kUser);
    ombrik::test::ManualTime time(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    QZDeviceConnectLocalStorageManager::sharedManager()->addDid("5006", kToken);
    auto device = foundDevice("5006");
    CodeLog notices(device->deviceBindManager()->notificationNameForUIUpdate());
    std::optional<std::int64_t> result;
    auto progress = pollBind(device, result, time);
    EXPECT_EQ(result, QZDeviceBindManager::kCodeTimedOut);
    // Fatal on purpose, because front and back on an empty vector are undefined.
    ASSERT_EQ(progress.size(), 30u);
    EXPECT_EQ(progress.front(), 29);
    EXPECT_EQ(progress.back(), 0);
    EXPECT_EQ(notices.codes, (std::vector<std::int64_t>{-3}));
    EXPECT_FALSE(device->adminFlag());
    // As many requests as progress values: the tick that ends the bind with the time-out sends
    // none.
    EXPECT_EQ(requests("cloud", "/app/home/binddevice").size(), 30u);
}

TEST_F(DeviceBindTest, CancelDuringThePollEndsWithMinusFour) {
    handOff(kUser);
    ombrik::test::ManualTime time(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    QZDeviceConnectLocalStorageManager::sharedManager()->addDid("5006", kToken);
    auto device = foundDevice("5006");
    std::optional<std::int64_t> result;
    device->setDeviceBindPattern(0);
    device->bindWithCallback([&](bool finished, std::int64_t ret, const Value&) {
        if (finished) result = ret;
    });
    // Waits until no request is open, so the cancel meets the poll between two ticks and the
    // outcome does not depend on a reply in flight.
    ASSERT_TRUE(time.runMainUntil([&] { return device->deviceBindManager()->requestOperation() == nullptr; }, 10.0));
    device->cancelBind();
    // Gives the poll another second in which it could tick again. The result read afterwards must
    // still be the cancel code, not one from a later callback.
    time.runFor(1);
    EXPECT_EQ(result, QZDeviceBindManager::kCodeCancelled);
}

TEST_F(DeviceBindTest, BindWithoutCheckUsesTheStoredTokenAndForgetsARefusedOne) {
    handOff(kUser);
    auto& tokens = *QZDeviceConnectLocalStorageManager::sharedManager();
    // Well formed but not the token the simulated device has, so the cloud refuses the bind with
    // -1. The phone then drops it, so that a later bind does not try the same refused token again.
    tokens.addDid("5006", "ffffffffffffffffffffffffffffffff");
    auto wrong = foundDevice("5006");
    std::optional<std::int64_t> result;
    wrong->bindWithCallback([&](bool finished, std::int64_t ret, const Value&) { result = ret; });
    ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(wrong->adminFlag());
    EXPECT_EQ(tokens.getTokenOfDid("5006"), std::nullopt);

    tokens.addDid("5005", kToken);
    auto device = foundDevice("5005");
    ChangeLog changes;
    result.reset();
    device->bindWithCallback([&](bool finished, std::int64_t ret, const Value&) {
        EXPECT_TRUE(finished);
        result = ret;
    });
    ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(device->adminFlag());
    EXPECT_EQ(changes.events, (std::vector<std::string>{"type 0 5005"}));
    EXPECT_EQ(simDevice("5005")["owner"], kUser);
    auto sent = requests("cloud", "/app/home/mdata");
    // The first request belongs to the refused bind of 5006, so the successful one is looked up at
    // index 1.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["params"][0]["type"], "modDevice");
    EXPECT_EQ(sent[1]["params"][0]["param"]["token"], kToken);
    // The found device was never given a name, and the command carries an empty text for it rather
    // than leaving the field out.
    EXPECT_EQ(sent[1]["params"][0]["param"]["name"], "");
}

// A third device of the user, and an unbound device that has no token.
class DeviceServicesMoreDevicesTest : public DeviceBindTest {
protected:
    // Adds to the parent's devices instead of replacing them, so the dids used by the other tests
    // keep their meaning here.
    cloudsim::Scenario scenario() const override {
        auto s = DeviceBindTest::scenario();
        s.devices.push_back(deviceSpec("3003", kUser));
        s.devices.push_back(deviceSpec("5007", ""));  // binds without a token
        return s;
    }
};

TEST_F(DeviceServicesMoreDevicesTest, DeviceWithoutTokenBindsWithoutTheTokenStep) {
    handOff(kUser);
    auto device = foundDevice("5007");
    // The type alone decides that the token step is skipped. With any other type this device,
    // which has neither a stored token nor a LAN device behind it, would first be asked for one.
    device->setDeviceType(QZDeviceBindManager::kDeviceTypeWithoutToken);
    ChangeLog changes;
    std::optional<std::int64_t> result;
    int calls = 0;
    device->bindWithCallback([&](bool finished, std::int64_t ret, const Value&) {
        EXPECT_TRUE(finished);
        ++calls;
        result = ret;
    });
    ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
    // Draining after the first result lets a second callback arrive, so the count of 1 below means
    // something.
    drain();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(device->adminFlag());
    EXPECT_EQ(changes.events, (std::vector<std::string>{"type 0 5007"}));
    EXPECT_EQ(simDevice("5007")["owner"], kUser);
    // No token was asked of the device or stored: the command carries the placeholder.
    EXPECT_EQ(device->deviceBindManager()->getTokenTimes(), 0);
    EXPECT_FALSE(device->token());
    const auto sent = requests("cloud", "/app/home/mdata");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["params"][0]["type"], "modDevice");
    EXPECT_EQ(sent[0]["params"][0]["param"]["token"], "214365");
    EXPECT_TRUE(requests("cloud", "/app/home/binddevice").empty());
}

TEST_F(DeviceServicesMoreDevicesTest, StoringThreeSubscriptionsWithOneRefusedReportsFailureOnce) {
    handOff(kUser);
    auto& subscriptions = *QZDeviceSubscribeManager::sharedInstance();
    std::vector<bool> outcomes;
    auto record = [&](bool ok) { outcomes.push_back(ok); };
    // Recorded before the push registration: the cloud never held this one,
    // so ending it there is refused.
    subscriptions.subscribe(foundDevice("3003"), std::vector<std::string>{"power"}, 120, record);
    Value registration = Value::dictionary();
    registration.set("regid", Value("reg-1"));
    QZPushManager::sharedInstance()->zoPushRequestSuccWithSelector(QZPushManager::kBindDeviceTokenSelector, registration);
    subscriptions.subscribe(foundDevice("1001"), std::vector<std::string>{"power"}, 300, record);
    subscriptions.subscribe(foundDevice("2002"), std::vector<std::string>{"bright"}, 300, record);
    ASSERT_TRUE(runUntil([&] { return outcomes.size() == 3; }));
    // The false comes first because it is reported inside subscribe, while the two true values
    // wait for replies from the cloud.
    EXPECT_EQ(outcomes, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(sim_->state()["subscriptions"][kUser].size(), 2u);

    outcomes.clear();
    subscriptions.storeSubscriptions(record);
    // Waits for the first answer only. The drain after it would bring in further ones, so the list
    // of one value shows that the three replies are gathered into a single outcome, false as soon
    // as one of them is refused.
    ASSERT_TRUE(runUntil([&] { return !outcomes.empty(); }));
    drain();
    EXPECT_EQ(outcomes, (std::vector<bool>{false}));  // one answer, after all three
    EXPECT_EQ(requests("cloud", "/app/zopush/eventunsub").size(), 3u);
    EXPECT_TRUE(sim_->state()["subscriptions"][kUser].empty());
    // Every record stays, to be restored later.
    for (const char* did : {"1001", "2002", "3003"}) EXPECT_TRUE(subscriptions.isSubscribed(did)) << did;

    outcomes.clear();
    subscriptions.restoreSubscriptions(record);
    ASSERT_TRUE(runUntil([&] { return !outcomes.empty(); }));
    drain();
    EXPECT_EQ(outcomes, (std::vector<bool>{true}));
    // 3003 is now held by the cloud for the first time: its kept record was enough to subscribe it
    // once a registration existed.
    EXPECT_EQ(sim_->state()["subscriptions"][kUser].size(), 3u);
}

// The token from the device itself, over the local network.
class DeviceBindLanTest : public DeviceServicesCloudTest {
protected:
    void TearDown() override {
        // Cancelled handlers still need the main loop to leave the queue, so the loop runs until
        // the count is zero. This happens before the base fixture goes down and while the
        // simulated devices still exist, since they are members and live until after TearDown.
        QZHandlerQueue::sharedInstance()->cancelAllOperations();
        runUntil([] { return QZHandlerQueue::sharedInstance()->operationCount() == 0; });
        DeviceServicesCloudTest::TearDown();
    }

    // Starts a simulated device on the local network and keeps it for the whole test. The
    // reference stays valid when more devices are added, because the vector holds pointers and
    // only those move. The start is checked with EXPECT, since ASSERT cannot be used in a function
    // that returns a value.
    lansim::LanDevice& lanDevice(const std::string& address, std::uint64_t did) {
        lansim::DeviceConfig config;
        config.address = address;
        config.did = did;
        config.token = kToken;
        devices_.push_back(std::make_unique<lansim::LanDevice>(config));
        std::string error;
        EXPECT_TRUE(devices_.back()->start(&error)) << error;
        return *devices_.back();
    }

    std::vector<std::unique_ptr<lansim::LanDevice>> devices_;
};

TEST_F(DeviceBindLanTest, TokenComesFromTheHelloOfTheSameDevice) {
    handOff(kUser);
    lanDevice("127.0.29.1", 5005);
    auto device = foundDevice("5005");
    // Replaces the address set by foundDevice with the one the simulated device listens on. No
    // token is stored for 5005 in this test, so the bind has to ask there.
    device->setLocalip(std::string("127.0.29.1"));
    std::optional<std::int64_t> result;
    device->bindWithCallback([&](bool, std::int64_t ret, const Value&) { result = ret; });
    ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(device->token(), std::optional<std::string>(kToken));
    EXPECT_EQ(simDevice("5005")["owner"], kUser);
}

TEST_F(DeviceBindLanTest, AnotherDevicesHelloGivesNoTokenAndTheBindEndsAfterNineTries) {
    handOff(kUser);
    auto& other = lanDevice("127.0.29.2", 777);  // answers at the address the bind asks
    auto device = foundDevice("5005");
    // The phone believes 5005 lives at this address, but the device there answers with did 777. A
    // token is taken only from a hello with the wanted did, so every answer is passed over and the
    // bind asks again until its ninth try.
    device->setLocalip(std::string("127.0.29.2"));
    CodeLog notices(device->deviceBindManager()->notificationNameForUIUpdate());
    std::optional<std::int64_t> result;
    device->bindWithCallback([&](bool, std::int64_t ret, const Value&) { result = ret; });
    ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
    drain();
    EXPECT_EQ(result, QZDeviceBindManager::kCodeTokenFailed);
    // The callback and the notification carry different codes for the same failure, so observers
    // of one must not compare against the constant of the other.
    EXPECT_EQ(notices.codes, (std::vector<std::int64_t>{QZDeviceBindManager::kCodeTokenFailedNotice}));
    EXPECT_EQ(device->deviceBindManager()->getTokenTimes(), 9);
    EXPECT_EQ(other.received().size(), 9u);
    EXPECT_FALSE(device->token());
    EXPECT_TRUE(requests("cloud", "/app/home/mdata").empty());
}

// The location report on a scripted location service: the fixes and
// placemarks the test hands out reach the device through the location manager.
class DeviceLocationReportTest : public DeviceServicesCloudTest {
protected:
    void SetUp() override {
        // The scripted provider is put in place before the base set-up and taken away after the
        // base tear-down, so the code under test never meets another provider in between.
        provider_ = std::make_shared<platform::ScriptedLocationProvider>();
        platform::LocationProvider::setShared(provider_);
        DeviceServicesCloudTest::SetUp();
    }
    void TearDown() override {
        DeviceServicesCloudTest::TearDown();
        platform::LocationProvider::setShared(nullptr);
    }

    // A report that waits for a fix: the service has been started for it.
    std::shared_ptr<Report> startReport(const std::shared_ptr<QZDevice>& device) {
        auto report = std::make_shared<Report>();
        // The checks in the success block run only when a report succeeds. In the failing cases
        // they are not reached, and the failure count and error tell the outcome.
        device->reportCurrentGPSWithSuccess(
            [report](const QZDevicePlacemark& placemark) {
                ++report->successes;
                EXPECT_EQ(placemark.longitude, 103.8);
                EXPECT_EQ(placemark.addressDictionary.getString("City"), std::optional<std::string>("Singapore"));
            },
            failureInto(report));
        return report;
    }

    static platform::Location fix(double accuracy) {
        // The fix carries the present time, so it counts as new; only its accuracy is left to the
        // test.
        return platform::Location{1.35, 103.8, accuracy, platform::now()};
    }

    static platform::Placemark singapore() {
        platform::Placemark placemark;
        placemark.isoCountryCode = "SG";
        placemark.addressDictionary = {{"CountryCode", Value(std::string("SG"))},
                                       {"City", Value(std::string("Singapore"))},
                                       {"Street", Value(std::string())}};
        return placemark;
    }

    std::shared_ptr<platform::ScriptedLocationProvider> provider_;
};

TEST_F(DeviceLocationReportTest, FailedFixOrPlacemarkFailsWithItsCodeAndSendsNothing) {
    handOff(kUser);
    auto plug = foundDevice("1001");

    // Location services switched off: refused at once.
    provider_->enabled = false;
    auto off = startReport(plug);
    // Checked without running the loop: with the services off, the failure block is called inside
    // the report call.
    ASSERT_TRUE(off->error);
    EXPECT_EQ(off->error->domain(), QZNetworkEngine::kRemoteErrorDomain);
    EXPECT_EQ(off->error->code(), QZLocationManager::kErrorServicesOff);
    provider_->enabled = true;

    // The service fails the fix with code 2.
    auto failed = startReport(plug);
    // Shows that this report started the service again after the previous one had ended. A fix or
    // failure handed out while nobody is updating would not test the report.
    ASSERT_TRUE(provider_->updating);
    provider_->fail(platform::Error("kCLErrorDomain", 2));
    ASSERT_TRUE(runUntil([&] { return failed->done(); }));
    ASSERT_TRUE(failed->error);
    // The location service's own error domain does not reach the caller. The error is given the
    // remote error domain and keeps its code, here 2 and in the geocoding case 8.
    EXPECT_EQ(failed->error->domain(), QZNetworkEngine::kRemoteErrorDomain);
    EXPECT_EQ(failed->error->code(), 2);

    // A good fix whose reverse geocoding fails.
    provider_->geocodeError = platform::Error("kCLErrorDomain", 8);
    auto unplaced = startReport(plug);
    ASSERT_TRUE(provider_->updating);
    provider_->deliver(fix(40));
    ASSERT_TRUE(runUntil([&] { return unplaced->done(); }));
    EXPECT_EQ(unplaced->successes, 0);
    ASSERT_TRUE(unplaced->error);
    EXPECT_EQ(unplaced->error->code(), 8);

    // A request sent late would only appear after the loop has run, so the drain comes before the
    // check that none was sent.
    drain();
    EXPECT_TRUE(requests("cloud", "/app/location/set").empty());
}

TEST_F(DeviceLocationReportTest, FixWithPlacemarkIsSentWithTheDidAndAddress) {
    handOff(kUser);
    auto plug = foundDevice("1001");
    provider_->placemark = singapore();
    auto reported = startReport(plug);
    ASSERT_TRUE(provider_->updating);
    provider_->deliver(fix(40));
    ASSERT_TRUE(waitFor(reported));
    EXPECT_EQ(reported->successes, 1);
    // One fix is enough: the service is stopped after it, and the position is geocoded once.
    EXPECT_FALSE(provider_->updating);
    ASSERT_EQ(provider_->geocoded.size(), 1u);
    EXPECT_EQ(provider_->geocoded[0].latitude, 1.35);

    const auto sent = requests("cloud", "/app/location/set");
    ASSERT_EQ(sent.size(), 1u);
    const auto& params = sent[0]["params"];
    EXPECT_EQ(params["did"], "1001");
    EXPECT_EQ(params["lng"], 103.8);
    EXPECT_EQ(params["lat"], 1.35);
    EXPECT_EQ(params["countryCode"], "SG");
    // The locality is taken from the "City" entry of the placemark's address.
    EXPECT_EQ(params["locality"], "Singapore");
    EXPECT_FALSE(params.contains("thoroughfare"));  // empty address parts stay out
    EXPECT_FALSE(params.contains("adminArea"));
}

TEST_F(DeviceServicesCloudTest, SomeDeviceRefreshKeepsAFullRefreshInFlight) {
    handOff(kUser);
    const auto& manager = QZDeviceListManager::sharedManager();
    addFault(R"({"service": "cloud", "path": "/app/home/device_list", "count": 1, "delayMs": 400})");
    CodeLog log(manager->notificationNameForUIUpdate());
    manager->refresh();  // slow
    // Waits until the simulator has spent its one delay on the full refresh. Sent earlier, the
    // some-device request could take the delay itself, and the two would no longer overlap as
    // intended.
    ASSERT_TRUE(runUntil([&] { return sim_->faults().at(0).value("fired", 0) == 1; }));
    manager->refreshDevices({"2002"});
    ASSERT_TRUE(runUntil([&] { return log.codes.size() >= 2; }));  // the some-device and the full refresh
    drain();
    // Both devices are present though the later request asked for 2002 alone, so the smaller
    // refresh neither cancelled the full one nor cut the list down to its own answer.
    EXPECT_EQ(listedDids(), (std::vector<std::string>{"1001", "2002"}));
}

TEST_F(DeviceServicesCloudTest, ReplyWithoutTheListKeepsTheDevices) {
    handOff(kUser);
    refreshAndWait();
    addFault(R"({"service": "cloud", "path": "/app/home/device_list", "count": 1,
                 "patch": [{"pointer": "/result", "value": {}}]})");
    // The notification still carries code 0, so the code alone does not tell an observer that a
    // new list arrived.
    EXPECT_EQ(refreshAndWait(1), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(listedDids(), (std::vector<std::string>{"1001", "2002"}));
}

// Needs no login and no waiting: the base class has no transport of its own, so both calls report
// their failure before they return. The first gives an error in its own domain, the second gives
// none.
TEST_F(DeviceServicesCloudTest, PayloadWithoutTransportFails) {
    auto device = foundDevice("1001");
    std::optional<platform::Error> error;
    device->sendPayload(Value::dictionary(), [](const QZSafeDictionary&) { FAIL(); },
                        [&](const platform::Error& e) { error = e; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), QZDevice::kNoTransportErrorDomain);

    // A list of timers cannot be written by the base class.
    auto r = std::make_shared<Report>();
    device->setTimerList({}, responseInto(r), failureInto(r));
    EXPECT_EQ(r->failures, 1);
    EXPECT_FALSE(r->error);
}

}  // namespace

namespace {

// A model whose own bind procedure reports twice.
class CustomBindDevice : public QZDevice {
public:
    // Only counts the call and ignores the callback. The test reports the progress itself through
    // notifyCustomBindProcess, so it controls when and how often that happens.
    void customBindImplementation(const QZDeviceBindCallback&) override { ++started; }
    int started = 0;
};

TEST(DeviceCustomBind, OneReportPerKeptCallback) {
    // This test uses no fixture, so it makes its own core context. The scope is declared after the
    // context and is therefore left before the context is destroyed.
    QZCoreContext context;
    QZCoreContext::Scope scope(context);
    auto device = QZDevice::create<CustomBindDevice>();
    device->setDid(std::string("7007"));
    // This pattern makes bindWithCallback hand the work to customBindImplementation, as the count
    // of 1 below confirms.
    device->setDeviceBindPattern(5);
    std::vector<std::pair<bool, std::int64_t>> reports;
    device->bindWithCallback([&](bool finished, std::int64_t ret, const Value&) { reports.emplace_back(finished, ret); });
    EXPECT_EQ(device->started, 1);
    device->notifyCustomBindProcess(true, 1, Value());
    device->notifyCustomBindProcess(true, 1, Value());  // the callback is gone
    // The first finished report uses up the kept callback, so the second call finds none and adds
    // nothing.
    EXPECT_EQ(reports, (std::vector<std::pair<bool, std::int64_t>>{{true, 1}}));
    // The custom path ends like the built-in ones: a finished report with code 1 sets the admin
    // flag, with no cloud involved.
    EXPECT_TRUE(device->adminFlag());
}

}  // namespace
