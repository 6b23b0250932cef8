// Records and requests of the device services: power timers and their crontab
// texts, scenes, sharing, information updates and the share history.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/QZPlistCacheEngine.h"
#include "core/QZCoreContext.h"
#include "devices/QZDataDeviceTimer.h"
#include "devices/QZDeviceBindManager.h"
#include "devices/QZDeviceInfoRequests.h"
#include "devices/QZDeviceShare.h"
#include "devices/QZDeviceSubscribeManager.h"
#include "devices/QZSceneRequests.h"
#include "devices/QZSharedAccountHistoryManager.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/Dates.h"
#include "testing/ManualTime.h"
#include "testing/Sandbox.h"

namespace {

using platform::Value;

// Takes the parsed value without a check of its own, so the texts given here must be valid JSON.
Value json(const char* text) { return Value::fromJson(text).value(); }

// Replies are parsed from this wrapper rather than from a plain value, so the reply texts below
// pass through it first.
QZSafeDictionary safe(const char* text) {
    QZSafeDictionary d;
    d.setObjectsInDictionary(json(text));
    return d;
}

// A timer with the given times and masks (once: day and month set).
std::shared_ptr<QZDataDeviceTimer> timer(int onH, int onM, std::int64_t onMask, int offH, int offM,
                                         std::int64_t offMask) {
    // Day and month keep their defaults of 0. A case that needs a dated one-time timer passes a
    // mask of 0 and sets both fields afterwards.
    auto t = std::make_shared<QZDataDeviceTimer>();
    t->onHour = onH;
    t->onMinute = onM;
    t->onRepeatType = onMask;
    t->offHour = offH;
    t->offMinute = offM;
    t->offRepeatType = offMask;
    return t;
}

// Fixes the phone's zone for a test.
struct ZoneScope {
    // A zone name the platform refuses is reported here, so a failure in the converted hours can
    // be traced to its cause.
    explicit ZoneScope(const char* zone) { EXPECT_TRUE(platform::setDefaultTimeZone(zone)); }
    ~ZoneScope() { platform::setDefaultTimeZone(""); }
};

// 2026-03-11 (a Wednesday) 12:00 UTC.
constexpr double kWednesdayNoonUtc = 1773230400.0;

// The mask holds Monday in bit 0 up to Saturday in bit 5 and Sunday in bit 6, while crontab
// numbers Sunday as 0. So 21 = 1 + 4 + 16 is written "1,3,5", and 96 = 32 + 64 is written "0,6",
// Sunday first although its bit is the highest.
TEST(DeviceTimerCrontab, WritesTheFieldsOfEachRepeatKind) {
    struct Case {
        int hour, minute, day, month;
        std::int64_t mask;
        const char* expected;
    } cases[] = {
        {7, 30, 0, 0, 21, "30 7 * * 1,3,5"},
        {22, 5, 14, 3, 0, "5 22 14 3 *"},
        {8, 0, 0, 0, 127, "0 8 * * 0,1,2,3,4,5,6"},
        {8, 0, 0, 0, 96, "0 8 * * 0,6"},
        {8, 0, 0, 0, 128, "0 8 * * "},  // no weekday among the low seven bits
    };
    for (const auto& c : cases) {
        auto t = timer(c.hour, c.minute, c.mask, 0, 0, 0);
        // Day and month are 0 in the repeating cases and still come out as "*". With a mask of 0
        // the date is written instead and the weekday field becomes "*".
        t->onDay = c.day;
        t->onMonth = c.month;
        EXPECT_EQ(t->getCrontabStringOfPowerOn(true), c.expected) << c.mask;
    }
    // An untouched timer has a mask of 0 and so counts as a one-time timer. Its unset date is
    // written as "0 0", not as "*".
    EXPECT_EQ(QZDataDeviceTimer().getCrontabStringOfPowerOn(true), "0 0 0 0 *");
}

// This is the reverse mapping. A full date with "*" weekdays means a one-time timer, mask 0, while
// "*" in all three fields means every day, 1 + 2 + ... + 64 = 127. Weekday 0 sets bit 6, giving
// 64.
TEST(DeviceTimerCrontab, ReadsRepeatMasks) {
    struct Case {
        const char *day, *month, *week;
        std::int64_t mask;
    } cases[] = {
        {"*", "*", "*", 127}, {"*", "*", "0", 64},   {"*", "*", "1,3,5", 21}, {"14", "3", "*", 0},
        {"14", "*", "*", 64},  // "*" weekdays count as Sunday when the date is incomplete
        {"*", "*", "0,7", 64},  // 7 is no weekday
        {"0", "0", "*", 0},     // what a new timer writes reads back as a one-time timer
        {"*", "*", "0,1,2,3,4,5,6", 127},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QZDataDeviceTimer::parseRepeatTypeFromDay(c.day, c.month, c.week), c.mask)
            << c.day << " " << c.month << " " << c.week;
    }
}

TEST(DeviceTimerCrontab, PairReaderNeedsFiveFieldsInBoth) {
    EXPECT_EQ(QZDataDeviceTimer::timerFromOnCrontabString("", ""), nullptr);
    // The first text has four fields, so the reader gives a timer at its defaults. Even the
    // complete second text is dropped: its 8:00 does not reach the off time.
    auto defaults = QZDataDeviceTimer::timerFromOnCrontabString("30 7 * *", "0 8 * * 1");
    ASSERT_TRUE(defaults);
    EXPECT_TRUE(defaults->isEqualWithTimer(QZDataDeviceTimer()));
    // The two texts are read independently, so one timer can repeat on one side and be dated on
    // the other. "1,3,5" gives 1 + 4 + 16 = 21, and the dated off text gives day 14, month 3 and
    // mask 0.
    auto read = QZDataDeviceTimer::timerFromOnCrontabString("30 7 * * 1,3,5", "5 22 14 3 *");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->onHour, 7);
    EXPECT_EQ(read->onMinute, 30);
    EXPECT_EQ(read->onRepeatType, 21);
    EXPECT_EQ(read->offHour, 22);
    EXPECT_EQ(read->offMinute, 5);
    EXPECT_EQ(read->offDay, 14);
    EXPECT_EQ(read->offMonth, 3);
    EXPECT_EQ(read->offRepeatType, 0);
}

// Beijing is eight hours ahead of UTC, so 23:30 becomes 7:30 on the next day. The mask then moves
// up one bit with bit 6 wrapping to bit 0: 21 becomes 42, 64 becomes 1 and 127 stays. At 10:00 the
// result is 18:00 on the same day, and the date does not move.
TEST(DeviceTimerZone, CrossingMidnightMovesWeekdaysAndDates) {
    ombrik::test::ManualTime time(kWednesdayNoonUtc);
    ZoneScope zone("UTC");  // eight hours behind the cloud's zone
    struct Case {
        int hour, minute, day, month;
        std::int64_t mask;
        int cloudHour, cloudMinute, cloudDay, cloudMonth;
        std::int64_t cloudMask;
    } cases[] = {
        {23, 30, 0, 0, 1, 7, 30, 0, 0, 2},         // Monday late is Tuesday morning there
        {23, 30, 0, 0, 64, 7, 30, 0, 0, 1},        // Sunday wraps to Monday
        {23, 30, 0, 0, 21, 7, 30, 0, 0, 42},       // Mon, Wed, Fri -> Tue, Thu, Sat
        {23, 30, 0, 0, 32, 7, 30, 0, 0, 64},       // Saturday wraps to Sunday
        {23, 30, 0, 0, 127, 7, 30, 0, 0, 127},
        {23, 30, 31, 12, 0, 7, 30, 1, 1, 0},       // New Year's Eve is New Year's Day there
        {10, 0, 28, 2, 0, 18, 0, 28, 2, 0},        // same day
        {23, 30, 0, 0, 0, 7, 30, 0, 0, 0},         // a new timer's date stays as written
    };
    for (const auto& c : cases) {
        // Both halves get the same input, so the on and off sides must convert alike. The off
        // side's hour, minute and date have no check of their own after the first conversion; the
        // comparison after the way back covers them.
        auto t = timer(c.hour, c.minute, c.mask, c.hour, c.minute, c.mask);
        t->onDay = t->offDay = c.day;
        t->onMonth = t->offMonth = c.month;
        // The conversion changes the timer in place, so the starting state has to be copied before
        // it.
        auto original = t->copy();
        t->changeTimeToBeijingZone();
        EXPECT_EQ(t->onHour, c.cloudHour);
        EXPECT_EQ(t->onMinute, c.cloudMinute);
        EXPECT_EQ(t->onDay, c.cloudDay) << c.mask;
        EXPECT_EQ(t->onMonth, c.cloudMonth);
        EXPECT_EQ(t->onRepeatType, c.cloudMask) << c.mask;
        EXPECT_EQ(t->offRepeatType, c.cloudMask);
        // The way back must undo every carry, also the wrapped weekday and the turned year.
        // Otherwise a timer would drift by a day each time it is written and read.
        t->changeTimeToLocalTimeZone();
        EXPECT_TRUE(t->isEqualWithTimer(*original)) << c.hour << ":" << c.minute << " mask " << c.mask;
    }
}

// The scene holds cloud times and the timer holds local ones. On at 23:30 with mask 21 is written
// as "30 7 * * 2,4,6", and off at 6:15 with mask 96 as "15 14 * * 0,6", since 14:15 is still the
// same day. Reading must convert both back.
TEST(DeviceTimerScene, WrittenSettingReadsBackAsTheSameTimer) {
    ombrik::test::ManualTime time(kWednesdayNoonUtc);
    ZoneScope zone("UTC");
    auto t = timer(23, 30, 21, 6, 15, 96);
    // Only the copy is moved to the cloud's zone. The timer itself stays in local time and serves
    // as the expected result at the end.
    auto cloud = t->copy();
    cloud->changeTimeToBeijingZone();
    Value setting = Value::dictionary();
    setting.set("enable_timer", Value(true));
    setting.set("on_time", Value(cloud->getCrontabStringOfPowerOn(true)));
    setting.set("enable_timer_on", Value(true));
    setting.set("off_time", Value(cloud->getCrontabStringOfPowerOn(false)));
    setting.set("enable_timer_off", Value(false));
    setting.set("on_method", Value("set_power"));
    setting.set("off_method", Value("set_power"));
    setting.set("on_param", Value("on"));
    setting.set("off_param", Value("off"));
    Value scene = Value::dictionary();
    scene.set("us_id", Value(77));
    scene.set("setting", setting);
    scene.set("authed", json(R"(["d1"])"));
    auto read = QZDataDeviceTimer::timerFromData(scene);
    ASSERT_TRUE(read);
    // The id comes from "us_id" and the closed off side from "enable_timer_off", so the expected
    // timer has to be given both before the comparison.
    t->timerId = 77;
    t->isOffOpen = false;
    EXPECT_TRUE(read->isEqualWithTimer(*t));
    EXPECT_EQ(read->did, std::nullopt);  // "authed" as a list gives no did
    // A single parameter in the setting is wrapped, so "on" reads as a list of one element.
    ASSERT_TRUE(read->onParam);
    EXPECT_EQ(*read->onParam, platform::List{Value("on")});

    // A setting that lacks a crontab text or an enable flag holds no timer.
    for (const char* key : {"on_time", "off_time", "enable_timer_on", "enable_timer_off"}) {
        Value partial = scene;
        partial["setting"].erase(key);
        EXPECT_EQ(QZDataDeviceTimer::timerFromData(partial), nullptr) << key;
    }
}

TEST(DeviceTimerEquality, ComparesTimesMasksFlagsMethodsAndParameterCounts) {
    QZDataDeviceTimer base;
    // Applies one change to a fresh copy, so the cases do not build on each other and the base
    // keeps its defaults.
    auto differs = [&](auto change) {
        auto other = base.copy();
        change(*other);
        return !base.isEqualWithTimer(*other);
    };
    EXPECT_TRUE(differs([](QZDataDeviceTimer& t) { t.offDay = 3; }));
    EXPECT_TRUE(differs([](QZDataDeviceTimer& t) { t.offRepeatType = 1; }));
    EXPECT_TRUE(differs([](QZDataDeviceTimer& t) { t.isEnabled = false; }));
    // The default has one parameter, so an empty list differs by its count.
    EXPECT_TRUE(differs([](QZDataDeviceTimer& t) { t.onParam = platform::List{}; }));
    // Method names are compared without regard to case.
    EXPECT_FALSE(differs([](QZDataDeviceTimer& t) { t.onMethod = std::string("SET_POWER"); }));
    // Only the number of parameters counts, not their values: one "off" equals the default's
    // single entry. Code that must notice a changed parameter cannot rely on this comparison.
    EXPECT_FALSE(differs([](QZDataDeviceTimer& t) { t.onParam = platform::List{Value("off")}; }));
    // Name and status take no part, so a renamed timer still counts as equal.
    EXPECT_FALSE(differs([](QZDataDeviceTimer& t) {
        t.name = std::string("n");
        t.status = 4;
    }));
}

TEST(DeviceTimerHelpers, MinuteOverflowAddsOneHourAndArchiveRoundTrips) {
    // The minute keeps its remainder after division by 60 and the hour grows by one, however large
    // the overflow: 125 gives 5, and 23 + 1 = 24 gives 0. Exactly 60 already overflows, so 10:60
    // becomes 11:00.
    auto t = timer(23, 125, 0, 10, 60, 0);
    t->greaterOneHourWithMinute();
    EXPECT_EQ(t->onMinute, 5);
    EXPECT_EQ(t->onHour, 0);  // 24 loses a day
    EXPECT_EQ(t->offMinute, 0);
    EXPECT_EQ(t->offHour, 11);

    auto original = timer(7, 30, 21, 8, 0, 0);
    original->timerId = 9;
    original->name = std::string("lamp");
    auto archived = platform::KeyedArchiver::encodeObject(*original);
    auto back = platform::KeyedUnarchiver::decodeObjectOfClass<QZDataDeviceTimer>(archived);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqualWithTimer(*original));
    // Equality leaves the name out, so the archive's copy of it needs a check of its own.
    EXPECT_EQ(back->name, std::optional<std::string>("lamp"));
}

// Each key's list is split by whether "identify" ends in ".virtual". Plain groups go to the front
// and virtual ones to the back: after A the order is {1}, {2}, after B it is {3}, {1}, {2}, {4},
// and C adds {5}. C has no plain scene and leaves no empty group, and D is skipped because it is
// not a list.
TEST(Scenes, GroupedReplyPutsPlainGroupsFirstInReverseThenVirtualOnes) {
    auto reply = safe(R"({"code": 0, "result": {
        "A": [{"us_id": 1, "identify": "a"}, {"us_id": 2, "identify": "a.virtual"}],
        "B": [{"us_id": 3, "identify": "b"}, {"us_id": 4, "identify": "b.virtual"}],
        "C": [{"us_id": 5, "identify": "c.virtual"}],
        "D": "not a list"}})");
    auto response = QZGetDeviceSceneNewGroupResponse::responseWithJSONObject(reply);
    // Reduces the groups to their ids, so that one comparison covers the grouping, the order of
    // groups and the order within each.
    std::vector<std::vector<std::int64_t>> ids;
    for (const auto& group : response->scenesGroup) {
        ids.emplace_back();
        for (const auto& scene : group) ids.back().push_back(scene->us_id);
    }
    EXPECT_EQ(ids, (std::vector<std::vector<std::int64_t>>{{3}, {1}, {2}, {4}, {5}}));
}

TEST(Scenes, RequestsAndReplies) {
    EXPECT_EQ(QZGetDeviceSceneNewRequest().jsonObject(), Value::dictionary());
    EXPECT_EQ(QZGetDeviceSceneNewGroupRequest().jsonObject(), Value::dictionary());
    EXPECT_EQ(QZDeleteDeviceSceneNewRequest().jsonObject(), Value::dictionary());
    // A list whose entry is not a scene record leaves the scenes unset.
    EXPECT_FALSE(QZGetDeviceSceneNewResponse::responseWithJSONObject(safe(R"({"code":0,"result":[1]})"))->scenes);

    const auto sceneJson = json(R"({"us_id": 5, "name": "n", "st_id": "8", "identify": "i",
                                    "authed": ["d"], "did": "d", "setting": {"on_time": "0 8 * * 1"}, "status": 2})");
    // A complete scene must come out as it went in, including "st_id" as text and the setting
    // unchanged.
    EXPECT_EQ(QZDataSceneNew::dataWithJSONObject(sceneJson)->jsonObject(), sceneJson);
    // "authed" is taken only as a list; a bare text is dropped and not wrapped.
    EXPECT_FALSE(QZDataSceneNew::dataWithJSONObject(json(R"({"authed": "d"})"))->authed);

    // The edit by identify is refused without its type and setting.
    QZSetDeviceSceneRequest set;
    set.identify = std::string("i");
    // The check names a missing field, and while one is missing the body is null rather than a
    // partial dictionary.
    EXPECT_EQ(set.missingParameter(), std::optional<std::string>("st_id"));
    EXPECT_TRUE(set.jsonObject().isNull());
    set.st_id = std::string("8");
    // An empty dictionary counts as a setting that is present, so the request becomes complete
    // here and the body carries it as {}.
    set.setting = Value::dictionary();
    EXPECT_FALSE(set.missingParameter());
    EXPECT_EQ(set.jsonObject(), json(R"({"identify": "i", "st_id": "8", "setting": {}})"));
}

TEST(DeviceSharing, RequestChoiceAndUserParsing) {
    auto manager = QZDeviceShareManager::initWithManagerIdentify("test.share");
    // The request for one device and the one for several have different bodies: the first names a
    // command and a single user id, the second puts the receiver into a list beside the device
    // list.
    auto single = manager->packageRequestWithDid("d1", "42", std::string("t"));
    EXPECT_EQ(single->jsonObject(), json(R"({"command": "share_request", "did": "d1", "userid": "42", "type": "t"})"));
    auto batch = manager->packageRequestWithDids({"d1", "d2"}, "42");
    EXPECT_EQ(batch->jsonObject(), json(R"({"receiver": ["42"], "didList": ["d1", "d2"]})"));
    // An empty device list does not block the request, unlike an empty receiver below.
    EXPECT_EQ(manager->packageRequestWithDids({}, "42")->jsonObject(), json(R"({"receiver": ["42"], "didList": []})"));
    // A share without its receiver is not built.
    EXPECT_TRUE(manager->packageRequestWithDid("d1", "", std::nullopt)->jsonObject().isNull());
    EXPECT_EQ(QZGetShareUserListRequest().missingParameter(), std::optional<std::string>("pid"));

    // Entries need a user id other than 0. The zero id, the entry with only a nickname and the
    // bare 3 are dropped, which leaves one of four. In that one the texts "12" and "99" are read
    // as numbers, while the number 5 is not accepted as a nickname.
    auto users = QZGetShareUserListResponse::responseWithJSONObject(safe(R"({"code": 0, "result": {"list": [
        {"userid": 0}, {"nickname": "x"}, {"userid": "12", "nickname": 5, "icon": "i", "sharetime": "99"}, 3]}})"));
    ASSERT_TRUE(users->shareUserList);
    ASSERT_EQ(users->shareUserList->size(), 1u);
    EXPECT_EQ(users->shareUserList->front()->userId, 12);
    EXPECT_EQ(users->shareUserList->front()->nickname, std::nullopt);
    EXPECT_EQ(users->shareUserList->front()->sharetime, 99);
    // The two list replies differ when the list is absent: this one leaves it unset, the next
    // gives an empty list. Callers must test them differently.
    EXPECT_FALSE(QZGetShareUserListResponse::responseWithJSONObject(safe(R"({"result": {}})"))->shareUserList);
    EXPECT_TRUE(QZDeviceShareListResponse::responseWithJSONObject(safe(R"({"result": {}})"))->shareUserList.empty());
    auto cancel = QZDeviceShareCancelResponse::responseWithJSONObject(safe(R"({"code": 0, "result": {}})"));
    // The flag lets a caller tell a reply without a return value from one that carries it.
    EXPECT_FALSE(cancel->hasRet);
}

TEST(DeviceInfoUpdate, CommandIdsAndParameters) {
    QZDeviceInfoUpdateRequest request;
    auto first = std::make_shared<QZDataDeviceInfoUpdateCmd>();
    first->cmdType = std::string("modDevice");
    first->did = std::string("d1");
    first->token = std::string("t");
    first->name = std::string("Lamp");
    first->model = std::string("m");
    first->pid = 3;
    // The second command stays at its defaults to show what is sent for unset fields.
    auto second = std::make_shared<QZDataDeviceInfoUpdateCmd>();
    request.commandList = {first, second};
    const Value sent = request.jsonObject();
    ASSERT_TRUE(sent.isList());
    ASSERT_EQ(sent.size(), 2u);
    // These refer to elements inside the sent value, which must therefore outlive them.
    const auto& a = (*sent.asList())[0];
    const auto& b = (*sent.asList())[1];
    // Ids are handed out while the body is built and rise by one from command to command.
    EXPECT_EQ(*b.getInt("id"), *a.getInt("id") + 1);
    EXPECT_EQ(a.getString("type"), "modDevice");
    EXPECT_EQ(*a.getDictionary("param"), json(R"({"did": "d1", "pid": 3, "token": "t", "name": "Lamp", "model": "m"})"));
    // No token: the placeholder; no name: the empty text; no did or model: left out.
    EXPECT_EQ(*b.getDictionary("param"), json(R"({"pid": 0, "token": "214365", "name": ""})"));
    EXPECT_FALSE(b.contains("type"));
    // Building the body again draws new ids, so two calls on one request do not give equal values.
    // Whoever matches replies by id must keep the body that was sent.
    const Value again = request.jsonObject();
    EXPECT_GT(*(*again.asList())[0].getInt("id"), *b.getInt("id"));

    EXPECT_EQ(QZDeviceVerRequest().jsonObject(), Value::dictionary());
    // Unset numbers are sent as zero here and in the position report below, not left out.
    EXPECT_EQ(QZSetDeviceShowModeRequest().jsonObject(), json(R"({"show_mode": 0})"));
    EXPECT_EQ(QZReportGpsRequest().jsonObject(), json(R"({"lng": 0.0, "lat": 0.0})"));

    // A reply without "acts" leaves the result list unset but still gives its modification time.
    auto noActs = QZDeviceInfoUpdateResponse::responseWithJSONObject(safe(R"({"code": 0, "result": {"lastModify": 5}})"));
    EXPECT_FALSE(noActs->resultList);
    EXPECT_EQ(noActs->lastModified, 5);
    // The "x" is no record, yet the reply still has a result list, and the first error is the
    // nonzero "ret" of the first entry.
    auto acts = QZDeviceInfoUpdateResponse::responseWithJSONObject(
        safe(R"({"code": 0, "result": {"acts": [{"id": "4", "ret": 1}, "x"]}})"));
    ASSERT_TRUE(acts->resultList);
    EXPECT_EQ(acts->firstErrorCode(), 1);
    auto version = QZDeviceVerResponse::responseWithJSONObject(safe(R"({"code": 0, "result": [1]})"));
    EXPECT_EQ(version->curVersion, std::nullopt);
    EXPECT_FALSE(version->isLatest);
}

TEST(DeviceServicesRequests, BindAndSubscriptionParameters) {
    QZDeviceBindRequest bind;
    bind.did = std::string("d");
    bind.token = std::string("t");
    EXPECT_EQ(bind.api(), "/home/binddevice");
    EXPECT_EQ(bind.jsonObject(), json(R"({"pid": 0, "did": "d", "token": "t"})"));
    // One request object serves both directions. Clearing the flag changes the path and takes the
    // token out of the body, although the field is still set.
    bind.isBind = false;
    EXPECT_EQ(bind.api(), "/home/unbind");
    EXPECT_EQ(bind.jsonObject(), json(R"({"pid": 0, "did": "d"})"));

    QZDeviceSubscribeRequest sub;
    sub.dId = std::string("d");
    sub.pushId = std::string("p");
    sub.expire = 60;
    EXPECT_EQ(sub.jsonObject(), json(R"({"did": "d", "pid": 0, "pushid": "p", "expire": 60})"));
    // Ending a subscription also switches the path, and the expiry of 60 is no longer sent.
    sub.isSubscription = false;
    EXPECT_EQ(sub.api(), "/zopush/eventunsub");
    EXPECT_FALSE(sub.jsonObject().contains("expire"));
}

// Runs the share history inside a sandbox and a context of its own. The tests expect an empty
// history at the start, so accounts left by another test would break their exact list comparisons.
class SharedAccountHistoryTest : public ombrik::test::SandboxTest {
protected:
    // Must stay above the scope: members are built in order of declaration and destroyed in
    // reverse, so the context exists for as long as the scope refers to it.
    QZCoreContext context_;
    QZCoreContext::Scope scope_{context_};

    static std::shared_ptr<QZDataAccountBasic> account(const char* id) {
        auto a = std::make_shared<QZDataAccountBasic>();
        a->setUserId(std::string(id));
        return a;
    }
    static std::vector<std::string> ids(const std::vector<std::shared_ptr<QZDataAccountBasic>>& list) {
        std::vector<std::string> out;
        for (const auto& a : list) out.push_back(a->userId().value_or(""));
        return out;
    }
    // Reads the saved file directly and bypasses the manager, so it shows what was really written.
    // A missing file or a value that is no list gives an empty result.
    static std::vector<std::string> stored() {
        std::vector<std::string> out;
        auto value = QZPlistCacheEngine::sharedEngine()->syncLoadFromFile(QZSharedAccountHistoryManager::kCacheName);
        if (!value || !value->isList()) return out;
        for (const auto& record : *value->asList()) {
            auto a = platform::KeyedUnarchiver::decodeObjectOfClass<QZDataAccountBasic>(record);
            // A record that cannot be decoded or has no id shows up as "?", so it spoils the
            // comparison instead of vanishing from it.
            out.push_back(a && a->userId() ? *a->userId() : "?");
        }
        return out;
    }
};

TEST_F(SharedAccountHistoryTest, AddAndDeleteIgnoreCaseAndSave) {
    auto history = QZSharedAccountHistoryManager::sharedManager();
    history->addAccount(account("Abc"));
    // This id differs from the first only in case, so it adds nothing, and the earlier spelling
    // "Abc" stays in the list.
    history->addAccount(account("aBC"));
    history->addAccount(account("x2"));
    EXPECT_EQ(ids(history->getSharedAccountList()), (std::vector<std::string>{"Abc", "x2"}));
    history->delAccount(account("ABC"));
    // Deleting an unknown account leaves the list as it is.
    history->delAccount(account("nobody"));
    EXPECT_EQ(ids(history->getSharedAccountList()), (std::vector<std::string>{"x2"}));
    // The list changes at once but the file follows later, so the main loop has to run until the
    // last state is on disk, for at most five seconds.
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([] { return stored() == std::vector<std::string>{"x2"}; }, 5.0));
}

TEST_F(SharedAccountHistoryTest, LoadMergesWithAccountsAddedBeforeItEnds) {
    auto history = QZSharedAccountHistoryManager::sharedManager();
    platform::List records;
    for (const char* id : {"s1", "s2"}) records.push_back(platform::KeyedArchiver::encodeObject(*account(id)));
    // The file must be complete before the load starts, hence the synchronous save and the
    // assertion that stops the test if it fails.
    ASSERT_EQ(QZPlistCacheEngine::sharedEngine()->syncSave(Value(records), QZSharedAccountHistoryManager::kCacheName),
              QZPlistCacheEngine::kSaved);

    history->load();
    history->addAccount(account("new"));  // before the load ends
    // An account added and removed while the load is pending must not return with the merge.
    history->delAccount(account("new"));
    history->addAccount(account("late"));
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return !history->isLoading(); }, 5.0));
    // Stored accounts come first in their saved order, followed by those added during the load.
    EXPECT_EQ(ids(history->getSharedAccountList()), (std::vector<std::string>{"s1", "s2", "late"}));
    // The merged list must reach the file too, or the next start would lose part of it.
    ASSERT_TRUE(platform::RunLoop::main()->runUntil(
        [] { return stored() == std::vector<std::string>{"s1", "s2", "late"}; }, 5.0));
}

TEST_F(SharedAccountHistoryTest, LoadWithoutFileKeepsTheList) {
    auto history = QZSharedAccountHistoryManager::sharedManager();
    // The getter returns the manager's own list, so this adds an account without going through the
    // add call.
    history->getSharedAccountList().push_back(account("a"));  // nothing stored yet
    history->load();
    // The loading state must also end when there is no file to read; otherwise this wait would run
    // out.
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return !history->isLoading(); }, 5.0));
    EXPECT_EQ(ids(history->getSharedAccountList()), (std::vector<std::string>{"a"}));
}

}  // namespace
