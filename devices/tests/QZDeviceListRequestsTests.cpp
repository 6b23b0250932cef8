/*
 * Checks the requests for device lists, sub-device lists and extra device info, and the replies
 * built from their JSON. Requests are filled through setters and their jsonObject is compared with
 * a literal; replies come from responseWithJSONObject or from the factory that responseClass
 * returns. The records of one reply are also made in three ways, from a kept reply, from a
 * temporary one and aside during parsing, and recordFields flattens them for comparison. The aside
 * route has a fixed order: switch it on, parse with the request's tap, then take the records.
 */
#include <gtest/gtest.h>

#include "platform/Error.h"
#include "platform/JsonListTap.h"

#include "devices/QZDeviceListRequests.h"

using platform::Value;

namespace {

// The parse result is dereferenced without a check, so pass well-formed JSON literals here.
Value json(const char* text) { return *Value::fromJson(text); }
QZSafeDictionary reply(const char* text) { return QZSafeDictionary::safeDict(json(text)); }

}  // namespace

TEST(QZGetDeviceListRequest, SendsOnlyTheFieldsThatAreSet) {
    QZGetDeviceListRequest empty;
    EXPECT_EQ(*empty.api(), "/home/device_list");
    // A request with nothing set gives an empty dictionary, not null and not a set of null
    // entries.
    EXPECT_EQ(empty.jsonObject(), Value::dictionary());

    QZGetDeviceListRequest lanOnly;
    lanOnly.setLocalDidList(std::vector<std::string>{"1", "2"});
    EXPECT_EQ(lanOnly.jsonObject(), json(R"({"localDidList": ["1", "2"]})"));

    QZGetDeviceListRequest full;
    full.setPid(platform::List{Value(0), Value(8)});
    full.setSsid("Home Net");
    // Set in lower case but expected in upper case below: jsonObject sends "a4:b1:0c:de:ef:9f" as
    // "A4:B1:0C:DE:EF:9F".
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
    // The envelope holds the request's fields as JSON text under "data", so that text has to be
    // parsed a second time before its entries can be checked.
    auto data = Value::fromJson(*Value(*params).getString("data"));
    ASSERT_TRUE(data);
    // The key is added by params, not by jsonObject, which is why the comparisons of jsonObject in
    // the test above show no accessKey.
    EXPECT_EQ(data->getString("accessKey"), QZBaseRequest::accessKey());
    EXPECT_EQ(*data->getList("dids"), *json(R"(["5"])").asList());
}

TEST(QZGetDeviceListResponse, KeepsTheEntriesThatParse) {
    // The 42 is no dictionary and is dropped without ending the read, so the third entry moves up
    // to index 1. Its numeric did 2 is read as the text "2".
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
    // The three texts are a reply without a result, a result that is a list itself, and a "list"
    // that is a dictionary. The did inside the last two must not turn into a record.
    for (const char* text : {R"({"code": 0})", R"({"code": 0, "result": [{"did": "1"}]})",
                             R"({"code": 0, "result": {"list": {"did": "1"}}})"}) {
        auto r = QZGetDeviceListResponse::responseWithJSONObject(reply(text));
        EXPECT_TRUE(r->result().empty()) << text;
    }
}

// Every field a record takes from its entry, for comparing two records.
Value recordFields(const QZDataDevice& d) {
    // An unset text becomes a default Value instead of an empty string, so a missing field and an
    // empty one do not compare as equal.
    auto text = [](const std::optional<std::string>& s) { return s ? Value(*s) : Value(); };
    Value out = Value::dictionary();
    // The first pair spells out its type so that the element type of the braced list can be
    // deduced from it. The pointers lead to what the accessors return by reference, so the record
    // has to stay alive through the loop.
    for (auto [key, field] : {std::pair{"did", &d.did()}, {"token", &d.token()}, {"model", &d.model()},
                              {"name", &d.name()}, {"parent_id", &d.parent_id()}, {"parent_model", &d.parent_model()},
                              {"localip", &d.localip()}, {"desc", &d.desc()}, {"ssid", &d.ssid()},
                              {"bssid", &d.bssid()}, {"mac", &d.mac()}}) {
        out.set(key, text(*field));
    }
    out.set("numbers", Value(platform::List{Value(d.longitude()), Value(d.latitude()), Value(d.pid()),
                                            Value(d.rssi()), Value(d.showMode()), Value(d.permitLevel())}));
    out.set("flags", Value(platform::List{Value(d.isOnline()), Value(d.adminFlag()), Value(d.shareFlag()),
                                          Value(d.resetFlag())}));
    out.set("prop", d.prop());
    out.set("extra", d.extra());
    out.set("method", d.method());
    out.set("owner", d.owner() ? Value(platform::List{text(d.owner()->userid()), text(d.owner()->nickname()),
                                                      text(d.owner()->icon())})
                               : Value());
    return out;
}

// Also: a request that reads its records aside makes the same records while
// the reply's text is read, and the reply keeps an empty list.
TEST(QZGetDeviceListResponse, AReplyGivenUpGivesTheSameRecordsAsAKeptOne) {
    // In order: entries of many shapes, an empty list, a dictionary where the list belongs, a list
    // where the result dictionary belongs, and a reply with no result. A new reply added here runs
    // through each of the three ways below.
    const char* replies[] = {
        R"({"code": 0, "message": "ok", "result": {"list": [
            {"did": "1", "token": "t", "model": "a.b.c1", "name": "Lamp", "parent_id": "9", "parent_model": "a.gw",
             "localip": "10.0.0.2", "desc": "d", "ssid": "s", "bssid": "b", "mac": "m", "longitude": "1.5",
             "latitude": 2, "pid": "3", "rssi": -40, "isOnline": true, "adminFlag": 1, "shareFlag": "0",
             "resetFlag": false, "extra": {"fw_version": "1.0", "mcu_version": "2"}, "method": [{"m": 1}],
             "prop": {"on": false}, "owner": {"userid": 77, "nickname": "n", "icon": "i"}, "show_mode": "1x",
             "permitLevel": 32},
            {"did": 12345678901, "dname": "Fallback", "extra": [1], "method": {"m": 1}, "prop": "text"},
            {"did": 1.5, "name": 7, "owner": "nobody", "pid": {"x": 1}},
            42, null, [{"did": "nested"}]]}})",
        R"({"code": 3, "result": {"list": []}})",
        R"({"code": 0, "result": {"list": {"did": "1"}}})",
        R"({"code": 0, "result": [{"did": "1"}]})",
        R"({"code": "-3", "frequent": true})",
    };
    for (const char* text : replies) {
        QZSafeDictionary kept = reply(text);
        // The named reply is passed as an lvalue and compared with a fresh parse further down, so
        // making records from it must not move anything out of it. The temporary on the next line
        // carries no such promise.
        auto fromKept = QZGetDeviceListResponse::responseWithJSONObject(kept);
        auto fromGivenUp = QZGetDeviceListResponse::responseWithJSONObject(reply(text));
        EXPECT_EQ(fromGivenUp->code(), fromKept->code()) << text;
        EXPECT_EQ(fromGivenUp->message(), fromKept->message()) << text;
        EXPECT_EQ(fromGivenUp->frequent(), fromKept->frequent()) << text;
        ASSERT_EQ(fromGivenUp->result().size(), fromKept->result().size()) << text;
        for (std::size_t i = 0; i < fromKept->result().size(); ++i) {
            EXPECT_EQ(recordFields(*fromGivenUp->result()[i]), recordFields(*fromKept->result()[i]))
                << text << " entry " << i;
        }
        // The kept reply is as it was.
        EXPECT_EQ(kept, reply(text)) << text;

        QZGetDeviceListRequest request;
        // Without the switch the request offers no tap, and the reply is then parsed in the plain
        // way.
        EXPECT_FALSE(request.replyListTap());
        request.setReadsRecordsAside(true);
        auto read = platform::valueFromJsonTapping(text, *request.replyListTap());
        ASSERT_TRUE(read.ok()) << text;
        // The last reply has no result, so list stays null; in the third it is a dictionary and
        // isList fails. In both cases nothing may have been read aside.
        const Value* list = read->find("result") ? read->find("result")->find("list") : nullptr;
        auto aside = request.takeRecordsReadAside();
        EXPECT_EQ(aside.has_value(), list && list->isList()) << text;
        if (!aside) continue;
        EXPECT_TRUE(list->empty()) << text;
        // For the second reply aside holds a value with no records in it: an empty list is told
        // apart from a missing one.
        ASSERT_EQ(aside->size(), fromKept->result().size()) << text;
        for (std::size_t i = 0; i < aside->size(); ++i) {
            EXPECT_EQ(recordFields(*(*aside)[i]), recordFields(*fromKept->result()[i])) << text << " entry " << i;
        }
        // They are handed over once.
        EXPECT_FALSE(request.takeRecordsReadAside()) << text;
    }
    // The first reply's records carry what their entries held.
    auto full = QZGetDeviceListResponse::responseWithJSONObject(reply(replies[0]));
    // The list has six entries, but 42, null and the nested list are no dictionaries, so three
    // records remain.
    ASSERT_EQ(full->result().size(), 3u);
    EXPECT_EQ(full->result()[0]->extra(), json(R"({"fw_version": "1.0", "mcu_version": "2"})"));
    EXPECT_EQ(full->result()[0]->method(), json(R"([{"m": 1}])"));
    EXPECT_EQ(full->result()[0]->prop(), json(R"({"on": false})"));
    // The number is too large for 32 bits, and its digits must still come through exactly.
    EXPECT_EQ(full->result()[1]->did(), "12345678901");
    // This entry has no "name", so the text of "dname" is taken.
    EXPECT_EQ(full->result()[1]->name(), "Fallback");
    // The entry's extra is a list and its method a dictionary. Each has the wrong shape for its
    // field and is dropped, while prop keeps a value of another type, here a plain text.
    EXPECT_TRUE(full->result()[1]->extra().isNull());
    EXPECT_TRUE(full->result()[1]->method().isNull());
    EXPECT_EQ(full->result()[1]->prop(), Value("text"));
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
    // A dictionary result is not wrapped into a list; the field stays unset.
    EXPECT_FALSE(dict->extraInfoList());
}

TEST(QZGetSubDeviceListRequest, SendsAnEmptyDidListAsOne) {
    QZGetSubDeviceListRequest request;
    EXPECT_EQ(*request.api(), "/home/sub_device_list");
    EXPECT_EQ(request.jsonObject(), Value::dictionary());
    request.setUid("1001");
    // Here an empty vector counts as set and is sent as [], unlike in QZGetDeviceListRequest,
    // where an empty did list is left out. The request made above, with dids never set, sends no
    // entry.
    request.setDids(std::vector<std::string>{});
    EXPECT_EQ(request.jsonObject(), json(R"({"uid": "1001", "dids": []})"));

    // Sub-devices come back in the same reply class as devices, so one cast serves both requests.
    auto r = std::dynamic_pointer_cast<QZGetDeviceListResponse>(
        request.responseClass()(reply(R"({"code": 0, "result": {"list": [{"did": "s1", "parent_id": "1"}]}})")));
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->result().size(), 1u);
    EXPECT_EQ(r->result()[0]->parent_id(), "1");
}
