#include <gtest/gtest.h>

#include "platform/Error.h"

#include "devices/QZDeviceListRequests.h"

using platform::Value;

namespace {

Value json(const char* text) { return *Value::fromJson(text); }
QZSafeDictionary reply(const char* text) { return QZSafeDictionary::safeDict(json(text)); }

}  // namespace

TEST(QZGetDeviceListRequest, SendsOnlyTheFieldsThatAreSet) {
    QZGetDeviceListRequest empty;
    EXPECT_EQ(*empty.api(), "/home/device_list");
    EXPECT_EQ(empty.jsonObject(), Value::dictionary());

    QZGetDeviceListRequest lanOnly;
    lanOnly.setLocalDidList(std::vector<std::string>{"1", "2"});
    EXPECT_EQ(lanOnly.jsonObject(), json(R"({"localDidList": ["1", "2"]})"));

    QZGetDeviceListRequest full;
    full.setPid(platform::List{Value(0), Value(8)});
    full.setSsid("Home Net");
    full.setBssid("a4:b1:0c:de:ef:9f");
    full.setCheckMoreWifi(true);
    full.setDids({"77"});
    EXPECT_EQ(full.jsonObject(), json(R"({"pid": [0, 8], "ssid": "Home Net",
        "bssid": "A4:B1:0C:DE:EF:9F", "checkMoreWifi": true, "dids": ["77"]})"));

    // NO and an empty did list are left out.
    QZGetDeviceListRequest noFlags;
    noFlags.setCheckMoreWifi(false);
    noFlags.setDids({});
    EXPECT_EQ(noFlags.jsonObject(), Value::dictionary());
}

TEST(QZGetDeviceListRequest, ParamsCarryTheAccessKeyInTheEnvelope) {
    QZGetDeviceListRequest request;
    request.setDids({"5"});
    auto params = request.params();
    ASSERT_TRUE(params);
    auto data = Value::fromJson(*Value(*params).getString("data"));
    ASSERT_TRUE(data);
    EXPECT_EQ(data->getString("accessKey"), QZBaseRequest::accessKey());
    EXPECT_EQ(*data->getList("dids"), *json(R"(["5"])").asList());
}

TEST(QZGetDeviceListResponse, KeepsTheEntriesThatParse) {
    auto r = QZGetDeviceListResponse::responseWithJSONObject(reply(
        R"({"code": 0, "message": "ok", "result": {"list": [{"did": "1"}, 42, {"did": 2}]}})"));
    EXPECT_EQ(r->code(), 0);
    EXPECT_EQ(r->message(), "ok");
    ASSERT_EQ(r->result().size(), 2u);
    EXPECT_EQ(r->result()[0]->did(), "1");
    EXPECT_EQ(r->result()[1]->did(), "2");

    // The factory reached through the request gives the same reply class.
    auto viaRequest = QZGetDeviceListRequest().responseClass()(
        reply(R"({"code": "-3", "frequent": true, "result": {"list": [{}]}})"));
    auto typed = std::dynamic_pointer_cast<QZGetDeviceListResponse>(viaRequest);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->code(), -3);
    EXPECT_TRUE(typed->frequent());
    EXPECT_EQ(typed->result().size(), 1u);
}

TEST(QZGetDeviceListResponse, MissingOrMistypedListGivesAnEmptyResult) {
    for (const char* text : {R"({"code": 0})", R"({"code": 0, "result": [{"did": "1"}]})",
                             R"({"code": 0, "result": {"list": {"did": "1"}}})"}) {
        auto r = QZGetDeviceListResponse::responseWithJSONObject(reply(text));
        EXPECT_TRUE(r->result().empty()) << text;
    }
}

TEST(QZGetDeviceExtraInfo, RequestAndReply) {
    QZGetDeviceExtraInfoRequest request;
    EXPECT_EQ(*request.api(), "/device/extra_info");
    EXPECT_EQ(request.jsonObject(), Value::dictionary());
    request.setDids({"1", "2"});
    EXPECT_EQ(request.jsonObject(), json(R"({"dids": ["1", "2"]})"));

    auto r = QZGetDeviceExtraInfoResponse::responseWithJSONObject(
        reply(R"({"code": 0, "result": [{"did": "1", "value": {"k": "v"}}]})"));
    ASSERT_TRUE(r->extraInfoList());
    EXPECT_EQ(Value(*r->extraInfoList()), json(R"([{"did": "1", "value": {"k": "v"}}])"));

    auto dict = QZGetDeviceExtraInfoResponse::responseWithJSONObject(
        reply(R"({"code": 0, "result": {"did": "1"}})"));
    EXPECT_FALSE(dict->extraInfoList());
}

TEST(QZGetSubDeviceListRequest, SendsAnEmptyDidListAsOne) {
    QZGetSubDeviceListRequest request;
    EXPECT_EQ(*request.api(), "/home/sub_device_list");
    EXPECT_EQ(request.jsonObject(), Value::dictionary());
    request.setUid("1001");
    request.setDids(std::vector<std::string>{});
    EXPECT_EQ(request.jsonObject(), json(R"({"uid": "1001", "dids": []})"));

    auto r = std::dynamic_pointer_cast<QZGetDeviceListResponse>(
        request.responseClass()(reply(R"({"code": 0, "result": {"list": [{"did": "s1", "parent_id": "1"}]}})")));
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->result().size(), 1u);
    EXPECT_EQ(r->result()[0]->parent_id(), "1");
}
