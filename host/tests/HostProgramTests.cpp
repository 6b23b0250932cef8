// The ombrik-host program as scripts run it: against the cloud simulator's demo
// scenario, in a root folder of its own.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testing/LoopbackHttpServer.h"

extern char** environ;

namespace ombrik::host {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const fs::path kSource = OMBRIK_SOURCE_DIR;
const fs::path kScenario = kSource / "tools/cloud-sim/scenarios/demo/scenario.json";

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Json readJson(const fs::path& path) { return Json::parse(readText(path), nullptr, true, /*ignore_comments=*/true); }

// A program started in the background with its output in a file.
class Background {
public:
    Background(const std::vector<std::string>& argv, fs::path log) : log_(std::move(log)) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Background() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    // Waits (up to 30 s) for the text in the output; false when the program
    // ended first or never wrote it.
    bool waitFor(const std::string& text) {
        for (int i = 0; i < 3000; ++i) {
            if (output().find(text) != std::string::npos) return true;
            int status = 0;
            if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return output().find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string output() const { return readText(log_); }
    void signal(int number) const {
        if (pid_ > 0) kill(pid_, number);
    }
    // Waits (up to 30 s) for the program to end: its exit status, 128 + the
    // signal that ended it, or -1 when it still runs.
    int wait() {
        for (int i = 0; i < 3000 && pid_ > 0; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    fs::path log_;
    pid_t pid_ = -1;
};

struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

// The number of threads of a running process; 0 once it has gone.
int threadsOf(pid_t pid) {
    std::error_code ec;
    int count = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++count;
    }
    return count;
}

// Runs a program to its end. With `mostThreads`, its threads are counted
// while it runs, as often as the machine lets, and the most seen is kept.
ProgramRun runProgram(const std::vector<std::string>& argv, const fs::path& folder, int* mostThreads = nullptr) {
    fs::path out = folder / "run.out";
    fs::path err = folder / "run.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ProgramRun run;
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        int status = 0;
        if (mostThreads) {
            while (waitpid(pid, &status, WNOHANG) == 0) {
                *mostThreads = std::max(*mostThreads, threadsOf(pid));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        } else {
            waitpid(pid, &status, 0);
        }
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = readText(out);
    run.err = readText(err);
    return run;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(HostProgramTest, WithoutAWidgetBundleItSaysWhereItLookedAndStops) {
    test::TemporaryFolder root("ombrik-host");
    ProgramRun run = runProgram({OMBRIK_HOST_EXE, "--root", root.path().string(), "--snapshot"}, root.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("no widget bundle at " + (root.path() / "bundles/ombrik.widget").string()),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");

    ProgramRun bad = runProgram({OMBRIK_HOST_EXE, "--port", "http"}, root.path());
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--port"), std::string::npos);
}

// The simulator serving the demo scenario, with the widget bundle and the
// account's hand-off in a root folder of the test's own.
class HostAgainstSimulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::path bundle = root_.path() / "bundles/ombrik.widget";
        fs::create_directories(bundle);
        fs::copy(kSource / "widget/Resources", bundle, fs::copy_options::recursive);
        sim_ = std::make_unique<Background>(
            std::vector<std::string>{OMBRIK_CLOUD_SIM_EXE, "serve", "--scenario", kScenario.string(), "--root",
                                     root_.path().string(), "--port", "0", "--handoff"},
            root_.path() / "sim.log");
        ASSERT_TRUE(sim_->waitFor("widget settings written")) << sim_->output();
        strings_ = readJson(kSource / "widget/Resources/Localizable.strings.json");
    }

    ProgramRun snapshot(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{OMBRIK_HOST_EXE, "--root", root_.path().string(), "--snapshot"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return runProgram(argv, root_.path());
    }

    test::TemporaryFolder root_{"ombrik-host"};
    std::unique_ptr<Background> sim_;
    Json strings_;
};

TEST_F(HostAgainstSimulatorTest, FirstSnapshotShowsTheLockedNoticeAndNoRows) {
    ProgramRun locked = snapshot();
    ASSERT_EQ(locked.status, 0) << locked.err;
    EXPECT_NE(locked.err.find("settled"), std::string::npos) << locked.err;
    SCOPED_TRACE(locked.out);
    EXPECT_NE(locked.out.find(strings_["widget.locked.know.content"].get<std::string>()), std::string::npos);
    EXPECT_NE(locked.out.find("Button (135,71 105x29) title \"" + strings_["widget.device.connect.know"].get<std::string>()),
              std::string::npos);
    EXPECT_NE(locked.out.find("rows 0"), std::string::npos);
}

TEST_F(HostAgainstSimulatorTest, AcknowledgedSnapshotPrintsTheDemoRowsWithTheirStates) {
    // The tap on the acknowledge button (centred, 10 points above the bottom
    // of the 110-point widget) lets the rows show.
    ProgramRun run = snapshot({"--tap", "187.5,85.5"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("settled"), std::string::npos) << run.err;
    SCOPED_TRACE(run.out);

    // One row per fast operation of the account; the devices of its list by
    // name, online ones with their commands, the rest offline.
    Json scenario = readJson(kScenario);
    const Json& account = scenario["accounts"][0];
    const std::string offline = strings_["widget.operation.device.offline"];
    std::size_t rows = account["fastOperations"].size();
    EXPECT_NE(run.out.find("rows " + std::to_string(rows)), std::string::npos);

    std::size_t expectedOffline = 0;
    for (const auto& operation : account["fastOperations"]) {
        const Json* device = nullptr;
        for (const auto& d : scenario["devices"]) {
            if (d["did"] == operation["did"]) device = &d;
        }
        ASSERT_NE(device, nullptr);
        // In the account's device list: its own devices and those shared with it.
        const std::string user = account["userId"];
        bool mine = device->value("owner", "") == user;
        for (const auto& other : device->value("sharedWith", Json::array())) mine = mine || other == user;
        if (mine) {
            EXPECT_NE(run.out.find("\"" + (*device)["name"].get<std::string>() + "\""), std::string::npos)
                << (*device)["name"];
        }
        if (!mine || !device->value("online", true)) ++expectedOffline;
    }
    std::size_t shownOffline = 0;
    for (const auto& line : lines(run.out)) {
        if (line.find("Label") != std::string::npos && line.find("\"" + offline + "\"") != std::string::npos) {
            ++shownOffline;
        }
    }
    EXPECT_EQ(shownOffline, expectedOffline);
    // The first row's device is online: its command icons are shown.
    const std::string firstIcon = account["fastOperations"][0]["contents"][0]["iconurl"].get<std::string>() + "_open";
    EXPECT_NE(run.out.find(firstIcon), std::string::npos);
}

TEST_F(HostAgainstSimulatorTest, ALaunchLaysOutFromTheWidthsKeptByTheOneBeforeAsFromFreshOnes) {
    const fs::path kept = root_.path() / "containers/ombrik.widget/Library/Caches/TextWidths";
    ProgramRun first = snapshot({"--tap", "187.5,85.5"});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_TRUE(fs::exists(kept));

    // The next launch shows the same texts: it reads them from the file and
    // has nothing new to write.
    const auto written = fs::last_write_time(kept);
    ProgramRun fromKept = snapshot();
    ASSERT_EQ(fromKept.status, 0) << fromKept.err;
    EXPECT_NE(fromKept.out.find("rows "), std::string::npos);
    EXPECT_EQ(fs::last_write_time(kept), written);

    // Without the file, the same tree from widths measured afresh, which are
    // kept again.
    fs::remove(kept);
    ProgramRun fresh = snapshot();
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(fresh.out, fromKept.out);
    EXPECT_TRUE(fs::exists(kept));

    // A file that is not a list of widths is passed over, and written anew.
    { std::ofstream(kept, std::ios::trunc) << "not a list of widths"; }
    ProgramRun overBadFile = snapshot();
    ASSERT_EQ(overBadFile.status, 0) << overBadFile.err;
    EXPECT_EQ(overBadFile.out, fromKept.out) << overBadFile.err;
    EXPECT_GT(fs::file_size(kept), 100u);
}

// The host's threads are each made for a part of its work that needs one (the
// main loop, the network library's, the statistics' blocking work, the local
// discovery, the shared workers of the pooled queues), however the launch's
// work falls in time: at most six, on the first launch (the notice shown and
// acknowledged, the most work at once) and the next ones, under any load.
TEST_F(HostAgainstSimulatorTest, LaunchesNeverRunMoreThanSixThreads) {
#if defined(__SANITIZE_THREAD__)
    constexpr int kSanitizerThreads = 1;  // the race detector's own
#else
    constexpr int kSanitizerThreads = 0;
#endif
    for (int launch = 0; launch < 3; ++launch) {
        SCOPED_TRACE("launch " + std::to_string(launch + 1));
        int most = 0;
        ProgramRun run = runProgram({OMBRIK_HOST_EXE, "--root", root_.path().string(), "--snapshot", "--tap",
                                     "187.5,85.5"},
                                    root_.path(), &most);
        ASSERT_EQ(run.status, 0) << run.err;
        // The host's own count at each point it settles, beside the one seen from here.
        std::smatch reported;
        ASSERT_TRUE(std::regex_search(run.err, reported, std::regex(R"(; (\d+) threads)"))) << run.err;
        most = std::max(most, std::stoi(reported[1]));
        EXPECT_GT(most, 1);
        EXPECT_LE(most, 6 + kSanitizerThreads);
    }
}

TEST_F(HostAgainstSimulatorTest, ServingHostStopsInOrderOnAStopSignalAndAtOnceOnASecond) {
    auto serve = [&](const std::string& log) {
        return std::make_unique<Background>(
            std::vector<std::string>{OMBRIK_HOST_EXE, "--root", root_.path().string(), "--port", "0"},
            root_.path() / log);
    };
    {
        auto host = serve("host1.log");
        ASSERT_TRUE(host->waitFor("the widget is at http://127.0.0.1:")) << host->output();
        host->signal(SIGTERM);
        EXPECT_EQ(host->wait(), 0) << host->output();
        EXPECT_NE(host->output().find("ombrik-host: stopping"), std::string::npos) << host->output();
    }
    {
        // Both signals wait while the host is held, so that the second comes
        // before the orderly stop could end: it ends the host at once.
        auto host = serve("host2.log");
        ASSERT_TRUE(host->waitFor("the widget is at http://127.0.0.1:")) << host->output();
        host->signal(SIGSTOP);
        host->signal(SIGINT);
        host->signal(SIGTERM);
        host->signal(SIGCONT);
        EXPECT_EQ(host->wait(), 130) << host->output();
        EXPECT_EQ(host->output().find("ombrik-host: stopping"), std::string::npos) << host->output();
    }
}

// Started under a low soft descriptor limit, the host raises it to the hard
// one, caps its connections below that, and a flood of idle connections
// neither stalls the page nor fills the log.
TEST_F(HostAgainstSimulatorTest, UnderALowDescriptorLimitAFloodOfIdleConnectionsLeavesThePageAnswering) {
    const fs::path prlimit = "/usr/bin/prlimit";
    if (!fs::exists(prlimit)) GTEST_SKIP() << "no prlimit";
    Background host({prlimit.string(), "--nofile=200:320", "--", OMBRIK_HOST_EXE, "--root", root_.path().string(),
                     "--port", "0"},
                    root_.path() / "host.log");
    ASSERT_TRUE(host.waitFor("the widget is at http://127.0.0.1:")) << host.output();
    const std::size_t cap = 320 - 128;
    EXPECT_NE(host.output().find("descriptor limit 320 (raised from 200); at most " + std::to_string(cap) +
                                 " connections"),
              std::string::npos)
        << host.output();
    std::smatch address;
    const std::string started = host.output();
    ASSERT_TRUE(std::regex_search(started, address, std::regex(R"(http://127\.0\.0\.1:(\d+)/)")));
    const int port = std::stoi(address[1]);

    // More idle connections than the host has descriptors.
    std::vector<int> idle;
    for (int i = 0; i < 400; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << i;
        idle.push_back(fd);
    }
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);  // generous: only a stall reaches it
    auto page = client.Get("/");
    for (int fd : idle) ::close(fd);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_LE(lines(host.output()).size(), 10u) << host.output();
}

// The demo scenario grown to many devices of the first account, each with a
// fast-operation row, beside the demo's pictures and icons.
fs::path manyDevicesScenario(const fs::path& folder, int count) {
    Json scenario = readJson(kScenario);
    Json& account = scenario["accounts"][0];
    Json devices = Json::array();
    Json operations = Json::array();
    const char* models[] = {"ombrik.light.lamp1", "ombrik.plug.v2", "ombrik.fan.p1"};
    for (int k = 0; k < count; ++k) {
        std::string did = std::to_string(200000000 + k);
        char name[32];
        std::snprintf(name, sizeof name, "Device %04d", k + 1);
        devices.push_back({{"did", did}, {"model", models[k % 3]}, {"name", name},
                           {"owner", account["userId"]}, {"online", true}});
        operations.push_back({{"did", did}, {"isSelected", true},
                              {"contents", Json::array({{{"name", "On"}, {"iconurl", "power_on"},
                                                         {"method", "set_power"}, {"params", "on"}}})}});
    }
    scenario["devices"] = devices;
    account["fastOperations"] = operations;
    fs::create_directories(folder);
    for (const char* shared : {"pictures", "icons"}) {
        fs::create_directory_symlink(kScenario.parent_path() / shared, folder / shared);
    }
    std::ofstream(folder / "scenario.json") << scenario.dump();
    return folder / "scenario.json";
}

TEST(HostManyDevicesTest, FiveHundredDevicesShowAllRowsFromOneDeviceListReply) {
    constexpr int kDevices = 500;
    test::TemporaryFolder root("ombrik-host-500");
    fs::path scenario = manyDevicesScenario(root.path() / "scenario", kDevices);
    fs::path bundle = root.path() / "bundles/ombrik.widget";
    fs::create_directories(bundle);
    fs::copy(kSource / "widget/Resources", bundle, fs::copy_options::recursive);
    Background sim({OMBRIK_CLOUD_SIM_EXE, "serve", "--scenario", scenario.string(), "--root", root.path().string(),
                    "--port", "0", "--handoff"},
                   root.path() / "sim.log");
    ASSERT_TRUE(sim.waitFor("widget settings written")) << sim.output();

    ProgramRun run = runProgram({OMBRIK_HOST_EXE, "--root", root.path().string(), "--snapshot", "--timeout", "30",
                                 "--tap", "187.5,85.5"},
                                root.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("settled"), std::string::npos) << run.err;
    // Every operation is a row of the table; the first rows on screen show
    // their devices, online.
    EXPECT_NE(run.out.find("rows " + std::to_string(kDevices)), std::string::npos) << run.out.substr(0, 3000);
    EXPECT_NE(run.out.find("\"Device 0001\""), std::string::npos) << run.out.substr(0, 3000);
    EXPECT_NE(run.out.find("power_on_open"), std::string::npos);

    // The device list came in one reply, asked for once in this run.
    std::smatch control;
    const std::string log = sim.output();
    ASSERT_TRUE(std::regex_search(log, control, std::regex(R"(control http://127\.0\.0\.1:(\d+)/)"))) << log;
    httplib::Client client("127.0.0.1", std::stoi(control[1]));
    auto reply = client.Get("/__control/requests?service=cloud");
    ASSERT_TRUE(reply && reply->status == 200);
    int lists = 0;
    for (const auto& request : Json::parse(reply->body)) {
        if (request.value("path", "") == "/app/home/device_list") ++lists;
    }
    EXPECT_EQ(lists, 1);
}

}  // namespace
}  // namespace ombrik::host
