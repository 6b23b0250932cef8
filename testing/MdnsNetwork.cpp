/*
 * Builds a private mDNS setup out of child processes. create() makes the object and start() brings
 * up the namespace, the bus and then the mDNS daemon, in that order because the daemon needs both
 * of the others. busAddress_ links the steps: it stays empty until the bus runs, and from then on
 * onBus() hands it to the children started later. publish() adds one child per service, and the
 * destructor undoes it all in reverse.
 */
#include "testing/MdnsNetwork.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace ombrik::test {

std::unique_ptr<MdnsNetwork> MdnsNetwork::create(std::string* whyNot) {
    std::unique_ptr<MdnsNetwork> network(new MdnsNetwork());
    // On failure the half-built object is destroyed here, and its destructor undoes whatever
    // start() had reached.
    if (!network->start(whyNot)) return nullptr;
    return network;
}

ChildProcess::Options MdnsNetwork::onBus() const {
    ChildProcess::Options options;
    options.environment["DBUS_SYSTEM_BUS_ADDRESS"] =
        busAddress_.empty() ? std::nullopt : std::optional<std::string>(busAddress_);
    return options;
}

bool MdnsNetwork::start(std::string* whyNot) {
    auto fail = [&](std::string why) {
        if (whyNot) *whyNot = std::move(why);
        return false;
    };
    if (::geteuid() != 0) return fail("network namespaces need root");
    for (const char* program : {"ip", "dbus-daemon", "avahi-daemon", "avahi-publish", "avahi-browse"})
        if (!NetworkNamespace::have(program))
            return fail(std::string(program) + " is not installed (scripts/install-deps.sh)");
    // pgrep answers 0 only when it finds this exact name; any other status, even that of a missing
    // pgrep, lets the start go on.
    if (NetworkNamespace::runQuietly("pgrep -x avahi-daemon") == 0)
        return fail("an mDNS daemon already runs on this machine");

    // create() fills in whyNot itself, so the check below returns a plain false and keeps its
    // reason.
    namespace_ = NetworkNamespace::create("ombrik-mdns", NetworkNamespace::VethPair{}, whyNot);
    if (!namespace_) return false;

    char pattern[] = "/tmp/ombrik-mdns-XXXXXX";
    if (!::mkdtemp(pattern)) return fail("no temporary folder");
    // Set only once the folder exists, because the destructor removes whatever folder_ names.
    folder_ = pattern;
    std::ofstream(folder_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>"
        << "unix:path=" + folder_ + "/bus"
        << "</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    std::ofstream(folder_ + "/avahi.conf") << "[server]\nuse-ipv4=yes\nuse-ipv6=yes\nallow-interfaces="
                                           << namespace_->veth().a
                                           << "\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
                                              "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    // The bus starts without a bus address of its own in its environment.
    auto bus = std::make_unique<ChildProcess>();
    if (!bus->start({"dbus-daemon", "--nofork", "--config-file=" + folder_ + "/bus.conf"}, onBus()))
        return fail("the D-Bus daemon can't be started");
    // First in the list, so popping from the back ends it last. The address is filled in only
    // after the start, since onBus() had to find it empty for the bus itself.
    daemons_.push_back(std::move(bus));
    busAddress_ = "unix:path=" + folder_ + "/bus";
    // Polls for the socket for about 2 seconds (200 times 10 ms). Running out is no failure yet;
    // the probe further down decides.
    for (int i = 0; i < 200 && !std::filesystem::exists(folder_ + "/bus"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto mdns = std::make_unique<ChildProcess>();
    // Only this daemon runs inside the namespace. The bus socket is a file path, which a network
    // namespace does not hide, so both sides reach it.
    if (!mdns->start(namespace_->inside({"avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "-f",
                                         folder_ + "/avahi.conf"}),
                     onBus()))
        return fail("the mDNS daemon can't be started");
    daemons_.push_back(std::move(mdns));
    // Ready once its browsing tool gets an answer over the bus.
    const std::string probe = "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress_ + " timeout 5 avahi-browse -t -p _ivok._udp";
    // Probes that fail at once use up the 100 tries in about 10 seconds; one that hangs is cut off
    // after 5 seconds by timeout.
    for (int i = 0; i < 100; ++i) {
        if (NetworkNamespace::runQuietly(probe) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fail("the mDNS daemon did not come up in the namespace");
}

MdnsNetwork::~MdnsNetwork() {
    // The publishers end first, while the daemon and the bus they talk to still run.
    publishers_.clear();
    // The mDNS daemon before its bus, and both before their namespace.
    while (!daemons_.empty()) daemons_.pop_back();
    namespace_.reset();
    if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
}

int MdnsNetwork::publish(const std::string& name, const std::string& type, int port,
                         const std::vector<std::string>& txt) {
    std::vector<std::string> argv = {"avahi-publish", "-s", name, type, std::to_string(port)};
    argv.insert(argv.end(), txt.begin(), txt.end());
    auto child = std::make_unique<ChildProcess>();
    if (!child->start(argv, onBus())) return -1;
    publishers_.push_back(std::move(child));
    // The id is the child's index: 0 for the first service, 1 for the second. withdraw() stops a
    // child but leaves its entry in place, so later ids don't shift.
    return static_cast<int>(publishers_.size()) - 1;
}

void MdnsNetwork::withdraw(int id) {
    // This also ignores the -1 of a failed publish().
    if (id < 0 || id >= static_cast<int>(publishers_.size())) return;
    publishers_[static_cast<std::size_t>(id)]->stop();
}

}  // namespace ombrik::test
