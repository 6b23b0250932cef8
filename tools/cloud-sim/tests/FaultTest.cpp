// Fault switches, each observed from a client, and the control listener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestSupport.h"

namespace cloudsim::test {
namespace {

using ::testing::HasSubstr;

// Gives each test its own simulator on the demo scenario and a client connected to it, then checks
// what a switched-on fault does to real requests. Faults are added as JSON, either directly on the
// simulator or over HTTP through its control listener, and the tests look at the client's reply
// and the simulator's request log. Faults stay active for the whole test unless they carry a count
// or are deleted, so most tests limit them and then confirm that normal service returns. The last
// test checks the matching rule alone, without a server.
class FaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 leaves the choice of a free port to the system, so control() has to ask the
        // simulator for the real number.
        sim = startSimulator(demoScenario(), /*controlPort=*/0);
        client = std::make_unique<HttpClient>(*sim);
    }

    void addFault(const std::string& json) {
        std::string error;
        // A failed ASSERT returns only from this helper. The calling test runs on, without the
        // fault it wanted.
        ASSERT_TRUE(sim->addFault(Json::parse(json), &error)) << error;
    }

    // The path given here lacks the /app prefix that the faults and the request log use: this call
    // is matched as /app/home/device_list.
    CloudReply deviceList() {
        return callCloud(*sim, *client, demoAccount(), "/home/device_list", Json::object());
    }

    std::string control(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(sim->controlPort()) + "/__control" + path;
    }

    // The client is built from the simulator and declared after it, so it is destroyed first.
    std::unique_ptr<Simulator> sim;
    std::unique_ptr<HttpClient> client;
};

TEST_F(FaultTest, StatusFaultsAnswerInsteadOfTheService) {
    addFault(R"({"service":"cloud","path":"/app/home/device_list","status":503,"body":"busy"})");
    CloudReply reply = deviceList();
    EXPECT_EQ(reply.http.status, 503);
    EXPECT_EQ(reply.http.body, "busy");
    // Other paths are not touched.
    EXPECT_EQ(callCloud(*sim, *client, demoAccount(), "/home/profile", Json::object()).http.status, 200);
}

TEST_F(FaultTest, A401StormLastsItsCountThenTheServiceAnswers) {
    // A path ending in * matches by prefix. The first three requests use up the count and the
    // fourth reaches the service.
    addFault(R"({"service":"cloud","path":"/app/*","status":401,"count":3})");
    for (int k = 0; k < 3; ++k) {
        CloudReply reply = deviceList();
        EXPECT_EQ(reply.http.status, 401);
        EXPECT_EQ(Json::parse(reply.http.body)["code"], 401);
    }
    EXPECT_EQ(deviceList().http.status, 200);
    // A used-up fault stays in the list, and the fourth request did not raise its counter.
    EXPECT_EQ(sim->faults()[0]["fired"], 3);
}

TEST_F(FaultTest, SkipLetsTheFirstRequestsThrough) {
    // Skipped requests do not use up the count: requests one and two pass, three fails, four
    // passes again. Without a "service" key the fault is not tied to one service.
    addFault(R"({"path":"/app/home/device_list","status":500,"skip":2,"count":1})");
    EXPECT_EQ(deviceList().http.status, 200);
    EXPECT_EQ(deviceList().http.status, 200);
    EXPECT_EQ(deviceList().http.status, 500);
    EXPECT_EQ(deviceList().http.status, 200);
}

TEST_F(FaultTest, DroppedConnectionsFailTheTransfer) {
    addFault(R"({"path":"/app/home/device_list","drop":"before","count":1})");
    CloudReply before = deviceList();
    EXPECT_NE(before.http.error, CURLE_OK);
    // The connection closed before a status line arrived, so there is no HTTP status to report. In
    // the "midBody" case below the status is known but the transfer still fails.
    EXPECT_EQ(before.http.status, 0);

    addFault(R"({"path":"/app/home/profile","drop":"midBody","count":1})");
    CloudReply mid = callCloud(*sim, *client, demoAccount(), "/home/profile", Json::object());
    EXPECT_NE(mid.http.error, CURLE_OK);
    EXPECT_EQ(mid.http.status, 200);  // the headers came
    EXPECT_FALSE(mid.json);

    EXPECT_EQ(deviceList().http.status, 200);  // the server is still serving
    auto records = sim->requests("cloud", "");
    // The log runs oldest first, and dropped requests are recorded too, each with the stage at
    // which the connection was cut.
    EXPECT_EQ(records[0]["outcome"], "dropped");
    EXPECT_EQ(records[1]["outcome"], "dropped in the body");
}

TEST_F(FaultTest, ReplyFaultsReachTheClientEncrypted) {
    // The JSON is damaged before encryption, so the client's decryption works and only its parser
    // fails. Damaging the encrypted text would exercise a different error path.
    addFault(R"({"path":"/app/home/device_list","malformedJson":true,"count":1})");
    CloudReply malformed = deviceList();
    EXPECT_EQ(malformed.http.status, 200);
    EXPECT_FALSE(malformed.json);
    EXPECT_THAT(malformed.plain, HasSubstr("\"code\":0"));  // it decrypts, but does not parse

    // The reply stays valid JSON and keeps code 0, so a client gets past its success check before
    // it meets values of unexpected types.
    addFault(R"({"path":"/app/home/device_list","wrongTypes":true,"count":1})");
    CloudReply mistyped = deviceList();
    ASSERT_TRUE(mistyped.json);
    EXPECT_EQ((*mistyped.json)["code"], 0);
    const Json& lamp = (*mistyped.json)["result"]["list"][0];
    EXPECT_TRUE(lamp["did"].is_number());
    EXPECT_TRUE(lamp["isOnline"].is_string());
    EXPECT_TRUE(lamp["adminFlag"].is_object());

    // Patch items apply in the order listed. The first still finds the device list; the second
    // then replaces the whole result, so only [1,2] is left. In reverse order the first pointer
    // would have nothing to point at.
    addFault(R"({"path":"/app/home/device_list","count":1,
                "patch":[{"pointer":"/result/list/0/isOnline","value":"abc"},
                         {"pointer":"/result","value":[1,2]}]})");
    CloudReply patched = deviceList();
    EXPECT_EQ((*patched.json)["result"], Json::parse("[1,2]"));

    addFault(R"({"path":"/app/home/device_list","truncate":0.5,"count":1})");
    CloudReply cut = deviceList();
    EXPECT_EQ(cut.http.status, 200);
    EXPECT_EQ(cut.http.error, CURLE_OK);  // a complete reply with half a body
    EXPECT_FALSE(cut.json);

    // Each fault above had a count of 1, so none is left to touch this request.
    EXPECT_TRUE(deviceList().json);
}

TEST_F(FaultTest, ADelayOutlastsAShortClientTimeout) {
    addFault(R"({"path":"/app/home/profile","delayMs":400,"count":1})");
    // A separate client takes the short timeout, so the fixture's own client keeps its setting.
    // The reply is held for 400 ms and the client gives up after 100.
    HttpClient impatient(*sim);
    impatient.setTimeoutMs(100);
    CloudReply late = callCloud(*sim, impatient, demoAccount(), "/home/profile", Json::object());
    EXPECT_EQ(late.http.error, CURLE_OPERATION_TIMEDOUT);
}

TEST_F(FaultTest, AccountAndAnalyticsFaults) {
    addFault(R"({"service":"account","path":"/pass/serviceLogin","wrongTypes":true,"count":1})");
    HttpResponse login = client->get("https://" + sim->authority("account.test") +
                                         "/pass/serviceLogin?sid=korvanio&_json=true",
                                     "userId=1000001; passToken=V1:demo-pass-token-1000001");
    // rfind with position 0 tests only the start of the body. The prefix is 11 characters long,
    // which is what substr(11) removes before parsing.
    ASSERT_EQ(login.body.rfind("&&&START&&&", 0), 0u);
    Json reply = Json::parse(login.body.substr(11));
    EXPECT_EQ(reply["code"], 0);
    EXPECT_TRUE(reply["passToken"].is_number());
    EXPECT_TRUE(reply["nonce"].is_object());

    // With neither path nor count, this fault answers every request to the stats service until it
    // is removed.
    addFault(R"({"service":"stats","status":500,"body":"<html>oops</html>"})");
    HttpResponse stats = client->post("https://" + sim->authority("stats.test") + "/zostats", "a=1");
    EXPECT_EQ(stats.status, 500);
    EXPECT_EQ(stats.body, "<html>oops</html>");
}

TEST_F(FaultTest, BadFaultsAreRefusedWithTheReason) {
    // Each case breaks one rule and must name it in the error. The range for "truncate" excludes
    // 1, and a misspelled key is refused, because dropping it would leave a fault without its path
    // limit.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"drop":"sometimes"})", "\"drop\" must be before or midBody"},
        {R"({"status":42})", "\"status\" must be an HTTP status"},
        {R"({"truncate":1.5})", "\"truncate\" must lie in [0, 1)"},
        {R"({"service":"mail"})", "\"service\" must be cloud, account, token, stats, router or web"},
        {R"({"paht":"/x"})", "unknown key \"paht\""},
        {R"({"patch":[{"value":1}]})", "a patch item needs \"pointer\" (text) and \"value\""},
    };
    for (const auto& [json, message] : cases) {
        std::string error;
        EXPECT_FALSE(sim->addFault(Json::parse(json), &error)) << json;
        EXPECT_THAT(error, HasSubstr(message)) << json;
    }
}

TEST_F(FaultTest, ControlListenerChangesFaultsDevicesAndTokens) {
    HttpResponse info = client->get(control("/info"));
    ASSERT_EQ(info.status, 200);
    EXPECT_EQ(Json::parse(info.body)["port"], sim->port());

    // A list of faults can be posted at once, and the reply returns their ids in "ids". This fault
    // has no count, so it lasts until it is deleted by that id.
    HttpResponse added = client->post(control("/faults"),
                                      R"([{"path":"/app/home/device_list","status":502}])", "",
                                      "application/json");
    ASSERT_EQ(added.status, 200) << added.body;
    int id = Json::parse(added.body)["ids"][0];
    EXPECT_EQ(deviceList().http.status, 502);
    EXPECT_EQ(client->send("DELETE", control("/faults/" + std::to_string(id))).status, 200);
    EXPECT_EQ(deviceList().http.status, 200);
    EXPECT_EQ(client->post(control("/faults"), R"({"drop":"x"})").status, 400);

    HttpResponse device = client->post(control("/devices/100100001"),
                                       R"({"online":false,"props":{"bright":5}})");
    ASSERT_EQ(device.status, 200) << device.body;
    // The change must show in the next cloud reply. The checks rely on device 100100001 being
    // first in the demo account's list.
    CloudReply list = deviceList();
    EXPECT_EQ((*list.json)["result"]["list"][0]["isOnline"], false);
    EXPECT_EQ((*list.json)["result"]["list"][0]["prop"]["bright"], 5);
    EXPECT_EQ(client->post(control("/devices/nope"), "{}").status, 404);

    EXPECT_EQ(client->post(control("/accounts/1000001/expire-service-token"), "").status, 200);
    EXPECT_EQ(deviceList().http.status, 401);

    HttpResponse requests = client->get(control("/requests?service=cloud&path=/app/home/*"));
    Json recorded = Json::parse(requests.body);
    // Four device list calls were made: 502 from the fault, 200 after its removal, 200 after the
    // device change, and 401 after the token expired.
    ASSERT_EQ(recorded.size(), 4u);
    EXPECT_EQ(recorded[3]["status"], 401);
    // "since" excludes the given number: passing that of the third record returns just the fourth.
    std::int64_t last = recorded[2]["seq"];
    EXPECT_EQ(Json::parse(client->get(control("/requests?since=" + std::to_string(last))).body).size(), 1u);
    EXPECT_EQ(client->send("DELETE", control("/requests")).status, 200);
    EXPECT_EQ(sim->requests().size(), 0u);

    HttpResponse clock = client->post(control("/clock"), R"({"offsetSeconds":3600})");
    EXPECT_NEAR(Json::parse(clock.body)["now"].get<double>(), sim->now(), 5);
    // The clock was moved by 3600 s; asking for more than 3000 leaves room without accepting an
    // unshifted clock.
    EXPECT_GT(sim->now(), Json::parse(info.body)["now"].get<double>() + 3000);
}

TEST(FaultMatching, PathsServicesAndMethods) {
    // An unset service or method matches any value, as the first check shows. Further down, each
    // refused call differs from the accepted one in a single field, and a path without * must
    // match in full.
    Fault fault;
    fault.path = "/app/home/rpc/*";
    EXPECT_TRUE(fault.matches("cloud", "POST", "/app/home/rpc/42"));
    EXPECT_FALSE(fault.matches("cloud", "POST", "/app/home/device_list"));
    fault.path = "/zostats";
    fault.service = "stats";
    fault.method = "POST";
    EXPECT_TRUE(fault.matches("stats", "POST", "/zostats"));
    EXPECT_FALSE(fault.matches("cloud", "POST", "/zostats"));
    EXPECT_FALSE(fault.matches("stats", "GET", "/zostats"));
    EXPECT_FALSE(fault.matches("stats", "POST", "/zostats/x"));
}

}  // namespace
}  // namespace cloudsim::test
