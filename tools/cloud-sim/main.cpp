// cloud-sim: serves the IoT cloud, the account service and the analytics server
// of a scenario on loopback, and writes the hand-off record that points the widget
// at it.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "cloud-sim/Handoff.h"
#include "cloud-sim/Simulator.h"

namespace {

// Parses the command line and loads the scenario, then takes one of two roads. The handoff command
// makes sure there is a certificate authority, writes the record and exits without starting a
// server. The serve command adds the faults from the command line, blocks the stop signals, starts
// the simulator, writes endpoint.json, optionally writes the record with the port really bound,
// and waits for SIGINT or SIGTERM. Exit codes are 0 for success or help, 1 for a failure while
// running and 2 for bad arguments.
constexpr char kUsage[] =
    "usage:\n"
    "  cloud-sim [serve] --scenario FILE [--root DIR] [--data DIR] [--port N]\n"
    "                    [--control-port N] [--channel-port N] [--ca-cert FILE --ca-key FILE]\n"
    "                    [--handoff [USER_ID]] [--fault JSON]... [--record-replies]\n"
    "  cloud-sim handoff --scenario FILE [--root DIR] [--account USER_ID] [--port N]\n"
    "                    [--data DIR] [--ca-cert FILE --ca-key FILE]\n"
    "                    [--group GROUP_ID] [--bundle DIR | --bundle-id BUNDLE_ID]\n"
    "\n"
    "serve      serves HTTPS on 127.0.0.1:PORT (default 8443; 0 picks a free port) for the\n"
    "           scenario's hosts, and plain-HTTP control on 127.0.0.1:CONTROL (default: a\n"
    "           free port); prints both and writes them to DATA/endpoint.json.\n"
    "handoff    writes the hand-off record of a scenario account into the root folder, as\n"
    "           the main application would, and points the widget's settings at the\n"
    "           simulator (hosts, the authority's certificate, host mapping).\n"
    "--root     the program's root folder (default $OMBRIK_ROOT or ~/.local/share/ombrik)\n"
    "--data     where the simulator keeps its authority (default ROOT/cloud-sim)\n"
    "--handoff  with serve: also write the hand-off record (first account by default)\n"
    "--fault    with serve: switch a fault on from the start (JSON object)\n"
    "--record-replies  with serve: keep every reply (and the key of an encrypted one)\n"
    "           in the request log, for making fuzz seeds; never for real accounts\n"
    "--group    the application group whose shared defaults get the record\n"
    "           (default group.example.ombrik)\n"
    "--bundle   the widget bundle folder whose Info.json gets the settings and which\n"
    "           gets the command icons (default ROOT/bundles/BUNDLE_ID, BUNDLE_ID\n"
    "           ombrik.widget)\n"
    "\n"
    "Account switches on the control port (POST, see README): /__control/accounts/USER/\n"
    "expire-service-token, revoke-pass-token, restore-pass-token, and security-notice\n"
    "{\"url\": \"/pass/notice?id=1\"} (the login page then asks for that page; \"\" stops it).\n";

// The command line after parsing, with the defaults of both commands. Empty root and data paths
// are filled in at the end of parseArguments; an empty caCert means that the authority in the data
// folder is used. Port 0 asks for a free port and -1 for no listener.
struct Arguments {
    std::string command = "serve";
    std::filesystem::path scenario;
    std::filesystem::path root;
    std::filesystem::path data;
    std::filesystem::path caCert;
    std::filesystem::path caKey;
    int port = 8443;
    int controlPort = 0;
    int channelPort = -1;
    bool handoff = false;
    std::string account;
    std::vector<std::string> faults;
    bool recordReplies = false;
    std::string group = "group.example.ombrik";
    std::string bundleId = "ombrik.widget";
    std::filesystem::path bundle;
};

// A variable that is set but empty counts as unset. Without HOME the path is relative to the
// current folder.
std::filesystem::path defaultRoot() {
    if (const char* root = std::getenv("OMBRIK_ROOT"); root && *root) return root;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : ".") / ".local/share/ombrik";
}

// Accepts 0 to 65535 with nothing after the number: "80x" fails because stoi uses only two of its
// three characters. Text without a number, or one too big for an int, makes stoi throw, which also
// gives false. As -1 is refused, the channel listener is left off by omitting its flag. A number
// out of range is still stored in out, so callers must check the result.
bool parseInt(const std::string& text, int& out) {
    try {
        std::size_t used = 0;
        out = std::stoi(text, &used);
        return used == text.size() && out >= 0 && out <= 65535;
    } catch (const std::exception&) {
        return false;
    }
}

// Returns false both for bad arguments and for a help request; only the error text tells them
// apart, and it is empty for help. A flag given twice keeps its last value, except --fault, which
// collects them.
bool parseArguments(int argc, char** argv, Arguments& args, std::string& error) {
    int k = 1;
    if (k < argc && (std::string(argv[k]) == "serve" || std::string(argv[k]) == "handoff")) {
        args.command = argv[k++];
    }
    for (; k < argc; ++k) {
        std::string flag = argv[k];
        // Takes the next argument as the flag's value and moves k past it, so the loop doesn't
        // read it as a flag. A value may start with a dash.
        auto value = [&](std::string& out) {
            if (k + 1 >= argc) {
                error = flag + " needs a value";
                return false;
            }
            out = argv[++k];
            return true;
        };
        std::string v;
        if (flag == "--scenario") {
            if (!value(v)) return false;
            args.scenario = v;
        } else if (flag == "--root") {
            if (!value(v)) return false;
            args.root = v;
        } else if (flag == "--data") {
            if (!value(v)) return false;
            args.data = v;
        } else if (flag == "--ca-cert") {
            if (!value(v)) return false;
            args.caCert = v;
        } else if (flag == "--ca-key") {
            if (!value(v)) return false;
            args.caKey = v;
        } else if (flag == "--port" || flag == "--control-port" || flag == "--channel-port") {
            if (!value(v)) return false;
            // Binds to the field the flag names, so that parseInt writes straight into args.
            int& port = flag == "--port" ? args.port : flag == "--control-port" ? args.controlPort : args.channelPort;
            if (!parseInt(v, port)) {
                error = flag + " needs a port number";
                return false;
            }
        } else if (flag == "--account") {
            if (!value(args.account)) return false;
        } else if (flag == "--group") {
            if (!value(args.group)) return false;
        } else if (flag == "--bundle-id") {
            if (!value(args.bundleId)) return false;
        } else if (flag == "--bundle") {
            if (!value(v)) return false;
            args.bundle = v;
        } else if (flag == "--handoff") {
            args.handoff = true;
            // The user id is optional, so the next argument is taken only if it doesn't start with
            // a dash: "--handoff 1001" sets the account, while "--handoff --port 0" leaves it as
            // it was.
            if (k + 1 < argc && argv[k + 1][0] != '-') args.account = argv[++k];
        } else if (flag == "--record-replies") {
            args.recordReplies = true;
        } else if (flag == "--fault") {
            if (!value(v)) return false;
            args.faults.push_back(v);
        } else if (flag == "--help" || flag == "-h") {
            // Clearing the error marks this as a help request, which main answers with the usage
            // text and exit code 0.
            error.clear();
            return false;
        } else {
            error = "unknown argument " + flag;
            return false;
        }
    }
    if (args.scenario.empty()) {
        error = "--scenario is required";
        return false;
    }
    // Fails when exactly one of the two is given. Both or neither is fine.
    if (args.caCert.empty() != args.caKey.empty()) {
        error = "--ca-cert and --ca-key go together";
        return false;
    }
    // The root must be settled first, as the default data folder lies inside it: with
    // OMBRIK_ROOT=/srv/o the data folder becomes /srv/o/cloud-sim.
    if (args.root.empty()) args.root = defaultRoot();
    if (args.data.empty()) args.data = args.root / "cloud-sim";
    return true;
}

// Used by both commands. The port and the certificate file are parameters rather than read from
// args, because a running simulator may have picked a free port and knows its own certificate
// file. Returns the exit code for main.
int runHandoff(const cloudsim::Scenario& scenario, const Arguments& args, int port,
               const std::filesystem::path& caFile) {
    std::string error;
    cloudsim::HandoffOptions options;
    options.root = args.root;
    options.userId = args.account;
    options.port = port;
    options.caCertFile = caFile;
    options.groupIdentifier = args.group;
    options.bundleIdentifier = args.bundleId;
    options.bundlePath = args.bundle;
    auto written = cloudsim::writeHandoff(scenario, options, &error);
    if (!written) {
        std::cerr << "cloud-sim: " << error << "\n";
        return 1;
    }
    std::cout << "cloud-sim: hand-off record of user " << written->userId << " written to "
              << written->groupDefaultsFile.string() << "\n"
              << "cloud-sim: device pictures in " << written->groupContainer.string() << "\n"
              << "cloud-sim: widget settings written to " << written->bundleSettingsFile.string()
              << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args;
    std::string error;
    if (!parseArguments(argc, argv, args, error)) {
        if (!error.empty()) std::cerr << "cloud-sim: " << error << "\n\n";
        std::cerr << kUsage;
        return error.empty() ? 0 : 2;
    }
    auto scenario = cloudsim::loadScenario(args.scenario, &error);
    if (!scenario) {
        std::cerr << "cloud-sim: " << error << "\n";
        return 1;
    }

    if (args.command == "handoff") {
        std::filesystem::path caFile = args.caCert;
        if (caFile.empty()) {
            // Creates the authority if the data folder has none yet, so the certificate exists
            // before the widget's settings name it. A later serve with the same data folder then
            // uses the same authority.
            auto ca = cloudsim::CertificateAuthority::loadOrCreateIn(args.data, &error);
            if (!ca) {
                std::cerr << "cloud-sim: " << error << "\n";
                return 1;
            }
            caFile = args.data / "ca.pem";
        }
        // No server runs here, so the port is the one asked for. Its default of 8443 is also the
        // default of serve, so the two fit together without a --port.
        return runHandoff(*scenario, args, args.port, caFile);
    }

    for (const auto& text : args.faults) {
        // The last argument turns exceptions off, so bad syntax gives a discarded value instead.
        // Only the syntax is checked at this point.
        auto json = cloudsim::Json::parse(text, nullptr, false);
        if (json.is_discarded()) {
            std::cerr << "cloud-sim: --fault " << text << " is not JSON\n";
            return 2;
        }
        // Added to the scenario's own faults, and before the scenario is copied and moved below,
        // so that the simulator gets them too.
        scenario->faults.push_back(json);
    }

    // Block the stop signals before any thread starts, so that only sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // New threads inherit this mask. Without it the default action of SIGINT would end the process
    // before stop() runs. A signal that arrives during startup stays pending until sigwait takes
    // it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The simulator takes over the scenario below, but the hand-off after the start still needs
    // it.
    const cloudsim::Scenario kept = *scenario;
    cloudsim::Options options;
    options.scenario = std::move(*scenario);
    options.port = args.port;
    options.controlPort = args.controlPort;
    options.channelPort = args.channelPort;
    options.recordReplies = args.recordReplies;
    // Given files take the place of the data folder as the source of the authority; endpoint.json
    // goes to the data folder in both cases.
    if (!args.caCert.empty()) {
        options.caCertFile = args.caCert;
        options.caKeyFile = args.caKey;
    } else {
        options.dataDir = args.data;
    }
    auto sim = cloudsim::Simulator::start(std::move(options), &error);
    if (!sim) {
        std::cerr << "cloud-sim: " << error << "\n";
        return 1;
    }

    // The ports come from the running simulator and not from args, where 0 may stand for a free
    // port. This is how a script finds them.
    cloudsim::Json endpoint{{"port", sim->port()},
                            {"controlPort", sim->controlPort()},
                            {"channelPort", sim->channelPort()},
                            {"caFile", sim->caCertFile().string()},
                            {"hosts", sim->hostNames()},
                            {"pid", static_cast<long>(getpid())}};
    std::error_code ec;
    std::filesystem::create_directories(args.data, ec);
    // The stream is a temporary that closes at the end of this statement, so the file is written
    // out before the hand-off and the wait.
    std::ofstream(args.data / "endpoint.json") << endpoint.dump(2) << "\n";

    std::cout << "cloud-sim: serving https://127.0.0.1:" << sim->port() << " for";
    for (const auto& host : {sim->hosts().api, sim->hosts().account, sim->hosts().token,
                             sim->hosts().stats}) {
        std::cout << " " << host;
    }
    std::cout << " (and country labels of " << sim->hosts().api << ")\n"
              << "cloud-sim: control http://127.0.0.1:" << sim->controlPort() << "/__control/\n"
              << (sim->channelPort() > 0 ? "cloud-sim: encrypted channel http://127.0.0.1:" +
                                               std::to_string(sim->channelPort()) + " for " + sim->hosts().channel + "\n"
                                         : std::string())
              << "cloud-sim: authority " << sim->caCertFile().string() << "\n";

    if (args.handoff) {
        // Runs after the start because the record needs the bound port. If it fails, the program
        // ends with that exit code instead of going on to serve.
        int rc = runHandoff(kept, args, sim->port(), sim->caCertFile());
        if (rc != 0) return rc;
    }
    // The wait below can last for hours. With the output going to a pipe or file, the lines above
    // could otherwise sit in the buffer, unseen by whoever waits for the ports.
    std::cout << std::flush;

    int received = 0;
    // Blocks the main thread until one of the two signals arrives, while the simulator's own
    // threads answer requests. As the signal is consumed here and not handled, the shutdown below
    // is ordinary code, free of the limits of a signal handler.
    sigwait(&signals, &received);
    std::cout << "cloud-sim: stopping\n";
    sim->stop();
    return 0;
}
