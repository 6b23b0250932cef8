// The hand-off writer, read back the way the widget reads its files; and the
// command line, run as the separate program it is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "cloud-sim/Handoff.h"
#include "platform/UserDefaults.h"

namespace cloudsim::test {
namespace {

using ::testing::HasSubstr;

// Tests the hand-off in two ways: by calling the writer directly and reading its files back, and
// by running the simulator program as a child process. Both work below a temporary root folder
// that the fixture creates and removes for each test. The direct tests need no server, since ports
// and certificate paths are only written into the files. The program tests go further: they wait
// for the files, connect with plain libcurl using what the files say, and check the exit status. A
// small process holder ends a child that is still running when a test stops early.
std::filesystem::path freshFolder(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() /
               ("cloudsim-" + name + "-" + std::to_string(::getpid()));
    // The process id keeps parallel test programs apart, but ids are reused, so remains of an
    // earlier run are cleared first.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

Json readJson(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    // With exceptions switched off, a missing, empty or half-written file gives a discarded value,
    // for which is_object() is false. The polling loop below depends on that.
    return Json::parse(text.str(), nullptr, false);
}

std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class HandoffTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT as well, so an aborted test leaves no files for the next one,
    // which uses the same folder name.
    void TearDown() override { std::filesystem::remove_all(root); }

    std::filesystem::path root = freshFolder("handoff");
};

TEST_F(HandoffTest, WritesTheRecordPicturesAndSettings) {
    Scenario scenario = demoScenario();
    HandoffOptions options;
    options.root = root;
    options.port = 9443;
    options.caCertFile = "/tmp/ca.pem";
    // A fixed time makes the record's server date predictable. No user id is set, so the writer
    // picks the account, here 1000001.
    options.now = 1700000000;
    std::string error;
    auto result = writeHandoff(scenario, options, &error);
    ASSERT_TRUE(result) << error;
    EXPECT_EQ(result->userId, "1000001");
    EXPECT_EQ(result->groupDefaultsFile,
              root / "groups/group.example.ombrik/Library/Preferences/group.example.ombrik.plist");

    auto defaults = platform::UserDefaults::atPath(result->groupDefaultsFile.string());
    platform::Value record = defaults->objectForKey("passport");
    ASSERT_TRUE(record.isDictionary());
    EXPECT_EQ(record.getString("userId"), "1000001");
    EXPECT_EQ(record.getString("sid"), "korvanio");
    EXPECT_EQ(record.getString("passToken"), "V1:demo-pass-token-1000001");
    EXPECT_EQ(record.getString("serviceToken"), "demo-service-token-1000001");
    EXPECT_EQ(record.getString("sSecurity"), "4F6idl71Y5k7pkge3QfitQ==");
    EXPECT_EQ(record.getString("deviceId"), "4A1D5E8B2C7F9031");
    EXPECT_EQ(record.getString("countryCode"), "sg");
    EXPECT_EQ(record.getString("callbackUrl"), "https://token.iot.test:9443/sts");
    EXPECT_FALSE(record.getString("cUserId").value_or("").empty());
    EXPECT_EQ(record.getDate("serverDate"), platform::Date{1700000000});
    EXPECT_GT(record.getInt("nonce").value_or(0), 0);
    EXPECT_FALSE(record.contains("maskedPhone"));  // keys only for values that are set
    // Only the group and other bits are compared; the owner's bits may be anything.
    EXPECT_EQ(std::filesystem::status(result->groupDefaultsFile).permissions() &
                  (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);  // the record holds the tokens

    EXPECT_TRUE(std::filesystem::exists(result->groupContainer / "ombrik.light.lamp1/lamp.png"));
    EXPECT_TRUE(std::filesystem::exists(result->groupContainer / "ombrik.light.strip1/strip.png"));
    EXPECT_FALSE(std::filesystem::exists(result->groupContainer / "ombrik.plug.v2/newplug.png"));

    Json info = readJson(root / "bundles/ombrik.widget/Info.json");
    EXPECT_EQ(info["OmbrikAppGroupIdentifier"], "group.example.ombrik");
    EXPECT_EQ(info["ZoPassportAccountURL"], "https://account.test:9443");
    // The cookie domain and the router token domain are written without a port, unlike the account
    // URL and the host entries around them.
    EXPECT_EQ(info["ZoPassportCookieDomain"], ".account.test");
    EXPECT_EQ(info["OmbrikIoTCloudHost"], "api.iot.test:9443");
    EXPECT_EQ(info["ZoStatServerHost"], "stats.test:9443");
    EXPECT_EQ(info["OmbrikRouterTokenDomain"], "token.iot.test");  // where the router's service token is left
    EXPECT_EQ(info["OmbrikCAFile"], "/tmp/ca.pem");
    EXPECT_EQ(info["OmbrikHostMap"]["sg.api.iot.test"], "127.0.0.1");
    EXPECT_EQ(info["OmbrikHostMap"]["token.iot.test"], "127.0.0.1");
    EXPECT_TRUE(std::filesystem::exists(root / "bundles/ombrik.widget/power_on_open.png"));
}

TEST_F(HandoffTest, KeepsOtherBundleKeysAndOtherDefaults) {
    auto bundle = root / "widget-bundle";
    std::filesystem::create_directories(bundle);
    // The temporary stream is closed at the end of this statement, so the writer finds a complete
    // file. It must replace the old host and keep the unrelated name.
    std::ofstream(bundle / "Info.json") << R"({"CFBundleName":"Widget","OmbrikIoTCloudHost":"old"})";
    // The path repeats the layout the writer uses for group "g.test", so both work on the same
    // file. The value stored here must survive when the record is added.
    auto defaults = platform::UserDefaults::atPath(
        (root / "groups/g.test/Library/Preferences/g.test.plist").string());
    ASSERT_TRUE(defaults->setInteger(3, "selectedOperationsCount").ok());

    Scenario scenario = demoScenario();
    // Only the app id is set, so its key appears in the file and the one for the app key stays
    // out.
    scenario.analytics.appId = "2882303761517";
    HandoffOptions options;
    options.root = root;
    options.userId = "1000002";
    options.groupIdentifier = "g.test";
    options.bundlePath = bundle;
    options.port = 443;
    std::string error;
    auto result = writeHandoff(scenario, options, &error);
    ASSERT_TRUE(result) << error;

    Json info = readJson(bundle / "Info.json");
    EXPECT_EQ(info["CFBundleName"], "Widget");
    EXPECT_EQ(info["ZoSDKAppID"], "2882303761517");
    EXPECT_FALSE(info.contains("ZoSDKAppKey"));
    EXPECT_EQ(info["OmbrikIoTCloudHost"], "api.iot.test");  // no port on 443
    EXPECT_FALSE(info.contains("OmbrikCAFile"));
    // Read through the object created before the hand-off, so it also shows that this object sees
    // what the writer stored.
    EXPECT_EQ(defaults->integerForKey("selectedOperationsCount"), 3);
    EXPECT_EQ(defaults->objectForKey("passport").getString("userId"), "1000002");
    EXPECT_EQ(defaults->objectForKey("passport").getString("countryCode"), "cn");
}

TEST_F(HandoffTest, RefusesWhatItCannotWriteSafely) {
    std::string error;
    HandoffOptions options;
    options.root = root;
    options.userId = "42";
    EXPECT_FALSE(writeHandoff(demoScenario(), options, &error));
    EXPECT_THAT(error, HasSubstr("no account 42"));

    // Back to the default account, so that the group name is the only thing left to refuse. That
    // name becomes part of a path, and "../" would lead out of the root folder.
    options.userId.clear();
    options.groupIdentifier = "../escape";
    EXPECT_FALSE(writeHandoff(demoScenario(), options, &error));
    EXPECT_THAT(error, HasSubstr("not a plain name"));

    options.groupIdentifier = "group.example.ombrik";
    auto bundle = root / "bundles/ombrik.widget";
    std::filesystem::create_directories(bundle);
    // Valid JSON, but not an object, so there are no keys to merge into. The writer must refuse
    // and leave the file alone.
    std::ofstream(bundle / "Info.json") << "[1, 2]";
    EXPECT_FALSE(writeHandoff(demoScenario(), options, &error));
    EXPECT_THAT(error, HasSubstr("is not a JSON object"));
    EXPECT_EQ(readJson(bundle / "Info.json"), Json::parse("[1,2]"));  // left as it was
}

// ---- the program ----

struct Child {
    // -1 means there is no child to end. Tests set it back after waitpid, because the system may
    // give a reaped id to another process.
    pid_t pid = -1;
    std::filesystem::path out;
    ~Child() {
        // The check also covers a failed fork: kill with -1 would signal every process the user
        // may reach.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Starts the program with stdout and stderr both going to one file. args[0] must be a full path,
// as execv does not search PATH; if it cannot be run, the child exits with 127.
Child spawn(const std::vector<std::string>& args, const std::filesystem::path& out) {
    Child child;
    child.out = out;
    child.pid = ::fork();
    if (child.pid == 0) {
        std::FILE* file = std::freopen(out.c_str(), "w", stdout);
        (void)file;
        ::dup2(::fileno(stdout), 2);
        // The array only borrows the strings in args, which stay valid until execv replaces the
        // process. execv needs the closing null pointer.
        std::vector<char*> argv;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return child;
}

TEST_F(HandoffTest, TheProgramServesTheDemoAndStopsOnSigterm) {
    const std::string scenario = std::string(CLOUD_SIM_DEMO_DIR) + "/scenario.json";
    // Port 0 avoids clashes with other programs; the real port is read from the endpoint file.
    Child child = spawn({CLOUD_SIM_EXE, "--scenario", scenario, "--root", root.string(), "--port", "0",
                         "--handoff", "--fault", R"({"path":"/app/home/profile","status":418})"},
                        root / "out.txt");
    // Wait for the program to say where it listens (it writes the file once it does).
    const auto endpointFile = root / "cloud-sim/endpoint.json";
    Json endpoint;
    // Polls up to 400 times at 10 ms, about four seconds, and stops once the endpoint file parses
    // as an object.
    for (int k = 0; k < 400 && !endpoint.is_object(); ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The endpoint file is read only once the widget's Info.json exists, because the checks
        // below need both.
        if (std::filesystem::exists(root / "bundles/ombrik.widget/Info.json")) endpoint = readJson(endpointFile);
    }
    ASSERT_TRUE(endpoint.is_object()) << readText(root / "out.txt");
    const int port = endpoint["port"];

    // What the hand-off points at is what serves.
    Json info = readJson(root / "bundles/ombrik.widget/Info.json");
    EXPECT_EQ(info["OmbrikIoTCloudHost"], "api.iot.test:" + std::to_string(port));
    EXPECT_EQ(info["OmbrikCAFile"], (root / "cloud-sim/ca.pem").string());

    // A client needs only the names, the port and the authority.
    Scenario demo = demoScenario();
    curl_slist* resolve = nullptr;
    for (const auto& host : hostNamesOf(demo)) {
        resolve = curl_slist_append(resolve, (host + ":" + std::to_string(port) + ":127.0.0.1").c_str());
    }
    CURL* curl = curl_easy_init();
    std::string body;
    std::string url = "https://sg.api.iot.test:" + std::to_string(port) + "/app/home/profile";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // curl does not copy this list, so it must outlive the transfer and is freed only after the
    // handle is cleaned up.
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(curl, CURLOPT_CAINFO, info["OmbrikCAFile"].get<std::string>().c_str());
    // Setting an empty body turns the request into a POST of zero length.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    // curl_easy_setopt takes variable arguments, so the plus sign is needed to turn the lambda
    // into a plain function pointer. Returning less than size * count would make curl abort the
    // transfer.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                     +[](char* data, std::size_t size, std::size_t count, void* out) {
                         static_cast<std::string*>(out)->append(data, size * count);
                         return size * count;
                     });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // A 418 still counts as a finished transfer, because CURLOPT_FAILONERROR is not set; the
    // status is checked separately.
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 418);  // the fault given on the command line
    curl_easy_cleanup(curl);
    curl_slist_free_all(resolve);

    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child.pid, &wstatus, 0), child.pid);
    child.pid = -1;
    // Tells a clean shutdown apart from death by the signal: without a handler for SIGTERM,
    // WIFEXITED would be false.
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
}

TEST_F(HandoffTest, TheProgramExplainsBadArguments) {
    // In turn: no scenario, an option without its value, a port that is not a number, and a file
    // that does not exist.
    const std::vector<std::vector<std::string>> cases = {
        {CLOUD_SIM_EXE},
        {CLOUD_SIM_EXE, "--scenario"},
        {CLOUD_SIM_EXE, "--scenario", "x.json", "--port", "seventy"},
        {CLOUD_SIM_EXE, "--scenario", "/nonexistent.json"},
    };
    for (const auto& args : cases) {
        Child child = spawn(args, root / "out.txt");
        int wstatus = 0;
        ASSERT_EQ(::waitpid(child.pid, &wstatus, 0), child.pid);
        child.pid = -1;
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 0) << args.back();
        std::ifstream in(root / "out.txt");
        std::string first;
        std::getline(in, first);
        // The exit code alone would not do, since a program that could not be started also ends
        // with a nonzero code, 127. The prefix shows that the program itself reported the problem.
        EXPECT_THAT(first, HasSubstr("cloud-sim: ")) << args.back();
    }
}

}  // namespace
}  // namespace cloudsim::test
