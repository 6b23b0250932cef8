/*
 * Checks how request parameters become the "data" envelope, how replies are read into a typed
 * code, message and frequent flag, and how records are built from JSON and written back. Most
 * tests are tables of JSON literals: json() parses the input, a small subclass or a factory
 * carries it into the class under test, and the result is compared as a parsed Value, so spacing
 * and key order in the literals do not matter. Nothing is sent over a network; replies go straight
 * to the factories, wrapped by QZSafeDictionary.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "cloud/QZBaseRequest.h"
#include "cloud/QZBaseResponse.h"
#include "cloud/QZDataBase.h"
#include "cloud/QZGetUserProfileRequest.h"
#include "cloud/QZGetUserProfileResponse.h"
#include "testing/Sandbox.h"

using platform::Value;

namespace {

// A malformed literal is reported together with its text, because the failure location alone would
// point at this helper and not at the table row.
Value json(const char* text) {
    auto v = Value::fromJson(text);
    EXPECT_TRUE(v.ok()) << text;
    return *v;
}

// Returns the given Value unchanged as its parameters, so a test can push lists, plain text,
// numbers or null through the inherited params(), which builds the envelope from jsonObject().
class FixedRequest : public QZBaseRequest {
public:
    explicit FixedRequest(Value params) : params_(std::move(params)) {}
    std::optional<std::string> api() const override { return "/test"; }
    Value jsonObject() const override { return params_; }

private:
    Value params_;
};

// The record class used to check that class operations dispatch to the
// receiving class.
class NamedRecord : public QZDataBase {
public:
    static std::shared_ptr<NamedRecord> dataWithJSONObject(const Value& object) {
        // The base factory does the JSON validity check and creates the object as a NamedRecord.
        // Its null result has to be passed on before the name is written.
        auto record = QZDataBase::dataWithJSONObject<NamedRecord>(object);
        if (!record) return nullptr;
        auto name = object.getString("name");
        // An object without a "name" text gives no record at all instead of an unnamed one. The
        // list test depends on this to see {"other": 1} dropped.
        if (!name) return nullptr;
        record->name = *name;
        return record;
    }
    // Only the name is written back, so other keys of the source object do not survive a round
    // trip.
    Value jsonObject() const override {
        Value v;
        v.set("name", name);
        return v;
    }
    std::string name;
};

// The "data" text of an envelope, read back as JSON.
Value envelopeData(const QZBaseRequest& request) {
    auto params = request.params();
    EXPECT_TRUE(params);
    // EXPECT_TRUE does not leave the function, so this return keeps the empty optional from being
    // dereferenced. The empty Value then fails the caller's comparison as well.
    if (!params) return {};
    EXPECT_EQ(params->size(), 1u);
    auto it = params->find("data");
    EXPECT_NE(it, params->end());
    // The envelope holds "data" as JSON text, not as a nested value, so it has to be parsed a
    // second time before it can be compared.
    return json(it->second.asString()->c_str());
}

}  // namespace

// A dictionary gets the key merged in, replacing a value the caller supplied under the same name.
// In a list each dictionary gets it and other elements are dropped: of {"a": 1}, "text", {"b":
// {"c": 2}} and 3, two elements remain. Nested dictionaries stay untouched, an empty list stays
// empty, and a bare text, number or null gives no envelope.
TEST(QZBaseRequest, EnvelopeCarriesTheAccessKeyAtTheTopOnly) {
    struct Case {
        const char* params;
        const char* data;  // nullptr: no envelope
    } cases[] = {
        {R"({"did": "1"})", R"({"did": "1", "accessKey": "IOS9d3b1e08f7215a64"})"},
        {R"({"accessKey": "other", "n": {"deep": 1}})",
         R"({"accessKey": "IOS9d3b1e08f7215a64", "n": {"deep": 1}})"},
        {R"([{"a": 1}, "text", {"b": {"c": 2}}, 3])",
         R"([{"a": 1, "accessKey": "IOS9d3b1e08f7215a64"},
             {"b": {"c": 2}, "accessKey": "IOE2q6a1t09o0764d27"}])"},
        {R"([{"a": 1}, "text"])", R"([{"a": 1, "accessKey": "IOS9d3b1e08f7215a64"}])"},
        {R"([])", R"([])"},
        {R"("text")", nullptr},
        {R"(5)", nullptr},
        {R"(null)", nullptr},
    };
    for (const auto& c : cases) {
        FixedRequest request(json(c.params));
        if (!c.data) {
            EXPECT_FALSE(request.params()) << c.params;
            // Rows without expected data must stop here, since a null pointer can't be handed to
            // json().
            continue;
        }
        EXPECT_EQ(envelopeData(request), json(c.data)) << c.params;
    }
    // The text is compact JSON.
    FixedRequest compact(json(R"({"did": "1"})"));
    // The raw text is compared here because a parsed comparison would hide added spaces. It also
    // fixes the key order: accessKey comes before did.
    EXPECT_EQ(*compact.params()->at("data").asString(),
              R"({"accessKey":"IOS9d3b1e08f7215a64","did":"1"})");
}

// Both inputs are dictionaries, which would normally give an envelope; it is the value inside, a
// date or a NaN, that has no JSON form. The whole envelope is then withheld, with no attempt to
// leave the bad entry out.
TEST(QZBaseRequest, ParametersThatCannotBeWrittenGiveNoEnvelope) {
    Value params;
    params.set("when", Value(platform::Date{1}));
    EXPECT_FALSE(FixedRequest(params).params());
    Value nan;
    nan.set("x", platform::Value(std::nan("")));
    EXPECT_FALSE(FixedRequest(nan).params());
}

TEST(QZBaseRequest, BaseHasNoPathNoParametersAndTheBaseReplyClass) {
    QZBaseRequest request;
    EXPECT_FALSE(request.api());
    EXPECT_FALSE(request.params());
    EXPECT_EQ(request.requestTime(), 0);
    request.setRequestTime(1700000000.5);
    EXPECT_EQ(request.requestTime(), 1700000000.5);
    // responseClass() yields a callable factory, so the request decides which class reads its
    // reply. The code arrives as the text "-4" and is read as the number -4.
    auto response = request.responseClass()(QZSafeDictionary::safeDict(json(R"({"code": "-4"})")));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->code(), -4);
}

// The key follows the setting. Empty parameters still make an envelope, which then holds the key
// alone.
TEST(QZBaseRequest, AccessKeyIsASetting) {
    ombrik::test::Sandbox sandbox;
    sandbox.setInfo(QZBaseRequest::kAccessKeySetting, "IOS0000000000000001");
    FixedRequest request(json(R"({})"));
    EXPECT_EQ(envelopeData(request).getString("accessKey"), "IOS0000000000000001");
}

// Numeric text counts as a code, so "-12" gives -12, while "busy" and a list fall back to 0. A
// message is kept only when it is text. For frequent, the text "1" and the boolean true count as
// set, but the text "true" does not.
TEST(QZBaseResponse, CodeMessageAndFrequentAreReadTyped) {
    struct Case {
        const char* reply;
        std::int64_t code;
        std::optional<std::string> message;
        bool frequent;
    } cases[] = {
        {R"({"code": 0, "message": "ok"})", 0, "ok", false},
        {R"({"code": "-12", "message": 5})", -12, std::nullopt, false},
        {R"({"code": "busy"})", 0, std::nullopt, false},
        {R"({"code": [1]})", 0, std::nullopt, false},
        {R"({"code": 3, "frequent": "1"})", 3, std::nullopt, true},
        {R"({"frequent": "true"})", 0, std::nullopt, false},
        {R"({"frequent": true})", 0, std::nullopt, true},
        {R"({"frequent": 0})", 0, std::nullopt, false},
    };
    for (const auto& c : cases) {
        // A new response for each row keeps values of the previous row from hiding a field that
        // was not written.
        QZBaseResponse response;
        Value v = json(c.reply);
        response.parseCodeAndMessage(&v);
        EXPECT_EQ(response.code(), c.code) << c.reply;
        EXPECT_EQ(response.message(), c.message) << c.reply;
        EXPECT_EQ(response.frequent(), c.frequent) << c.reply;
    }
}

// The factory reads code and message but leaves frequent false even though the reply says true;
// parseCodeAndMessage is what reads that flag. A null pointer means no reply and keeps the code at
// 7, whereas a value that is not a dictionary counts as a reply without a code and resets it to 0.
TEST(QZBaseResponse, FactoryLeavesFrequentAndNoReplyChangesNothing) {
    auto response = QZBaseResponse::responseWithJSONObject(
        QZSafeDictionary::safeDict(json(R"({"code": 7, "message": "m", "frequent": true})")));
    EXPECT_EQ(response->code(), 7);
    EXPECT_EQ(response->message(), "m");
    EXPECT_FALSE(response->frequent());
    response->parseCodeAndMessage(static_cast<const Value*>(nullptr));
    EXPECT_EQ(response->code(), 7);
    Value notADictionary("text");
    response->parseCodeAndMessage(&notADictionary);
    EXPECT_EQ(response->code(), 0);
}

// Dictionaries and lists are accepted even when empty, while text or null at the top level is
// refused. A date or NaN inside a container makes the whole container invalid.
TEST(QZDataBase, FactoriesTestJsonValidityAndDispatchToTheReceivingClass) {
    EXPECT_TRUE(QZDataBase::dataWithJSONObject(json("{}")));
    EXPECT_TRUE(QZDataBase::dataWithJSONObject(json("[]")));
    EXPECT_TRUE(QZDataBase::dataWithJSONObject(json(R"({"a": [null, true, 1.5, "x"]})")));
    EXPECT_FALSE(QZDataBase::dataWithJSONObject(json("\"text\"")));
    EXPECT_FALSE(QZDataBase::dataWithJSONObject(Value()));
    Value withDate;
    withDate.set("when", Value(platform::Date{1}));
    EXPECT_FALSE(QZDataBase::dataWithJSONObject(withDate));
    Value withNan;
    withNan.push_back(Value(std::nan("")));
    EXPECT_FALSE(QZDataBase::dataWithJSONObject(withNan));

    // The list factory needs a list; a dictionary gives no result, which differs from an empty
    // list.
    EXPECT_FALSE(QZDataBase::dataListWithJSONObjectList<NamedRecord>(json("{}")));
    auto list = QZDataBase::dataListWithJSONObjectList<NamedRecord>(
        json(R"([{"name": "a"}, {"other": 1}, "x", {"name": "b"}])"));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0]->name, "a");
    EXPECT_EQ((*list)[1]->name, "b");
    // The null entry checks that writing back skips it: three entries go in and two objects come
    // out.
    list->push_back(nullptr);
    EXPECT_EQ(QZData::qz_jsonObjects(*list), json(R"([{"name": "a"}, {"name": "b"}])"));
    EXPECT_EQ(QZDataBase().jsonObject(), json("{}"));
}

// Only the exact lower-case text counts as yes. A real boolean true gives false, because the
// function reads text and does not convert other types.
TEST(QZDataBase, YesNoTexts) {
    EXPECT_TRUE(QZDataBase::boolValueForString(Value("yes")));
    EXPECT_FALSE(QZDataBase::boolValueForString(Value("YES")));
    EXPECT_FALSE(QZDataBase::boolValueForString(Value(true)));
    EXPECT_FALSE(QZDataBase::boolValueForString(Value()));
    EXPECT_EQ(QZDataBase::stringForBoolValue(true), "yes");
    EXPECT_EQ(QZDataBase::stringForBoolValue(false), "no");
}

TEST(QZGetUserProfile, RequestParametersAndEnvelope) {
    QZGetUserProfileRequest request;
    EXPECT_EQ(request.api(), "/home/profile");
    EXPECT_EQ(envelopeData(request), json(R"({"accessKey": "IOS9d3b1e08f7215a64"})"));
    // The same request object is reused, which shows that the envelope is built anew on each call.
    // Until a user id is set, "id" is left out altogether.
    request.setUserId("1001");
    EXPECT_EQ(envelopeData(request), json(R"({"id": "1001", "accessKey": "IOS9d3b1e08f7215a64"})"));
}

// The user id may come as a number or as text and ends up as text, so 1001 becomes "1001". The
// nickname and icon are taken only when they are text. When "result" is missing or not a
// dictionary, the record still exists with its fields unset.
TEST(QZGetUserProfile, ReplyFillsTheAccountBasics) {
    struct Case {
        const char* reply;
        std::int64_t code;
        std::optional<std::string> userId, nickName, imageUrl;
    } cases[] = {
        {R"({"code": 0, "result": {"userid": 1001, "nickname": "Ann", "icon": "https://i/1.png"}})",
         0, "1001", "Ann", "https://i/1.png"},
        {R"({"code": "2", "result": {"userid": "77", "nickname": 5, "icon": 9}})", 2, "77",
         std::nullopt, std::nullopt},
        {R"({"code": 0, "result": "not a dictionary"})", 0, std::nullopt, std::nullopt,
         std::nullopt},
        {R"({"code": -1})", -1, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto response = QZGetUserProfileResponse::responseWithJSONObject(
            QZSafeDictionary::safeDict(json(c.reply)));
        EXPECT_EQ(response->code(), c.code) << c.reply;
        ASSERT_TRUE(response->accountBasic()) << c.reply;  // always a record
        EXPECT_EQ(response->accountBasic()->userId(), c.userId) << c.reply;
        EXPECT_EQ(response->accountBasic()->nickName(), c.nickName) << c.reply;
        EXPECT_EQ(response->accountBasic()->imageUrl(), c.imageUrl) << c.reply;
    }
    // The request hands its replies to this class.
    auto response = QZGetUserProfileRequest().responseClass()(
        QZSafeDictionary::safeDict(json(R"({"result": {"userid": 5}})")));
    // The factory returns a pointer to the base class, so the cast is what proves which class was
    // really built.
    auto profile = std::dynamic_pointer_cast<QZGetUserProfileResponse>(response);
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->accountBasic()->userId(), "5");
}
