// bluez-sim: the system's Bluetooth daemon on a D-Bus bus, with devices of
// the maker's family that advertise and answer pairing.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bluez-sim/BlueZSimulator.h"
#include "testing/SimulatedKorVanDevice.h"

namespace {

// Written by the signal handlers and polled by the main loop. A volatile sig_atomic_t is what a
// handler may portably write, so the handlers set this and do nothing else.
volatile std::sig_atomic_t stop = 0;

void usage() {
    std::puts(
        "usage: bluez-sim --bus ADDRESS [--device MAC]... [--interval-ms N] [--powered-off]\n"
        "\n"
        "Serves org.bluez (one adapter, hci0) on the D-Bus bus at ADDRESS\n"
        "(e.g. unix:path=/tmp/bus; start one with dbus-daemon --session --print-address).\n"
        "Each --device MAC (A0:B1:C2:D3:E4:F5) is a device of the maker's family that\n"
        "advertises its \"fe95\" service data every N ms (default 500) while the adapter\n"
        "discovers, and plays the device side of register, login and bind over GATT.\n"
        "Point a host at it with DBUS_SYSTEM_BUS_ADDRESS=ADDRESS. Ctrl-C ends it.");
}

}  // namespace

int main(int argc, char** argv) {
    std::string bus;
    std::vector<std::string> devices;
    int intervalMs = 500;
    bluezsim::BlueZSimulator::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves i onto the option's value, so the loop's own ++i then steps past it. An option
        // that ends the command line has no value and exits with 2, like other usage errors.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else if (arg == "--bus") {
            bus = next();
        } else if (arg == "--device") {
            devices.push_back(next());
        } else if (arg == "--interval-ms") {
            // atoi gives 0 for text without a leading number, so "--interval-ms abc" is turned
            // down by the range check after the loop.
            intervalMs = std::atoi(next().c_str());
        } else if (arg == "--powered-off") {
            options.powered = false;
        } else {
            usage();
            return 2;
        }
    }
    if (bus.empty() || intervalMs <= 0) {
        usage();
        return 2;
    }
    auto sim = bluezsim::BlueZSimulator::start(bus, options);
    if (!sim) {
        std::fprintf(stderr, "bluez-sim: cannot serve org.bluez on %s\n", bus.c_str());
        return 1;
    }
    std::vector<std::shared_ptr<ombrik::test::SimulatedKorVanDevice>> held;
    for (const auto& mac : devices) {
        ombrik::test::SimulatedKorVanDevice::Options o;
        // The device gets its address in lower case without colons: "A0:B1:C2:D3:E4:F5" becomes
        // "a0b1c2d3e4f5". Calls to the simulator keep the spelling of the command line.
        o.mac.clear();
        for (char c : mac)
            if (c != ':') o.mac.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        auto device = std::make_shared<ombrik::test::SimulatedKorVanDevice>(o);
        sim->addDevice(mac, device);
        ombrik::test::SimulatedKorVanDevice::Link link;
        // The link's callbacks hold this plain pointer, so the simulator must outlive every call
        // made through a link. The address is captured by copy.
        auto* s = sim.get();
        link.notify = [s, mac](const platform::bt::UUID& service, const platform::bt::UUID& characteristic,
                               const platform::Bytes& value) { s->notify(mac, service, characteristic, value); };
        link.drop = [s, mac] { s->dropConnection(mac); };
        link.powerOff = [s] { s->setPowered(false); };
        device->attach(std::move(link));
        held.push_back(device);
        std::printf("device %s at %s\n", mac.c_str(), sim->devicePath(mac).c_str());
    }
    std::printf("serving org.bluez on %s\n", bus.c_str());
    // Output to a pipe is usually buffered in full; without the flush a waiting script would not
    // see the lines above while the loop runs.
    std::fflush(stdout);
    std::signal(SIGINT, [](int) { stop = 1; });
    std::signal(SIGTERM, [](int) { stop = 1; });
    while (!stop) {
        // Runs every round, whether or not a client is discovering. The answer is ignored, as the
        // next round tries again.
        for (const auto& mac : devices) sim->advertise(mac);
        // The stop flag is read once a round, so ending can take up to one interval.
        std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    }
    return 0;
}
