// The device-service requests that no device operation sends, each sent
// through the engine to the loopback cloud: what reaches the cloud, what the
// reply class reads back, and what the cloud kept. Then the share manager's
// batch share, its share key and a share reply with a non-zero code.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/tests/CloudSimFixture.h"
#include "devices/tests/DeviceCloudTestSupport.h"
#include "devices/QZDataDeviceTimer.h"
#include "devices/QZDeviceInfoRequests.h"
#include "devices/QZDeviceShare.h"
#include "devices/QZSceneRequests.h"
#include "platform/Dates.h"

namespace {

using cloud_test::Json;
using platform::Value;

// Owner of 1001 and 1003 and the account handed to the client in each test.
constexpr const char* kUser = "1000001";
// Plays two parts: the receiver of the shares, and the owner of 4004, the device that kUser may
// neither share nor delete.
constexpr const char* kOther = "1000002";

using device_test::CodeLog;
using device_test::deviceSpec;

// Runs requests against a cloud that keeps state, and looks at both ends: lastParams() shows what
// arrived, simDevice() and the cloud's state show what was kept. Each test gets its own cloud, so
// ids and shares start afresh.
class DeviceRequestTableTest : public cloud_test::CloudSimTest {
protected:
    cloudsim::Scenario scenario() const override {
        auto s = cloud_test::twoAccountScenario();
        // Assigned and not appended, so these three are the cloud's whole device list. Checks that
        // loop over state["devices"] rely on that.
        s.devices = {deviceSpec("1001", kUser), deviceSpec("1003", kUser), deviceSpec("4004", kOther)};
        return s;
    }

    // After the base fixture is down, blocks still queued on the main loop are run here, so that
    // they don't run in the middle of the next test.
    void TearDown() override {
        cloud_test::CloudSimTest::TearDown();
        platform::RunLoop::main()->runUntilIdle();
    }

    // Takes a new copy of the cloud's state on each call. An unknown did gives a null Json, which
    // is unequal to any array a test compares it with.
    Json simDevice(const std::string& did) const {
        const Json state = sim_->state();
        for (const auto& d : state["devices"]) {
            if (d["did"] == did) return d;
        }
        return Json();
    }

    // The parameters of the last request the cloud received on `api`, without
    // the access key every request carries.
    Json lastParams(const std::string& api) const {
        // Request classes name their path without the "/app" that the cloud's log has:
        // "/scene/idfy_edit" is looked up as "/app/scene/idfy_edit".
        const Json sent = requests("cloud", "/app" + api);
        // Null for a request that did not arrive. It differs from the empty object of a request
        // that came without parameters, so the batch delete row below cannot pass by sending
        // nothing.
        if (sent.empty()) return Json();
        Json params = sent.back()["params"];
        if (params.is_object()) params.erase("accessKey");
        return params;
    }

    // A failed ASSERT leaves this helper and not the calling test; the test is marked as failed
    // but runs on without the fault.
    void addFault(const char* json) {
        std::string error;
        ASSERT_TRUE(sim_->addFault(Json::parse(json), &error)) << error;
    }
};

// One request: how it is built, what the cloud must have received, and what
// its reply and the cloud's state must show afterwards. The rows run in
// order against one cloud, each seeing what the rows before it left.
struct RequestCase {
    const char* name;
    // Called when the row's turn comes, so each request is built just before it is sent.
    std::function<std::shared_ptr<QZBaseRequest>()> make;
    Json sent;  // the parameters the cloud received
    // May be null in a row with a failureCode, because the loop goes on to the next row before it
    // would call check.
    std::function<void(const QZSafeDictionary& reply, const Json& state)> check;
    std::optional<std::int64_t> failureCode;  // the engine fails with this code instead
};

// The order of the rows matters. The first scene row expects exactly one scene in the cloud, so it
// must stay ahead of the second one, and the last delete takes 1001 away from kUser, so rows that
// need that device must come before it.
std::vector<RequestCase> requestCases() {
    std::vector<RequestCase> cases;
    cases.push_back({"batch share of two devices with one receiver",
                     [] {
                         auto r = std::make_shared<QZBatchShareRequest>();
                         r->receiverList = std::vector<std::string>{kOther};
                         r->didList = std::vector<std::string>{"1001", "1003"};
                         return r;
                     },
                     Json{{"receiver", Json::array({kOther})}, {"didList", Json::array({"1001", "1003"})}},
                     [](const QZSafeDictionary& reply, const Json& state) {
                         auto response = QZShareResponse::responseWithJSONObject(reply);
                         EXPECT_EQ(response->code(), 0);
                         EXPECT_EQ(response->result, std::optional<std::string>("ok"));
                         for (const auto& d : state["devices"]) {
                             // The loop also covers 4004, which was not in the request and must
                             // still be shared with nobody.
                             const Json expected = d["did"] == "4004" ? Json::array() : Json::array({kOther});
                             EXPECT_EQ(d["sharedWith"], expected) << d["did"];
                         }
                     },
                     std::nullopt});
    // The parameters are checked for this row as well: the request does reach the cloud, and it is
    // the cloud that refuses it. The engine turns the refusal into a failure with code -6.
    cases.push_back({"batch share of another user's device is refused",
                     [] {
                         auto r = std::make_shared<QZBatchShareRequest>();
                         r->receiverList = std::vector<std::string>{kOther};
                         r->didList = std::vector<std::string>{"4004"};
                         return r;
                     },
                     Json{{"receiver", Json::array({kOther})}, {"didList", Json::array({"4004"})}},
                     nullptr,
                     -6});
    cases.push_back({"share key for two devices",
                     [] {
                         auto r = std::make_shared<QZGetDeviceShareWXLinkRequest>();
                         r->dids = std::vector<std::string>{"1001", "1003"};
                         r->type = std::string("sns");
                         return r;
                     },
                     Json{{"dids", Json::array({"1001", "1003"})}, {"type", "sns"}},
                     [](const QZSafeDictionary& reply, const Json&) {
                         auto response = QZGetDeviceShareWXLinkResponse::responseWithJSONObject(reply);
                         EXPECT_EQ(response->code(), 0);
                         // The first key made by a fresh cloud; the share key test further down
                         // gets the same one for its first request.
                         EXPECT_EQ(response->shareKey, std::optional<std::string>("sk1"));
                     },
                     std::nullopt});
    // All five fields are set and must arrive under their own names, with authed as a list and
    // setting as a nested object.
    cases.push_back({"scene set by identify",
                     [] {
                         auto r = std::make_shared<QZSetDeviceSceneRequest>();
                         r->identify = std::string("door-1001");
                         r->name = std::string("Door");
                         r->st_id = std::string("15");
                         r->authed = std::vector<std::string>{"1001"};
                         r->setting = Value::fromJson(R"({"action": "notify"})").value();
                         return r;
                     },
                     Json{{"identify", "door-1001"},
                          {"name", "Door"},
                          {"st_id", "15"},
                          {"authed", Json::array({"1001"})},
                          {"setting", Json{{"action", "notify"}}}},
                     [](const QZSafeDictionary& reply, const Json& state) {
                         auto response = QZSetDeviceSceneResponse::responseWithJSONObject(reply);
                         EXPECT_EQ(response->code(), 0);
                         ASSERT_EQ(state["scenes"].size(), 1u);
                         // The id read by the reply class is compared with the one the cloud
                         // stored, so a reply field read wrongly cannot pass.
                         EXPECT_EQ(response->us_id, state["scenes"][0]["us_id"].get<std::int64_t>());
                         EXPECT_NE(response->us_id, 0);
                     },
                     std::nullopt});
    // Fields left unset are missing from the parameters and not sent as null, while an empty
    // setting does go out as {}. The cloud still makes a scene and gives it an id.
    cases.push_back({"scene set by identify with only the required keys",
                     [] {
                         auto r = std::make_shared<QZSetDeviceSceneRequest>();
                         r->st_id = std::string("15");
                         r->setting = Value::dictionary();
                         return r;
                     },
                     Json{{"st_id", "15"}, {"setting", Json::object()}},
                     [](const QZSafeDictionary& reply, const Json&) {
                         EXPECT_NE(QZSetDeviceSceneResponse::responseWithJSONObject(reply)->us_id, 0);
                     },
                     std::nullopt});
    // An unknown identify is not an error: the code is 0, us_id is 0 and the optional fields are
    // empty. A caller has to look at us_id to know whether a scene was found.
    cases.push_back({"scene get by an identify nobody set",
                     [] {
                         auto r = std::make_shared<QZGetDeviceSceneRequest>();
                         r->identify = std::string("nothing-here");
                         return r;
                     },
                     Json{{"identify", "nothing-here"}},
                     [](const QZSafeDictionary& reply, const Json&) {
                         auto response = QZGetDeviceSceneResponse::responseWithJSONObject(reply);
                         EXPECT_EQ(response->code(), 0);
                         EXPECT_EQ(response->us_id, 0);
                         EXPECT_FALSE(response->identify);
                         EXPECT_FALSE(response->setting);
                     },
                     std::nullopt});
    // Without devList the parameters are an empty object. The cloud answers with a count of 0, and
    // every device keeps an owner.
    cases.push_back({"batch delete without a list removes nothing",
                     [] { return std::make_shared<QZDeviceBatchDeleteRequest>(); },
                     Json::object(),
                     [](const QZSafeDictionary& reply, const Json& state) {
                         EXPECT_EQ(reply.dictionaryForKey("result")->integerOfNumberForKey("removed"), 0);
                         for (const auto& d : state["devices"]) EXPECT_NE(d["owner"], "");
                     },
                     std::nullopt});
    // The list mixes a plain did with an object that holds a did, and both forms must arrive
    // unchanged. Unlike the batch share, which is refused as a whole for another user's device,
    // the delete succeeds and skips 4004, so removed is 1.
    cases.push_back({"batch delete of the user's own and another's device",
                     [] {
                         auto r = std::make_shared<QZDeviceBatchDeleteRequest>();
                         r->devList = platform::List{Value("1001"), Value::fromJson(R"({"did": "4004"})").value()};
                         return r;
                     },
                     Json{{"devList", Json::array({"1001", Json{{"did", "4004"}}})}},
                     [](const QZSafeDictionary& reply, const Json& state) {
                         // No reply class of its own: the caller reads "code".
                         EXPECT_EQ(QZBaseResponse::responseWithJSONObject(reply)->code(), 0);
                         EXPECT_EQ(reply.dictionaryForKey("result")->integerOfNumberForKey("removed"), 1);
                         for (const auto& d : state["devices"]) {
                             // A deleted device stays in the cloud's list with an empty owner.
                             // Expected here: 1001 has "", 1003 still has kUser and 4004 still has
                             // kOther.
                             const char* owner = d["did"] == "1001" ? "" : kUser;
                             if (d["did"] == "4004") owner = kOther;
                             EXPECT_EQ(d["owner"], owner) << d["did"];
                         }
                     },
                     std::nullopt});
    return cases;
}

// For each row: build, send, wait, compare the parameters, then check either the failure code or
// the reply together with the state. The state is fetched after the reply, so it includes what the
// request changed.
TEST_F(DeviceRequestTableTest, EachRequestReachesTheCloudAndItsReplyReadsBack) {
    handOff(kUser);
    for (const auto& c : requestCases()) {
        SCOPED_TRACE(c.name);
        auto request = c.make();
        const std::string api = request->api().value_or("");
        auto outcome = send(request);
        ASSERT_TRUE(waitFor(outcome));
        // Compared before the outcome is looked at, so that refused requests are covered too.
        EXPECT_EQ(lastParams(api), c.sent);
        if (c.failureCode) {
            EXPECT_FALSE(outcome->succeeded);
            EXPECT_EQ(outcome->error.code(), *c.failureCode);
            continue;
        }
        ASSERT_TRUE(outcome->succeeded) << outcome->error.code();
        c.check(outcome->reply, sim_->state());
    }
}

TEST_F(DeviceRequestTableTest, TimerSetByIdentifyIsReadBackByIdentifyInLocalTime) {
    // The expected hours and weekdays below depend on the local zone, so it is fixed to UTC. The
    // destructor sets the zone again on every way out, including the early return of a failed
    // ASSERT.
    struct ZoneScope {
        ZoneScope() { EXPECT_TRUE(platform::setDefaultTimeZone("UTC")); }
        ~ZoneScope() { platform::setDefaultTimeZone(""); }
    } zone;
    handOff(kUser);
    QZDataDeviceTimer timer;
    // Chosen so that the eight hours to China Standard Time cross midnight: 23:30 becomes 07:30 on
    // the next day, and the weekdays have to move along with it.
    timer.onHour = 23;
    timer.onMinute = 30;
    // One bit for each weekday, starting with Monday as 1: 1 + 4 + 16 = 21.
    timer.onRepeatType = 21;  // Monday, Wednesday, Friday
    // 06:15 becomes 14:15 on the same day, so the off time covers the case without a change of
    // day.
    timer.offHour = 6;
    timer.offMinute = 15;
    timer.offRepeatType = QZDataDeviceTimer::kRepeatEveryday;
    timer.isOffOpen = false;

    // The cloud keeps China Standard Time; flags go as texts, as other clients write them.
    auto cst = timer.copy();
    // The change of zone works on a copy, because timer has to keep its local time for the
    // comparison at the end.
    cst->changeTimeToBeijingZone();
    Value setting = Value::dictionary();
    // The argument picks the half of the timer: true gives the crontab text of the on time, false
    // that of the off time.
    setting.set("on_time", Value(cst->getCrontabStringOfPowerOn(true)));
    setting.set("off_time", Value(cst->getCrontabStringOfPowerOn(false)));
    setting.set("enable_timer_on", Value("1"));
    setting.set("enable_timer_off", Value("0"));
    setting.set("enable_timer", Value("1"));
    setting.set("on_method", Value("set_power"));
    setting.set("on_param", Value("on"));
    setting.set("off_method", Value("set_power"));
    setting.set("off_param", Value("off"));
    auto set = std::make_shared<QZSetDeviceSceneRequest>();
    set->identify = std::string("night-1001");
    set->name = std::string("Night");
    set->st_id = std::string(QZDataSceneNew::kTimerSceneType);
    set->authed = std::vector<std::string>{"1001"};
    set->setting = setting;
    auto written = send(set);
    ASSERT_TRUE(waitFor(written));
    ASSERT_TRUE(written->succeeded);
    const auto usId = QZSetDeviceSceneResponse::responseWithJSONObject(written->reply)->us_id;
    ASSERT_NE(usId, 0);
    // 23:30 UTC plus eight hours is 07:30, and Monday, Wednesday and Friday (1,3,5) become
    // Tuesday, Thursday and Saturday (2,4,6).
    EXPECT_EQ(lastParams("/scene/idfy_edit")["setting"]["on_time"], "30 7 * * 2,4,6");

    // Setting the same identify again edits that scene instead of adding one.
    timer.onMinute = 45;
    // The earlier copy still has minute 30, so a new one is made and converted. The off time did
    // not change and its text in setting is kept.
    cst = timer.copy();
    cst->changeTimeToBeijingZone();
    setting.set("on_time", Value(cst->getCrontabStringOfPowerOn(true)));
    set->setting = setting;
    auto edited = send(set);
    ASSERT_TRUE(waitFor(edited));
    ASSERT_TRUE(edited->succeeded);
    // Both checks are needed: the same us_id shows which scene was answered for, and the count of
    // 1 shows that no second scene was stored.
    EXPECT_EQ(QZSetDeviceSceneResponse::responseWithJSONObject(edited->reply)->us_id, usId);
    EXPECT_EQ(sim_->state()["scenes"].size(), 1u);

    // Only the identify is given, not the us_id, so the cloud has to find the scene by the name
    // the client chose.
    auto get = std::make_shared<QZGetDeviceSceneRequest>();
    get->identify = std::string("night-1001");
    auto read = send(get);
    ASSERT_TRUE(waitFor(read));
    ASSERT_TRUE(read->succeeded);
    auto response = QZGetDeviceSceneResponse::responseWithJSONObject(read->reply);
    EXPECT_EQ(response->us_id, usId);
    EXPECT_EQ(response->identify, std::optional<std::string>("night-1001"));
    EXPECT_EQ(response->name, std::optional<std::string>("Night"));
    EXPECT_EQ(response->st_id, std::optional<std::string>(QZDataSceneNew::kTimerSceneType));
    EXPECT_EQ(response->authed, std::optional<std::string>("1001"));  // one text in this reply
    ASSERT_TRUE(response->setting);

    // Reads the stored crontab texts back into a timer in local time. On Tuesday, Thursday and
    // Saturday at 07:45 in the cloud's zone is again 23:45 UTC on the days before, which gives the
    // mask 21.
    auto back = QZDataDeviceTimer::timerFromData(read->reply.dictionaryForKey("result")->asValue());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->onHour, 23);
    EXPECT_EQ(back->onMinute, 45);
    EXPECT_EQ(back->onRepeatType, 21);
    EXPECT_EQ(back->offHour, 6);
    EXPECT_EQ(back->offMinute, 15);
    EXPECT_FALSE(back->isOffOpen);
    EXPECT_EQ(back->did, std::optional<std::string>("1001"));
    // The cloud gave out the id, so timer doesn't have it yet and the comparison needs it. timer
    // has no did set here, while back has "1001"; the two must count as equal all the same.
    timer.timerId = usId;
    EXPECT_TRUE(back->isEqualWithTimer(timer));
}

TEST_F(DeviceRequestTableTest, ManagerSharesSeveralDevicesInOneBatchWithoutTheType) {
    handOff(kUser);
    auto manager = QZDeviceShareManager::initWithManagerIdentify("test.batch");
    // Must exist before the share is started, since it collects the codes announced under the
    // manager's notification name.
    CodeLog log(manager->notificationNameForUIUpdate());
    // The type "all" is passed in, but the batch request has no place for it: the parameters
    // checked below hold just the receiver and didList.
    manager->shareDevices({"1001", "1003"}, kOther, std::string("all"));
    ASSERT_TRUE(runUntil([&] { return !log.codes.empty(); }));
    // The wait ends at the first announcement. Draining afterwards gives a second one the chance
    // to appear, so the exact comparison of the codes can catch a duplicate.
    drain();
    EXPECT_EQ(log.codes, (std::vector<std::int64_t>{0}));
    // With several devices the manager uses the batch path alone; the test after this one shares a
    // single device and goes through share_request.
    EXPECT_TRUE(requests("cloud", "/app/share/share_request").empty());
    EXPECT_EQ(lastParams("/share/share_request_batch"),
              (Json{{"receiver", Json::array({kOther})}, {"didList", Json::array({"1001", "1003"})}}));
    EXPECT_EQ(simDevice("1003")["sharedWith"], Json::array({kOther}));

    // A device of another user in the batch: the cloud's refusal is announced once.
    manager->shareDevices({"1001", "4004"}, kOther, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return log.codes.size() == 2; }));
    drain();
    // The log keeps the code of the first share, so the refusal has to add exactly one entry, -6.
    EXPECT_EQ(log.codes, (std::vector<std::int64_t>{0, -6}));
}

TEST_F(DeviceRequestTableTest, ShareReplyWithAPositiveCodeIsAnnouncedOnceWithThatCode) {
    handOff(kUser);
    // The fault applies to one request and replaces just the code in the cloud's reply. The
    // request itself goes through, so the 3 reaches the manager in a normal reply and not as a
    // failed connection.
    addFault(R"({"service": "cloud", "path": "/app/share/share_request", "count": 1,
                 "patch": [{"pointer": "/code", "value": 3}]})");
    auto manager = QZDeviceShareManager::initWithManagerIdentify("test.code");
    CodeLog log(manager->notificationNameForUIUpdate());
    manager->shareDevices({"1001"}, kOther, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return !log.codes.empty(); }));
    drain();
    EXPECT_EQ(log.codes, (std::vector<std::int64_t>{3}));
}

// Covers the three ways a key request can end: a key, a reply without a key, and no usable reply.
// The first two call the callback, the second with an empty value; the third does not call it.
TEST_F(DeviceRequestTableTest, ShareKeyReachesTheCallbackAndAFailedRequestNeverCallsIt) {
    handOff(kUser);
    std::vector<std::optional<std::string>> keys;
    QZDeviceShareManager::getDeviceShareWXLink({"1001"}, std::string("sns"),
                                               [&](const std::optional<std::string>& key) { keys.push_back(key); });
    ASSERT_TRUE(runUntil([&] { return !keys.empty(); }));
    EXPECT_EQ(keys, (std::vector<std::optional<std::string>>{std::string("sk1")}));
    EXPECT_EQ(lastParams("/share/create_share_sns"), (Json{{"dids", Json::array({"1001"})}, {"type", "sns"}}));

    // A reply without the key gives none, also with a non-zero code.
    addFault(R"({"service": "cloud", "path": "/app/share/create_share_sns", "count": 1,
                 "patch": [{"pointer": "/code", "value": 5}, {"pointer": "/result", "value": {}}]})");
    // Code 5 does not count as a failed request here. The callback still runs, so a caller must be
    // ready for an empty key.
    QZDeviceShareManager::getDeviceShareWXLink({"1001"}, std::nullopt,
                                               [&](const std::optional<std::string>& key) { keys.push_back(key); });
    ASSERT_TRUE(runUntil([&] { return keys.size() == 2; }));
    EXPECT_EQ(keys.back(), std::nullopt);

    addFault(R"({"service": "cloud", "path": "/app/share/create_share_sns", "count": 1, "status": 500,
                 "body": "down"})");
    QZDeviceShareManager::getDeviceShareWXLink({"1001"}, std::nullopt,
                                               [&](const std::optional<std::string>& key) { keys.push_back(key); });
    // No callback is expected after the status 500, so there is nothing in keys to wait for;
    // draining lets the request finish instead.
    drain();
    // Three requests against two callbacks: the count proves that the last request was really
    // sent, so the missing callback comes from its failure. Code that waits for the callback must
    // not count on it after a failed request.
    EXPECT_EQ(requests("cloud", "/app/share/create_share_sns").size(), 3u);
    EXPECT_EQ(keys.size(), 2u);
}

}  // namespace
