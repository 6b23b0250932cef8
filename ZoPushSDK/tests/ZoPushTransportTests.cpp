// The HTTP base and its endpoint tables against the push-service simulator.
#include <gtest/gtest.h>

#include "PushKitFixture.h"
#include "ZoPushSDK/ZoPushNetWorkUtils.h"
#include "ZoPushSDK/ZoPushNetworkServerUtils.h"

namespace pushkit_test {
namespace {

using Json = pushsim::Json;

// Tests that send requests through the HTTP base and compare the result code, the output value and
// the traffic seen by a simulator. Faults queued in the service shape its replies, and
// doPerformRequest then returns a code and merges reply data into the caller's output. Local
// refusals, lost connections and replies are told apart by code: -2 without network, -1 when no
// attempt got through, -5 for a refusal and -6 for a reply that cannot be used. The server-side
// variant adds the Authorization header when a secret is configured.
class ZoPushTransportTest : public PushKitTest {
  protected:
    ZoPushTransportTest() : PushKitTest("127.0.0.63") {}
    void SetUp() override {
        PushKitTest::SetUp();
        utils_ = std::make_shared<ZoPushNetWorkUtils>();
    }
    // A failed ASSERT_TRUE leaves only this helper; the calling test goes on without the fault.
    void fault(Json json) {
        std::string error;
        auto parsed = pushsim::Fault::fromJson(json, &error);
        ASSERT_TRUE(parsed) << error;
        service().addFault(*parsed);
    }
    // It must not be empty, since an empty form is refused with -5 before anything is sent.
    static Value form() { return Value(platform::Dictionary{{"regid", Value("r")}, {"appid", Value("a")}}); }
    std::shared_ptr<ZoPushNetWorkUtils> utils_;
};

TEST_F(ZoPushTransportTest, RepliesMapToResultCodes) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string contentType;
        std::int32_t code;
        Value output;
    };
    // Seeds the output of each row, so that merging into it can be told from replacing it.
    const Value kept(platform::Dictionary{{"kept", Value(1)}});
    // On success only the entries of the data dictionary are merged, and a data list adds nothing.
    // On refusal the whole reply is merged, overwriting equal keys: "kept" turns from 1 to "new".
    // With -6 the output stays as it was. The value of "result" must be lower-case "ok", while "S"
    // accepts any case, so "OK" under "result" gives -5 and "oK" under "S" gives 0. The HTTP
    // status does not decide: a 500 with an ok body is a success.
    const Case cases[] = {
        {"result ok with data", 200, R"({"result":"ok","data":{"a":1}})", "application/json", 0,
         Value(platform::Dictionary{{"kept", Value(1)}, {"a", Value(1)}})},
        {"S in mixed case", 200, R"({"S":"oK","R":{"x":"y"}})", "application/json", 0,
         Value(platform::Dictionary{{"kept", Value(1)}, {"x", Value("y")}})},
        {"data is a list", 200, R"({"result":"ok","data":[1,2]})", "application/json", 0, kept},
        {"result in capitals", 200, R"({"result":"OK","code":3})", "application/json", -5,
         Value(platform::Dictionary{{"kept", Value(1)}, {"result", Value("OK")}, {"code", Value(3)}})},
        {"refusal replaces an entry", 200, R"({"result":"error","kept":"new"})", "application/json", -5,
         Value(platform::Dictionary{{"kept", Value("new")}, {"result", Value("error")}})},
        {"empty object", 200, "{}", "application/json", -6, kept},
        {"a list", 200, "[1]", "application/json", -6, kept},
        {"plain text", 200, "hello", "text/plain", -6, kept},
        {"error status judged by its body", 500, R"({"result":"ok","data":{"z":2}})", "application/json", 0,
         Value(platform::Dictionary{{"kept", Value(1)}, {"z", Value(2)}})},
        {"no charset reads as UTF-8", 200, "{\"result\":\"ok\",\"data\":{\"t\":\"\xC3\xA9\"}}", "application/json", 0,
         Value(platform::Dictionary{{"kept", Value(1)}, {"t", Value("\xC3\xA9")}})},
        {"large numbers stay exact", 200, R"({"result":"ok","data":{"regat":18446744073709551615}})",
         "application/json", 0,
         Value(platform::Dictionary{{"kept", Value(1)}, {"regat", Value(std::uint64_t{18446744073709551615ull})}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fault without a count keeps applying, so the previous row's reply has to go first.
        service().clearFaults();
        fault(Json{{"path", "/v1/ios/notify"}, {"status", c.status}, {"body", c.body}, {"contentType", c.contentType}});
        // A fresh copy for each row, because the call changes the output in place.
        Value output = kept;
        EXPECT_EQ(utils_->doPerformRequest(ZoPushNetWorkUtils::kRequestNotify, form(), output), c.code);
        EXPECT_EQ(output, c.output);
    }
}

TEST_F(ZoPushTransportTest, ConnectionFailuresAreRetriedUpToThreeTimes) {
    // Attempts 1 and 2 are dropped and the third meets the next fault, which answers. Dropped
    // attempts are recorded too, hence three requests.
    fault(Json{{"path", "/v1/ios/notify"}, {"drop", true}, {"count", 2}});
    fault(Json{{"path", "/v1/ios/notify"}, {"body", R"({"result":"ok","data":{}})"}});
    Value output;
    EXPECT_EQ(utils_->doPerformRequest(ZoPushNetWorkUtils::kRequestNotify, form(), output), 0);
    EXPECT_EQ(service().requests("/v1/ios/notify").size(), 3u);

    service().clearFaults();
    // Starts the count again, so the 3 below belongs to the second call alone.
    service().clearRequests();
    fault(Json{{"path", "/v1/ios/notify"}, {"drop", true}});
    EXPECT_EQ(utils_->doPerformRequest(ZoPushNetWorkUtils::kRequestNotify, form(), output), -1);
    // Three attempts in total, not one attempt and three retries.
    EXPECT_EQ(service().requests("/v1/ios/notify").size(), 3u);
}

TEST_F(ZoPushTransportTest, ThreeTimeOutsGiveMinusOne) {
    // Long enough for a TLS handshake on a loaded machine under a sanitizer,
    // so each attempt reaches the service before it times out.
    utils_->setTimeout(1.0);
    // The stall of 3000 ms outlasts the 1 second limit, so each attempt times out.
    fault(Json{{"path", "/v1/ios/notify"}, {"stallMs", 3000}});
    Value output;
    EXPECT_EQ(utils_->doPerformRequest(ZoPushNetWorkUtils::kRequestNotify, form(), output), -1);
    EXPECT_EQ(service().requests("/v1/ios/notify").size(), 3u);
}

TEST_F(ZoPushTransportTest, NothingIsSentWithoutNetworkOrForm) {
    Value output;
    network_->internetStatusValue = platform::NetworkFacts::ReachabilityStatus::NotReachable;
    EXPECT_EQ(utils_->doPerformRequest(ZoPushNetWorkUtils::kRequestNotify, form(), output), -2);
    // The network has to be back before the next checks, or they would yield -2 instead of -5.
    network_->internetStatusValue = platform::NetworkFacts::ReachabilityStatus::ViaWWAN;
    // An empty dictionary, a value that is no dictionary and an unknown endpoint all give the same
    // code.
    EXPECT_EQ(utils_->doPerformRequest(ZoPushNetWorkUtils::kRequestNotify, Value::dictionary(), output), -5);
    EXPECT_EQ(utils_->doPerformRequest(ZoPushNetWorkUtils::kRequestNotify, Value(std::string("x")), output), -5);
    EXPECT_EQ(utils_->doPerformRequest("noSuchEndpoint:", form(), output), -5);
    EXPECT_TRUE(service().requests().empty());
    EXPECT_TRUE(output.isNull());
}

TEST_F(ZoPushTransportTest, ListRequestsCarryAnEncodedQueryAndPostsAForm) {
    Value output;
    // The space, the ampersand and the slash would change or break the query if sent as they are.
    Value query(platform::Dictionary{{"regid", Value("a b&c/d")}, {"appkey", Value("k")}});
    (void)utils_->doPerformRequest(ZoPushNetWorkUtils::kRequestAliasList, query, output);
    auto seen = service().requests("/v1/client/api/alias/all");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].queryItem("regid"), "a b&c/d");
    EXPECT_FALSE(seen[0].header("Authorization"));

    std::string url = "/p";
    ZoPushNetWorkBaseUtils::appendURLParam(url, Value(platform::Dictionary{{"k", Value("a b&c/d")}}), true);
    // The URL is extended in place, and the question mark comes with the first parameter.
    EXPECT_EQ(url, "/p?k=a%20b%26c%2Fd");
    ZoPushNetWorkBaseUtils::appendURLParam(url, Value::dictionary(), true);
    // Empty parameters leave the URL alone, with no trailing separator.
    EXPECT_EQ(url, "/p?k=a%20b%26c%2Fd");

    (void)utils_->doPerformRequest(ZoPushNetWorkUtils::kRequestSetAlias, form(), output);
    auto posted = service().requests("/v1/ios/command/set-alias");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].formField("regid"), "r");
    // A search rather than a comparison, so that a charset after the type is accepted.
    EXPECT_NE(posted[0].header("Content-Type")->find("application/x-www-form-urlencoded"), std::string::npos);
}

TEST_F(ZoPushTransportTest, ThePrefixFollowsTheRunModeOnceAndStays) {
    const std::string port = std::to_string(sim_->port());
    // This first call fixes the prefix for the lifetime of utils_; only the new object made below
    // sees the changed run mode.
    EXPECT_EQ(utils_->getURLPerfix(), "https://sandbox.api.push.test:" + port);
    sandbox().setInfo("ZoSDKRun", Value(std::string("online")));
    EXPECT_EQ(utils_->getURLPerfix(), "https://sandbox.api.push.test:" + port);
    EXPECT_EQ(ZoPushNetWorkUtils().getURLPerfix(), "https://api.push.test:" + port);
}

TEST_F(ZoPushTransportTest, AuthorizationOnlyWithASecret) {
    auto server = std::make_shared<ZoPushNetworkServerUtils>();
    Value send(platform::Dictionary{{"registration_id", Value("r1")}, {"platform", Value("ios")}});
    Value output;
    // Shipped bundles leave the secrets empty: no header at all.
    EXPECT_EQ(server->doPerformRequest(ZoPushNetworkServerUtils::kSendWithRegID, send, output), -5);
    // The same server object is used again, so the secret must be looked up for each request and
    // not kept from construction.
    sandbox().setInfo("ZoSDKAppSecretIOS", Value(service().app().secretIos));
    // The refused reply was merged into the output, so it is cleared before the next call.
    output = Value();
    EXPECT_EQ(server->doPerformRequest(ZoPushNetworkServerUtils::kSendWithRegID, send, output), 0);
    auto seen = service().requests("/v2/message/regid");
    // Both requests reached the service, so the earlier -5 came from its reply and not from a
    // local check.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].header("Authorization"));
    EXPECT_EQ(seen[1].header("Authorization"), "key=" + service().app().secretIos);
    EXPECT_FALSE(seen[1].formField("platform"));

    // Without a platform entry there is no secret to choose, whether the form is empty or just
    // lacks that key.
    EXPECT_EQ(ZoPushNetworkServerUtils::getSecret(Value::dictionary()), std::nullopt);
    EXPECT_EQ(ZoPushNetworkServerUtils::getSecret(Value(platform::Dictionary{{"x", Value(1)}})), std::nullopt);
}

TEST_F(ZoPushTransportTest, AWrongCertificateIsRefused) {
    platform::TlsSettings::shared()->setCaFile("");
    Value output;
    EXPECT_EQ(utils_->doPerformRequest(ZoPushNetWorkUtils::kRequestNotify, form(), output), -1);
    // The failed handshake ends like a lost connection, before any HTTP request can be recorded.
    EXPECT_TRUE(service().requests().empty());
}

}  // namespace
}  // namespace pushkit_test
