/*
 * Checks how the analytics message model turns into nested Values and at last into compact JSON
 * text. Items go into categories, categories into a package and packages into a root, whose
 * "stat_value" is the finished text; a part that renders as null is left out by the level above. A
 * package renders its categories when asked for its source, while a root renders a package at the
 * moment it is added, so the items have to be in place by then. Most expectations compare whole
 * Values, so a surplus key fails as well as a missing one.
 */
#include <gtest/gtest.h>

#include "diagnostics/ZoAnalyticsSDK/ZoASendMessageJsonBase.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatCoreParam.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatJSONUtil.h"

using platform::Value;

namespace {

Value dict(std::initializer_list<std::pair<const char*, Value>> entries) {
    Value d = Value::dictionary();
    for (const auto& [k, v] : entries) d.set(k, v);
    return d;
}

}  // namespace

// Rounds to the nearest millisecond and does not cut off: 1.2506 s is 1250.6 ms and gives "1251",
// 1.2504 s gives "1250". A missing time reads like zero.
TEST(ZoAMessageModel, MillisecondTextRoundsToWholeMilliseconds) {
    struct Case {
        std::optional<double> seconds;
        const char* text;
    } cases[] = {
        {1.25, "1250"}, {1.2506, "1251"},    {1.2504, "1250"},
        {0.0, "0"},     {std::nullopt, "0"}, {1700000000.123, "1700000000123"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZoASendMessageJsonBase::millisecondText(c.seconds), c.text);
    }
}

TEST(ZoAMessageModel, ItemRendersOnlyWithKeyAndValue) {
    ZoASMJCustomStatItem full("k", std::string("property"), "v", dict({{"p", 1}}));
    EXPECT_EQ(
        full.getSource(),
        dict({{"key", "k"}, {"type", "property"}, {"value", "v"}, {"params", dict({{"p", 1}})}}));

    // No type: no "type"; empty parameters: no "params".
    ZoASMJCustomStatItem untyped("k", std::nullopt, "v", Value::dictionary());
    EXPECT_EQ(untyped.getSource(), dict({{"key", "k"}, {"value", "v"}}));

    ZoASMJCustomCategory category;
    category.addItem(ZoASMJCustomStatItem("", std::string("event"), "1"));
    category.addItem(ZoASMJCustomStatItem("k", std::string("event"), ""));
    // An item without a key or without a value is refused when it is added, so the category is
    // still empty and renders as null.
    EXPECT_TRUE(category.arrValues().empty());
    EXPECT_TRUE(category.getSource().isNull());

    category.addItem(full);
    EXPECT_EQ(category.getSource(), dict({{"category", "default_category"},
                                          {"values", Value(platform::List{full.getSource()})}}));
}

// Each category gets an item first, because an empty one renders as null and would have no name to
// read.
TEST(ZoAMessageModel, FixedCategoryNames) {
    ZoASMJCustomStatItem item("k", std::string("event"), "1");
    ZoASMJBasicCategory basic;
    ZoASMJTimeCategory time;
    ZoASMJCustomCategory named("mine");
    for (ZoASMJCategoryBase* c :
         std::initializer_list<ZoASMJCategoryBase*>{&basic, &time, &named}) {
        c->addItem(item);
    }
    EXPECT_EQ(basic.getSource().getString("category"), "zostat_basic");
    EXPECT_EQ(time.getSource().getString("category"), "zostat_session");
    EXPECT_EQ(named.getSource().getString("category"), "mine");
}

TEST(ZoAMessageModel, SessionCarriesItsParametersOrTheNetworkType) {
    ZoASMJTimeStatItem plain(1.0, 2.5);
    EXPECT_EQ(plain.getSource(),
              dict({{"start", "1000"}, {"end", "2500"}, {"env", ZoStatCoreParam::getNetType()}}));

    ZoASMJTimeStatItem withParams(1.0, 2.5);
    withParams.addParam(dict({{"env", "LTE"}, {"a", 1}}));
    withParams.addParam(dict({{"a", 2}, {"start", "9"}}));
    // Parameter sets are merged in the order added, and the later one wins: "a" goes from 1 to 2.
    // They also override the session's own fields, so "start" is "9" and not "1000", while "end"
    // still comes from 2.5 s.
    EXPECT_EQ(withParams.getSource(),
              dict({{"start", "9"}, {"end", "2500"}, {"env", "LTE"}, {"a", 2}}));

    // An empty parameter set still leaves the network type.
    ZoASMJTimeStatItem emptyParams(1.0, 2.0);
    emptyParams.addParam(Value::dictionary());
    EXPECT_TRUE(emptyParams.getSource().contains("env"));

    // A session needs both its times; with either one missing it renders as null.
    EXPECT_TRUE(ZoASMJTimeStatItem(std::nullopt, 2.0).getSource().isNull());
    EXPECT_TRUE(ZoASMJTimeStatItem(1.0, std::nullopt).getSource().isNull());
}

// Each position is written plus one, so {0, 2} gives "1,3"; order and repeats are kept. A position
// of -1 becomes an empty text but keeps its comma: {-1, 4} gives ",5".
TEST(ZoAMessageModel, PageViewPositionsAreOneBasedAndJoined) {
    struct Case {
        std::vector<std::int64_t> positions;
        const char* text;
    } cases[] = {
        {{0, 2}, "1,3"},
        {{-1}, ""},
        {{-1, 4}, ",5"},
        {{0, 1, 0}, "1,2,1"},
    };
    ZoASMJPVCategory pv;
    pv.addIndex("A");
    pv.addIndex("");  // dropped
    // Added as it stands, so the joined index reads like three names although only two were
    // accepted.
    pv.addIndex("B,C");
    pv.addValue({});  // dropped
    Value expected = Value::list();
    for (const auto& c : cases) {
        // {-1} renders as an empty text and still takes a place in the values, unlike the empty
        // list above, which is dropped.
        pv.addValue(c.positions);
        expected.push_back(c.text);
    }
    EXPECT_EQ(pv.getSource(),
              dict({{"category", "zostat_pv"}, {"index", "A,B,C"}, {"values", expected}}));

    // An index without values, or values without an index, renders as null.
    ZoASMJPVCategory noValues;
    noValues.addIndex("A");
    EXPECT_TRUE(noValues.getSource().isNull());
    ZoASMJPVCategory noIndex;
    noIndex.addValue({0});
    EXPECT_TRUE(noIndex.getSource().isNull());
}

TEST(ZoAMessageModel, PackageRendersItsCategoriesThatSaySomething) {
    ZoASMJPackage empty;
    EXPECT_TRUE(empty.getSource().isNull());

    ZoASMJPackage quiet;
    // With its times set the package renders even though its categories say nothing: they are held
    // in arrContent() but leave "content" an empty list.
    quiet.setTsWithStart(10.0, 20.0);
    quiet.addCategory(std::make_shared<ZoASMJTimeCategory>());
    quiet.addCategory(std::make_shared<ZoASMJPVCategory>());
    quiet.addCategory(nullptr);
    EXPECT_EQ(quiet.arrContent().size(), 2u);
    EXPECT_EQ(quiet.getSource(),
              dict({{"content", Value::list()}, {"startTS", "10000"}, {"endTS", "20000"}}));

    ZoASMJRoot root;
    root.addPackage(std::make_shared<ZoASMJPackage>());
    root.addPackage(nullptr);
    EXPECT_TRUE(root.getSource().isNull());
    root.addPackage(std::make_shared<ZoASMJPackage>(quiet));
    // The package that rendered as null and the null pointer were both passed over, so only the
    // copy of quiet is held.
    EXPECT_EQ(root.arrLists().size(), 1u);
}

TEST(ZoAMessageModel, CustomCategoriesAreFoundByName) {
    ZoASMJPackage package;
    // Creates the category on first use and adds it to the package. A missing name and an empty
    // one both mean the default category.
    auto first = package.getCustomCategory(std::nullopt);
    EXPECT_EQ(first->strCategory(), "default_category");
    EXPECT_EQ(package.getCustomCategory(std::string()), first);
    auto named = package.getCustomCategory(std::string("shop"));
    EXPECT_EQ(package.getCustomCategory(std::string("shop")), named);
    EXPECT_NE(named, first);
    // Only custom categories are matched, whatever their name.
    package.addCategory(std::make_shared<ZoASMJBasicCategory>());
    auto custom = package.getCustomCategory(std::string("zostat_basic"));
    // The default one, "shop", the basic category and the new custom one, which shares its name
    // with the basic category but is a separate object.
    EXPECT_EQ(package.arrContent().size(), 4u);
    EXPECT_EQ(package.arrContent().back(), custom);

    // Items added after the category joined its package still count.
    custom->addItem(ZoASMJCustomStatItem("k", std::string("event"), "1"));
    const Value source = package.getSource();
    auto content = source.getList("content");
    ASSERT_NE(content, nullptr);
    // Only the custom category has an item; the other three render as null and are left out.
    ASSERT_EQ(content->size(), 1u);
    EXPECT_EQ((*content)[0].getString("category"), "zostat_basic");
}

TEST(ZoAMessageModel, RootRendersCompactStatValue) {
    auto package = std::make_shared<ZoASMJPackage>();
    package->setTsWithStart(1.25, 2.0);
    auto category = package->getCustomCategory(std::string("my shop"));
    category->addItem(ZoASMJCustomStatItem("my page", std::string("property"), "a b\tc\nd",
                                           dict({{"p q", "r s"}})));

    ZoASMJRoot root;
    root.addPackage(package);
    // A package is rendered when added: later changes don't reach the output.
    category->addItem(ZoASMJCustomStatItem("late", std::string("event"), "1"));

    Value source = root.getSource();
    auto text = source.getString("stat_value");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find(' '), std::string::npos);
    EXPECT_EQ(text->find('\n'), std::string::npos);
    // Spaces are removed from names, keys and values alike, so "my shop" becomes "myshop". The tab
    // and the line break survive as JSON escapes, and the keys of each object come out in
    // alphabetical order.
    EXPECT_EQ(*text,
              R"([{"content":[{"category":"myshop","values":[{"key":"mypage","params":{"pq":"rs"},)"
              R"("type":"property","value":"ab\tc\nd"}]}],"endTS":"2000","startTS":"1250"}])");
}

TEST(ZoAStatJSONUtil, CompactTextAndBack) {
    // The space inside the value goes too, so text made this way doesn't read back as the same
    // object.
    EXPECT_EQ(ZoStatJSONUtil::tranToJsonWithObject(dict({{"a", "a b"}})), R"({"a":"ab"})");
    EXPECT_EQ(ZoStatJSONUtil::tranToJsonWithObject(Value::list()), "[]");
    // Raw bytes have no JSON form, so there is no text at all.
    EXPECT_FALSE(ZoStatJSONUtil::tranToJsonWithObject(Value(platform::Bytes{1, 2})));
    EXPECT_EQ(ZoStatJSONUtil::tranToObjectWithJson(R"({"a":[1,"x"]})"),
              dict({{"a", Value(platform::List{1, "x"})}}));
    // Malformed text gives a null Value, not an exception.
    EXPECT_TRUE(ZoStatJSONUtil::tranToObjectWithJson("{nope").isNull());
}
