// push-sim: serves the push service's HTTP API on loopback HTTPS for the push
// kit to talk to, with faults switched on from the command line or through
// the control API.
#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "push-sim/Simulator.h"

namespace {

constexpr char kUsage[] =
    "usage: push-sim [--port N] [--address A] [--data DIR] [--style result|S]\n"
    "                [--app-id ID] [--app-key KEY] [--secret-ios S] [--secret-android S]\n"
    "                [--fault JSON]...\n"
    "\n"
    "Serves the push service's HTTP API on https://ADDRESS:PORT (default 127.0.0.1, a\n"
    "free port) with a throw-away authority written to DATA/ca.pem (default: a private\n"
    "temporary folder). Prints the port and the CA file, then serves until interrupted.\n"
    "\n"
    "Client API: POST /pass/register, /v1/ios/register, /v1/ios/unregister,\n"
    "  /v1/ios/command/{set,unset}-{alias,account}, /v1/ios/subscribe, /v1/ios/unsubscribe,\n"
    "  /v1/ios/notify; GET /v1/client/api/{alias,topic,account}/all.\n"
    "Server API (Authorization: key=SECRET): POST /v2/message/{regid,alias,topic},\n"
    "  /v2/multi_messages/{regids,aliases}; GET /v1/stats/message/counters.\n"
    "Control: GET /_sim/requests, DELETE /_sim/requests, GET /_sim/state,\n"
    "  GET|POST|DELETE /_sim/faults, POST /_sim/style (body: result or S).\n"
    "\n"
    "--style   the reply form: {\"result\":\"ok\",\"data\":…} (result, the default) or\n"
    "          {\"S\":\"Ok\",\"R\":…} (S)\n"
    "--fault   a fault as JSON: {\"path\": \"/v1/ios/register\" or a prefix ending in \"*\",\n"
    "          \"method\", \"skip\", \"count\" (-1 always), \"status\", \"body\", \"contentType\",\n"
    "          \"drop\": true (close the connection), \"stallMs\", \"code\" (refuse with this\n"
    "          code, a number or a text, e.g. 66007)}\n";

volatile std::sig_atomic_t stopRequested = 0;

}  // namespace

int main(int argc, char** argv) {
    pushsim::Simulator::Options options;
    std::vector<std::string> faults;
    std::string style = "result";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << arg << " needs a value\n" << kUsage;
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--port") {
            options.port = std::stoi(next());
        } else if (arg == "--address") {
            options.address = next();
        } else if (arg == "--data") {
            options.dataDir = next();
        } else if (arg == "--style") {
            style = next();
        } else if (arg == "--app-id") {
            options.app.appId = next();
        } else if (arg == "--app-key") {
            options.app.appToken = next();
        } else if (arg == "--secret-ios") {
            options.app.secretIos = next();
        } else if (arg == "--secret-android") {
            options.app.secretAndroid = next();
        } else if (arg == "--fault") {
            faults.push_back(next());
        } else {
            std::cerr << "unknown argument " << arg << "\n" << kUsage;
            return 2;
        }
    }
    if (style != "result" && style != "S") {
        std::cerr << "--style is result or S\n";
        return 2;
    }
    pushsim::Simulator simulator(options);
    for (const std::string& text : faults) {
        std::string error;
        auto fault = pushsim::Fault::fromJson(pushsim::Json::parse(text, nullptr, false), &error);
        if (!fault) {
            std::cerr << error << "\n";
            return 2;
        }
        simulator.service().addFault(*fault);
    }
    simulator.service().setReplyStyle(style == "S" ? pushsim::ReplyStyle::S : pushsim::ReplyStyle::Result);
    std::string error;
    if (!simulator.start(&error)) {
        std::cerr << "push-sim: " << error << "\n";
        return 1;
    }
    std::cout << "port " << simulator.port() << "\n" << "ca " << simulator.caFile().string() << "\n" << std::flush;
    std::signal(SIGINT, [](int) { stopRequested = 1; });
    std::signal(SIGTERM, [](int) { stopRequested = 1; });
    while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    simulator.stop();
    return 0;
}
