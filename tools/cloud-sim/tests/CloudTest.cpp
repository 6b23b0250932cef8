// The IoT cloud's request road, seen from a client that codes its requests by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestSupport.h"

namespace cloudsim::test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Sends coded requests to the cloud and looks at both ends of the exchange. call() passes its path
// and parameters to callCloud, whose reply holds the raw HTTP answer and, when it could be
// decoded, the JSON. Failures of a command come back as a code in that JSON, while requests
// refused for their cookies or coding get an HTTP error with a readable body. Tests of the second
// kind use callCloud directly to change cookies, fields or time.
class CloudTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim = startSimulator(demoScenario());
        client = std::make_unique<HttpClient>(*sim);
    }

    // The path is given without the /app prefix, which the simulator's request log does show.
    CloudReply call(const std::string& api, Json params = Json::object()) {
        return callCloud(*sim, *client, account, api, std::move(params));
    }

    // Dereferences the decoded JSON, so the reply must have been decoded. The order of the answer
    // is kept, and callers compare it.
    std::vector<std::string> listedDids(const CloudReply& reply) {
        std::vector<std::string> dids;
        for (const auto& entry : (*reply.json)["result"]["list"]) dids.push_back(entry["did"]);
        return dids;
    }

    std::unique_ptr<Simulator> sim;
    std::unique_ptr<HttpClient> client;
    CloudAccount account = demoAccount();
};

// The demo account sees five devices, in order. The sixth, 100100006, belongs to nobody and stays
// out unless a request gives a reason to list it.
TEST_F(CloudTest, DeviceListAnswersTheAccountsDevicesEncryptedForTheRequest) {
    CloudReply reply = call("/home/device_list");
    ASSERT_EQ(reply.http.status, 200) << reply.http.body;
    ASSERT_TRUE(reply.json) << reply.plain;
    EXPECT_EQ((*reply.json)["code"], 0);
    EXPECT_THAT(listedDids(reply),
                ElementsAre("100100001", "100100002", "100100003", "100100004", "100100005"));

    // Refers into reply.json, so reply has to stay alive and unchanged while the entry is in use.
    const Json& lamp = (*reply.json)["result"]["list"][0];
    EXPECT_EQ(lamp["model"], "ombrik.light.lamp1");
    EXPECT_EQ(lamp["isOnline"], true);
    EXPECT_EQ(lamp["adminFlag"], 1);
    EXPECT_EQ(lamp["shareFlag"], 0);
    EXPECT_EQ(lamp["prop"]["bright"], 80);
    EXPECT_EQ(lamp["extra"]["fw_version"], "1.4.2");

    // The fifth device is shared with this account by its owner: the admin and share flags are the
    // reverse of those of the account's own lamp.
    const Json& shared = (*reply.json)["result"]["list"][4];
    EXPECT_EQ(shared["adminFlag"], 0);
    EXPECT_EQ(shared["shareFlag"], 1);
    EXPECT_EQ(shared["owner"]["userid"], 1000002);
    EXPECT_EQ(shared["owner"]["nickname"], "Ann");
    EXPECT_EQ((*reply.json)["result"]["list"][3]["isOnline"], false);

    auto recorded = sim->requests("cloud", "/app/home/device_list");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["outcome"], "ok");
    EXPECT_EQ(recorded[0]["userId"], "1000001");
    // The test passed no parameters, so the access key was added while the request was built. It
    // is found here after the cloud has decoded the data.
    EXPECT_EQ(recorded[0]["params"]["accessKey"], "IOE2q6a1t09o0764d27");
}

TEST_F(CloudTest, DeviceListHonoursLocalDidsWifiAndDidFilter) {
    struct Case {
        const char* what;
        Json params;
        std::vector<std::string> dids;
    };
    // The unbound device appears when the client says it found it locally, or when checkMoreWifi
    // comes with a matching access point; the bssid without that flag adds nothing. The unknown
    // DID "999" is ignored rather than refused. A dids list narrows the answer to the devices
    // named.
    const Case cases[] = {
        {"a LAN-found unbound device is listed, in any letter case",
         {{"localDidList", {"100100006", "999"}}},
         {"100100001", "100100002", "100100003", "100100004", "100100005", "100100006"}},
        {"newly connected devices on the same access point",
         {{"checkMoreWifi", true}, {"bssid", "aa:bb:cc:dd:ee:01"}},
         {"100100001", "100100002", "100100003", "100100004", "100100005", "100100006"}},
        {"the Wi-Fi facts alone show nothing more",
         {{"bssid", "AA:BB:CC:DD:EE:01"}},
         {"100100001", "100100002", "100100003", "100100004", "100100005"}},
        {"some devices only", {{"dids", {"100100003", "100100005"}}}, {"100100003", "100100005"}},
    };
    for (const auto& c : cases) {
        CloudReply reply = call("/home/device_list", c.params);
        ASSERT_TRUE(reply.json) << c.what;
        EXPECT_EQ(listedDids(reply), c.dids) << c.what;
    }
}

// The steps share one simulator and run in order. The lamp is switched off by the first step, so
// the toggle in the second has to give true.
TEST_F(CloudTest, RpcCommandsChangeTheDeviceProperties) {
    struct Step {
        std::string did;
        Json payload;
        const char* prop;
        Json expected;
    };
    // Models name their properties differently: set_power changes "on" as a boolean on the first
    // lamp, but "power" as text on the second device. Numbers arrive as text, so "30" must be
    // stored as the number 30. The last step drives the device shared by another user.
    const Step steps[] = {
        {"100100001", {{"id", 1}, {"method", "set_power"}, {"params", {"off"}}}, "on", false},
        {"100100001", {{"id", 2}, {"method", "toggle"}, {"params", {""}}}, "on", true},
        {"100100001", {{"id", 3}, {"method", "set_bright"}, {"params", {"30"}}}, "bright", 30},
        {"100100002", {{"id", 4}, {"method", "set_power"}, {"params", {"on"}}}, "power", "on"},
        {"100100003", {{"id", 5}, {"method", "set_speed"}, {"params", {"3"}}}, "speed", 3},
        {"100100005", {{"id", 6}, {"method", "toggle"}, {"params", Json::array()}}, "on", false},
    };
    for (const auto& step : steps) {
        CloudReply reply = call("/home/rpc/" + step.did, step.payload);
        ASSERT_TRUE(reply.json) << step.payload;
        EXPECT_EQ((*reply.json)["code"], 0) << *reply.json;
        // The command's id is echoed, so a client can match the answer to the command.
        EXPECT_EQ((*reply.json)["id"], step.payload["id"]);
        EXPECT_EQ((*reply.json)["result"], Json::array({"ok"}));
        EXPECT_EQ((*sim->deviceProps(step.did))[step.prop], step.expected) << step.payload;
    }
    // Values come back in the order asked. An unknown property gives null in its place, so the
    // positions still fit the request.
    CloudReply read = call("/home/rpc/100100001",
                           {{"id", 7}, {"method", "get_prop"}, {"params", {"on", "bright", "nope"}}});
    EXPECT_EQ((*read.json)["result"], Json::parse(R"([true, 30, null])"));

    // The list shows what the commands did.
    CloudReply list = call("/home/device_list", {{"dids", {"100100001"}}});
    EXPECT_EQ((*list.json)["result"]["list"][0]["prop"]["bright"], 30);
}

// These failures concern the command, not the request, so the reply is still decoded like a
// success and the negative code is inside it.
TEST_F(CloudTest, RpcFailuresAnswerNegativeCodes) {
    struct Case {
        const char* what;
        std::string did;
        Json payload;
        int code;
    };
    // A device of nobody and one that does not exist get the same -6, whereas an offline device of
    // the account gets -2. A value of the wrong kind or range shares -32602, and a method the
    // model does not have is told apart by -32601.
    const Case cases[] = {
        {"offline device", "100100004", {{"id", 1}, {"method", "set_power"}, {"params", {"on"}}}, -2},
        {"device of nobody", "100100006", {{"id", 1}, {"method", "set_power"}, {"params", {"on"}}}, -6},
        {"unknown device", "42", {{"id", 1}, {"method", "toggle"}}, -6},
        {"method the model lacks", "100100002", {{"id", 1}, {"method", "set_bright"}, {"params", {"5"}}}, -32601},
        {"brightness out of range", "100100001", {{"id", 1}, {"method", "set_bright"}, {"params", {"101"}}}, -32602},
        {"brightness not a number", "100100001", {{"id", 1}, {"method", "set_bright"}, {"params", {"high"}}}, -32602},
        {"power neither on nor off", "100100001", {{"id", 1}, {"method", "set_power"}, {"params", {"maybe"}}}, -32602},
        {"no method", "100100001", {{"id", 1}, {"params", {"on"}}}, -3},
    };
    for (const auto& c : cases) {
        CloudReply reply = call("/home/rpc/" + c.did, c.payload);
        ASSERT_TRUE(reply.json) << c.what;
        EXPECT_EQ((*reply.json)["code"], c.code) << c.what;
    }
    EXPECT_EQ((*sim->deviceProps("100100001"))["bright"], 80);  // nothing changed
}

TEST_F(CloudTest, UserConfigAnswersTheFastOperationRows) {
    CloudReply reply = call("/user/get_user_config", {{"component_id", "korvanIos"}, {"keys", {"0"}}});
    ASSERT_TRUE(reply.json);
    // A reference into the reply's JSON, as is rows below; both depend on reply.
    const Json& result = (*reply.json)["result"];
    ASSERT_EQ(result.size(), 1u);
    const Json& rows = result[0]["data"];
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0]["did"], "100100001");
    EXPECT_EQ(rows[0]["model"], "ombrik.light.lamp1");  // filled in from the device
    EXPECT_EQ(rows[0]["deviceImage"], "lamp.png");
    EXPECT_EQ(rows[0]["isSelected"], true);
    EXPECT_EQ(rows[0]["contents"].size(), 5u);
    // Parameters of a row are kept as text, like those of the commands they stand for.
    EXPECT_EQ(rows[0]["contents"][3]["params"], "20");

    // A different key and a different component are each tried with the other value right. A
    // mismatch is no error: it answers code 0 and an empty list.
    for (Json other : {Json{{"component_id", "korvanIos"}, {"keys", {"1"}}},
                       Json{{"component_id", "other"}, {"keys", {"0"}}}}) {
        CloudReply empty = call("/user/get_user_config", other);
        EXPECT_EQ((*empty.json)["code"], 0);
        EXPECT_EQ((*empty.json)["result"], Json::array()) << other;
    }
}

TEST_F(CloudTest, ProfileExtraInfoAndPushBinding) {
    CloudReply profile = call("/home/profile", {{"id", "1000001"}});
    // The id goes out as text and comes back as a number.
    EXPECT_EQ((*profile.json)["result"], Json::parse(R"({"userid":1000001,"nickname":"Demo"})"));
    CloudReply stranger = call("/home/profile", {{"id", "77"}});
    EXPECT_EQ((*stranger.json)["code"], -6);

    CloudReply extra = call("/device/extra_info", Json::object());
    EXPECT_EQ((*extra.json)["code"], 0);
    // No device of the demo scenario has extra values, so the list is empty rather than an error.
    // CloudExtraInfo covers devices that have them.
    EXPECT_EQ((*extra.json)["result"], Json::array());

    CloudReply add = call("/zopush/add", {{"deviceid", "PHONE-1"}, {"pushid", "reg-9"}});
    EXPECT_EQ((*add.json)["result"], 1);
    Json state = sim->state();
    // Bindings are kept per account, with the device id as the key and the push id as its value.
    EXPECT_EQ(state["accounts"][0]["pushBindings"], Json::parse(R"({"PHONE-1":"reg-9"})"));
    CloudReply unreg = call("/zopush/unreg", {{"deviceid", "PHONE-1"}});
    EXPECT_EQ((*unreg.json)["code"], 0);
    // Removing the last binding leaves an empty object, not null.
    EXPECT_EQ(sim->state()["accounts"][0]["pushBindings"], Json::object());
}

// A Bluetooth device is bound in two steps: applying yields a DID for its MAC and token, then
// binding presents that DID with the same token.
TEST_F(CloudTest, BluetoothDidApplyAndBind) {
    const std::string token = "00112233445566778899aabb";
    Json apply{{"mac", "F5:E4:D3:C2:B1:A0"}, {"model", "152"}, {"token", token}};
    CloudReply first = call("/device/bltapplydid", apply);
    ASSERT_EQ((*first.json)["code"], 0);
    const std::string did = (*first.json)["result"]["did"];
    EXPECT_EQ(did.rfind("blt.1.", 0), 0u);
    EXPECT_LE(did.size(), 20u);
    // The same MAC keeps its DID, whatever DID the request names.
    apply["did"] = "blt.9.other";
    EXPECT_EQ((*call("/device/bltapplydid", apply).json)["result"]["did"], did);

    // Refusals: a MAC not in colon form, a token that is not 24 hex digits.
    for (const Json& bad : {Json{{"mac", "f5:e4:d3:c2:b1:a0"}, {"model", "152"}, {"token", token}},
                            Json{{"mac", "F5E4D3C2B1A0"}, {"model", "152"}, {"token", token}},
                            Json{{"mac", "F5:E4:D3:C2:B1:A0"}, {"model", "152"}, {"token", "0011"}},
                            Json{{"mac", "F5:E4:D3:C2:B1:A0"}, {"token", token}}}) {
        EXPECT_EQ((*call("/device/bltapplydid", bad).json)["code"], -3) << bad.dump();
    }

    Json props = Json::array({{{"type", "prop"}, {"key", "bind_key"}, {"value", "beac01"}}});
    // This token has the right form but is not the one the DID was applied with, so the binding is
    // refused. An unknown DID below gets -6 instead.
    EXPECT_EQ((*call("/device/bltbind", {{"did", did}, {"token", "ffffffffffffffffffffffff"}, {"props", props}}).json)["code"], -3);
    EXPECT_EQ((*call("/device/bltbind", {{"did", "blt.1.nobody"}, {"token", token}}).json)["code"], -6);
    // Succeeds after two refused attempts, so those did not spoil the application.
    CloudReply bound = call("/device/bltbind", {{"did", did}, {"token", token}, {"props", props}});
    EXPECT_EQ((*bound.json)["result"], true);
    auto seen = sim->bleDevice(did);
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["token"], token);
    EXPECT_EQ((*seen)["bindKey"], "beac01");
    EXPECT_EQ((*seen)["owner"], account.userId);
    // Once bound, the device can be listed like the account's other devices.
    EXPECT_THAT(listedDids(call("/home/device_list", {{"dids", {did}}})), ElementsAre(did));
    // The log keeps neither the token nor the bind key.
    EXPECT_FALSE(sim->requests("cloud", "/app/device/blt*").empty());
    for (const auto& entry : sim->requests("cloud", "/app/device/blt*")) {
        if (entry["params"].contains("token")) {
            EXPECT_EQ(entry["params"]["token"], "(set)");
        }
        // The whole entry is searched, not just its parameters, so the token may not turn up in
        // any other field either.
        EXPECT_EQ(entry.dump().find(token), std::string::npos);
        EXPECT_EQ(entry.dump().find("beac01"), std::string::npos);
    }
}

// Stands apart from the fixture because the values have to be in the scenario before the simulator
// starts, and CloudTest's SetUp always starts the plain demo one.
TEST(CloudExtraInfo, AnswersTheValuesOfTheAskedDevices) {
    Scenario scenario = demoScenario();
    scenario.devices[0].extraInfo = Json{{"scene", 3}};
    scenario.devices[2].extraInfo = Json{{"filter", 80}};
    auto sim = startSimulator(scenario);
    // Declared after sim, so it is destroyed before the simulator it was built from.
    HttpClient client(*sim);
    CloudReply all = callCloud(*sim, client, demoAccount(), "/device/extra_info", Json::object());
    // Devices without extra values are left out, so two entries remain. A dids list then narrows
    // these to the one named.
    EXPECT_EQ((*all.json)["result"].size(), 2u);
    CloudReply some = callCloud(*sim, client, demoAccount(), "/device/extra_info",
                                {{"dids", {"100100003"}}});
    EXPECT_EQ((*some.json)["result"], Json::parse(R"([{"did":"100100003","value":{"filter":80}}])"));
}

// ---- what the cloud refuses ----

TEST_F(CloudTest, MissingCookiesAndBadTokensGet401WithABody) {
    struct Case {
        const char* what;
        std::string cookies;
        const char* outcome;
    };
    // The fourth case uses a token that is valid for user 1000002; it is refused because tokens
    // count for their own user alone.
    const Case cases[] = {
        {"no userId", "serviceToken=demo-service-token-1000001", "unauthorized: no userId cookie"},
        {"no serviceToken", "userId=1000001", "unauthorized: no serviceToken cookie"},
        {"unknown token", "userId=1000001; serviceToken=forged", "unauthorized: service token unknown"},
        {"token of another user", "userId=1000001; serviceToken=demo-service-token-1000002",
         "unauthorized: service token unknown"},
        {"unknown user", "userId=5; serviceToken=demo-service-token-1000001", "unauthorized: unknown user"},
    };
    for (const auto& c : cases) {
        sim->clearRequests();
        // The last argument takes the place of the account's cookies; the empty braces before it
        // mean that the coded request is sent unchanged.
        CloudReply reply = callCloud(*sim, *client, account, "/home/device_list", Json::object(), {},
                                     c.cookies);
        EXPECT_EQ(reply.http.status, 401) << c.what;
        // The body is read as plain JSON without decoding, and is the same for each cause. The
        // exact cause is found in the simulator's log, where entry 0 belongs to this case.
        EXPECT_EQ(Json::parse(reply.http.body), Json::parse(R"({"code":401,"message":"auth err"})"))
            << c.what;
        EXPECT_EQ(sim->requests()[0]["outcome"], c.outcome) << c.what;
    }
}

TEST_F(CloudTest, ExpiredServiceTokenGets401) {
    ASSERT_EQ(call("/home/device_list").http.status, 200);
    // 86400 + 60 = 86460 seconds, one minute more than a day. The recorded outcome confirms that
    // expiry, and not another check, caused the 401.
    sim->setClockOffset(86400 + 60);  // past the token's lifetime of a day
    CloudReply late = call("/home/device_list");
    EXPECT_EQ(late.http.status, 401);
    EXPECT_FALSE(late.http.body.empty());
    EXPECT_EQ(sim->requests().back()["outcome"], "unauthorized: service token expired");

    // With the clock put back, the time no longer explains a refusal, so the second 401 comes from
    // expiring the tokens by hand.
    sim->setClockOffset(0);
    ASSERT_TRUE(sim->expireServiceTokens("1000001"));
    EXPECT_EQ(call("/home/device_list").http.status, 401);
}

TEST_F(CloudTest, CodingFaultsGetAClearError) {
    struct Case {
        const char* what;
        // Gets the finished request before it is sent, so a case can spoil one field or recompute
        // others to match.
        std::function<void(EncodedRequest&)> tamper;
        int code;
    };
    // The first two cases carry well-made signatures over the wrong values or path; the path must
    // be signed without /app. The last four leave the old signature in place and still get their
    // own codes, not -105, so missing fields, nonce length and nonce age are reported ahead of a
    // wrong signature.
    const Case cases[] = {
        {"signature of other values", [](EncodedRequest& r) { r.fields["signature"] = coder::signature("POST", "/home/device_list", {{"data", "x"}}, r.security); }, -105},
        {"signature over the /app path", [](EncodedRequest& r) {
             std::map<std::string, std::string> enc{{"data", r.fields["data"]}, {"rc4_hash__", r.fields["rc4_hash__"]}};
             r.fields["signature"] = coder::signature("POST", "/app/home/device_list", enc, r.security);
         }, -105},
        {"inner hash from a fresh key stream", [](EncodedRequest& r) {
             // A new cipher decodes the data, which shows that the data lies at the start of the
             // key stream. The inner hash should continue that stream after the data; here a
             // second new cipher codes it from the start again.
             std::string data = coder::DropRc4(r.security).apply(coder::unbase64(r.fields["data"]));
             std::string inner = coder::signature("POST", "/home/device_list", {{"data", data}}, r.security);
             r.fields["rc4_hash__"] = coder::base64(coder::DropRc4(r.security).apply(inner));
             std::map<std::string, std::string> enc{{"data", r.fields["data"]}, {"rc4_hash__", r.fields["rc4_hash__"]}};
             // The outer signature is made again over the changed hash. Otherwise the request
             // would fail with -105 and never reach the inner check.
             r.fields["signature"] = coder::signature("POST", "/home/device_list", enc, r.security);
         }, -106},
        {"no _nonce", [](EncodedRequest& r) { r.fields.erase("_nonce"); }, -101},
        {"no rc4_hash__", [](EncodedRequest& r) { r.fields.erase("rc4_hash__"); }, -101},
        {"short _nonce", [](EncodedRequest& r) { r.fields["_nonce"] = coder::base64("12345678"); }, -102},
        {"_nonce of long ago", [](EncodedRequest& r) { r.fields["_nonce"] = coder::base64(coder::nonce(1e9)); }, -103},
    };
    for (const auto& c : cases) {
        sim->clearRequests();
        CloudReply reply = callCloud(*sim, *client, account, "/home/device_list", Json::object(), c.tamper);
        EXPECT_EQ(reply.http.status, 400) << c.what;
        Json body = Json::parse(reply.http.body, nullptr, false);
        // A body that lacks a code counts as 0, which equals none of the expected values.
        EXPECT_EQ(body.value("code", 0), c.code) << c.what << ": " << reply.http.body;
        EXPECT_FALSE(body.value("message", "").empty());
    }
}

TEST_F(CloudTest, NonceWindowReplayAccessKeyAndRegion) {
    // A nonce 20 minutes old is out of the 15-minute window; 10 minutes is inside.
    EXPECT_EQ(callCloud(*sim, *client, account, "/home/profile", Json::object(), {}, "", sim->now() - 600)
                  .http.status, 200);
    EXPECT_EQ(Json::parse(callCloud(*sim, *client, account, "/home/profile", Json::object(), {}, "",
                                    sim->now() - 1200).http.body)["code"], -103);

    // The same nonce twice.
    EncodedRequest kept;
    // The callback changes nothing; it just keeps a copy of the fields as they were sent.
    CloudReply first = callCloud(*sim, *client, account, "/home/profile", Json::object(),
                                 [&](EncodedRequest& r) { kept = r; });
    ASSERT_EQ(first.http.status, 200);
    // Posts the copied fields with the same cookies, so the repeated nonce is all that sets this
    // request apart from the accepted one.
    HttpResponse again = client->post(sim->cloudBaseUrl("sg") + "/home/profile",
                                      coder::form(kept.fields), cookieHeader(account));
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(Json::parse(again.body)["code"], -104);

    // A wrong access key inside the data.
    CloudReply wrongKey = callCloud(*sim, *client, account, "/home/profile", Json::object(),
                                    [&](EncodedRequest& r) {
                                        r = encodeCloudRequest("/home/profile", R"({"accessKey":"IOS0000"})",
                                                               account.ssecurity, sim->now());
                                    });
    EXPECT_EQ(Json::parse(wrongKey.http.body)["code"], -108);

    // The sg account asked on the host without a country label.
    CloudAccount noRegion = account;
    noRegion.country = "";
    CloudReply wrongHost = callCloud(*sim, *client, noRegion, "/home/profile", Json::object());
    EXPECT_EQ(wrongHost.http.status, 400);
    EXPECT_EQ(Json::parse(wrongHost.http.body)["code"], -109);
}

TEST_F(CloudTest, TheChinaAccountIsServedWithoutCountryLabel) {
    CloudAccount ann{"1000002", "demo-service-token-1000002", "jqDSibGj81zpNx7/y7W/8w==", "cn"};
    // A match at position 0 means the address starts this way: the host has no country label and
    // the port follows at once.
    EXPECT_EQ(sim->cloudBaseUrl("cn").find("https://api.iot.test:"), 0u);
    CloudReply reply = callCloud(*sim, *client, ann, "/home/device_list", Json::object());
    ASSERT_TRUE(reply.json) << reply.http.body;
    EXPECT_EQ((*reply.json)["result"]["list"].size(), 1u);  // the strip Ann owns
}

TEST_F(CloudTest, UnknownPathsAndMethods) {
    // The empty form does not matter here, as an unknown path answers 404. A known path asked with
    // GET gets 400 below.
    HttpResponse unknown = client->post(sim->cloudBaseUrl("sg") + "/home/nothing", "", cookieHeader(account));
    EXPECT_EQ(unknown.status, 404);
    HttpResponse get = client->get(sim->cloudBaseUrl("sg") + "/home/device_list", cookieHeader(account));
    EXPECT_EQ(get.status, 400);
    // Reaches the same port under a host name the simulator does not serve, which gives 421 and
    // not 404.
    HttpResponse host = client->get("https://localhost:" + std::to_string(sim->port()) + "/");
    EXPECT_EQ(host.status, 421);
}

TEST_F(CloudTest, StatisticsUploadIsAPlainForm) {
    Json data{{"cid", "phone"}, {"msid", "ANALYTICS"}, {"rd", Json::array({{{"type", "event"}}})},
              {"accessKey", "IOE2q6a1t09o0764d27"}};
    // Sent without cookies and without coding; the access key inside the JSON is what the upload
    // is checked for.
    HttpResponse response = client->post(sim->cloudBaseUrl("sg") + "/stat/stat_info",
                                         "data=" + coder::formEncode(data.dump()));
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(Json::parse(response.body),
              Json::parse(R"({"code":0,"message":"ok","interval":10,"max_number":10})"));
    // The upload is kept whole, access key included, and comparing with an array of one shows it
    // was stored once.
    EXPECT_EQ(sim->state()["statUploads"], Json::array({data}));

    EXPECT_EQ(client->post(sim->cloudBaseUrl("sg") + "/stat/stat_info", "other=1").status, 400);
    // This data has no access key and gets the same -108 that a wrong key gets in a coded request.
    // A form without a data field, as above, answers 400.
    EXPECT_EQ(Json::parse(client->post(sim->cloudBaseUrl("") + "/stat/stat_info",
                                       "data=" + coder::formEncode(R"({"rd":[]})")).body)["code"],
              -108);
}

}  // namespace
}  // namespace cloudsim::test
