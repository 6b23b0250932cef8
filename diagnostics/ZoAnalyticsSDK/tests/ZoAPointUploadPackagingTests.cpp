/*
 * Checks how recorded points and request records are turned into upload packages. One entry point
 * splits points by day, counted back from the shared clock, and gives a list of packages; another
 * puts the points it gets into a single package, where they are grouped by category and merged or
 * counted according to their type. Request records take a separate path and are grouped by URL.
 * The helpers build points and index the rendered categories by name, and the clock is pinned so
 * that the day boundaries and timestamps can be written as fixed numbers.
 */
#include <gtest/gtest.h>

#include "diagnostics/ZoAnalyticsSDK/ZoAPointUpload.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatCoreParam.h"
#include "platform/Clock.h"

using platform::Value;

namespace {

// Seconds, the unit of all point times here; the packages carry milliseconds.
constexpr double kDay = 86400;
// 2023-11-14 22:13:20 UTC; that day began at 1699920000.
constexpr double kNow = 1700000000;
// kNow is 80000 seconds into this day, so there is room for points both at midnight and later the
// same day.
constexpr double kToday = 1699920000;

Value dict(std::initializer_list<std::pair<const char*, Value>> entries) {
    Value d = Value::dictionary();
    for (const auto& [k, v] : entries) d.set(k, v);
    return d;
}

// Category and parameters default to none and null. Null parameters are not the same input as an
// empty dictionary, so leave them out to describe a point without any.
ZoAPointLocalModel point(std::int32_t type, std::string key, ZoAPointLocalModel::Object value,
                         double time, std::optional<std::string> category = std::nullopt,
                         Value params = {}) {
    ZoAPointLocalModel p;
    p.setNPointType(type);
    p.setStrKey(std::move(key));
    p.setObjValue(std::move(value));
    p.setNTime(time);
    p.setStrCategory(std::move(category));
    p.setDicParam(std::move(params));
    return p;
}

// The key holds the session's start as text and the value holds the page name. That key is what
// ties a view to its session, so both must be built from the same start time.
ZoAPointLocalModel pageView(const std::string& page, double sessionStart, double time) {
    return point(ZoAPointLocalModel::kPageView, ZoAPointLocalModel::sessionText(sessionStart),
                 Value(page), time);
}

// The point is dated at the session's end, while the start stays in the time span.
ZoAPointLocalModel session(double start, double end, Value params = {}) {
    return point(ZoAPointLocalModel::kSession, "session", ZoATimeModel(start, end), end,
                 std::nullopt, std::move(params));
}

// The rendered categories of a package, by category name.
std::map<std::string, Value> categoriesOf(const Value& package) {
    // The map sorts by name and so loses the order in which categories were sent. Tests about
    // order read the "content" list instead. A package without content gives an empty map.
    std::map<std::string, Value> out;
    if (auto* content = package.getList("content")) {
        for (const auto& c : *content) out[*c.getString("category")] = c;
    }
    return out;
}

class ZoAPointUploadPackaging : public ::testing::Test {
  protected:
    void SetUp() override {
        // Buckets are counted from the current day, so the expected packages would shift with the
        // real date if the clock were not fixed.
        clock_ = std::make_shared<platform::ManualClock>(kNow);
        platform::Clock::setShared(clock_);
    }
    void TearDown() override { platform::Clock::setShared(nullptr); }

    std::shared_ptr<platform::ManualClock> clock_;
};

}  // namespace

TEST_F(ZoAPointUploadPackaging, DayBucketsFromAFixedNow) {
    using P = ZoAPointLocalModel;
    // The points sit on or beside the day boundaries. A point at exactly midnight belongs to the
    // day that begins then: kToday is today, while kToday - 1 is still yesterday.
    std::vector<P> points = {
        point(P::kCountedEvent, "ten", Value(1), kToday - 10 * kDay + 5),
        point(P::kCountedEvent, "five", Value(1), kToday - 5 * kDay),
        point(P::kCountedEvent, "threeDaysAgo", Value(1), kToday - 3 * kDay),
        point(P::kCountedEvent, "dayBeforeYesterday", Value(1), kToday - 2 * kDay + 1),
        point(P::kCountedEvent, "lastSecondOfYesterday", Value(1), kToday - 1),
        point(P::kCountedEvent, "today", Value(1), kToday),
        point(P::kCountedEvent, "later", Value(1), kNow),
        point(P::kCountedEvent, "tomorrow", Value(1), kToday + kDay),
    };
    // Five packages come out: one for everything older, one each for three days ago, two days ago
    // and yesterday, and one for today.
    auto root = ZoAPointUpload::parse(points);
    ASSERT_EQ(root->arrLists().size(), 5u);

    auto keysOf = [](const Value& package) {
        std::vector<std::string> keys;
        // The map needs a name of its own: getList gives a pointer into it, which would dangle in
        // the loop below if the map were a temporary.
        auto categories = categoriesOf(package);
        for (const auto& item : *categories["default_category"].getList("values")) {
            keys.push_back(*item.getString("key"));
        }
        return keys;
    };
    const auto& packages = root->arrLists();
    // Everything older than three days before today shares the first package.
    EXPECT_EQ(keysOf(packages[0]), (std::vector<std::string>{"ten", "five"}));
    // The range comes from the points, not from the day's limits. Ten days before kToday plus 5
    // seconds is 1699056005, sent as text in milliseconds.
    EXPECT_EQ(packages[0].getString("startTS"), "1699056005000");
    EXPECT_EQ(packages[0].getString("endTS"), "1699488000000");
    EXPECT_EQ(keysOf(packages[1]), (std::vector<std::string>{"threeDaysAgo"}));
    EXPECT_EQ(keysOf(packages[2]), (std::vector<std::string>{"dayBeforeYesterday"}));
    EXPECT_EQ(keysOf(packages[3]), (std::vector<std::string>{"lastSecondOfYesterday"}));
    // Today's package starts and ends with its first and last points; a point
    // dated tomorrow belongs to no package.
    EXPECT_EQ(keysOf(packages[4]), (std::vector<std::string>{"today", "later"}));
    EXPECT_EQ(packages[4].getString("startTS"), "1699920000000");
    EXPECT_EQ(packages[4].getString("endTS"), "1700000000000");
}

TEST_F(ZoAPointUploadPackaging, TwoDaysGiveTwoPackagesInOrder) {
    using P = ZoAPointLocalModel;
    // The same property on two days is kept in both packages, because the latest value wins within
    // a package and not across them. The empty day between them produces no package.
    auto root = ZoAPointUpload::parse({
        point(P::kTextProperty, "a", Value("old"), kToday - 2 * kDay + 100),
        point(P::kTextProperty, "a", Value("new"), kNow - 60),
    });
    ASSERT_EQ(root->arrLists().size(), 2u);
    EXPECT_EQ(root->arrLists()[0].getString("startTS"), "1699747300000");
    EXPECT_EQ(root->arrLists()[1].getString("startTS"), "1699999940000");
    // With no points at all the result is still an object, but its source is null.
    EXPECT_TRUE(ZoAPointUpload::parse({})->getSource().isNull());
}

TEST_F(ZoAPointUploadPackaging, LatestPropertyWinsPerCategoryAndKey) {
    using P = ZoAPointLocalModel;
    // All the points share one time, so their order in the list decides which is latest. An entry
    // keeps the place of its first occurrence and takes the last value: "color" stays ahead of
    // "size" but is sent as "blue".
    auto package = ZoAPointUpload::parseToOneStat({
        point(P::kTextProperty, "color", Value("red"), kNow, std::string("shop")),
        point(P::kNumericProperty, "size", Value(1), kNow, std::string("shop")),
        point(P::kTextProperty, "color", Value("blue"), kNow, std::string("shop")),
        point(P::kNumericProperty, "size", Value(7), kNow, std::string("shop")),
        // Same joined text "shopcolor", but another category and key.
        point(P::kTextProperty, "pcolor", Value("green"), kNow, std::string("sho")),
        // No category is a category of its own (sent as the default one).
        point(P::kTextProperty, "color", Value("grey"), kNow),
    });
    auto categories = categoriesOf(package->getSource());
    EXPECT_EQ(*categories["shop"].find("values"),
              Value(platform::List{
                  dict({{"key", "color"}, {"type", "property"}, {"value", "blue"}}),
                  dict({{"key", "size"}, {"type", "numeric"}, {"value", "7"}}),
              }));
    EXPECT_EQ(categories["sho"].getList("values")->size(), 1u);
    EXPECT_EQ((*categories["default_category"].getList("values"))[0].getString("value"), "grey");
}

TEST_F(ZoAPointUploadPackaging, CountedEventsAreGroupedByParameters) {
    using P = ZoAPointLocalModel;
    // The keys are given as b, a on purpose. The second point below lists them as a, b and must
    // still fall into the same group.
    const Value params = dict({{"b", 2}, {"a", "x"}});
    auto package = ZoAPointUpload::parseToOneStat({
        point(P::kCountedEvent, "tap", Value(1), kNow, std::string("c"), params),
        point(P::kCountedEvent, "tap", Value(1), kNow, std::string("c"),
              dict({{"a", "x"}, {"b", 2}})),
        point(P::kCountedEvent, "tap", Value(1), kNow, std::string("c"), params),
        point(P::kCountedEvent, "tap", Value(1), kNow, std::string("c"), dict({{"a", "y"}})),
        point(P::kCountedEvent, "tap", Value(1), kNow, std::string("c")),
        // Parameter sets whose joined texts agree are still different sets.
        point(P::kCountedEvent, "join", Value(1), kNow, std::string("c"), dict({{"ab", "c"}})),
        point(P::kCountedEvent, "join", Value(1), kNow, std::string("c"), dict({{"a", "bc"}})),
    });
    // The list is copied within this statement, while the temporary map it belongs to still
    // exists.
    auto values = *categoriesOf(package->getSource())["c"].getList("values");
    // Five groups: "tap" with both parameters, with "y" and with none, then the two "join" sets,
    // whose keys and values both join to "abc".
    ASSERT_EQ(values.size(), 5u);
    // Three equal points become one entry whose value is the count, sent as text.
    EXPECT_EQ(values[0],
              dict({{"key", "tap"}, {"type", "event"}, {"value", "3"}, {"params", params}}));
    EXPECT_EQ(
        values[1],
        dict({{"key", "tap"}, {"type", "event"}, {"value", "1"}, {"params", dict({{"a", "y"}})}}));
    // A point without parameters gets no "params" entry at all, rather than an empty one.
    EXPECT_EQ(values[2], dict({{"key", "tap"}, {"type", "event"}, {"value", "1"}}));
    EXPECT_EQ(values[3].getString("value"), "1");
    EXPECT_EQ(values[4].getString("value"), "1");
}

TEST_F(ZoAPointUploadPackaging, CalculatedValuesAreSentOneByOne) {
    using P = ZoAPointLocalModel;
    // Both "load" values must survive as separate entries, with no sum of 200 and no latest value.
    // Types 4 and 42 have no rendering here and are left out without disturbing the rest.
    auto package = ZoAPointUpload::parseToOneStat({
        point(P::kCalculatedValue, "load", Value(120), kNow),
        point(P::kCalculatedValue, "load", Value(80), kNow),
        point(4, "ignored", Value(1), kNow),
        point(42, "ignored", Value(1), kNow),
    });
    auto values = *categoriesOf(package->getSource())["default_category"].getList("values");
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], dict({{"key", "load"}, {"type", "count"}, {"value", "120"}}));
    EXPECT_EQ(values[1], dict({{"key", "load"}, {"type", "count"}, {"value", "80"}}));
}

TEST_F(ZoAPointUploadPackaging, BasicFactsFollowTheCustomCategories) {
    using P = ZoAPointLocalModel;
    auto package = ZoAPointUpload::parseToOneStat({
        point(P::kBasicFact, "model", Value("x86_64"), kNow),
        point(P::kBasicFact, "new", Value("1"), kNow),
        point(P::kBasicFact, "upgrade", Value("1"), kNow),
        point(P::kBasicFact, "model", Value("arm64"), kNow),
        point(P::kCountedEvent, "tap", Value(1), kNow, std::string("c")),
    });
    // The list is read directly because the order is under test: "c" comes first although its
    // point was given last.
    auto content = *package->getSource().getList("content");
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[0].getString("category"), "c");
    EXPECT_EQ(
        content[1],
        dict({{"category", "zostat_basic"},
              {"values", Value(platform::List{
                             dict({{"key", "model"}, {"type", "property"}, {"value", "arm64"}}),
                             dict({{"key", "new"}, {"type", "event"}, {"value", "1"}}),
                             dict({{"key", "upgrade"}, {"type", "event"}, {"value", "1"}}),
                         })}}));
}

TEST_F(ZoAPointUploadPackaging, PageViewsFollowTheirSessions) {
    // The start is 1699999399.6, which becomes 1699999400 in the session text. The views and the
    // session have to round alike, or the views would not find their session.
    const double s1 = kNow - 600.4;  // session text rounds to a whole second
    const double s2 = kNow - 300;
    const double s3 = kNow - 100;
    auto package = ZoAPointUpload::parseToOneStat({
        pageView("A", s1, s1 + 1), pageView("B", s1, s1 + 2), pageView("A", s1, s1 + 3),
        pageView("", s1, s1 + 4),  // no name: no place in the page list
        session(s1, s1 + 10), session(s2, s2 + 10, dict({{"env", "WIFI"}})),  // no page views
        pageView("C", s3, s3 + 1),  // session not ended yet
    });
    auto categories = categoriesOf(package->getSource());
    // The index lists each page name once, in order of first appearance, and the values refer to
    // it by position starting at 1. Views A, B, A give "1,2,1", the session without views gives an
    // empty text, and C of the unfinished session gives "3" at the end.
    EXPECT_EQ(categories["zostat_pv"], dict({{"category", "zostat_pv"},
                                             {"index", "A,B,C"},
                                             {"values", Value(platform::List{"1,2,1", "", "3"})}}));
    auto sessions = *categories["zostat_session"].getList("values");
    ASSERT_EQ(sessions.size(), 2u);
    // Rounding applies to the matching text alone; the start that is sent keeps its 600
    // milliseconds.
    EXPECT_EQ(sessions[0].getString("start"), "1699999399600");
    // A session without an "env" parameter takes the current network type, while one that brings
    // its own keeps it.
    EXPECT_EQ(sessions[0].getString("env"), ZoStatCoreParam::getNetType());
    EXPECT_EQ(sessions[1].getString("env"), "WIFI");
    // Sessions come before page views, after everything else.
    auto content = *package->getSource().getList("content");
    EXPECT_EQ(content.back().getString("category"), "zostat_pv");
}

TEST_F(ZoAPointUploadPackaging, PageViewsWithoutAnEndedSession) {
    auto package = ZoAPointUpload::parseToOneStat({
        pageView("home", kNow - 50, kNow - 40),
        pageView("list", kNow - 50, kNow - 30),
    });
    // Views are sent even though their session has not ended. Both belong to one session start, so
    // they share the single value "1,2", and no session category appears.
    auto content = *package->getSource().getList("content");
    ASSERT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0], dict({{"category", "zostat_pv"},
                                {"index", "home,list"},
                                {"values", Value(platform::List{"1,2"})}}));

    // Sessions without any page view in the bucket add no page-view values.
    auto onlySession = ZoAPointUpload::parseToOneStat({session(kNow - 50, kNow - 10)});
    auto names = categoriesOf(onlySession->getSource());
    // Looking with count leaves the map unchanged, whereas operator[] would insert the missing
    // name.
    EXPECT_TRUE(names.count("zostat_session"));
    EXPECT_FALSE(names.count("zostat_pv"));
}

TEST(ZoAPointUploadHash, ParametersInAscendingKeyOrder) {
    // "a" + "1" + "b" + "2", whatever order the entries were given in.
    Value params = Value::dictionary();
    params.set("b", platform::Value(2));
    params.set("a", "1");
    // The number 2 and the text "1" are joined as plain text before hashing, so a value's type
    // makes no difference to the joined input "a1b2".
    EXPECT_EQ(ZoAPointUpload::hashWithDictionary(params), "F2E49AF795161E14ACF9D9245473A368");
    // An empty dictionary has no hash, and neither has a value that is no dictionary, even if its
    // text equals the joined input above.
    EXPECT_FALSE(ZoAPointUpload::hashWithDictionary(Value::dictionary()));
    EXPECT_FALSE(ZoAPointUpload::hashWithDictionary(Value("a1b2")));
}

TEST(ZoAPointUploadNetPackage, RecordsAreGroupedByURL) {
    ZoANetRequestModel a;
    a.setStrURL("https://a.test/x");
    // Chosen to show rounding to the nearest millisecond: 1.2506 seconds becomes 1251 and a cost
    // of 0.1234 becomes 123.
    a.setNStart(1.2506);
    a.setNCost(0.1234);
    a.setNStateCode(200);
    a.setStrNetType("WIFI");
    a.setStrDNS("127.0.0.1");
    // A failed request to the same URL: it has a description and no DNS address. Expect no "dns"
    // entry, the description under "exception", and the code 0 still sent.
    ZoANetRequestModel b = a;
    b.setNStateCode(0);
    b.setStrDesc("timed out");
    b.setStrDNS("");
    ZoANetRequestModel c = a;
    c.setStrURL("https://b.test/");

    // No records give a null pointer instead of an empty package, so callers have to check before
    // using the result.
    EXPECT_EQ(ZoAPointUpload::parseNetRequest({}), nullptr);
    auto package = ZoAPointUpload::parseNetRequest({a, b, c});
    ASSERT_NE(package, nullptr);
    const auto& lists = package->dicLists();
    // Three records share two URLs, so "a" and "b" end up in one list in the order given and "c"
    // in another.
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(
        lists.at("https://a.test/x"),
        (platform::List{
            dict(
                {{"cost", 123}, {"net", "WIFI"}, {"dns", "127.0.0.1"}, {"t", 1251}, {"code", 200}}),
            dict({{"cost", 123},
                  {"net", "WIFI"},
                  {"t", 1251},
                  {"code", 0},
                  {"exception", "timed out"}}),
        }));
    EXPECT_EQ(lists.at("https://b.test/").size(), 1u);
}
