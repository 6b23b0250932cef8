/*
 * Checks how a call to one device is built and how its answer is read. The did becomes the last
 * segment of the path, and the payload goes out as the request's jsonObject, with an id drawn from
 * the shared network engine's counter when it brings none. The reply then offers its result either
 * as a list or as a dictionary, depending on the JSON type.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloud/QZNetworkEngine.h"
#include "cloud/QZSafeDictionary.h"
#include "devices/QZDeviceRPCRequest.h"
#include "platform/Context.h"

namespace {

using platform::Value;

Value json(const char* text) { return Value::fromJson(text).value(); }

TEST(QZDeviceRPCRequestTest, PathCarriesTheDidAsOneSegment) {
    // A slash, question mark, hash or percent sign in a did would change the path, so each is
    // escaped: "1?x=1#y" gives "1%3Fx=1%23y". Colons, equals signs and dots inside a longer did
    // stay, but a did of just ".." has its dots escaped too, since it would otherwise step up one
    // level.
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {"12345678", "/home/rpc/12345678"},
        {"lumi.158d0001a2b3c4", "/home/rpc/lumi.158d0001a2b3c4"},
        {"blt.1:ab", "/home/rpc/blt.1:ab"},
        {"../user/get_user_config", "/home/rpc/..%2Fuser%2Fget_user_config"},
        {"1?x=1#y", "/home/rpc/1%3Fx=1%23y"},
        {"..", "/home/rpc/%2E%2E"},
        {"50%", "/home/rpc/50%25"},
    };
    for (const auto& [did, path] : cases) {
        QZDeviceRPCRequest request;
        request.setDeviceId(did);
        EXPECT_EQ(request.api(), path) << did.value_or("");
    }
}

TEST(QZDeviceRPCRequestTest, PayloadWithoutIdDrawsANewIdOnEveryRead) {
    platform::CurrentContext context;  // an engine of this test's own
    auto engine = QZNetworkEngine::sharedInstance();
    // The next draw gives 42, so the two reads below must show 42 and then 43.
    engine->setRPCNonceForTesting(41);
    QZDeviceRPCRequest request;
    request.setDeviceId(std::string("7"));
    request.setPayload(json(R"({"method": "toggle", "params": []})"));
    EXPECT_EQ(request.payload(), json(R"({"id": 42, "method": "toggle", "params": []})"));
    EXPECT_EQ(request.jsonObject(), json(R"({"id": 43, "method": "toggle", "params": []})"));
    // The stored payload keeps no id.
    EXPECT_FALSE(request.storedPayload().contains("id"));

    // An id of any value is kept, and no id is drawn.
    request.setPayload(json(R"({"id": 1, "method": "get_prop"})"));
    EXPECT_EQ(request.payload(), json(R"({"id": 1, "method": "get_prop"})"));
    request.setPayload(json(R"({"id": "x"})"));
    EXPECT_EQ(request.payload(), json(R"({"id": "x"})"));
    // A payload that is not a dictionary is answered as stored.
    request.setPayload(json(R"([1, 2])"));
    EXPECT_EQ(request.payload(), json(R"([1, 2])"));
    // This call draws as well. It gives 44 because the three payloads above that were answered as
    // stored used up no number.
    EXPECT_EQ(engine->getRPCNonce(), 44);
}

TEST(QZDeviceRPCRequestTest, EnvelopeCarriesThePayloadWithTheAccessKey) {
    QZDeviceRPCRequest request;
    request.setDeviceId(std::string("7"));
    request.setPayload(json(R"({"id": 1, "method": "set_power", "params": ["on"]})"));
    auto params = request.params();
    ASSERT_TRUE(params);
    auto data = Value::fromJson(*params->at("data").asString()).value();
    EXPECT_EQ(data.getInt("id"), 1);
    EXPECT_EQ(data.getString("method"), "set_power");
    EXPECT_TRUE(data.getString("accessKey"));
}

TEST(QZDeviceRPCResponseTest, ResultIsTypedAsListOrDictionary) {
    auto list = QZDeviceRPCResponse::responseWithJSONObject(
        QZSafeDictionary::safeDict(json(R"({"code": "0", "message": "ok", "result": ["on", 30]})")));
    EXPECT_EQ(list->code(), 0);
    EXPECT_EQ(list->message(), "ok");
    ASSERT_TRUE(list->resultList());
    EXPECT_EQ(Value(*list->resultList()), json(R"(["on", 30])"));
    EXPECT_FALSE(list->resultDict());

    auto dict = QZDeviceRPCResponse::responseWithJSONObject(
        QZSafeDictionary::safeDict(json(R"({"code": -2, "result": {"power": "on"}})")));
    EXPECT_EQ(dict->code(), -2);
    EXPECT_FALSE(dict->resultList());
    ASSERT_TRUE(dict->resultDict());
    EXPECT_EQ(dict->resultDict()->stringForKey("power"), "on");

    // A plain number is neither a list nor a dictionary, so both accessors stay empty.
    auto none = QZDeviceRPCResponse::responseWithJSONObject(QZSafeDictionary::safeDict(json(R"({"result": 5})")));
    EXPECT_FALSE(none->resultList());
    EXPECT_FALSE(none->resultDict());
}

}  // namespace
