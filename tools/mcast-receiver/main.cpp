// mcast-receiver: records the smart-config datagrams a phone sends, by hand.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "mcast-receiver/MulticastReceiver.h"

namespace {

const char* kUsage = R"(usage: mcast-receiver --interface NAME [options]

Records the smart-config datagrams (UDP to the multicast groups 224.126.x.y)
that arrive on one interface, as a new device listening for its settings does,
and rebuilds the message they carry.

  --interface NAME   the interface to listen on (required; e.g. a veth end)
  --port N           destination port to record (default 5007)
  --key-base HEX     the 16-byte key base (32 hexadecimal digits); with it each
                     complete pass is deciphered and its settings printed
  --show-password    print the decoded password (masked otherwise)
  --count N          stop after N datagrams
  --timeout S        stop after S seconds
  --quiet            print only the decoded passes, not every datagram
  --help             this text

Each datagram is printed as: order, arrival time, group, payload length, sender.
Listening needs CAP_NET_RAW (root): the interface is put in all-multicast mode
and read through a packet socket, so every 224.126.x.y group is seen without
joining them one by one. Ctrl-C stops.
)";

std::atomic<bool> stopping{false};

void onSignal(int) { stopping = true; }

std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\') out += static_cast<char>(c);
        else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    mcastrx::ReceiverConfig config;
    std::optional<mcastrx::Bytes> keyBase;
    bool showPassword = false, quiet = false;
    long count = 0;
    double timeout = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "mcast-receiver: " << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        try {
            if (arg == "--help" || arg == "-h") {
                std::cout << kUsage;
                return 0;
            } else if (arg == "--interface") config.interface = next();
            else if (arg == "--port") config.port = static_cast<std::uint16_t>(std::stoul(next()));
            else if (arg == "--key-base") {
                keyBase = mcastrx::fromHex(next());
                if (!keyBase || keyBase->size() != 16) {
                    std::cerr << "mcast-receiver: --key-base takes 32 hexadecimal digits\n";
                    return 2;
                }
            } else if (arg == "--show-password") showPassword = true;
            else if (arg == "--count") count = std::stol(next());
            else if (arg == "--timeout") timeout = std::stod(next());
            else if (arg == "--quiet") quiet = true;
            else {
                std::cerr << "mcast-receiver: unknown option " << arg << " (see --help)\n";
                return 2;
            }
        } catch (const std::exception&) {
            std::cerr << "mcast-receiver: bad value for " << arg << "\n";
            return 2;
        }
    }
    if (config.interface.empty()) {
        std::cerr << "mcast-receiver: --interface is required (see --help)\n";
        return 2;
    }

    mcastrx::MulticastReceiver receiver(config);
    // Passes are decoded on the main thread as they complete.
    std::size_t decodedPasses = 0;
    auto report = [&](bool final) {
        auto passes = mcastrx::splitPasses(receiver.groups());
        // The last pass may still be arriving, unless this is the end.
        const std::size_t ready = final ? passes.size() : (passes.empty() ? 0 : passes.size() - 1);
        for (; decodedPasses < ready; ++decodedPasses) {
            const auto& pass = passes[decodedPasses];
            std::cout << "pass " << decodedPasses + 1 << ": L=" << pass.length << ", " << pass.groups.size()
                      << " datagrams, " << (pass.complete() ? "complete" : "incomplete") << "\n";
            if (!pass.complete() || !keyBase) continue;
            std::string why;
            auto decoded = mcastrx::decode(pass.bytes, *keyBase, &why);
            if (!decoded) {
                std::cout << "  not decoded: " << why << "\n";
                continue;
            }
            const auto& s = decoded->settings;
            std::cout << "  day " << decoded->day << ", ssid \"" << printable(s.ssid) << "\", password "
                      << (showPassword ? "\"" + printable(s.password) + "\""
                                       : "(" + std::to_string(s.password.size()) + " bytes)")
                      << ", user id " << (s.userId ? std::to_string(*s.userId) : std::string("none"))
                      << ", country " << (s.country ? "\"" + printable(*s.country) + "\"" : std::string("none"))
                      << "\n";
        }
        std::cout.flush();
    };
    if (!quiet) {
        receiver.setOnDatagram([](const mcastrx::Datagram& d) {
            char line[160];
            std::snprintf(line, sizeof line, "#%zu %.6f %s %zu bytes from %s:%u\n", d.order, d.time, d.group.c_str(),
                          d.length, d.source.c_str(), d.sourcePort);
            std::fputs(line, stdout);
            std::fflush(stdout);
        });
    }
    std::string error;
    if (!receiver.start(&error)) {
        std::cerr << "mcast-receiver: " << error << "\n";
        return 1;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::cerr << "mcast-receiver: listening on " << config.interface << " for 224.126.x.y port " << config.port
              << "\n";
    const auto started = std::chrono::steady_clock::now();
    while (!stopping) {
        if (count > 0 && receiver.count() >= static_cast<std::size_t>(count)) break;
        if (timeout > 0 && std::chrono::steady_clock::now() - started > std::chrono::duration<double>(timeout))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        report(false);
    }
    receiver.stop();
    report(true);
    std::cout << receiver.count() << " datagrams\n";
    return 0;
}
