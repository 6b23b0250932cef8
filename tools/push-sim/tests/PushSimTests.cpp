// The simulator on its own, driven with libcurl: the registration flow, both
// reply forms, faults and the recorded requests.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <string>

#include "push-sim/Simulator.h"

namespace {

using pushsim::Json;

// The outcome of a transfer. A dropped connection shows in result, while an HTTP error status
// still leaves result at CURLE_OK.
struct Answer {
    long status = 0;
    CURLcode result = CURLE_OK;
    std::string body;
    // Parsing without exceptions: a body that is not JSON gives a discarded value, so the test
    // fails on its expectation and not on a throw.
    Json json() const { return Json::parse(body, nullptr, false); }
};

// The write callback of libcurl. The data has no terminator and may come in several pieces, hence
// the append with a length. Returning any other count would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Each test gets a new fixture and so its own simulator; registrations, faults and recorded
// requests do not carry over from one test to the next.
class PushSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        pushsim::Simulator::Options options;
        options.address = "127.0.0.61";
        sim_ = std::make_unique<pushsim::Simulator>(options);
        std::string error;
        ASSERT_TRUE(sim_->start(&error)) << error;
    }

    // Sends one request over TLS and waits for the answer. Any method other than POST goes out as
    // a GET and its form is ignored. The form is sent as given, so callers do the percent-encoding
    // themselves.
    Answer call(const std::string& method, const std::string& target, const std::string& form = {},
                const std::string& header = {}) {
        Answer answer;
        CURL* curl = curl_easy_init();
        const std::string url = "https://api.push.test:" + std::to_string(sim_->port()) + target;
        // An entry of the form host:port:address makes libcurl connect to the loopback address
        // without a DNS query. The URL keeps the host name, which is the name the certificate is
        // checked against.
        const std::string resolve = "api.push.test:" + std::to_string(sim_->port()) + ":127.0.0.61";
        curl_slist* hosts = curl_slist_append(nullptr, resolve.c_str());
        curl_slist* headers = header.empty() ? nullptr : curl_slist_append(nullptr, header.c_str());
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_RESOLVE, hosts);
        // The simulator's own CA file is what lets certificate checks stay on.
        curl_easy_setopt(curl, CURLOPT_CAINFO, sim_->caFile().c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
        if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // Setting the fields also makes the request a POST, even with an empty form. libcurl keeps
        // only the pointer, so the string must live until the transfer is done.
        if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
        answer.result = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
        // libcurl does not copy these lists either, so they are freed only after the transfer.
        // Freeing a null header list does nothing.
        curl_slist_free_all(hosts);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        return answer;
    }

    std::string appFields() const {
        return "appid=" + sim_->service().app().appId + "&apptoken=" + sim_->service().app().appToken;
    }

    std::unique_ptr<pushsim::Simulator> sim_;
};

TEST_F(PushSimTest, RegistrationTagsAndListsInBothReplyForms) {
    Answer reg = call("POST", "/pass/register", appFields() + "&devid=dev1");
    ASSERT_EQ(reg.result, CURLE_OK);
    Json data = reg.json()["data"];
    ASSERT_EQ(reg.json()["result"], "ok");
    // Beyond 2^53: exact only as an integer.
    EXPECT_EQ(data["userId"].get<std::uint64_t>(), 9007199254740993ull);
    // Registering the same device again gives the same user and does not create a second one.
    EXPECT_EQ(call("POST", "/pass/register", appFields() + "&devid=dev1").json()["data"]["userId"], data["userId"]);

    // Taken as a 64-bit integer: through a double, 9007199254740993 would become 9007199254740992
    // and name another user.
    const std::string userId = std::to_string(data["userId"].get<std::uint64_t>());
    Json token = call("POST", "/v1/ios/register", appFields() + "&userid=" + userId + "&devicetoken=abcd").json();
    const std::string regId = token["data"]["regid"];
    EXPECT_FALSE(token["data"]["regsecret"].get<std::string>().empty());
    EXPECT_TRUE(token["data"]["regat"].is_number_integer());

    EXPECT_EQ(call("POST", "/v1/ios/command/set-alias", appFields() + "&regid=" + regId + "&alias=a%20b").json()["result"], "ok");
    EXPECT_EQ(call("POST", "/v1/ios/subscribe", appFields() + "&regid=" + regId + "&topic=t1,t2").json()["result"], "ok");

    // Only the form of later replies changes, with S and R in place of result and data. The alias
    // and topics stored before the switch are still expected.
    sim_->service().setReplyStyle(pushsim::ReplyStyle::S);
    const std::string query = "?regid=" + regId + "&appid=" + sim_->service().app().appId +
                              "&appkey=" + sim_->service().app().appToken + "&packagename=p";
    Json aliases = call("GET", "/v1/client/api/alias/all" + query).json();
    EXPECT_EQ(aliases["S"], "Ok");
    EXPECT_EQ(aliases["R"]["list"], Json::array({"a b"}));
    EXPECT_EQ(call("GET", "/v1/client/api/topic/all" + query).json()["R"]["list"], Json::array({"t1", "t2"}));

    // An unknown registration asks for a new one.
    Json unknown = call("POST", "/v1/ios/command/set-alias", appFields() + "&regid=nope&alias=x").json();
    EXPECT_EQ(unknown["S"], "Err");
    EXPECT_EQ(unknown["code"], 66007);

    auto seen = sim_->service().requests("/v1/ios/command/set-alias");
    // Both calls are recorded, the refused one too. The form field comes back decoded, so a%20b
    // reads as "a b".
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].formField("alias"), "a b");
}

TEST_F(PushSimTest, FaultsFireAsScripted) {
    std::string error;
    // A count of 1 is used up by the first matching request, so the same call succeeds right
    // after. The code was given as a string and comes back as one.
    auto refuse = pushsim::Fault::fromJson(Json{{"path", "/pass/*"}, {"count", 1}, {"code", "66007"}}, &error);
    ASSERT_TRUE(refuse) << error;
    sim_->service().addFault(*refuse);
    Json first = call("POST", "/pass/register", appFields() + "&devid=d").json();
    EXPECT_EQ(first["code"], "66007");
    EXPECT_EQ(call("POST", "/pass/register", appFields() + "&devid=d").json()["result"], "ok");

    sim_->service().addFault(*pushsim::Fault::fromJson(Json{{"path", "/v1/ios/notify"}, {"drop", true}}, &error));
    // A dropped connection gives no HTTP answer at all, so the failure shows in the transfer's own
    // result.
    EXPECT_NE(call("POST", "/v1/ios/notify", appFields()).result, CURLE_OK);

    sim_->service().addFault(*pushsim::Fault::fromJson(
        Json{{"path", "/v1/ios/unregister"}, {"status", 500}, {"body", "plain text"}}, &error));
    Answer plain = call("POST", "/v1/ios/unregister", appFields());
    EXPECT_EQ(plain.status, 500);
    // Compared as raw text, because the scripted body replaces the usual JSON.
    EXPECT_EQ(plain.body, "plain text");

    // A fault must be an object, and its stall time a number. Either mistake yields no fault.
    EXPECT_FALSE(pushsim::Fault::fromJson(Json::array(), &error));
    EXPECT_FALSE(pushsim::Fault::fromJson(Json{{"stallMs", "long"}}, &error));
}

TEST_F(PushSimTest, ServerSendsNeedTheSecretOfAPlatform) {
    Answer refused = call("POST", "/v2/message/regid", "registration_id=a,b");
    EXPECT_EQ(refused.status, 401);
    Answer sent = call("POST", "/v2/message/regid", "registration_id=a,b&description=d",
                       "Authorization: key=" + sim_->service().app().secretIos);
    EXPECT_EQ(sent.json()["result"], "ok");
    // Just one entry: the refused send above must leave no trace.
    Json sends = sim_->service().state()["sends"];
    ASSERT_EQ(sends.size(), 1u);
    // Nothing in the request names a platform, so it has to follow from the secret that was used.
    EXPECT_EQ(sends[0]["platform"], "ios");
    EXPECT_EQ(sends[0]["targets"], Json::array({"a", "b"}));
}

TEST(PushSimProgram, PrintsItsUsage) {
    // The deleter closes the pipe on every way out of the test; a null pipe is not passed to it.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(PUSH_SIM_EXE " --help", "r"), pclose);
    ASSERT_TRUE(pipe);
    std::string out;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
    EXPECT_NE(out.find("usage: push-sim"), std::string::npos);
}

}  // namespace
