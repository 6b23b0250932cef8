/*
 * Runs a D-Bus daemon on a socket in a temporary folder and starts mock services on it. start()
 * must succeed before startMock(), which uses the folder and the address it sets. Both hand their
 * child to children_ and then use waitForName() to poll the bus until the expected name has an
 * owner. The destructor ends the children from last to first, so the daemon outlives its mocks.
 */
#include "testing/PrivateBus.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/DBus.h"

namespace ombrik::test {

namespace {

bool haveProgram(const std::string& name) {
    // "command -v" is the shell's own lookup, so this follows PATH.
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

PrivateBus::~PrivateBus() {
    // The mocks first, then the daemon.
    while (!children_.empty()) children_.pop_back();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

bool PrivateBus::start(std::string* whyNot) {
    auto fail = [&](std::string why) {
        if (whyNot) *whyNot = std::move(why);
        return false;
    };
    if (!haveProgram("dbus-daemon")) return fail("dbus-daemon is not installed (scripts/install-deps.sh)");
    char pattern[] = "/tmp/ombrik-bus-XXXXXX";
    if (!::mkdtemp(pattern)) return fail("no temporary folder");
    folder_ = pattern;
    std::ofstream(folder_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << folder_ << "/bus</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    auto daemon = std::make_unique<ChildProcess>();
    ChildProcess::Options options;
    // Unset both, so that the daemon does not inherit the address of another bus.
    options.environment["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = std::nullopt;
    if (!daemon->start({"dbus-daemon", "--nofork", "--config-file=" + folder_ + "/bus.conf"}, options))
        return fail("the D-Bus daemon can't be started");
    children_.push_back(std::move(daemon));
    address_ = "unix:path=" + folder_ + "/bus";
    // Waits about 5 seconds at most (500 times 10 ms) for the socket file. The name check that
    // follows is what proves the daemon answers.
    for (int i = 0; i < 500 && !std::filesystem::exists(folder_ + "/bus"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!waitForName("org.freedesktop.DBus")) return fail("the D-Bus daemon did not come up");
    return true;
}

std::string PrivateBus::dbusmockPython() {
    // The search runs once per process and its result is kept, even an empty one, so dbusmock
    // installed later is not noticed.
    static const std::string found = [] {
        // Debian's package installs for the system's interpreter, which may
        // not be the first one on PATH.
        for (const char* python : {"/usr/bin/python3", "python3"}) {
            // Importing the module is the test: an interpreter without dbusmock exits with an
            // error and the next one is tried.
            const std::string probe = std::string(python) + " -c 'import dbusmock' >/dev/null 2>&1";
            if (std::system(probe.c_str()) == 0) return std::string(python);
        }
        return std::string();
    }();
    return found;
}

bool PrivateBus::startMock(const std::vector<std::string>& args, const std::string& name, std::string* whyNot) {
    const std::string python = dbusmockPython();
    if (python.empty()) {
        if (whyNot) *whyNot = "python3-dbusmock is not installed (scripts/install-deps.sh)";
        return false;
    }
    std::vector<std::string> argv = {python, "-m", "dbusmock"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess::Options options;
    // Both variables name this bus, so the mock lands here whichever of the two it connects to.
    options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = address_;
    options.environment["DBUS_SESSION_BUS_ADDRESS"] = address_;
    // The daemon is already in children_, so the first mock logs to mock-1.log and the second to
    // mock-2.log. The logs go with the folder.
    options.outputFile = folder_ + "/mock-" + std::to_string(children_.size()) + ".log";
    auto mock = std::make_unique<ChildProcess>();
    if (!mock->start(argv, options)) {
        if (whyNot) *whyNot = "dbusmock can't be started";
        return false;
    }
    // Kept before the wait, so a mock that never takes its name still lives until the object goes.
    children_.push_back(std::move(mock));
    if (!waitForName(name)) {
        if (whyNot) *whyNot = "dbusmock did not take " + name;
        return false;
    }
    return true;
}

bool PrivateBus::waitForName(const std::string& name, double seconds) const {
    auto bus = platform::dbus::Bus::atAddress(address_);
    // The steady clock keeps this limit in real time, even while a test holds the shared clock
    // still.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        // A round either connects or asks for the owner, so a connection made here is first used
        // after the pause. With zero or negative seconds the loop is skipped and the answer is
        // false.
        if (!bus) {
            bus = platform::dbus::Bus::atAddress(address_);
        } else if ((*bus)->hasOwner(name)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace ombrik::test
