#include "testing/MdnsNetwork.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

namespace ombrik::test {

namespace {

bool have(const char* program) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
        if (::access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
    return false;
}

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

}  // namespace

struct MdnsNetwork::Child {
    pid_t pid = -1;
    ~Child() { stop(); }
    bool start(const std::vector<std::string>& argv, const std::string& busAddress) {
        // Everything the child needs is made before the fork: after it, only
        // calls that are safe in a child of a threaded process.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).rfind("DBUS_SYSTEM_BUS_ADDRESS=", 0) != 0) env.emplace_back(*e);
        if (!busAddress.empty()) env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + busAddress);
        std::vector<char*> envp, args;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid = ::fork();
        if (pid < 0) {
            if (devNull >= 0) ::close(devNull);
            return false;
        }
        if (pid == 0) {
            // A test that crashes takes its daemons with it.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // Quiet children: their chatter is not the test's output.
            if (devNull >= 0) {
                ::dup2(devNull, 1);
                ::dup2(devNull, 2);
            }
            ::execvpe(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        if (devNull >= 0) ::close(devNull);
        return true;
    }
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        pid = -1;
    }
};

std::unique_ptr<MdnsNetwork> MdnsNetwork::create(std::string* whyNot) {
    std::unique_ptr<MdnsNetwork> network(new MdnsNetwork());
    if (!network->start(whyNot)) return nullptr;
    return network;
}

bool MdnsNetwork::start(std::string* whyNot) {
    auto fail = [&](std::string why) {
        if (whyNot) *whyNot = std::move(why);
        return false;
    };
    if (::geteuid() != 0) return fail("network namespaces need root");
    for (const char* program : {"ip", "dbus-daemon", "avahi-daemon", "avahi-publish", "avahi-browse"})
        if (!have(program)) return fail(std::string(program) + " is not installed (scripts/install-deps.sh)");
    if (run("pgrep -x avahi-daemon") == 0) return fail("an mDNS daemon already runs on this machine");

    namespace_ = "ombrik-mdns-" + std::to_string(::getpid());
    if (run("ip netns add " + namespace_) != 0) return fail("the network namespace can't be made here");
    namespaceMade_ = true;
    const std::string n = "ip -n " + namespace_ + " ";
    if (run(n + "link set lo up") != 0 || run(n + "link add va type veth peer name vb") != 0 ||
        run(n + "addr add 10.77.0.1/24 dev va") != 0 || run(n + "addr add 10.77.0.2/24 dev vb") != 0 ||
        run(n + "link set va up") != 0 || run(n + "link set vb up") != 0)
        return fail("the veth pair can't be made in the namespace");

    char pattern[] = "/tmp/ombrik-mdns-XXXXXX";
    if (!::mkdtemp(pattern)) return fail("no temporary folder");
    folder_ = pattern;
    busAddress_ = "unix:path=" + folder_ + "/bus";
    std::ofstream(folder_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>"
        << busAddress_
        << "</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    std::ofstream(folder_ + "/avahi.conf") << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=va\n"
                                              "enable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
                                              "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    auto bus = std::make_unique<Child>();
    if (!bus->start({"dbus-daemon", "--nofork", "--config-file=" + folder_ + "/bus.conf"}, ""))
        return fail("the D-Bus daemon can't be started");
    daemons_.push_back(std::move(bus));
    for (int i = 0; i < 200 && !std::filesystem::exists(folder_ + "/bus"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto mdns = std::make_unique<Child>();
    if (!mdns->start({"ip", "netns", "exec", namespace_, "avahi-daemon", "--no-drop-root", "--no-chroot",
                      "--no-rlimits", "-f", folder_ + "/avahi.conf"},
                     busAddress_))
        return fail("the mDNS daemon can't be started");
    daemons_.push_back(std::move(mdns));
    // Ready once its browsing tool gets an answer over the bus.
    const std::string probe = "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress_ + " timeout 5 avahi-browse -t -p _ivok._udp";
    for (int i = 0; i < 100; ++i) {
        if (run(probe) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fail("the mDNS daemon did not come up in the namespace");
}

MdnsNetwork::~MdnsNetwork() {
    publishers_.clear();
    // The mDNS daemon before its bus.
    while (!daemons_.empty()) daemons_.pop_back();
    if (namespaceMade_) run("ip netns delete " + namespace_);
    if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
}

int MdnsNetwork::publish(const std::string& name, const std::string& type, int port,
                         const std::vector<std::string>& txt) {
    std::vector<std::string> argv = {"avahi-publish", "-s", name, type, std::to_string(port)};
    argv.insert(argv.end(), txt.begin(), txt.end());
    auto child = std::make_unique<Child>();
    if (!child->start(argv, busAddress_)) return -1;
    publishers_.push_back(std::move(child));
    return static_cast<int>(publishers_.size()) - 1;
}

void MdnsNetwork::withdraw(int id) {
    if (id < 0 || id >= static_cast<int>(publishers_.size())) return;
    publishers_[static_cast<std::size_t>(id)]->stop();
}

}  // namespace ombrik::test
