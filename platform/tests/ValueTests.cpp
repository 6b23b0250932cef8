#include <gtest/gtest.h>

#include "platform/Error.h"
#include "platform/Value.h"

using platform::Value;

TEST(Value, TypedReadsAnswerNoneForOtherKinds) {
    Value d;
    d["text"] = "hello";
    d["int"] = 42;
    d["flag"] = true;
    d["real"] = 1.5;
    EXPECT_EQ(d.getString("text"), "hello");
    EXPECT_EQ(d.getInt("int"), 42);
    EXPECT_EQ(d.getBool("flag"), true);
    EXPECT_EQ(d.getDouble("real"), 1.5);
    EXPECT_EQ(d.getDouble("int"), 42.0);
    EXPECT_FALSE(d.getString("int"));
    EXPECT_FALSE(d.getInt("text"));
    EXPECT_FALSE(d.getInt("flag"));  // a boolean is not an integer unless asked with asIntOrBool
    EXPECT_EQ(d.find("flag")->asIntOrBool(), 1);
    EXPECT_FALSE(d.getInt("missing"));
    EXPECT_EQ(d.getList("text"), nullptr);
    EXPECT_EQ(Value("x").find("a"), nullptr);
}

TEST(Value, JsonKeepsIntegersExactAndApartFromDoubles) {
    struct Case {
        const char* json;
        Value::Type type;
    } cases[] = {
        {"9223372036854775807", Value::Type::Int},
        {"-9223372036854775808", Value::Type::Int},
        {"18446744073709551615", Value::Type::UInt},
        {"1.0", Value::Type::Double},
        {"1e3", Value::Type::Double},
        {"true", Value::Type::Bool},
        {"null", Value::Type::Null},
        {"\"s\"", Value::Type::String},
    };
    for (const auto& c : cases) {
        auto v = Value::fromJson(c.json);
        ASSERT_TRUE(v.ok()) << c.json;
        EXPECT_EQ(v->type(), c.type) << c.json;
        EXPECT_EQ(*v->toJson(), std::string(c.json) == "1e3" ? "1000.0" : c.json) << c.json;
    }
    EXPECT_EQ(*Value::fromJson("9223372036854775807")->asInt(), INT64_MAX);
    EXPECT_EQ(*Value::fromJson("18446744073709551615")->asUInt(), UINT64_MAX);
}

TEST(Value, JsonRoundTripIsCompact) {
    auto v = Value::fromJson(R"({ "b" : [1, 2.5, "x", {"c": null}], "a": false })");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v->toJson(), R"({"a":false,"b":[1,2.5,"x",{"c":null}]})");
}

TEST(Value, InvalidJsonIsAnError) {
    for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "nul", "\"unterminated"}) {
        auto v = Value::fromJson(bad);
        ASSERT_FALSE(v.ok()) << bad;
        EXPECT_EQ(v.error().domain(), "NSCocoaErrorDomain");
        EXPECT_EQ(v.error().code(), 3840);
    }
    std::string deep(10000, '[');
    EXPECT_FALSE(Value::fromJson(deep).ok());
}

TEST(Value, DataAndDatesHaveNoJsonForm) {
    Value d;
    d["bytes"] = platform::Bytes{1, 2};
    EXPECT_FALSE(d.toJson().ok());
    Value e;
    e["when"] = platform::Date{5};
    EXPECT_FALSE(e.toJson().ok());
    EXPECT_FALSE(Value(std::numeric_limits<double>::infinity()).toJson().ok());
}

TEST(Value, EqualityTreatsIntegerKindsAsOneNumber) {
    EXPECT_EQ(Value(1), Value(1ull));
    EXPECT_NE(Value(1), Value(true));
    EXPECT_EQ(Value(2), Value(2.0));
    EXPECT_NE(Value("1"), Value(1));
}

TEST(Error, DescriptionFallsBackToDomainAndCode) {
    platform::Error plain("invalidAccount", -1);
    EXPECT_EQ(plain.localizedDescription(), "invalidAccount error -1");
    Value info;
    info.set(platform::Error::kLocalizedDescriptionKey, "no account");
    platform::Error described("d", 3, info);
    EXPECT_EQ(described.localizedDescription(), "no account");
}
