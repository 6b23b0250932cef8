// push-sim: serves the push service's HTTP API on loopback HTTPS for the push
// kit to talk to, with faults switched on from the command line or through
// the control API.
#include <csignal>
#include <ctime>
#include <memory>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "push-sim/Simulator.h"
#include "push-sim/stream/StreamSimulator.h"

namespace {

// Goes to standard output for --help, and to standard error after an unknown argument or a missing
// value.
constexpr char kUsage[] =
    "usage: push-sim [--port N] [--address A] [--data DIR] [--style result|S]\n"
    "                [--app-id ID] [--app-key KEY] [--secret-ios S] [--secret-android S]\n"
    "                [--fault JSON]... [--stream ADDRESS:PORT --user-security S]\n"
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
    "Host resolver: GET /gslb/gslb/getbucket.asp?ver=3.0.\n"
    "With --stream, the push server's stream also listens on ADDRESS:PORT (see\n"
    "push-stream-sim) with the user security S, and every accepted send becomes a\n"
    "push (action 5) on its newest connection.\n"
    "Control: GET /_sim/requests, DELETE /_sim/requests, GET /_sim/state,\n"
    "  GET|POST|DELETE /_sim/faults, POST /_sim/style (body: result or S).\n"
    "\n"
    "--style   the reply form: {\"result\":\"ok\",\"data\":…} (result, the default) or\n"
    "          {\"S\":\"Ok\",\"R\":…} (S)\n"
    "--fault   a fault as JSON: {\"path\": \"/v1/ios/register\" or a prefix ending in \"*\",\n"
    "          \"method\", \"skip\", \"count\" (-1 always), \"status\", \"body\", \"contentType\",\n"
    "          \"drop\": true (close the connection), \"stallMs\", \"code\" (refuse with this\n"
    "          code, a number or a text, e.g. 66007)}\n";

// The type a signal handler may portably write; main polls it.
volatile std::sig_atomic_t stopRequested = 0;

}  // namespace

// Sets up faults, reply style and the stream hook before the HTTP server starts, so the first
// request already meets them. Exits with 2 for arguments it turns down, 1 when the server cannot
// start and 0 after a normal stop or --help.
int main(int argc, char** argv) {
    pushsim::Simulator::Options options;
    std::vector<std::string> faults;
    std::string style = "result";
    std::string stream, userSecurity;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the following argument and moves i onto it, so the loop's own step passes over it.
        // With "--port 8443", i goes from the option to "8443", and the next round starts after
        // that. The value is taken as it stands, even if it begins with dashes.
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
        } else if (arg == "--stream") {
            stream = next();
        } else if (arg == "--user-security") {
            userSecurity = next();
        } else if (arg == "--fault") {
            // Kept as text until the simulator exists. Repeating this option adds a fault, while
            // repeating another one replaces its earlier value.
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
        // With exceptions switched off, malformed JSON reaches fromJson as a discarded value
        // instead of throwing out of main.
        auto fault = pushsim::Fault::fromJson(pushsim::Json::parse(text, nullptr, false), &error);
        if (!fault) {
            std::cerr << error << "\n";
            return 2;
        }
        simulator.service().addFault(*fault);
    }
    simulator.service().setReplyStyle(style == "S" ? pushsim::ReplyStyle::S : pushsim::ReplyStyle::Result);
    // Declared after the simulator and so destroyed before it. The send hook keeps a plain pointer
    // to this object, so no request may be running by the time it goes.
    std::unique_ptr<pushsim::StreamSimulator> streamServer;
    if (!stream.empty()) {
        const auto colon = stream.rfind(':');
        if (colon == std::string::npos || userSecurity.empty()) {
            std::cerr << "--stream needs ADDRESS:PORT and --user-security\n";
            return 2;
        }
        pushsim::StreamScript script;
        script.userSecurity = userSecurity;
        streamServer = std::make_unique<pushsim::StreamSimulator>(
            pushsim::StreamSimulator::Options{stream.substr(0, colon),
                                              static_cast<std::uint16_t>(std::stoi(stream.substr(colon + 1))), std::nullopt},
            script);
        streamServer->log = [](const std::string& line) { std::cerr << "stream: " << line << "\n"; };
        auto* server = streamServer.get();
        // Turns an accepted send into a push on the stream. It runs on the thread of the HTTP
        // request, so the push is handed over before that request is answered.
        simulator.service().setSendHook([server](const pushsim::Json& send) {
            pushsim::PushSpec push;
            push.messageId = send.value("id", "");
            // Whole seconds scaled to milliseconds, so the last three digits are always zero.
            push.createAt = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
            // The send is const, so this lookup cannot add a missing key: the service must put
            // "form" into every send it passes to the hook.
            const auto& form = send["form"];
            if (form.contains("description") && form["description"].is_string())
                push.description = form["description"].get<std::string>();
            // The prefix "extra." is six characters long, so "extra.badge" is stored under
            // "badge". Fields with other names, and values that are not strings, are left out.
            for (const auto& [key, value] : form.items())
                if (key.rfind("extra.", 0) == 0 && value.is_string()) push.extra[key.substr(6)] = value.get<std::string>();
            (void)server->sendPush(push);
        });
    }
    std::string error;
    if (!simulator.start(&error)) {
        std::cerr << "push-sim: " << error << "\n";
        return 1;
    }
    // Printed only once the server is running, so a script that reads these lines can connect at
    // once. The flush gets them through a pipe, where output would otherwise stay buffered while
    // the program serves.
    std::cout << "port " << simulator.port() << "\n" << "ca " << simulator.caFile().string() << "\n" << std::flush;
    // The handlers only set the flag, since little else is allowed inside a signal handler; the
    // loop below notices it within about a tenth of a second.
    std::signal(SIGINT, [](int) { stopRequested = 1; });
    std::signal(SIGTERM, [](int) { stopRequested = 1; });
    while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Stopped explicitly while the stream server still exists, because requests being finished may
    // still call the send hook.
    simulator.stop();
    return 0;
}
