// The analytics server: forms recorded and answered with a "status".
#include <gtest/gtest.h>

#include "TestSupport.h"

namespace cloudsim::test {
namespace {

// Posts plain forms to the analytics host and checks two things: the JSON answered and what the
// simulator's state keeps under "analytics". SetUp starts the demo scenario; a test that needs
// other settings calls start again, which drops the old client before the simulator it was built
// from.
class AnalyticsTest : public ::testing::Test {
protected:
    void SetUp() override { start(demoScenario()); }
    void start(Scenario scenario) {
        client.reset();
        sim = startSimulator(std::move(scenario));
        client = std::make_unique<HttpClient>(*sim);
    }
    // Takes the fields unescaped; coder::form does the encoding, so values such as JSON text or
    // line breaks can be passed as they are.
    HttpResponse post(const std::string& path, const std::map<std::string, std::string>& form) {
        return client->post("https://" + sim->authority("stats.test") + path, coder::form(form));
    }

    std::unique_ptr<Simulator> sim;
    std::unique_ptr<HttpClient> client;
};

TEST_F(AnalyticsTest, FormsAreRecordedAndAnswered) {
    HttpResponse stats = post("/zostats", {{"stat_value", R"([{"s":1,"e":2}])"},
                                           {"app_id", "app"},
                                           {"app_key", "secret key"},
                                           {"device_id", "DEV"},
                                           {"version", "1.0"}});
    ASSERT_EQ(stats.status, 200);
    EXPECT_EQ(Json::parse(stats.body), Json::parse(R"({"status":"ok"})"));

    HttpResponse network = post("/realtime_network", {{"app_id", "app"},
                                                      {"app_key", "k"},
                                                      {"device_uuid", "DEV"},
                                                      {"net_value", "[]"}});
    // This path answers more than a status: the data object is compared whole, so an added or
    // missing setting fails the test.
    EXPECT_EQ(Json::parse(network.body),
              Json::parse(R"({"status":"ok","data":{"sample_rate":10000,"delay":300000,"ban_time":0}})"));

    HttpResponse crash = post("/zocrash", {{"app_id", "app"}, {"app_key", "k"}, {"device_uuid", "DEV"},
                                           {"crash_callstack", "a\nb"}});
    EXPECT_EQ(Json::parse(crash.body)["status"], "ok");

    Json forms = sim->state()["analytics"];
    // Asserted because the lines below index up to entry 2. Forms are kept in the order of
    // arrival, across the three paths.
    ASSERT_EQ(forms.size(), 3u);
    EXPECT_EQ(forms[0]["path"], "/zostats");
    // stat_value was sent as text but is kept as parsed JSON, while the call stack below stays a
    // plain string.
    EXPECT_EQ(forms[0]["form"]["stat_value"], Json::parse(R"([{"s":1,"e":2}])"));
    EXPECT_EQ(forms[0]["form"]["app_key"], "(set)");  // the key itself is not kept
    EXPECT_EQ(forms[2]["form"]["crash_callstack"], "a\nb");
}

// A refused form still gets HTTP 200; the refusal is in the body's status and reason. Only the
// unknown path at the end answers with an HTTP error.
TEST_F(AnalyticsTest, RefusalsAnswerAStatusOtherThanOk) {
    struct Case {
        const char* what;
        std::string path;
        std::map<std::string, std::string> form;
        const char* reason;
    };
    // The second case has the other fields of the accepted /zostats form, so stat_value alone is
    // at fault. The third also lacks net_value, yet the reason names device_uuid.
    const Case cases[] = {
        {"empty form", "/zostats", {}, "empty form"},
        {"no packages", "/zostats", {{"app_id", "a"}, {"app_key", "k"}, {"device_id", "d"}, {"version", "1"}},
         "missing field stat_value"},
        {"no device", "/realtime_network", {{"app_id", "a"}, {"app_key", "k"}}, "missing field device_uuid"},
    };
    for (const auto& c : cases) {
        HttpResponse response = post(c.path, c.form);
        EXPECT_EQ(response.status, 200) << c.what;
        Json body = Json::parse(response.body);
        EXPECT_EQ(body["status"], "error") << c.what;
        EXPECT_EQ(body["reason"], c.reason) << c.what;
    }
    EXPECT_EQ(post("/other", {{"a", "b"}}).status, 404);
    // Refused forms leave no trace in the state, the one for the unknown path included.
    EXPECT_EQ(sim->state()["analytics"].size(), 0u);
}

// Once the scenario names an application, the id and key of a form must fit it. Without that
// setting the tests above get by with any made-up pair, such as "app" and "k".
TEST_F(AnalyticsTest, ConfiguredApplicationIsChecked) {
    Scenario scenario = demoScenario();
    scenario.analytics.appId = "2882303761517";
    scenario.analytics.appKey = "5571751741517";
    start(scenario);
    std::map<std::string, std::string> form{{"app_id", "2882303761517"}, {"app_key", "5571751741517"},
                                            {"device_uuid", "D"}};
    EXPECT_EQ(Json::parse(post("/zocrash", form).body)["status"], "ok");
    // The id still fits, so a wrong key is enough for the refusal. The rest of the form was
    // accepted just before.
    form["app_key"] = "other";
    EXPECT_EQ(Json::parse(post("/zocrash", form).body)["reason"], "unknown application");
}

}  // namespace
}  // namespace cloudsim::test
