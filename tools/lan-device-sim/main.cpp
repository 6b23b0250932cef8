// lan-device-sim: a device on the local network for trying the client by hand.
#include <atomic>
#include <csignal>
#include <thread>
#include <iostream>
#include <string>

#include "lan-device-sim/LanDevice.h"

namespace {

// The defaults named here repeat those of DeviceConfig and must be changed together with them.
const char* kUsage = R"(usage: lan-device-sim [options]

A device of the local-network protocol (UDP, encrypted JSON-RPC) on one address.

  --address A        IPv4 or IPv6 address to answer on (default 127.0.0.1; any
                     127.x.y.z works; ::1, or a link-local one with its scope, fe80::1%lo)
  --port N           UDP port (default 54321)
  --did N            device id (default 1000)
  --token HEX        the device token, 32 hexadecimal digits
                     (default 00112233445566778899aabbccddeeff)
  --model M          model text (default ombrik.plug.v1)
  --prop NAME=JSON   a property of the table (repeatable; a value that is not JSON is text)
  --stamp N          fixed stamp for hello replies (default: 1000, one more each second)
faults:
  --hide-token       hello replies carry 16 bytes of 0xFF instead of the token
  --silent           answer nothing
  --ignore-first N   stay silent for the first N datagrams
  --late-ms N        answer N milliseconds late
  --duplicate-ms N   send each answer again N milliseconds after it
  --reply-from A     answer from address A (same port) instead
  --garbage          answer with bytes that are no packet
  --bad-checksum     spoil the checksum of command replies
  --wrong-token HEX  reveal and seal with this token instead
  --replay           answer every command with the first command reply sent (a
                     captured reply played back, whatever the command's id)
  --reply METHOD=JSON  canned reply object for a method (repeatable, used in order)
  --help             this text

Methods: get_prop [names], set_<name> [value], toggle, ivOK.info,
ivOK.config_router {ssid, passwd, ...}, ivOK.wifi_assoc_state, ivOK.stop_diag_mode.
Each datagram received is printed on standard output. Ctrl-C stops.
)";

// Splits at the first '=', so the value may hold more of them; a missing '=' or an empty name is
// refused and leaves both outputs untouched. "level=5" gives the number 5, while "power=on" gives
// the text "on" because a bare word is not JSON. An empty value becomes empty text.
bool splitPair(const std::string& text, std::string& name, lansim::Json& value) {
    auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    name = text.substr(0, eq);
    std::string raw = text.substr(eq + 1);
    value = lansim::Json::parse(raw, nullptr, false);
    if (value.is_discarded()) value = raw;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    lansim::DeviceConfig config;
    lansim::Faults faults;
    // The table starts with the power off; --prop power=on replaces that entry, and other names
    // are added beside it.
    config.properties = lansim::Json::object({{"power", "off"}});
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the following argument and moves i past it, so the loop doesn't read the value as
        // an option. A value that starts with dashes is taken as it is. With nothing left, the
        // program ends with status 2.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "lan-device-sim: " << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        // The number conversions throw on text that doesn't start with a number and on values out
        // of their range; both end in the handler below with status 2.
        try {
            // Ends at once, so options after it are not looked at, while a mistake before it is
            // still reported.
            if (arg == "--help" || arg == "-h") {
                std::cout << kUsage;
                return 0;
            } else if (arg == "--address") config.address = next();
            else if (arg == "--port") config.port = static_cast<std::uint16_t>(std::stoul(next()));
            else if (arg == "--did") config.did = std::stoull(next());
            else if (arg == "--token") config.token = next();
            else if (arg == "--model") config.model = next();
            else if (arg == "--stamp") config.fixedStamp = static_cast<std::uint32_t>(std::stoul(next()));
            else if (arg == "--prop" || arg == "--reply") {
                std::string name;
                lansim::Json value;
                if (!splitPair(next(), name, value)) {
                    std::cerr << "lan-device-sim: " << arg << " takes NAME=VALUE\n";
                    return 2;
                }
                // Repeating a property name keeps the last value, while repeated replies for a
                // method queue up in the order given.
                if (arg == "--prop") config.properties[name] = value;
                else faults.replies[name].push_back(value);
            } else if (arg == "--hide-token") faults.hideToken = true;
            else if (arg == "--silent") faults.silent = true;
            else if (arg == "--ignore-first") faults.ignoreFirst = std::stoi(next());
            else if (arg == "--late-ms") faults.lateMillis = std::stoi(next());
            else if (arg == "--duplicate-ms") faults.duplicateMillis = std::stoi(next());
            else if (arg == "--reply-from") faults.replyFrom = next();
            else if (arg == "--garbage") faults.garbage = true;
            else if (arg == "--bad-checksum") faults.badChecksum = true;
            else if (arg == "--wrong-token") faults.wrongToken = next();
            else if (arg == "--replay") faults.replayFirstReply = true;
            else {
                std::cerr << "lan-device-sim: unknown option " << arg << " (see --help)\n";
                return 2;
            }
        } catch (const std::exception&) {
            std::cerr << "lan-device-sim: bad value for " << arg << "\n";
            return 2;
        }
    }

    // The signals must be blocked before the device and printer threads start, because threads
    // inherit the mask. Otherwise one could be delivered to a thread that doesn't block it and end
    // the process before the orderly stop below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    lansim::LanDevice device(config);
    // Set before start, so the first datagram already meets the faults.
    device.setFaults(faults);
    std::string error;
    // No waiting time is passed, so a taken address fails on the first try. Status 1 means the
    // device could not start, 2 a mistake on the command line.
    if (!device.start(&error)) {
        std::cerr << "lan-device-sim: " << error << "\n";
        return 1;
    }
    std::cout << "lan-device-sim: device " << config.did << " (" << config.model << ") on " << config.address << ":"
              << config.port << "\n"
              << std::flush;

    // Prints what arrives until a stop signal.
    std::atomic<bool> stopping{false};
    std::thread printer([&] {
        // Number of records already printed. The device only appends to its list, so this index
        // stays right from one copy to the next.
        std::size_t shown = 0;
        while (!stopping) {
            // Waits for one more record than was printed, but at most 0.2 seconds, so that
            // `stopping` is noticed when no traffic comes.
            device.waitForDatagrams(shown + 1, 0.2);
            auto all = device.received();
            for (; shown < all.size(); ++shown) {
                const auto& r = all[shown];
                std::cout << r.fromHost << ":" << r.fromPort << " " << r.data.size() << " bytes, ";
                // The last case also takes datagrams without a valid header and bodies that open
                // but are not JSON, since `command` is empty for all of them.
                if (r.hello) std::cout << "hello\n";
                else if (r.command) std::cout << "did " << r.did << " stamp " << r.stamp << " " << r.command->dump() << "\n";
                else std::cout << "not readable with the device's token\n";
            }
            // Lets the lines show up promptly when the output goes to a file or pipe.
            std::cout << std::flush;
        }
    });
    int received = 0;
    // A signal that came after the blocking above is still pending and is taken here at once.
    sigwait(&signals, &received);
    // The printer uses `device` and `stopping` by reference, so it is told to end and joined
    // before the device is stopped and both go out of scope. The join can take up to the 0.2
    // seconds of its wait.
    stopping = true;
    printer.join();
    device.stop();
    std::cout << "lan-device-sim: stopped\n";
    return 0;
}
