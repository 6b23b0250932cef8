/*
 * Pins down how dynamic values are read, compared, converted and turned into JSON and back,
 * together with the sorted dictionary that holds their entries. Most tests run a table of inputs
 * through one call and compare both the value and its kind, because equality alone treats numbers
 * of different kinds as equal. Where a result is hard to write out by hand, a second source serves
 * as reference: plain JSON reading for the tapping reader, and a standard sorted map for the
 * dictionary. Failures are expected as error results, apart from the dictionary's checked lookup,
 * which throws.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/JsonListTap.h"
#include "platform/Value.h"

using platform::Value;
using platform::JsonListTap;
using platform::JsonPathStep;
using platform::valueFromJsonTapping;

TEST(Value, TypedReadsAnswerNoneForOtherKinds) {
    // A default value is null and becomes a dictionary when the first key is assigned.
    Value d;
    d["text"] = "hello";
    d["int"] = Value(42);
    d["flag"] = Value(true);
    d["real"] = Value(1.5);
    EXPECT_EQ(d.getString("text"), "hello");
    EXPECT_EQ(d.getInt("int"), 42);
    EXPECT_EQ(d.getBool("flag"), true);
    EXPECT_EQ(d.getDouble("real"), 1.5);
    // Widening works in one direction only: an integer may be read as a double, so 42 gives 42.0,
    // while a text or a boolean is never taken for an integer here.
    EXPECT_EQ(d.getDouble("int"), 42.0);
    EXPECT_FALSE(d.getString("int"));
    EXPECT_FALSE(d.getInt("text"));
    EXPECT_FALSE(d.getInt("flag"));  // a boolean is not an integer unless asked with asIntOrBool
    EXPECT_EQ(d.find("flag")->asIntOrBool(), 1);
    EXPECT_FALSE(d.getInt("missing"));
    EXPECT_EQ(d.getList("text"), nullptr);
    // Looking up a key in something that isn't a dictionary answers a null pointer, so callers can
    // probe a value without checking its kind first.
    EXPECT_EQ(Value("x").find("a"), nullptr);
}

TEST(Value, JsonKeepsIntegersExactAndApartFromDoubles) {
    // The spelling decides the kind. Whole numbers are signed while they fit; 18446744073709551615
    // is 2^64 - 1 and needs the unsigned kind. A point or an exponent makes a double even when the
    // number is whole, as in 1.0 and 1e3.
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
        // Writing gives back the text that was read, except that the exponent form isn't kept: 1e3
        // comes out as 1000.0. The trailing .0 matters, since without it the next reading would
        // produce an integer.
        EXPECT_EQ(*v->toJson(), std::string(c.json) == "1e3" ? "1000.0" : c.json) << c.json;
    }
    EXPECT_EQ(*Value::fromJson("9223372036854775807")->asInt(), INT64_MAX);
    EXPECT_EQ(*Value::fromJson("18446744073709551615")->asUInt(), UINT64_MAX);
}

TEST(Value, JsonRoundTripIsCompact) {
    auto v = Value::fromJson(R"({ "b" : [1, 2.5, "x", {"c": null}], "a": false })");
    ASSERT_TRUE(v.ok());
    // Entries are written in key order, so "a" comes first although "b" was read first, and the
    // blanks between tokens are gone. List elements keep their order.
    EXPECT_EQ(*v->toJson(), R"({"a":false,"b":[1,2.5,"x",{"c":null}]})");
}

TEST(Value, JsonReadsNestedContainersAndKeepsTheLastOfARepeatedKey) {
    auto v = Value::fromJson(R"({"list":[{"did":"1","props":{"on":true,"n":[]}},{"did":"2"},[[],{}]],
                                 "k":1,"k":"again","empty":{},"s":"\u00e9\n"})");
    ASSERT_TRUE(v.ok());
    const auto* list = v->getList("list");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].getString("did"), "1");
    EXPECT_EQ((*list)[0].getDictionary("props")->getBool("on"), true);
    EXPECT_TRUE((*list)[0].getDictionary("props")->getList("n")->empty());
    EXPECT_EQ((*list)[1].getString("did"), "2");
    EXPECT_TRUE((*list)[2].asList()->at(0).isList());
    EXPECT_TRUE((*list)[2].asList()->at(1).isDictionary());
    EXPECT_EQ(v->getString("k"), "again");
    // Five keys were read but "k" occurs twice, which leaves four entries: list, k, empty and s.
    EXPECT_EQ(v->size(), 4u);
    EXPECT_TRUE(v->getDictionary("empty")->isDictionary());
    EXPECT_EQ(v->getString("s"), "\xc3\xa9\n");
    // Containers side by side at one depth, a long one before a short one,
    // each keep their own entries and elements, and only those.
    const char* siblings =
        R"({"a":{"w":0,"x":1,"y":[1,2,3],"z":{"q":[4,[5]]}},"b":{"z":[]},"c":[{"p":1,"r":2},{"q":[4]},[]],)"
        R"("d":[[5,6,7],[8],{}],"e":[{"b":1,"a":{"c":[9]}},{}]})";
    auto read = Value::fromJson(siblings);
    ASSERT_TRUE(read.ok());
    // The input is already compact and almost wholly in key order, so it must come back unchanged
    // except in "e", where "a" moves ahead of "b". An element that slipped into a neighbouring
    // container would show up in this text.
    EXPECT_EQ(*read->toJson(),
              R"({"a":{"w":0,"x":1,"y":[1,2,3],"z":{"q":[4,[5]]}},"b":{"z":[]},"c":[{"p":1,"r":2},{"q":[4]},[]],)"
              R"("d":[[5,6,7],[8],{}],"e":[{"a":{"c":[9]},"b":1},{}]})");
    // A lone value is a document of its own.
    auto lone = Value::fromJson(" \"x\" ");
    ASSERT_TRUE(lone.ok() && lone->isString());
    EXPECT_EQ(*lone->asString(), "x");
    EXPECT_TRUE(Value::fromJson("null")->isNull());
}

// What a strict reader takes and what it refuses, byte by byte: escapes and
// surrogate pairs, well-formed UTF-8 only, numbers kept as integers while
// they fit, a byte-order mark in front skipped, and a NUL byte ending the
// text (zero-padded replies read as their text).
TEST(Value, JsonReadsStrictlyWhatTheTextHolds) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after an embedded NUL, which a plain literal would lose.
    // Several rows sit on range limits: -9223372036854775809 is one below the smallest signed
    // integer and 18446744073709551616 is 2^64, so both fall back to double. Numbers too small for
    // a double, such as 1e-400, become zero with their sign kept, and "-0" without a point reads
    // as the integer 0.
    const std::pair<std::string, Value> good[] = {
        {"\xEF\xBB\xBF{\"a\":1}", Value::fromJson(R"({"a":1})").value()},
        {" \t\r\n[ ] ", Value::list()},
        {"7\0junk after the end"s, Value(7)},
        {"{\"a\":[true]}\0\0\0"s, Value::fromJson(R"({"a":[true]})").value()},
        {R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")", Value("\xC3\xA9\xF0\x9F\x98\x80/\b\f\n\r\t\"\\")},
        {R"("\u0000x")", Value("\0x"s)},
        {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\"", Value("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF")},
        {"-0", Value(0)},
        {"-9223372036854775808", Value(static_cast<long long>(INT64_MIN))},
        {"-9223372036854775809", Value(-9223372036854775809.0)},
        {"18446744073709551616", Value(18446744073709551616.0)},
        {"1.5E+2", Value(150.0)},
        {"1e-400", Value(0.0)},
        {"-1e-400", Value(-0.0)},
        {"4e-320", Value(4e-320)},
        {"0.0000000000000000000000000000000000000000001e-300", Value(0.0)},
    };
    for (const auto& [text, expected] : good) {
        auto v = Value::fromJson(text);
        ASSERT_TRUE(v.ok()) << text;
        // An integer 0 and a double 0.0 compare equal, so the kind is checked separately.
        EXPECT_EQ(v->type(), expected.type()) << text;
        EXPECT_EQ(*v, expected) << text;
        // Zero and minus zero compare equal too, so only the sign bit can show that -1e-400 kept
        // its minus.
        if (auto d = v->asDouble(); d && expected.type() == Value::Type::Double) {
            EXPECT_EQ(std::signbit(*d), std::signbit(*expected.asDouble())) << text;
        }
    }
    // Too large is refused although too small is accepted: 1e400 fails, and so does a 1 with 400
    // zeros followed by e-50, which is still 10^350 and past the largest double. The byte rows
    // hold overlong forms (C0 AF for a slash), an encoded surrogate (ED A0 80), a code point above
    // U+10FFFF (F4 90 80 80) and cut-off sequences. In "[1\0]" the NUL ends the text, so the list
    // is never closed.
    const std::string bad[] = {
        "\xEF\xBB", "\xEF\xBB\xBE" "1", "\0"s, "[1\0]"s, "  ", "01", "1.", ".5", "+1", "1e", "1e+", "-", "--1", "0x10",
        "1e400", "-1e400", "[1e999]", "1" + std::string(400, '0'), "1" + std::string(400, '0') + "e-50",
        R"("\ud83d")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\ude00")", R"("\x")", R"("\u12G4")", R"("\u12")",
        "\"a\x01\"", "\"\t\"", "\"\xC0\xAF\"", "\"\xC1\xBF\"", "\"\xE0\x9F\xBF\"", "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\xE2\x82\"", "\"\x80\"", "\"\xC3\"",
        "tru", "nulll", "True", "{\"a\":1,}", "[1 2]", "{1:2}", "{\"a\"}", "'a'", "[", "{\"a\":", "\"",
    };
    for (const auto& text : bad) {
        auto v = Value::fromJson(text);
        ASSERT_FALSE(v.ok()) << text;
        // All these failures share one code, so a caller can't tell the causes apart by it.
        EXPECT_EQ(v.error().code(), 3840) << text;
    }
}

// Strings are scanned a word at a time: a quote, a backslash, a control
// character or a multi-byte sequence is found at any offset of a long run.
TEST(Value, JsonFindsEachSpecialByteOfALongStringWhereverItIs) {
    // The run before and the run after add up to 23 characters, so with the special one the string
    // has 24, three words of eight bytes. Moving the special character from 0 to 23 puts it at
    // each position of each word.
    for (std::size_t at = 0; at < 24; ++at) {
        const std::string before(at, 'a'), after(23 - at, 'b');
        auto escaped = Value::fromJson("[\"" + before + "\\\"" + after + "\",1]");
        ASSERT_TRUE(escaped.ok()) << at;
        EXPECT_EQ(*escaped, Value::fromJson("[\"" + before + "\\u0022" + after + "\",1]").value()) << at;
        EXPECT_EQ(*escaped->asList()->at(0).asString(), before + "\"" + after) << at;
        // Here the closing quote is what moves. The key has the current offset as its length and
        // the text has the rest, so both ends are met at every distance, including an empty key at
        // 0 and an empty text at 23.
        auto ended = Value::fromJson("{\"" + before + "\":\"" + after + "\"}");
        ASSERT_TRUE(ended.ok()) << at;
        EXPECT_EQ(ended->getString(before), after) << at;
        auto accented = Value::fromJson("\"" + before + "\xC3\xA9" + after + "\"");
        ASSERT_TRUE(accented.ok()) << at;
        EXPECT_EQ(*accented->asString(), before + "\xC3\xA9" + after) << at;
        // Two are control characters, which must be escaped in JSON. FF never occurs in UTF-8, and
        // C3 opens a two-byte sequence but is followed by a "b" or the closing quote instead of a
        // continuation byte.
        for (const char* wrong : {"\x1F", "\n", "\xFF", "\xC3"}) {
            EXPECT_FALSE(Value::fromJson("\"" + before + wrong + after + "\"").ok()) << at << " " << int(wrong[0]);
        }
        // The closing quote missing at the text's end.
        EXPECT_FALSE(Value::fromJson("\"" + before + after).ok()) << at;
    }
}

// A tapped list's elements go to the tap, whole and in order, as they are
// read; the rest of the text is read as fromJson reads it, and the list stays
// there empty. Only the list at the path is tapped, not one of the same name
// elsewhere; a repeated key opens the list again; an error is an error.
TEST(Value, JsonTapHandsTheListAtItsPathOverElementByElement) {
    // A path step is either a key or a position counted from 0, so {"result", 1, "data"} means the
    // list "data" in the second element of "result". An empty path means the top value itself. A
    // path that leads to something other than a list taps nothing, and the value there stays in
    // the result.
    struct Case {
        const char* name;
        std::vector<JsonPathStep> path;
        const char* json;
        // What fromJson reads of the text with the tapped list emptied.
        const char* rest;
        std::vector<const char*> taken;
        int starts;
    };
    const Case cases[] = {
        {"keys",
         {"result", "list"},
         R"({"code":0,"result":{"list":[{"did":"1","p":{"on":true}},2,[3]],"more":[4]},"list":[5]})",
         R"({"code":0,"result":{"list":[],"more":[4]},"list":[5]})",
         {R"({"did":"1","p":{"on":true}})", "2", "[3]"},
         1},
        {"a position in a list",
         {"result", std::size_t{1}, "data"},
         R"({"result":[{"data":[9]},{"data":[{"a":1},{"b":[]}],"x":1},{"data":[8]}]})",
         R"({"result":[{"data":[9]},{"data":[],"x":1},{"data":[8]}]})",
         {R"({"a":1})", R"({"b":[]})"},
         1},
        {"a repeated key opens the list again",
         {"list"},
         R"({"list":[1,2],"list":[3]})",
         R"({"list":[]})",
         {"1", "2", "3"},
         2},
        {"no list at the path",
         {"result", "list"},
         R"({"result":{"list":{"a":[1]}},"other":[2]})",
         R"({"result":{"list":{"a":[1]}},"other":[2]})",
         {},
         0},
        {"the top list",
         {},
         R"([{"a":1},null])",
         R"([])",
         {R"({"a":1})", "null"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> taken;
        int starts = 0;
        // The start callback runs each time the list opens and take runs once per element. With
        // "list" given as [1,2] and then [3], take sees 1, 2 and 3 over two starts, so a receiver
        // that wants only the last list, as plain reading keeps it, has to drop what it collected
        // whenever start runs.
        JsonListTap tap;
        tap.path = c.path;
        tap.start = [&] { ++starts; };
        tap.take = [&](Value&& element) { taken.push_back(*element.toJson()); };
        auto read = valueFromJsonTapping(c.json, tap);
        ASSERT_TRUE(read.ok());
        // The emptied text is read by the plain reader, so this compares the two readers and
        // doesn't depend on a handwritten value.
        EXPECT_EQ(*read, *Value::fromJson(c.rest));
        EXPECT_EQ(taken, std::vector<std::string>(c.taken.begin(), c.taken.end()));
        EXPECT_EQ(starts, c.starts);
    }

    // This tap sets no start callback, so the reader has to manage without one. Elements are
    // handed over during reading, which means a receiver may already hold some, like the 1 and 2
    // of the first text, when the error comes back.
    JsonListTap tap;
    tap.path = {"list"};
    int taken = 0;
    tap.take = [&](Value&&) { ++taken; };
    for (const char* bad : {R"({"list":[1,2,)", R"({"list":[1]} x)", ""}) {
        auto read = valueFromJsonTapping(bad, tap);
        ASSERT_FALSE(read.ok()) << bad;
        EXPECT_EQ(read.error().code(), Value::fromJson(bad).error().code()) << bad;
    }
}

// The dictionary against a sorted map driven by the same random operations:
// the same entries in the same order after every step, the same answers from
// each call, including for keys that are already there.
TEST(Dictionary, BehavesAsASortedMapUnderRandomOperations) {
    // The fixed seed gives the same sequence on every run, so a reported step number can be
    // reproduced.
    std::mt19937 random(39);
    platform::Dictionary dict;
    std::map<std::string, Value, std::less<>> model;
    // Keys that sort differently bytewise than by letter case or length, and
    // one past the ASCII range.
    const std::vector<std::string> keys = {"", "a", "B", "ab", "a\x01", "b", "\xc3\xa9", "did", "did2", "Z", "aa"};
    // With eleven keys and 4000 steps each key comes up about 360 times, so the operations meet
    // both present and absent keys many times.
    for (int step = 0; step < 4000; ++step) {
        const std::string& key = keys[random() % keys.size()];
        const int value = static_cast<int>(random() % 100);
        switch (random() % 6) {
            case 0: {
                // When the key is already there, try_emplace leaves the old value alone. The flag
                // tells whether an entry was added, and the returned iterator must point at the
                // value now held, old or new.
                auto a = dict.try_emplace(key, value);
                auto b = model.try_emplace(key, value);
                ASSERT_EQ(a.second, b.second);
                ASSERT_EQ(a.first->second, b.first->second);
                break;
            }
            case 1: {
                // In contrast, a present key gets the new value here and the flag is false; the
                // comparison of all entries after the switch checks the value.
                auto a = dict.insert_or_assign(key, Value(value));
                auto b = model.insert_or_assign(key, Value(value));
                ASSERT_EQ(a.second, b.second);
                break;
            }
            case 2:
                // Erasing by key answers the number of entries removed, 0 or 1.
                ASSERT_EQ(dict.erase(key), model.erase(key));
                break;
            case 3:
                dict[key] = value;
                model[key] = value;
                break;
            case 4: {
                // Like try_emplace, insert keeps the value of a present key, and its iterator must
                // lead to the entry with that key in either case.
                auto a = dict.insert({key, Value(value)});
                auto b = model.insert({key, Value(value)});
                ASSERT_EQ(a.second, b.second);
                ASSERT_EQ(a.first->first, key);
                break;
            }
            default: {
                auto found = dict.find(key);
                ASSERT_EQ(found != dict.end(), model.contains(key));
                // The value is compared before erasing, because the iterator can't be used for the
                // old entry afterwards.
                if (found != dict.end()) {
                    ASSERT_EQ(found->second, model.find(key)->second);
                    // Erasing at an iterator answers the next entry.
                    auto next = dict.erase(found);
                    auto modelNext = model.erase(model.find(key));
                    ASSERT_EQ(next == dict.end(), modelNext == model.end());
                    // Both containers may have run out of entries, and an end iterator must not be
                    // dereferenced, so the keys are compared only when there is a next entry.
                    if (next != dict.end()) ASSERT_EQ(next->first, modelNext->first);
                }
                break;
            }
        }
        ASSERT_EQ(dict.size(), model.size());
        ASSERT_TRUE(std::equal(dict.begin(), dict.end(), model.begin(), model.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }))
            << "after step " << step;
        // An end iterator has no key to read, so the text "<end>" stands in for it and a mismatch
        // still prints something readable. For a present key the lower bound is that entry and the
        // upper bound the one after it; for an absent key both are the next larger entry.
        auto lower = dict.lower_bound(key);
        auto modelLower = model.lower_bound(key);
        ASSERT_EQ(lower == dict.end() ? "<end>" : lower->first, modelLower == model.end() ? "<end>" : modelLower->first);
        auto upper = dict.upper_bound(key);
        auto modelUpper = model.upper_bound(key);
        ASSERT_EQ(upper == dict.end() ? "<end>" : upper->first, modelUpper == model.end() ? "<end>" : modelUpper->first);
    }
}

// Building from a list works like repeated inserts: "b" is given as 2 and then 3, and stays 2. The
// result is in key order whatever the order of the list.
TEST(Dictionary, ConstructionKeepsTheFirstOfARepeatedKeyAndReadingsFailClearly) {
    platform::Dictionary dict{{"b", 2}, {"a", 1}, {"b", 3}};
    ASSERT_EQ(dict.size(), 2u);
    EXPECT_EQ(dict.begin()->first, "a");
    EXPECT_EQ(dict.at("b"), Value(2));
    EXPECT_THROW(dict.at("c"), std::out_of_range);
    EXPECT_EQ(dict.count("a"), 1u);
    EXPECT_FALSE(dict.contains("c"));
    // Equality is entry by entry, whatever order the entries went in.
    platform::Dictionary other;
    other["b"] = 2;
    other["a"] = 1;
    EXPECT_EQ(dict, other);
    // The keys are still the same here, so only the comparison of values can tell the two apart.
    other["a"] = 5;
    EXPECT_FALSE(dict == other);
    EXPECT_EQ(Value(dict), Value(platform::Dictionary{{"a", 1}, {"b", 2}}));
    // Taken in any order, the last of a repeated key counts.
    auto taken = platform::Dictionary::fromUnsorted({{"z", 1}, {"k", 1}, {"z", 2}, {"a", 0}, {"k", 3}});
    // Five entries with two repeated keys leave three. The rule is the reverse of the list
    // constructor's: "z" ends as 2 and "k" as 3, which matches how JSON reading treats a repeated
    // key.
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken.at("z"), Value(2));
    EXPECT_EQ(taken.at("k"), Value(3));
    EXPECT_EQ(taken.begin()->first, "a");
}

// A reply's object with many keys in no order reads in one sort, and its
// text comes back sorted and otherwise as it was.
TEST(Dictionary, LargeObjectsReadAndWriteInKeyOrder) {
    std::string text = "{";
    std::map<std::string, int> expected;
    for (int i = 0; i < 20000; ++i) {
        // 7919 shares no factor with 20000, so the products modulo 20000 reach every number from 0
        // to 19999 exactly once, in scattered order: 0, 7919, 15838, 3757 and so on. The largest
        // product is about 158 million and fits an int.
        const int k = (i * 7919) % 20000;
        if (i) text += ",";
        text += "\"k" + std::to_string(k) + "\":" + std::to_string(i);
        expected["k" + std::to_string(k)] = i;
    }
    // A second "k5" at the very end brings the text to 20001 entries for 20000 distinct keys. It
    // must win over the earlier one even though sorting moves the two next to each other.
    text += ",\"k5\":-1}";
    expected["k5"] = -1;
    auto v = Value::fromJson(text);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v->size(), expected.size());
    std::string sorted = "{";
    // The map walks its keys in byte order, where "k10" comes before "k2", and the dictionary must
    // write the same order. The size test leaves out the comma before the first entry, when the
    // text is still just the brace.
    for (const auto& [k, i] : expected) sorted += (sorted.size() > 1 ? ",\"" : "\"") + k + "\":" + std::to_string(i);
    sorted += "}";
    EXPECT_EQ(*v->toJson(), sorted);
    EXPECT_EQ(v->getInt("k5"), -1);
}

TEST(Value, InvalidJsonIsAnError) {
    for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "nul", "\"unterminated", "[1] 2", "{\"a\":1}}", "[\"\xff\"]",
                            "{\"a\":[1,{\"b\":]}"}) {
        auto v = Value::fromJson(bad);
        ASSERT_FALSE(v.ok()) << bad;
        EXPECT_EQ(v.error().domain(), "NSCocoaErrorDomain");
        EXPECT_EQ(v.error().code(), 3840);
    }
    // Ten thousand open brackets go far past the depth limit, and this must end in an ordinary
    // error result.
    std::string deep(10000, '[');
    EXPECT_FALSE(Value::fromJson(deep).ok());
    // Nesting is read up to 512 levels; one level more is an error, also
    // after a well-formed start and in a tapped text.
    EXPECT_TRUE(Value::fromJson(std::string(512, '[') + std::string(512, ']')).ok());
    // The outer object is one level and the lists add 512, which makes 513, one too many. The list
    // in front is complete, so the reader has already accepted part of the text when it meets the
    // limit.
    const std::string beyond = R"({"list":[1,2],"a":)" + std::string(512, '[') + std::string(512, ']') + "}";
    auto tooDeep = Value::fromJson(beyond);
    ASSERT_FALSE(tooDeep.ok());
    EXPECT_EQ(tooDeep.error().code(), 3840);
    JsonListTap tap;
    tap.path = {"list"};
    EXPECT_FALSE(valueFromJsonTapping(beyond, tap).ok());
}

// Writing reports an error when bytes or a date sit inside a dictionary, and does the same for an
// infinite double, for which JSON has no number. Such values need another format, as in the
// property-list store.
TEST(Value, DataAndDatesHaveNoJsonForm) {
    Value d;
    d["bytes"] = platform::Bytes{1, 2};
    EXPECT_FALSE(d.toJson().ok());
    Value e;
    e["when"] = platform::Date{5};
    EXPECT_FALSE(e.toJson().ok());
    EXPECT_FALSE(Value(std::numeric_limits<double>::infinity()).toJson().ok());
}

// Numbers compare by amount across signed, unsigned and double, but a boolean is no number here: 1
// differs from true, and the text "1" differs from 1. Code that cares about the number's kind has
// to compare the type as well.
TEST(Value, EqualityTreatsIntegerKindsAsOneNumber) {
    EXPECT_EQ(Value(1), Value(1ull));
    EXPECT_NE(Value(1), Value(true));
    EXPECT_EQ(Value(2), Value(2.0));
    EXPECT_NE(Value("1"), Value(1));
}

TEST(Error, DescriptionFallsBackToDomainAndCode) {
    // Without a description in its info, the error builds a text from its domain and code; one
    // stored under the description key replaces that text entirely.
    platform::Error plain("invalidAccount", -1);
    EXPECT_EQ(plain.localizedDescription(), "invalidAccount error -1");
    Value info;
    info.set(platform::Error::kLocalizedDescriptionKey, "no account");
    platform::Error described("d", 3, info);
    EXPECT_EQ(described.localizedDescription(), "no account");
}

// The one integer and boolean reading of values from outside, pinned case by
// case: every area that reads a count, a code, a nonce or a flag from a reply,
// a record or a stored setting goes through these.
TEST(Value, IntegerAndBooleanReadingsFollowOneTable) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // An empty optional means the kind has no such reading, as with null, lists, dictionaries and
    // data. Text always has one, even without digits: "abc" gives 0 and false, so a caller can't
    // tell it from a real zero by the result.
    struct Case {
        const char* name;
        Value value;
        std::optional<std::int64_t> integer;
        std::optional<bool> boolean;
    };
    // The boolean isn't derived from the integer: 0.5 and NaN read as 0 but are true, and so is
    // "YES". Amounts out of range stop at the nearest limit instead of wrapping, so 2^64 - 1 gives
    // the signed maximum. The double 9223372036854774784 is 2^63 - 1024, the largest one below
    // 2^63, and must not be pulled up to the limit.
    const Case cases[] = {
        {"true", Value(true), 1, true},
        {"false", Value(false), 0, false},
        {"int", Value(42), 42, true},
        {"zero", Value(0), 0, false},
        {"negative", Value(-7), -7, true},
        {"small unsigned", Value(7ULL), 7, true},
        {"unsigned beyond the signed range", Value(18446744073709551615ULL), kMax, true},
        {"double cut towards zero", Value(-2.9), -2, true},
        {"fraction below one", Value(0.5), 0, true},
        {"NaN", Value(std::nan("")), 0, true},
        // 2^63 and beyond saturate; just below it still converts exactly.
        {"double 2^63", Value(9223372036854775808.0), kMax, true},
        {"double just below 2^63", Value(9223372036854774784.0), 9223372036854774784LL, true},
        {"double 9.21e18 (between the old bounds)", Value(9.21e18), 9210000000000000000LL, true},
        {"double -1e30", Value(-1e30), kMin, true},
        {"text digits", Value("123"), 123, true},
        {"text leading blanks and sign", Value(" \t\n-45xyz"), -45, true},
        {"text plus sign", Value("+8"), 8, true},
        {"text with fraction", Value("1.9"), 1, true},
        {"text exponent is not read", Value("1e3"), 1, true},
        {"text without digits", Value("abc"), 0, false},
        {"empty text", Value(""), 0, false},
        {"text beyond the range", Value("99999999999999999999"), kMax, true},
        {"negative text beyond the range", Value("-99999999999999999999"), kMin, true},
        {"text minimum", Value("-9223372036854775808"), kMin, true},
        {"text YES", Value("YES"), 0, true},
        {"text true", Value("true"), 0, true},
        {"text no", Value("no"), 0, false},
        {"text leading zeros", Value("  -007"), -7, true},
        {"text zeros only", Value("000"), 0, false},
        {"null", Value(), std::nullopt, std::nullopt},
        {"list", Value::list(), std::nullopt, std::nullopt},
        {"dictionary", Value::dictionary(), std::nullopt, std::nullopt},
        {"data", Value(platform::Bytes{1}), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.integerValue(), c.integer) << c.name;
        EXPECT_EQ(c.value.boolValue(), c.boolean) << c.name;
    }
}

TEST(Value, TextAndDoubleReadings) {
    EXPECT_EQ(platform::integerFromText("  12abc"), 12);
    // Reading stops at the first character that can't continue the number, so " -1.5e2x" is -1.5
    // times 100. Text too large for a double gives infinity here, whereas the JSON reader refuses
    // such a number.
    EXPECT_EQ(platform::numberFromText(" -1.5e2x"), -150.0);
    EXPECT_EQ(platform::numberFromText("1e999"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(platform::numberFromText("1e-999"), 0.0);
    EXPECT_EQ(platform::numberFromText(".5"), 0.5);
    EXPECT_EQ(platform::numberFromText("e5"), 0.0);
    // The double -2^63 is exactly the smallest signed integer, so it converts without being
    // limited; positive infinity stops at the maximum.
    EXPECT_EQ(platform::integerFromDouble(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(platform::integerFromDouble(std::numeric_limits<double>::infinity()),
              std::numeric_limits<std::int64_t>::max());
    // Blanks, a sign and zeros in front don't settle the answer: in " +0y" the "y" after them
    // makes it true, while "-0" has nothing more and is false.
    EXPECT_TRUE(platform::boolFromText(" +0y"));
    EXPECT_FALSE(platform::boolFromText("-0"));
}

TEST(Value, NullCTextIsNull) {
    const char* none = nullptr;
    // A std::string must not be built from a null pointer, so this case has to be caught before
    // the text is taken; it gives a null value, not an empty text.
    EXPECT_TRUE(Value(none).isNull());
    EXPECT_EQ(Value("x"), Value(std::string("x")));
}
