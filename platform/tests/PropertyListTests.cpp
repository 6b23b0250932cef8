/*
 * Checks PropertyList in both directions: what encode writes, decode must read back with the same
 * values and kinds, and text that isn't such a document must come back as an error. The sample
 * dictionary from everyKind feeds the round trip and, once encoded, the truncation and wrong-kind
 * checks too. The damaged documents are written out by hand, so they don't depend on encode.
 * Nesting depth is bounded separately for the writer and the reader.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/Files.h"
#include "platform/PropertyList.h"

namespace {

using namespace platform;

// A value that holds every kind, and the kinds JSON can't tell apart.
Value everyKind() {
    Value v;
    v["null"] = Value();
    v["true"] = true;
    v["false"] = false;
    v["int"] = Value(-42);
    v["intMin"] = Value(static_cast<long long>(INT64_MIN));
    // Small enough for a signed integer, so only a recorded kind can bring it back as UInt.
    v["uintSmall"] = Value(5ul);
    v["uintMax"] = Value(static_cast<unsigned long long>(UINT64_MAX));
    v["double"] = 0.1;
    v["integralDouble"] = 3.0;
    v["inf"] = Value(std::numeric_limits<double>::infinity());
    v["-inf"] = Value(-std::numeric_limits<double>::infinity());
    v["text"] = "h\xC3\xA9llo \"quoted\"\n";
    v["emptyText"] = "";
    v["data"] = Bytes{0x00, 0xFF, 0x10, 0x80, 0x7F};
    v["emptyData"] = Bytes{};
    v["date"] = Date{1700000000.125};
    v["list"] = Value(List{1, "two", Bytes{3}, Date{4}, List{}, Value::dictionary()});
    Value inner;
    inner["$class"] = "looks like a wrapper";
    inner["$data"] = "not base64 !";
    v["dollarKeys"] = inner;
    Value single;
    // A lone $uint key with a digit string looks like an encoded number, so encode has to write it
    // in a way that decode doesn't take for the unsigned 7.
    single["$uint"] = "7";
    v["dollarSingle"] = single;
    v["emptyDict"] = Value::dictionary();
    return v;
}

TEST(PropertyList, EveryKindRoundTripsExactly) {
    Value original = everyKind();
    for (const char* kind : {PropertyList::kDefaultsKind, PropertyList::kArchiveKind}) {
        auto text = PropertyList::encode(original, kind);
        ASSERT_TRUE(text.ok());
        auto back = PropertyList::decode(*text, kind);
        ASSERT_TRUE(back.ok()) << *text;
        EXPECT_EQ(*back, original);
        // Equality of numbers ignores signedness; the kinds must survive too.
        EXPECT_EQ(back->find("uintSmall")->type(), Value::Type::UInt);
        EXPECT_EQ(back->find("int")->type(), Value::Type::Int);
        EXPECT_EQ(back->find("integralDouble")->type(), Value::Type::Double);
        EXPECT_EQ(back->find("data")->type(), Value::Type::Data);
        EXPECT_EQ(back->find("date")->type(), Value::Type::Date);
        EXPECT_EQ(back->find("dollarSingle")->type(), Value::Type::Dictionary);
    }
    // NaN is unequal to itself, so inside everyKind it would fail the == check even after a
    // correct round trip.
    auto nan = PropertyList::decode(*PropertyList::encode(Value(std::nan(""))));
    ASSERT_TRUE(nan.ok());
    EXPECT_TRUE(std::isnan(*nan->asDouble()));
    // Roots other than dictionaries work as well.
    for (const Value& root : {Value("abc"), Value(List{Value(1), Value(2)}), Value(), Value(Bytes{1})}) {
        EXPECT_EQ(*PropertyList::decode(*PropertyList::encode(root)), root);
    }
}

TEST(PropertyList, ForeignAndDamagedDocumentsAreRefused) {
    std::string good = *PropertyList::encode(everyKind());
    // Among the wrapper rows, "QQ=" lacks a padding character and the twenty nines exceed the
    // largest 64-bit unsigned value, 18446744073709551615. "QQ==" in the last row is valid base64,
    // so it is the key b beside it that gets the document refused.
    const char* cases[] = {
        "",
        "not json at all",
        "{}",
        "[1,2,3]",
        R"({"format":"ombrik-plist","version":2,"root":{}})",
        R"({"format":"something-else","version":1,"root":{}})",
        R"({"format":"ombrik-plist","version":1})",
        R"({"format":"ombrik-plist","version":1,"root":{},"extra":1})",
        R"({"format":"ombrik-plist","version":1,"root":{"$data":"@@@@"}})",
        R"({"format":"ombrik-plist","version":1,"root":{"$data":"QQ="}})",
        R"({"format":"ombrik-plist","version":1,"root":{"$uint":"-1"}})",
        R"({"format":"ombrik-plist","version":1,"root":{"$uint":"99999999999999999999"}})",
        R"({"format":"ombrik-plist","version":1,"root":{"$date":"yesterday"}})",
        R"({"format":"ombrik-plist","version":1,"root":{"$what":1}})",
        R"({"format":"ombrik-plist","version":1,"root":{"$data":"QQ==","b":1}})",
    };
    for (const char* text : cases) {
        auto decoded = PropertyList::decode(text);
        EXPECT_FALSE(decoded.ok()) << text;
        if (!decoded.ok()) {
            EXPECT_EQ(decoded.error().code(), files::kReadCorruptFileError) << text;
        }
    }
    // Every truncation of a good document is refused.
    for (std::size_t n = 0; n < good.size(); n += 7) {
        // n stays below good.size(), so the whole document is never among the prefixes; the step
        // of 7 samples the cut points.
        EXPECT_FALSE(PropertyList::decode(good.substr(0, n)).ok()) << n;
    }
    // A defaults file is not an archive and the other way round.
    EXPECT_FALSE(PropertyList::decode(good, PropertyList::kArchiveKind).ok());
}

TEST(PropertyList, NestingIsBoundedBothWays) {
    Value deep = "leaf";
    // Each pass wraps the value in one more list, which leaves the leaf 300 lists deep, still
    // within the limit.
    for (int i = 0; i < 300; ++i) deep = Value(List{deep});
    auto text = PropertyList::encode(deep);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*PropertyList::decode(*text), deep);

    Value tooDeep = "leaf";
    for (int i = 0; i < PropertyList::kMaxDepth + 10; ++i) tooDeep = Value(List{tooDeep});
    EXPECT_FALSE(PropertyList::encode(tooDeep).ok());

    // Built as text because encode refuses such depth. The brackets balance, so depth alone is the
    // reason to refuse; a reader that recursed per level without a bound could run out of stack
    // here.
    std::string hostile = R"({"format":"ombrik-plist","version":1,"root":)" + std::string(100000, '[') +
                          std::string(100000, ']') + "}";
    EXPECT_FALSE(PropertyList::decode(hostile).ok());
}

}  // namespace
