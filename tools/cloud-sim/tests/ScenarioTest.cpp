// Reading scenario files, and starting simulators from them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "TestSupport.h"

namespace cloudsim::test {
namespace {

using ::testing::HasSubstr;

// Checks how scenario JSON becomes a Scenario and how a Simulator starts from one. The parsing
// tests take the small JSON built here, mostly changed in one place, and hand it to parseScenario,
// which on refusal gives an empty result and fills an error text; the file test goes through
// loadScenario. The simulator tests use startSimulator, or fill Options themselves when they need
// the error text or a data folder, and then talk to the server through HttpClient. Temp paths
// carry the process id, so test processes running side by side do not share them.
Json minimalScenario() {
    return Json::parse(R"({
      "accounts": [{"userId": 7, "passToken": "p", "serviceToken": "s", "ssecurity": "c2VjcmV0"}],
      "devices": [{"did": "1", "model": "m.x.y"}]
    })");
}

TEST(Scenario, TheDemoLoadsWithItsPicturesAndIcons) {
    Scenario demo = demoScenario();
    EXPECT_EQ(demo.accounts.size(), 2u);
    EXPECT_EQ(demo.devices.size(), 6u);
    EXPECT_EQ(demo.hosts.api, "api.iot.test");
    for (const auto& device : demo.devices) {
        EXPECT_TRUE(std::filesystem::exists(demo.dir / "pictures" / device.picture)) << device.picture;
    }
    for (const auto& row : demo.accounts[0].fastOperations) {
        for (const auto& content : row["contents"]) {
            // "iconurl" holds only the stem of the file name, so the ending has to be added before
            // looking on disk.
            auto icon = content["iconurl"].get<std::string>() + "_open.png";
            EXPECT_TRUE(std::filesystem::exists(demo.dir / "icons" / icon)) << icon;
        }
    }
}

TEST(Scenario, DefaultsFillWhatIsLeftOut) {
    std::string error;
    auto scenario = parseScenario(minimalScenario(), "/tmp", &error);
    ASSERT_TRUE(scenario) << error;
    EXPECT_EQ(scenario->accounts[0].userId, "7");  // numbers are taken as texts
    // The JSON gives no such id, so a filled one must come from the parser.
    EXPECT_FALSE(scenario->accounts[0].cUserId.empty());
    EXPECT_EQ(scenario->accessKey, "IOE2q6a1t09o0764d27");
    EXPECT_EQ(scenario->hosts.token, "token.iot.test");
    EXPECT_TRUE(scenario->devices[0].online);
    EXPECT_EQ(scenario->nonceWindowMinutes, 15);
}

TEST(Scenario, MistakesAreRefusedWithTheirPlace) {
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        const char* message;
    };
    const Case cases[] = {
        {"typing error", [](Json& j) { j["acounts"] = Json::array(); }, "scenario: unknown key \"acounts\""},
        {"no pass token", [](Json& j) { j["accounts"][0].erase("passToken"); },
         "accounts[0]: \"passToken\" is required"},
        {"bad security", [](Json& j) { j["accounts"][0]["ssecurity"] = "%%"; },
         "accounts[0]: the session security of \"ssecurity\" must be Base64"},
        {"same user twice", [](Json& j) { j["accounts"].push_back(j["accounts"][0]); },
         "user id 7 given twice"},
        {"picture path", [](Json& j) { j["devices"][0]["picture"] = "../x.png"; }, "bad picture name"},
        {"online as text", [](Json& j) { j["devices"][0]["online"] = "yes"; },
         "devices[0]: \"online\" must be true or false"},
        {"bad range", [](Json& j) { j["models"] = {{"m.x.y", {{"ranges", {{"bright", {1}}}}}}}; },
         "models.m.x.y.ranges.bright must be [min, max]"},
    };
    for (const auto& c : cases) {
        // Each case needs a fresh copy: the unknown key added by the first case would otherwise
        // get every later one refused for the wrong reason.
        Json json = minimalScenario();
        c.change(json);
        std::string error;
        EXPECT_FALSE(parseScenario(json, "/tmp", &error)) << c.what;
        // Matched as a part of the text, so the parser may put more around the message.
        EXPECT_THAT(error, HasSubstr(c.message)) << c.what;
    }
}

TEST(Scenario, FilesThatCannotBeReadOrParsed) {
    std::string error;
    EXPECT_FALSE(loadScenario("/nonexistent/scenario.json", &error));
    EXPECT_THAT(error, HasSubstr("cannot read"));
    auto path = std::filesystem::temp_directory_path() / ("cloudsim-bad-" + std::to_string(::getpid()) + ".json");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before loadScenario opens it.
    std::ofstream(path) << "{ not json";
    EXPECT_FALSE(loadScenario(path, &error));
    EXPECT_THAT(error, HasSubstr("not valid JSON"));
    std::filesystem::remove(path);
}

TEST(Scenario, AFaultInTheScenarioIsOnFromTheStart) {
    Scenario scenario = demoScenario();
    // A fault names the path of the whole URL, with "/app"; callCloud below takes the path without
    // it and puts cloudBaseUrl in front.
    scenario.faults.push_back(Json{{"path", "/app/home/profile"}, {"status", 418}});
    auto sim = startSimulator(scenario);
    HttpClient client(*sim);
    EXPECT_EQ(callCloud(*sim, client, demoAccount(), "/home/profile", Json::object()).http.status, 418);

    // The running simulator got its own copy of the scenario, so this changes only what the second
    // start will see.
    scenario.faults = Json::array({Json{{"status", "x"}}});
    Options options;
    options.scenario = scenario;
    options.ca = testAuthority();
    std::string error;
    // Started directly, since startSimulator would turn the failure into an exception and this
    // test wants the empty result and its text.
    EXPECT_FALSE(Simulator::start(std::move(options), &error));
    EXPECT_THAT(error, HasSubstr("\"status\" must be a whole number"));
}

TEST(Simulator, KeepsItsAuthorityInTheDataFolderAndServesEveryName) {
    auto dir = std::filesystem::temp_directory_path() / ("cloudsim-data-" + std::to_string(::getpid()));
    // A folder left by an earlier process with the same id would hand round 0 an old authority.
    std::filesystem::remove_all(dir);
    std::string pem;
    // The simulator of round 0 is destroyed at the end of the loop body, so round 1 starts on the
    // files it left behind.
    for (int round = 0; round < 2; ++round) {
        Options options;
        options.scenario = demoScenario();
        // Options::ca stays unset here, unlike in startSimulator, so the authority has to come
        // from this folder.
        options.dataDir = dir;
        std::string error;
        auto sim = Simulator::start(std::move(options), &error);
        ASSERT_TRUE(sim) << error;
        EXPECT_EQ(sim->caCertFile(), dir / "ca.pem");
        if (round == 0) pem = sim->caCertPem();
        EXPECT_EQ(sim->caCertPem(), pem);  // made once, then taken again
        // Masks out all but the bits for other users; the owner's and the group's bits are not
        // checked.
        EXPECT_EQ(std::filesystem::status(dir / "ca.key").permissions() &
                      std::filesystem::perms::others_all,
                  std::filesystem::perms::none);

        HttpClient client(*sim);
        for (const auto& host : sim->hostNames()) {
            HttpResponse response = client.get("https://" + sim->authority(host) + "/");
            EXPECT_EQ(response.error, CURLE_OK) << host;  // the certificate fits every name
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(Simulator, AClientThatDoesNotTrustTheAuthorityIsRefused) {
    auto sim = startSimulator(demoScenario());
    HttpClient client(*sim);
    std::string error;
    // Replaces the authority that the constructor took from the simulator, so the server's
    // certificate no longer has a known issuer.
    client.setCaPem(CertificateAuthority::create("someone else", &error)->pem().certPem);
    HttpResponse response = client.get(sim->cloudBaseUrl("sg") + "/home/profile");
    EXPECT_EQ(response.error, CURLE_PEER_FAILED_VERIFICATION);
}

TEST(Simulator, TwoSimulatorsRunSideBySide) {
    auto first = startSimulator(demoScenario());
    auto second = startSimulator(demoScenario());
    EXPECT_NE(first->port(), second->port());
    // The client maps the host names to the second port, so the first simulator must log nothing.
    HttpClient client(*second);
    EXPECT_EQ(callCloud(*second, client, demoAccount(), "/home/profile", Json::object()).http.status, 200);
    EXPECT_EQ(first->requests().size(), 0u);
}

}  // namespace
}  // namespace cloudsim::test
