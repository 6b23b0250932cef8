/*
 * Drives a point store through its life cycle on a manual clock and a sandboxed temporary folder.
 * Points and request records are added, handed out for an upload, and then either cleaned after
 * success or restored after failure, so the tests check who owns a record at each moment. Other
 * tests save to disk and load into a second store, to tell what the files hold from what memory
 * holds. The rest cover named timers, the time span model and the bounds that drop old entries. A
 * save finishes in the background, so reading the points afterwards serves as the wait for it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "diagnostics/ZoAnalyticsSDK/ZoAPointStore.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatSettings.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "testing/Sandbox.h"

using platform::Value;

namespace {

// Builds a counted event with upload type 1, which tests change through the setters when they need
// another kind. It sets no nPointID, so the non-zero id seen after a save and load comes from the
// store. Small times such as 1, 2, 3 just tell the points apart.
ZoAPointLocalModel makePoint(const std::string& key, Value value, double time) {
    ZoAPointLocalModel p;
    p.setNPointType(ZoAPointLocalModel::kCountedEvent);
    p.setNUploadType(1);
    p.setStrKey(key);
    p.setObjValue(std::move(value));
    p.setNTime(time);
    return p;
}

std::vector<std::string> keysOf(const std::vector<ZoAPointLocalModel>& points) {
    std::vector<std::string> keys;
    for (const auto& p : points) keys.push_back(p.strKey());
    return keys;
}

class ZoAPointStoreTest : public ombrik::test::SandboxTest {
  protected:
    void SetUp() override {
        // The timer tests compare against this exact start value, so changing it means changing
        // their expected numbers too.
        clock_ = std::make_shared<platform::ManualClock>(1700000000.0);
        platform::Clock::setShared(clock_);
    }
    // The clock is shared by the whole process, so it is cleared here to keep this fixture's
    // manual time out of later tests.
    void TearDown() override { platform::Clock::setShared(nullptr); }

    // The folder used by a store constructed without a path. Tests reach into it to inspect or
    // damage the files directly, so it has to be built from the same setting the store uses.
    std::string storeFolder() const {
        return platform::Environment::temporaryDirectory().value() + "/" +
               ZoStatSettings::kDefaultStoreFolder;
    }

    std::shared_ptr<platform::ManualClock> clock_;
};

using Keys = std::vector<std::string>;

}  // namespace

TEST_F(ZoAPointStoreTest, StartsEmptyWithoutFiles) {
    auto store = std::make_shared<ZoAPointStore>();
    store->load();
    EXPECT_TRUE(store->getSendPoint().empty());
    EXPECT_TRUE(store->getNetRequestList().empty());
}

TEST_F(ZoAPointStoreTest, CleanRemovesOnlyWhatTheUploadDelivered) {
    auto store = std::make_shared<ZoAPointStore>();
    store->addPoint(makePoint("a", Value(1), 1));
    store->addPoint(makePoint("b", Value(1), 2));
    // Handing points over marks them with nSendFlag 1 but does not remove them, since the upload
    // may still fail.
    auto handed = store->getSendPoint();
    EXPECT_EQ(keysOf(handed), (Keys{"a", "b"}));
    for (const auto& p : handed) EXPECT_EQ(p.nSendFlag(), 1);

    // "c" arrives while "a" and "b" are on their way. Cleaning must match the handed list rather
    // than empty the store, or "c" would be lost unsent; its flag is still 0, so the next commit
    // can take it.
    store->addPoint(makePoint("c", Value(1), 3));
    store->cleanSendPoint(handed);
    auto left = store->allPoints();
    ASSERT_EQ(keysOf(left), (Keys{"c"}));
    EXPECT_EQ(left[0].nSendFlag(), 0);
}

// Two uploads overlap: the first carries "a" and "b", the second "c". Each must be settled with
// its own list, because finishing one says nothing about the other.
TEST_F(ZoAPointStoreTest, TwoCommitsBeforeOneCleanLoseNothingAndSendNothingTwice) {
    auto store = std::make_shared<ZoAPointStore>();
    store->addPoint(makePoint("a", Value(1), 1));
    store->addPoint(makePoint("b", Value(1), 2));
    auto first = store->getSendPoint();
    store->addPoint(makePoint("c", Value(1), 3));
    // The second commit gets only what the first one doesn't carry.
    auto second = store->getSendPoint();
    EXPECT_EQ(keysOf(second), (Keys{"c"}));

    // The first upload succeeds: "c" is still on its way and stays.
    store->cleanSendPoint(first);
    EXPECT_EQ(keysOf(store->allPoints()), (Keys{"c"}));
    // The second fails: "c" waits for the next commit.
    store->restoreSendPoint(second);
    auto third = store->getSendPoint();
    EXPECT_EQ(keysOf(third), (Keys{"c"}));
    store->cleanSendPoint(third);
    EXPECT_TRUE(store->allPoints().empty());
}

TEST_F(ZoAPointStoreTest, FailedUploadHandsThePointsAgain) {
    auto store = std::make_shared<ZoAPointStore>();
    store->addPoint(makePoint("a", Value(1), 1));
    auto first = store->getSendPoint();
    // "a" is already out with the first upload, so a second request gets nothing until the points
    // are restored.
    EXPECT_TRUE(store->getSendPoint().empty());
    store->restoreSendPoint(first);
    auto again = store->getSendPoint();
    ASSERT_EQ(keysOf(again), (Keys{"a"}));
    // An unchanged id shows that the same point was put back, not a copy added as a new one.
    EXPECT_EQ(again[0].nPointID(), first[0].nPointID());
}

TEST_F(ZoAPointStoreTest, SaveAndLoadRoundTripEveryField) {
    // The fraction .25, like the .5 used below, is exact in a double, so the reloaded time can be
    // compared without a tolerance.
    ZoAPointLocalModel text = makePoint("color", Value("blue"), 1700000000.25);
    text.setNPointType(ZoAPointLocalModel::kTextProperty);
    text.setStrCategory(std::string("shop"));
    Value params = Value::dictionary();
    params.set("p", platform::Value(1));
    params.set("q", "r");
    text.setDicParam(params);

    ZoAPointLocalModel session = makePoint("session", Value(), 1700000100.5);
    session.setNPointType(ZoAPointLocalModel::kSession);
    session.setNUploadType(0);
    // A session carries a start and end pair instead of a plain value, which makes the round trip
    // cover the other kind of object a point can hold.
    session.setObjValue(ZoATimeModel(1700000000.5, 1700000100.5));

    ZoAPointLocalModel emptyParams = makePoint("n", Value(42), 3);
    emptyParams.setNPointType(ZoAPointLocalModel::kNumericProperty);
    emptyParams.setDicParam(Value::dictionary());

    ZoANetRequestModel request;
    request.setStrURL("https://a.test/x");
    request.setNStart(1.5);
    request.setNCost(0.25);
    request.setStrNetType("WIFI");
    request.setNStateCode(404);
    request.setStrDesc("not found");
    request.setStrDNS("127.0.0.1");

    {
        auto store = std::make_shared<ZoAPointStore>();
        store->addPoint(text);
        store->addPoint(session);
        store->addPoint(emptyParams);
        store->addNetPoint(request);
        store->save();
        store->allPoints();  // waits for the save
    }
    // A separate store has nothing in memory, so whatever it returns after load was read from the
    // files.
    auto fresh = std::make_shared<ZoAPointStore>();
    fresh->load();
    auto points = fresh->allPoints();
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[0].strKey(), "color");
    EXPECT_EQ(points[0].nPointType(), ZoAPointLocalModel::kTextProperty);
    EXPECT_EQ(points[0].nUploadType(), 1);
    EXPECT_EQ(points[0].strCategory(), "shop");
    EXPECT_EQ(points[0].valueText(), "blue");
    EXPECT_EQ(points[0].dicParam(), params);
    EXPECT_EQ(points[0].nTime(), 1700000000.25);
    EXPECT_NE(points[0].nPointID(), 0u);
    // A null pointer here would mean the time span was not restored as one. The assertion stops
    // the test before the next line dereferences it.
    ASSERT_NE(points[1].timeValue(), nullptr);
    EXPECT_EQ(*points[1].timeValue(), ZoATimeModel(1700000000.5, 1700000100.5));
    EXPECT_EQ(points[1].strCategory(), std::nullopt);
    EXPECT_TRUE(points[1].dicParam().isNull());
    EXPECT_EQ(std::get<Value>(points[2].objValue()), Value(42));
    EXPECT_TRUE(points[2].dicParam().isNull());  // an empty parameter set is not kept

    auto requests = fresh->allNetRequests();
    ASSERT_EQ(requests.size(), 1u);
    // The store gives each record an id that the local request doesn't have. Copying it over lets
    // one comparison cover all the remaining fields.
    request.setNRecordID(requests[0].nRecordID());
    EXPECT_EQ(requests[0], request);

    // The files sit in the kit's own folder of the private temporary folder.
    struct stat info {};
    ASSERT_EQ(stat(storeFolder().c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: 0700 gives access to the owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(stat((storeFolder() + "/localpool").c_str(), &info), 0);
    EXPECT_EQ(stat((storeFolder() + "/network").c_str(), &info), 0);
}

TEST_F(ZoAPointStoreTest, LoadMergesWithWhatIsInMemory) {
    {
        auto writer = std::make_shared<ZoAPointStore>();
        writer->addPoint(makePoint("saved", Value(1), 1));
        writer->save();
        writer->allPoints();
    }
    auto store = std::make_shared<ZoAPointStore>();
    store->addPoint(makePoint("recorded", Value(1), 2));
    // Loaded points go in front of those recorded since the start, although "recorded" was added
    // first. That keeps the older points first, which matters because the bound drops from the
    // front.
    store->load();
    store->load();  // a second load adds nothing twice
    auto points = store->allPoints();
    EXPECT_EQ(keysOf(points), (Keys{"saved", "recorded"}));
    // Loaded points come back unclaimed, so the next commit can hand them out.
    for (const auto& p : points) EXPECT_EQ(p.nSendFlag(), 0);
}

TEST_F(ZoAPointStoreTest, LoadDoesNotBringBackDeliveredPoints) {
    auto store = std::make_shared<ZoAPointStore>();
    store->addPoint(makePoint("a", Value(1), 1));
    store->addPoint(makePoint("b", Value(1), 2));
    store->save();
    auto handed = store->getSendPoint();
    store->cleanSendPoint(handed);
    // The save wrote "a" and "b" before they were delivered, so a plain merge of that file would
    // send them twice.
    store->load();
    EXPECT_TRUE(store->allPoints().empty());

    // This store knows nothing of the delivery, so an empty result means the file itself no longer
    // offers the two points.
    auto next = std::make_shared<ZoAPointStore>();
    next->load();
    EXPECT_TRUE(next->allPoints().empty());
}

TEST_F(ZoAPointStoreTest, FilesWithoutPointsLeaveMemoryAsItIs) {
    auto store = std::make_shared<ZoAPointStore>();
    store->save();  // "localpool" now holds an empty list
    store->addPoint(makePoint("kept", Value(1), 1));
    store->load();
    EXPECT_EQ(keysOf(store->allPoints()), (Keys{"kept"}));

    // A damaged file is ignored and doesn't stop the store.
    std::ofstream(storeFolder() + "/localpool", std::ios::trunc) << "not an archive";
    std::ofstream(storeFolder() + "/network", std::ios::trunc) << "\x01\x02garbage";
    // The temporary streams above close at the end of their statements, so the damaged contents
    // are on disk before this load reads them.
    store->load();
    EXPECT_EQ(keysOf(store->allPoints()), (Keys{"kept"}));
    auto fresh = std::make_shared<ZoAPointStore>();
    fresh->load();
    EXPECT_TRUE(fresh->allPoints().empty());
    fresh->addPoint(makePoint("new", Value(1), 2));
    // Saving over the damaged file must replace it with a readable one, which the last store
    // proves by loading "new".
    fresh->save();
    fresh->allPoints();  // waits for the save
    auto reread = std::make_shared<ZoAPointStore>();
    reread->load();
    EXPECT_EQ(keysOf(reread->allPoints()), (Keys{"new"}));
}

// A regular file sits where the folder should be, so no folder can be created there. Save and load
// then do nothing harmful, and the store goes on working from memory.
TEST_F(ZoAPointStoreTest, AFolderPathTakenByAFileDisablesTheFiles) {
    std::ofstream(platform::Environment::temporaryDirectory().value() + "/blocked") << "x";
    auto store = std::make_shared<ZoAPointStore>(
        platform::Environment::temporaryDirectory().value() + "/blocked");
    store->addPoint(makePoint("a", Value(1), 1));
    store->save();
    store->load();
    EXPECT_EQ(keysOf(store->allPoints()), (Keys{"a"}));
    ZoAPSStat list(platform::Environment::temporaryDirectory().value() + "/blocked");
    EXPECT_FALSE(list.directoryPath("localpool"));
    // An empty name gives no path either, even with the default folder.
    EXPECT_FALSE(ZoAPSStat().directoryPath(""));
}

TEST_F(ZoAPointStoreTest, RequestRecordsFollowTheSameRules) {
    auto store = std::make_shared<ZoAPointStore>();
    ZoANetRequestModel a;
    a.setStrURL("https://a.test/");
    ZoANetRequestModel b = a;
    b.setStrURL("https://b.test/");
    store->addNetPoint(a);
    auto first = store->getNetRequestList();
    ASSERT_EQ(first.size(), 1u);
    store->addNetPoint(b);
    auto second = store->getNetRequestList();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].strURL(), "https://b.test/");
    // The first upload succeeds and the second fails, so "a" is gone and "b" can be handed out
    // again.
    store->cleanNetRequest(first);
    store->restoreNetRequest(second);
    auto left = store->getNetRequestList();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].strURL(), "https://b.test/");
}

TEST_F(ZoAPointStoreTest, NamedTimers) {
    auto store = std::make_shared<ZoAPointStore>();
    // An empty name starts no timer: the start time is 0 and ending it gives no span. Ending a
    // name that was not started gives none either.
    EXPECT_EQ(store->beginTime(""), 0);
    EXPECT_FALSE(store->endTime(""));
    EXPECT_FALSE(store->endTime("session"));

    const double start = store->beginTime("session");
    EXPECT_EQ(start, 1700000000.0);
    clock_->advance(30);
    EXPECT_EQ(store->beginTime("session"), start);  // a running timer is not restarted
    clock_->advance(30);
    // The span runs from the first beginTime, not the repeated one: 1700000060 minus 1700000000
    // gives 60, where a restart would have given 30.
    auto span = store->endTime("session");
    ASSERT_TRUE(span);
    EXPECT_EQ(span->nStart(), start);
    EXPECT_EQ(span->nEnd(), 1700000060.0);
    EXPECT_EQ(span->getTimeInterval(), 60.0);
    // Ending a timer removes it, so a second end finds nothing and the next begin takes the
    // current clock time.
    EXPECT_FALSE(store->endTime("session"));
    EXPECT_EQ(store->beginTime("session"), 1700000060.0);
}

// A start or end of 0 counts as not set and gives -1, as does an end before its start. Equal times
// are a valid span of 0, so callers must not take 0 for an error.
TEST(ZoATimeModel, Interval) {
    struct Case {
        double start, end, interval;
    } cases[] = {
        {10, 25, 15}, {0, 25, -1}, {10, 0, -1}, {25, 10, -1}, {10, 10, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZoATimeModel(c.start, c.end).getTimeInterval(), c.interval)
            << c.start << " " << c.end;
    }
    EXPECT_EQ(ZoATimeModel(1.5, 2).description(), "start:1.500000 end:2.000000");
}

TEST_F(ZoAPointStoreTest, EachListKeepsAtMostItsSettingDroppingTheOldestFirst) {
    // The bounds are set before the store is created. One is an integer and the other a text, and
    // both forms are accepted.
    sandbox().setInfo(ZoStatSettings::kMaxStoredPointsKey, Value(std::int64_t{3}));
    sandbox().setInfo(ZoStatSettings::kMaxStoredRequestsKey, Value(std::string("2")));
    auto store = std::make_shared<ZoAPointStore>();
    for (int i = 0; i < 5; ++i) store->addPoint(makePoint("p" + std::to_string(i), Value(1), i));
    EXPECT_EQ(keysOf(store->allPoints()), (Keys{"p2", "p3", "p4"}));

    // Handed-over points count too; an upload of dropped points changes nothing when it ends.
    auto handed = store->getSendPoint();
    store->addPoint(makePoint("p5", Value(1), 5));
    // The handed list is p2, p3 and p4, but adding p5 to a full list of three has already dropped
    // p2. Cleaning removes p3 and p4, skips the absent p2 and leaves p5.
    store->cleanSendPoint(handed);
    EXPECT_EQ(keysOf(store->allPoints()), (Keys{"p5"}));

    for (int i = 0; i < 4; ++i) {
        ZoANetRequestModel record;
        record.setStrURL("https://r" + std::to_string(i) + ".test/");
        store->addNetPoint(record);
    }
    auto requests = store->allNetRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].strURL(), "https://r2.test/");
    EXPECT_EQ(requests[1].strURL(), "https://r3.test/");

    // A file written under a larger bound loads only its newest points.
    store->setMaxPoints(10);
    // With room for ten, p6 to p9 join p5, so five points are saved. The smaller store keeps the
    // last two of them, p8 and p9.
    for (int i = 6; i < 10; ++i) store->addPoint(makePoint("p" + std::to_string(i), Value(1), i));
    store->save();
    ASSERT_EQ(store->allPoints().size(), 5u);  // waits for the save
    auto smaller = std::make_shared<ZoAPointStore>();
    smaller->setMaxPoints(2);
    smaller->load();
    EXPECT_EQ(keysOf(smaller->allPoints()), (Keys{"p8", "p9"}));
}

TEST_F(ZoAPointStoreTest, BoundsFallBackToTheirDefaults) {
    EXPECT_EQ(ZoStatSettings::maxStoredPoints(), ZoStatSettings::kDefaultMaxStoredPoints);
    // Zero, a negative number, text that is no number and a boolean are all refused. In
    // particular, true is not read as a bound of 1.
    for (auto bad : {Value(std::int64_t{0}), Value(std::int64_t{-5}), Value(std::string("lots")), Value(true)}) {
        sandbox().setInfo(ZoStatSettings::kMaxStoredPointsKey, bad);
        EXPECT_EQ(ZoStatSettings::maxStoredPoints(), ZoStatSettings::kDefaultMaxStoredPoints);
    }
}
