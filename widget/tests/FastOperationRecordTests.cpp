// Fast-operation rows and commands, the user-config reply and request, and the
// text helper.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/QZSafeDictionary.h"
#include "platform/JsonListTap.h"
#include "platform/Value.h"
#include "testing/Sandbox.h"
#include "widget/NSString+Widget.h"
#include "widget/QZDataFastOperation.h"
#include "widget/QZGetUserConfigFastOperationRequest.h"
#include "widget/QZUserConfigFastOperationResonse.h"

namespace {

using platform::Value;

// A text that doesn't parse marks the test as failed but lets it go on with a null value.
// ASSERT_TRUE can't be used here, as it needs a function returning void.
Value json(const std::string& text) {
    auto parsed = Value::fromJson(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return parsed.ok() ? *parsed : Value();
}

// Takes the dictionary overload; the overload for a decoded value is called directly where it is
// tested.
std::shared_ptr<QZUserConfigFastOperationResonse> parseReply(const std::string& text) {
    return QZUserConfigFastOperationResonse::responseWithJSONObject(QZSafeDictionary::safeDict(json(text)));
}

// Opened as binary so that a picture's bytes arrive unchanged. A file that can't be opened gives
// an empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The reply holds two things that must not become rows: the number 7 between the rows, and the
// "data" of the second result element.
TEST(FastOperationReply, ReadsTheRowsOfTheFirstResult) {
    auto reply = parseReply(R"({"code": 0, "message": "ok", "result": [
        {"data": [
          {"did": "1", "model": "m.a", "deviceImage": "a.png", "isSelected": true,
           "contents": [{"name": "On", "iconurl": "power_on", "method": "set_power", "params": "on"}]},
          7,
          {"did": "2", "model": "m.b"}]},
        {"data": [{"did": "ignored"}]}]})");
    EXPECT_EQ(reply->code(), 0);
    EXPECT_EQ(reply->message(), "ok");
    ASSERT_TRUE(reply->operationList());
    const auto& rows = *reply->operationList();
    // The entry that is not an object is skipped; the others keep their order.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->did(), "1");
    EXPECT_EQ(rows[0]->model(), "m.a");
    EXPECT_EQ(rows[0]->deviceImage(), "a.png");
    EXPECT_TRUE(rows[0]->isSelected());
    // The reply carries no online state; a row starts offline until updateDeviceOperationStatus
    // sets it from the device list.
    EXPECT_FALSE(rows[0]->isOnline());
    ASSERT_EQ(rows[0]->contents()->size(), 1u);
    EXPECT_EQ(rows[0]->contents()->at(0)->method(), Value("set_power"));
    EXPECT_EQ(rows[1]->did(), "2");
    EXPECT_FALSE(rows[1]->isSelected());
}

// A request that reads its rows aside makes the rows of "result"[0]."data"
// while the reply's text is read, the same as the reply's reading makes, and
// leaves that list empty; any other list stays where it is.
TEST(FastOperationReply, RowsReadAsideAreTheRowsOfTheReply) {
    // One text with real rows, one with an empty list, three whose shape gives no list, and one
    // that repeats the "data" key. For the repeated key the test doesn't say which list wins, only
    // that both ways of reading agree.
    const char* texts[] = {
        R"({"code": 0, "result": [
            {"data": [{"did": "1", "isSelected": true, "contents": [{"name": "On", "params": "on"}, 3]}, 7,
                      {"did": "2", "model": "m.b"}]},
            {"data": [{"did": "ignored"}]}]})",
        R"({"code": 0, "result": [{"data": []}]})",
        R"({"code": 0, "result": [5, {"data": [{}]}]})",
        R"({"code": 0, "result": [{"data": {"did": "1"}}]})",
        R"({"code": 0, "result": {"data": [{}]}})",
        R"({"code": 0, "result": [{"data": [{"did": "a"}], "data": [{"did": "b"}]}]})",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // The plain reading of the same text is the yardstick, so the expected rows needn't be
        // written out for each case.
        auto whole = parseReply(text);
        QZGetUserConfigFastOperationRequest request;
        // A request offers no tap until it is told to read aside; only after that may the pointer
        // be dereferenced as below.
        EXPECT_FALSE(request.replyListTap());
        request.setReadsRowsAside(true);
        auto read = platform::valueFromJsonTapping(text, *request.replyListTap());
        ASSERT_TRUE(read.ok());
        auto tapped = QZUserConfigFastOperationResonse::responseWithJSONObject(*read);
        auto aside = request.takeRowsReadAside();
        // Where the plain reading finds no list, nothing may be read aside either, and the rest of
        // the checks doesn't apply.
        EXPECT_EQ(aside.has_value(), whole->operationList().has_value());
        if (!aside) continue;
        // The list must stay present though empty: getWidgetDataSucceeded takes an absent list to
        // mean no rows, and would then ignore those read aside.
        EXPECT_TRUE(tapped->operationList() && tapped->operationList()->empty());
        // Compared in their JSON form, because the two lists hold pointers to different row
        // objects.
        EXPECT_EQ(QZDataBase::jsonObjectFromDataList(*aside),
                  QZDataBase::jsonObjectFromDataList(*whole->operationList()));
        // Taking hands the rows over once; a second take finds none.
        EXPECT_FALSE(request.takeRowsReadAside());
    }
}

TEST(FastOperationReply, ListPresenceAndCodes) {
    struct Case {
        const char* reply;
        std::int64_t code;
        int rows;  // -1: no list
    };
    // Code and list are independent: a missing code reads as 0 and still gives its row, and code
    // 3, written as a text, still gives two. An empty "data" list counts as 0 rows, while a wrong
    // shape on the way to it counts as -1.
    const Case cases[] = {
        {R"({"code": 0, "result": [{"data": []}]})", 0, 0},
        {R"({"code": 0})", 0, -1},
        {R"({"code": 0, "result": []})", 0, -1},
        {R"({"code": 0, "result": [5, {"data": [{}]}]})", 0, -1},
        {R"({"code": 0, "result": [{"data": {"did": "1"}}]})", 0, -1},
        {R"({"code": 0, "result": {"data": [{}]}})", 0, -1},
        {R"({"result": [{"data": [{}]}]})", 0, 1},
        {R"({"code": "3", "result": [{"data": [{}, {}]}]})", 3, 2},
        {R"({"code": -5})", -5, -1},
        {R"([1, 2])", 0, -1},
        {R"("text")", 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        auto reply = parseReply(c.reply);
        EXPECT_EQ(reply->code(), c.code);
        if (c.rows < 0) {
            EXPECT_FALSE(reply->operationList());
        } else {
            ASSERT_TRUE(reply->operationList());
            EXPECT_EQ(reply->operationList()->size(), static_cast<std::size_t>(c.rows));
        }
    }
    // A decoded value that is not a dictionary reads as one without keys.
    auto fromList = QZUserConfigFastOperationResonse::responseWithJSONObject(json("[{}]"));
    EXPECT_EQ(fromList->code(), 0);
    // A missing message is absent, not an empty text.
    EXPECT_FALSE(fromList->message());
    EXPECT_FALSE(fromList->operationList());
}

TEST(FastOperationRow, SelectionFlagFollowsThePlatformsTruthValue) {
    struct Case {
        const char* value;  // JSON of "isSelected"; nullptr: absent
        bool selected;
    };
    // For a text the first character after blanks, a sign and zeros decides: "  +007" comes to 7
    // and is true, "0.9" comes to the point and is false, "x1" stops at x. Numbers go by their
    // value, so 2.5 is true. A list, null or a missing key is false.
    const Case cases[] = {
        {R"("YES")", true},  {R"("true")", true},  {R"("1")", true},   {"1", true},
        {"true", true},      {R"("  +007")", true}, {R"("yes")", true}, {R"("T")", true},
        {"2.5", true},       {R"("NO")", false},   {R"("0")", false},  {"0", false},
        {"false", false},    {R"("")", false},     {R"("-000")", false}, {R"("0.9")", false},
        {R"("x1")", false},  {"null", false},      {"[1]", false},     {nullptr, false},
    };
    for (const auto& c : cases) {
        // The value is pasted in as raw JSON, so a case can be of another kind than text; nullptr
        // leaves the key out altogether.
        std::string text = c.value ? std::string(R"({"did": "1", "isSelected": )") + c.value + "}"
                                   : std::string(R"({"did": "1"})");
        SCOPED_TRACE(text);
        auto row = QZDataFastOperation::dataWithJSONObject(json(text));
        ASSERT_TRUE(row);
        EXPECT_EQ(row->isSelected(), c.selected);
        // The JSON form carries the flag only when it is set.
        EXPECT_EQ(row->jsonObject().contains("isSelected"), c.selected);
    }
}

TEST(FastOperationRow, TextFieldsOfTheWrongTypeCountAsAbsent) {
    auto row = QZDataFastOperation::dataWithJSONObject(
        json(R"({"did": 100100001, "model": ["m"], "deviceImage": null, "contents": "x"})"));
    ASSERT_TRUE(row);
    // A did sent as a number isn't turned into a text; the row then has no did.
    EXPECT_FALSE(row->did());
    EXPECT_FALSE(row->model());
    EXPECT_FALSE(row->deviceImage());
    // contents of another type gives an empty, present list.
    ASSERT_TRUE(row->contents());
    EXPECT_TRUE(row->contents()->empty());
    // Fields that were dropped leave no key behind, not even a null one, while the empty contents
    // list is written.
    EXPECT_EQ(row->jsonObject(), json(R"({"contents": []})"));

    // Only a dictionary makes a row or a command.
    EXPECT_FALSE(QZDataFastOperation::dataWithJSONObject(json("[]")));
    EXPECT_FALSE(QZDataFastOperation::dataWithJSONObject(Value("did")));
    EXPECT_FALSE(QZDataOperationContent::dataWithJSONObject(json("[1]")));
}

TEST(FastOperationRow, CommandsKeepTheirJsonValuesAndRoundTrip) {
    auto row = QZDataFastOperation::dataWithJSONObject(json(R"({
        "did": "9", "model": "m.c", "deviceImage": "c.png", "isSelected": "YES",
        "contents": [
          {"name": "Dim", "iconurl": "bright_low", "method": "set_bright", "params": "20",
           "localizablename": {"en": "Dim"}},
          "not a command",
          {"method": 7, "params": ["a"]}]})"));
    ASSERT_TRUE(row);
    // The text between the two commands is skipped, so index 1 is the third entry of the JSON.
    ASSERT_EQ(row->contents()->size(), 2u);
    const auto& typed = row->contents()->at(1);
    // Method and params keep their kind: the number 7 stays a number and the list stays a list.
    EXPECT_EQ(typed->method(), Value(7));
    EXPECT_EQ(typed->params(), json(R"(["a"])"));
    EXPECT_TRUE(typed->name().isNull());
    EXPECT_EQ(typed->jsonObject(), json(R"({"method": 7, "params": ["a"]})"));

    // Each field is set on its own, to any kind, the others kept; a text is
    // read without a copy too.
    using Field = QZDataOperationContent::Field;
    QZDataOperationContent content;
    // The steps set the fields out of order, give Method a number and later a text, and clear Name
    // after setting it. A field's storage thus has to grow, change kind and empty while its
    // neighbours hold values.
    const std::pair<Field, Value> steps[] = {
        {Field::Params, Value("on")},         {Field::Name, Value("Power")},
        {Field::LocalizableName, json("{}")}, {Field::IconUrl, Value("")},
        {Field::Method, Value(2.5)},          {Field::Name, Value()},
        {Field::LocalizableName, Value("n")}, {Field::Method, Value("set_power")},
        {Field::Params, json("[1]")},
    };
    Value expected = Value::dictionary();
    // Indexed by the number of the Field, so the order here must match the enum's; a field added
    // there needs its key here and a higher bound in the loop below.
    const char* keys[] = {"name", "iconurl", "method", "params", "localizablename"};
    for (const auto& [field, value] : steps) {
        content.setField(field, value);
        const char* key = keys[static_cast<int>(field)];
        // Setting null is the same as removing: the key disappears from the JSON form.
        if (value.isNull()) expected.erase(key);
        else expected.set(key, value);
        // All five fields are checked after each step, so a change that spills into a neighbour
        // shows at the step that caused it.
        for (int f = 0; f < 5; ++f) {
            const Value* want = expected.find(keys[f]);
            const Value got = content.field(static_cast<Field>(f));
            EXPECT_EQ(got, want ? *want : Value()) << keys[f];
            // Only a text has a text form. The empty IconUrl still counts as present, which tells
            // it from a field that isn't set.
            EXPECT_EQ(content.text(static_cast<Field>(f)).has_value(), want && want->isString()) << keys[f];
            if (want && want->isString()) EXPECT_EQ(*content.text(static_cast<Field>(f)), *want->asString());
        }
        EXPECT_EQ(content.jsonObject(), expected);
    }
    EXPECT_EQ(content.name(), Value());
    EXPECT_EQ(content.iconurl(), Value(""));
    EXPECT_EQ(content.method(), Value("set_power"));
    EXPECT_EQ(content.params(), json("[1]"));
    EXPECT_EQ(content.localizablename(), Value("n"));

    // The flag came in as "YES" and goes out as true, and the entry that was no command is gone,
    // so the output is a normal form of the input rather than a copy.
    EXPECT_EQ(row->jsonObject(), json(R"({
        "did": "9", "model": "m.c", "deviceImage": "c.png", "isSelected": true,
        "contents": [
          {"name": "Dim", "iconurl": "bright_low", "method": "set_bright", "params": "20",
           "localizablename": {"en": "Dim"}},
          {"method": 7, "params": ["a"]}]})"));

    // The second reading takes model, picture and commands only.
    auto partial = QZDataFastOperation::dictWithJSONObject(
        json(R"({"did": "9", "model": "m.c", "deviceImage": "c.png", "isSelected": true,
                 "contents": [{"name": "x"}]})"));
    ASSERT_TRUE(partial);
    // The did and the flag are present in the input, so their absence here shows that this reading
    // passes them over.
    EXPECT_FALSE(partial->did());
    EXPECT_FALSE(partial->isSelected());
    EXPECT_EQ(partial->model(), "m.c");
    EXPECT_EQ(partial->contents()->size(), 1u);

    // A record made in code has no contents list and no "contents" key.
    EXPECT_EQ(QZDataFastOperation().jsonObject(), Value::dictionary());
}

TEST(UserConfigRequest, AsksForTheWidgetsComponent) {
    QZGetUserConfigFastOperationRequest request;
    EXPECT_EQ(request.api(), "/user/get_user_config");
    // Fields that were never set are left out, so a new request has an empty body.
    EXPECT_EQ(request.jsonObject(), Value::dictionary());
    request.setComponentId("korvanIos");
    request.setKeys(std::vector<std::string>{"0"});
    EXPECT_EQ(request.jsonObject(), json(R"({"component_id": "korvanIos", "keys": ["0"]})"));

    // The base wraps it with the access key under "data".
    auto params = request.params();
    ASSERT_TRUE(params);
    auto data = params->find("data");
    ASSERT_NE(data, params->end());
    ASSERT_TRUE(data->second.isString());
    // "data" holds JSON as a text, not a nested value, so it is parsed a second time before its
    // keys can be checked.
    Value sent = json(*data->second.asString());
    EXPECT_EQ(sent.getString("component_id"), "korvanIos");
    ASSERT_TRUE(sent.find("keys"));
    EXPECT_EQ(*sent.find("keys"), json(R"(["0"])"));
    EXPECT_EQ(sent.getString("accessKey"), QZBaseRequest::accessKey());
}

TEST(WidgetText, RemoveMiddle) {
    struct Case {
        const char* text;
        std::int64_t from, end;
        const char* expected;
    };
    // The first from and the last end units are kept, and a text is cut only when it is longer
    // than from + end + 1. With 3 and 2 the limit is 6: "abcdef" stays, "abcdefg" becomes
    // "abc...fg". Negative counts act as 0, and two of INT64_MAX must not overflow into a cut.
    const Case cases[] = {
        {"abcdefgh", 3, 2, "abc...gh"},
        {"abcdef", 3, 2, "abcdef"},
        {"abcdefg", 3, 2, "abc...fg"},
        {"", 0, 0, ""},
        {"ab", 0, 0, "..."},
        {"a", 0, 0, "a"},
        // Counted in UTF-16 units: "é" is one, the emoji two.
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 1, 1, "\xC3\xA9...\xC3\xA9"},
        {"abc\xF0\x9F\x98\x80", 1, 2, "a...\xF0\x9F\x98\x80"},
        {"ab\xF0\x9F\x98\x80", 1, 2, "ab\xF0\x9F\x98\x80"},
        {"ab\xF0\x9F\x98\x80", 2, 0, "ab..."},
        // A cut through the pair leaves the replacement character.
        {"\xF0\x9F\x98\x80" "abc", 1, 1, "\xEF\xBF\xBD...c"},
        {"abcdef", -4, -1, "..."},
        {"abcdef", INT64_MAX, INT64_MAX, "abcdef"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Widget::stringRemoveMiddleFrom(c.text, c.from, c.end), c.expected);
    }
}

class SharedFolderImages : public ombrik::test::SandboxTest {};

TEST_F(SharedFolderImages, PicturesComeOnlyFromTheModelsFolder) {
    const std::string png = readFile("widget/Resources/widget_icon_empty_tip.png");
    // The path is relative to the working directory. Stopping here keeps a run from elsewhere from
    // writing empty pictures and failing further down for no clear reason.
    ASSERT_FALSE(png.empty());
    const std::string group = "groups/group.example.ombrik/";
    sandbox().writeFile(group + "m.lamp/lamp.png", png);
    // This file and outside.png are real pictures, so if a name led out of the model's folder the
    // load would succeed and the test would notice. broken.png is the reverse: rightly placed, but
    // not decodable.
    sandbox().writeFile(group + "secret.png", png);
    sandbox().writeFile("outside.png", png);
    sandbox().writeFile(group + "m.lamp/broken.png", "not a picture");

    QZDataFastOperation row;
    row.setModel("m.lamp");
    auto image = row.imageInSharedFolder("lamp.png");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->source(), platform::Image::Source::File);
    EXPECT_EQ(image->pixelWidth(), 22u);

    // The names cover a missing file, a file that is no picture, an empty name, steps upwards, an
    // absolute path and a name with a folder in it.
    for (const char* bad : {"missing.png", "broken.png", "", "../secret.png", "../../../outside.png",
                            "..", "/etc/hostname", "m.lamp/lamp.png"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(row.imageInSharedFolder(bad));
    }
    // The length 10 counts the 8 characters of the name, the zero byte and the x. Read as a C
    // string it would end at the zero and match the real lamp.png.
    EXPECT_FALSE(row.imageInSharedFolder(std::string("lamp.png\0x", 10)));

    // The model names the folder and is checked the same way.
    for (const char* model : {"", "..", "../m.lamp", "/tmp", "a/b"}) {
        SCOPED_TRACE(model);
        row.setModel(std::string(model));
        // secret.png lies directly in the group's folder, where an empty model would lead if it
        // were accepted.
        EXPECT_FALSE(row.imageInSharedFolder("secret.png"));
        EXPECT_FALSE(row.imageInSharedFolder("lamp.png"));
    }
    // An absent model names no folder, so even the picture that loaded at the start isn't found.
    row.setModel(std::nullopt);
    EXPECT_FALSE(row.imageInSharedFolder("lamp.png"));
}

TEST_F(SharedFolderImages, TheGroupIsASettingOfTheBundle) {
    const std::string png = readFile("widget/Resources/widget_icon_empty_tip.png");
    sandbox().writeFile("groups/group.other.ombrik/m.x/p.png", png);
    QZDataFastOperation row;
    row.setModel("m.x");
    // The picture is in the other group's folder, so the group in force at the start doesn't reach
    // it.
    EXPECT_FALSE(row.imageInSharedFolder("p.png"));
    // The same row finds the picture after the setting changes, so the group has to be read at
    // each call and not kept from the first.
    sandbox().setInfo("OmbrikAppGroupIdentifier", "group.other.ombrik");
    EXPECT_TRUE(row.imageInSharedFolder("p.png"));
}

}  // namespace
