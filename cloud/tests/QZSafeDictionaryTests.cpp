/*
 * Checks how a dictionary built from reply data answers typed questions when values are missing,
 * null or of another type. Typical use is to wrap a parsed value, then ask for a key as a given
 * kind; a mismatch reads as absent, except that text asked for as a number is converted. The same
 * dictionary can also hold the caller's own objects beside plain values. Turning it back into JSON
 * form leaves out what that form cannot carry.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cloud/QZSafeDictionary.h"
#include "platform/Error.h"

using platform::Value;
using Kind = QZSafeDictionary::Kind;

namespace {

// Uses EXPECT because an ASSERT may only leave a function that returns nothing, and this one
// returns the dictionary.
QZSafeDictionary reply(const char* json) {
    auto v = Value::fromJson(json);
    EXPECT_TRUE(v.ok()) << json;
    return QZSafeDictionary::safeDict(*v);
}

}  // namespace

TEST(QZSafeDictionary, TextAskedAsNumberIsReadLikeThePlatform) {
    // Leading white space is skipped and the longest numeric beginning counts: "  -3e2x" gives
    // -300, and "1e" gives 1 because its exponent has no digits. Text without a number gives 0,
    // not an absent value. 1e999 exceeds the range of a double and becomes infinity.
    struct Case {
        const char* text;
        double expected;
    } cases[] = {
        {"12.5", 12.5},        {"abc", 0},          {"007", 7},          {"  -3e2x", -300},
        {"+4.", 4},            {".5", 0.5},         {"1e", 1},           {"-", 0},
        {"", 0},               {"2.5e-1 tail", 0.25}, {"\t\n 9", 9},     {"1e999", INFINITY},
        {"9007199254740993", 9007199254740992.0},  // above 2^53: the nearest double
    };
    for (const auto& c : cases) {
        QZSafeDictionary d;
        d.setObject(Value(c.text), "k");
        auto n = d.objectForKey("k", Kind::Number);
        ASSERT_TRUE(n) << c.text;
        EXPECT_EQ(n->asDouble(), c.expected) << c.text;
    }
}

TEST(QZSafeDictionary, TypedLookUpAnswersOnlyTheAskedKind) {
    auto d = reply(R"({"n": 5, "s": "x", "b": true, "d": {"a": 1}, "l": [1], "z": null})");
    EXPECT_FALSE(d.objectForKey("n", Kind::String));  // a number is not converted to text
    // The boolean comes back as a boolean value under this look-up, while numberForKey turns it
    // into 1.0.
    EXPECT_EQ(d.objectForKey("b", Kind::Number), Value(true));  // a boolean is a number
    EXPECT_FALSE(d.objectForKey("s", Kind::Dictionary));
    EXPECT_TRUE(d.objectForKey("d", Kind::Dictionary));
    EXPECT_FALSE(d.objectForKey("d", Kind::Array));
    EXPECT_TRUE(d.objectForKey("l", Kind::Array));
    // A stored null is found when asked for as null, which sets it apart from a missing key.
    EXPECT_TRUE(d.objectForKey("z", Kind::Null));
    EXPECT_FALSE(d.objectForKey("z", Kind::Number));
    EXPECT_FALSE(d.objectForKey("missing", Kind::Number));
    EXPECT_FALSE(d.stringForKey("n"));
    EXPECT_EQ(d.stringForKey("s"), "x");
    EXPECT_EQ(d.numberForKey("b"), 1.0);
    // The array look-up gives a pointer, so "not an array" is a null pointer and not an empty
    // optional.
    EXPECT_EQ(d.arrayForKey("s"), nullptr);
}

TEST(QZSafeDictionary, NestedContainersReadSafelyAtAnyDepth) {
    auto d = reply(R"({"result": {"list": [{"inner": {"did": "42", "on": "1"}}, 7]}})");
    auto result = d.dictionaryForKey("result");
    ASSERT_TRUE(result);
    const auto* list = result->arrayForKey("list");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 2u);
    auto first = QZSafeDictionary::safeDict((*list)[0]);
    auto inner = first.dictionaryForKey("inner");
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->stringForKey("did"), "42");
    EXPECT_EQ(inner->numberForKey("on"), 1.0);
    // The static form reads from a bare value, with no wrapper made first.
    EXPECT_EQ(QZSafeDictionary::objectForKey((*list)[0], "inner", Kind::Dictionary)->size(), 2u);
    // The second list item is the number 7; wrapping something that is no dictionary gives an
    // empty one instead of failing.
    EXPECT_TRUE(QZSafeDictionary::safeDict((*list)[1]).empty());
}

TEST(QZSafeDictionary, NoValueKeepsTheOldEntry) {
    QZSafeDictionary d;
    d.setObject(Value("old"), "k");
    // An empty optional means "no value" and leaves the entry alone. An explicit null value is
    // different: it is stored as an entry.
    d.setObject(std::optional<Value>(), "k");
    EXPECT_EQ(d.stringForKey("k"), "old");
    d.removeObjectForKey("k");
    EXPECT_EQ(d.count(), 0u);
}

TEST(QZSafeDictionary, ToJsonObjectDropsNullsDatesAndBytes) {
    QZSafeDictionary d;
    d.setObject(Value(), "null");
    d.setObject(Value(platform::Date{5}), "date");
    d.setObject(Value(platform::Bytes{1, 2}), "bytes");
    d.setObject(*Value::fromJson(R"({"keep": 1, "drop": null, "list": [null, "a", {"x": null}]})"),
                "nested");
    // All four entries are stored, the null included; dropping happens only in the conversion
    // below.
    EXPECT_EQ(d.count(), 4u);
    // Nulls are removed at each depth shown, but the containers around them stay: {"x": null}
    // becomes {} and keeps its place in the list.
    EXPECT_EQ(d.toJsonObject(),
              *Value::fromJson(R"({"nested": {"keep": 1, "list": ["a", {}]}})"));
}

TEST(QZSafeDictionary, KeepsObjectsOfTheCallersOwn) {
    struct Plain {
        int n = 3;
    };
    struct WithJson {
        Value toJsonObject() const { return Value("json form"); }
    };
    QZSafeDictionary d;
    d.setObject(std::make_shared<Plain>(), "plain");
    d.setObject(std::make_shared<WithJson>(), "json");
    // A null object pointer adds no entry, so the count is three after four calls.
    d.setObject(std::shared_ptr<Plain>(), "none");
    d.setObject(Value(1), "n");
    EXPECT_EQ(d.count(), 3u);
    EXPECT_EQ((std::vector<std::string>{"json", "n", "plain"}), d.allKeys());
    ASSERT_TRUE(d.objectForKey<Plain>("plain"));
    EXPECT_EQ(d.objectForKey<Plain>("plain")->n, 3);
    EXPECT_FALSE(d.objectForKey<WithJson>("plain"));  // another class reads as absent
    // The look-up without a type sees plain values only, so an object of the caller's own reads as
    // null here although its key is listed.
    EXPECT_EQ(d.objectForKey("plain"), nullptr);
    // An object with a toJsonObject method contributes its result; one without, such as Plain, is
    // left out.
    EXPECT_EQ(d.toJsonObject(), *Value::fromJson(R"({"json": "json form", "n": 1})"));
    // Storing a plain value under the same key displaces the object, so one key never answers as
    // both.
    d.setObject(Value("replaced"), "plain");
    EXPECT_FALSE(d.objectForKey<Plain>("plain"));
    EXPECT_EQ(d.stringForKey("plain"), "replaced");
}

TEST(QZSafeDictionary, TwoIntegerReadingsOfAReplyValue) {
    // integerOfNumberForKey reads the value as a number first; leadingIntegerForKey
    // takes the integer a text begins with.
    struct Case {
        // The two readings differ for "1e3": as a number it is 1000, but the integer it begins
        // with is 1. Fractions are cut toward zero, so -12.9 gives -12. Text beyond 64 bits stops
        // at the nearest limit instead of wrapping.
        const char* json;
        std::optional<std::int64_t> ofNumber;
        std::optional<std::int64_t> leading;
    } cases[] = {
        {"-3", -3, -3},
        {"\"-7\"", -7, -7},
        {"\"12.9\"", 12, 12},
        {"\"1e3\"", 1000, 1},
        {"\" 42abc\"", 42, 42},
        {"\"abc\"", 0, 0},
        {"12.9", 12, 12},
        {"-12.9", -12, -12},
        {"true", 1, 1},
        {"null", std::nullopt, std::nullopt},
        {"{}", std::nullopt, std::nullopt},
        {"\"99999999999999999999\"", std::numeric_limits<std::int64_t>::max(),
         std::numeric_limits<std::int64_t>::max()},
        {"\"-99999999999999999999\"", std::numeric_limits<std::int64_t>::min(),
         std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max(),
         std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) {
        QZSafeDictionary d;
        d.setObject(*Value::fromJson(c.json), "code");
        EXPECT_EQ(d.integerOfNumberForKey("code"), c.ofNumber) << c.json;
        EXPECT_EQ(d.leadingIntegerForKey("code"), c.leading) << c.json;
    }
    // A missing key gives no value, unlike the text "abc", which gives 0.
    EXPECT_FALSE(QZSafeDictionary().leadingIntegerForKey("code"));
}
