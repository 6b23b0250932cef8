// push-stream-sim: the push server's stream side, for running by hand.
#include <ctime>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "push-sim/stream/StreamSimulator.h"

namespace {

// Command-line options become an options object and a script, both complete before the simulator
// is constructed from them. The main thread then turns lines typed on standard input into calls on
// the simulator, while the log callback prints what connection threads report. The signal handlers
// touch nothing but this flag, and the loops in main poll it, so shutdown runs as ordinary code
// and the simulator's destructor is reached.
volatile std::sig_atomic_t stopRequested = 0;

// Exits with status 2 when the file can't be opened, so a caller needs no error path. Binary mode
// keeps the bytes as they are, and an empty file gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "can't read %s\n", path.c_str());
        std::exit(2);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void usage() {
    std::puts(
        "push-stream-sim: the push server's XML stream, plain TCP on a loopback address\n"
        "\n"
        "usage: push-stream-sim [options]\n"
        "  --address A          address to listen on (default 127.0.0.1)\n"
        "  --port N             port (default 5222; 0 picks a free one)\n"
        "  --domain D           the server's domain in its root element (default push.test)\n"
        "  --challenge C        the challenge on the root element (default c0ffee)\n"
        "  --no-challenge       send the root element without a challenge\n"
        "  --user-security S    check every bind's signature with this user security\n"
        "  --bind-error T:R     answer binds with an error of type T and reason R\n"
        "  --no-bind-reply      never answer a bind\n"
        "  --no-pong            ignore pings\n"
        "  --auth-password P    accept password authentication with P (else refuse it)\n"
        "  --tls-cert FILE      serve over TLS with this PEM certificate ...\n"
        "  --tls-key FILE       ... and this PEM private key (both needed)\n"
        "  --split N            cut every write into pieces of 1..N bytes\n"
        "  --close              accept connections and close them at once\n"
        "  --refuse             accept connections and reset them at once\n"
        "  --stall              read, but never answer\n"
        "  --drop-after-bind H  answer every bind, then end the connection: H is\n"
        "                       close, end-stream, malformed, bad-utf8, entity,\n"
        "                       stream-error or deep-nesting (what is sent first)\n"
        "  --help               this text\n"
        "\n"
        "Every line typed on standard input is sent as it is to the newest client\n"
        "(a push frame, an error stanza, ...); the line 'close' closes that\n"
        "connection; 'push ID TEXT' delivers a push (action 5) with the message\n"
        "id ID and the alert TEXT (needs --user-security), and a registration\n"
        "sent on the connection is answered with a registration id. What\n"
        "arrives is logged on standard output; tokens and\n"
        "signatures are not printed.");
}

}  // namespace

int main(int argc, char** argv) {
    pushsim::StreamSimulator::Options options;
    options.port = 5222;
    pushsim::StreamScript script;
    std::string tlsCert, tlsKey;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Advances i past the value, so the loop does not read it as an option. The next argument
        // is taken whatever it looks like, even one starting with "--".
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else if (a == "--address") options.address = value();
        else if (a == "--port") options.port = static_cast<std::uint16_t>(std::stoi(value()));
        else if (a == "--domain") script.domain = value();
        else if (a == "--challenge") script.challenge = value();
        else if (a == "--no-challenge") script.challenge.reset();
        else if (a == "--user-security") script.userSecurity = value();
        else if (a == "--bind-error") {
            std::string v = value();
            // Splits at the first colon: "auth:invalid-sig" gives type "auth" and reason
            // "invalid-sig", and "a:b:c" gives reason "b:c". Without a colon the whole value is
            // the type and the reason is empty. This option and --no-bind-reply set the same
            // field, so the later one wins.
            auto colon = v.find(':');
            script.bindReply = pushsim::StreamScript::BindReply::Error;
            script.bindErrorType = v.substr(0, colon);
            script.bindErrorReason = colon == std::string::npos ? "" : v.substr(colon + 1);
        } else if (a == "--no-bind-reply") script.bindReply = pushsim::StreamScript::BindReply::None;
        else if (a == "--no-pong") script.answerPings = false;
        else if (a == "--auth-password") script.authPassword = value();
        else if (a == "--tls-cert") tlsCert = value();
        else if (a == "--tls-key") tlsKey = value();
        else if (a == "--split") script.splitWrites = static_cast<std::size_t>(std::stoul(value()));
        else if (a == "--close") script.onConnect = pushsim::StreamScript::OnConnect::Close;
        else if (a == "--refuse") script.onConnect = pushsim::StreamScript::OnConnect::Refuse;
        else if (a == "--stall") script.onConnect = pushsim::StreamScript::OnConnect::Stall;
        else if (a == "--drop-after-bind") {
            const std::string how = value();
            auto parsed = pushsim::StreamScript::afterBindNamed(how);
            // Stay is refused as well, because it would leave the connection open, contrary to
            // what the option promises.
            if (!parsed || *parsed == pushsim::StreamScript::AfterBind::Stay) {
                std::fprintf(stderr, "unknown --drop-after-bind %s (see --help)\n", how.c_str());
                return 2;
            }
            script.afterBind = *parsed;
        } else {
            std::fprintf(stderr, "unknown option %s (see --help)\n", a.c_str());
            return 2;
        }
    }
    // True when exactly one of the two is given; with neither, the stream is plain TCP.
    if (tlsCert.empty() != tlsKey.empty()) {
        std::fprintf(stderr, "--tls-cert and --tls-key go together\n");
        return 2;
    }
    // Both files are read before the simulator exists, so an unreadable one ends the program
    // before it listens.
    if (!tlsCert.empty()) options.tls = pushsim::TlsIdentity{readFile(tlsCert), readFile(tlsKey)};
    std::signal(SIGINT, [](int) { stopRequested = 1; });
    std::signal(SIGTERM, [](int) { stopRequested = 1; });
    try {
        pushsim::StreamSimulator sim(options, script);
        // The flush makes each line appear at once even when standard output is a pipe or a file,
        // which is otherwise buffered in blocks.
        sim.log = [](const std::string& line) { std::printf("%s\n", line.c_str()); std::fflush(stdout); };
        // The port is asked of the simulator, not taken from the options, since --port 0 leaves
        // the choice open until it listens.
        std::printf("push-stream-sim listening on %s:%u%s\n", sim.address().c_str(), sim.port(), options.tls ? " (TLS)" : "");
        std::fflush(stdout);
        std::string pending;
        while (!stopRequested) {
            pollfd in{STDIN_FILENO, POLLIN, 0};
            // The 200 ms limit bounds how long a stop request can go unnoticed while nothing is
            // typed. A timeout gives 0 and an interrupting signal gives -1; both go back to the
            // loop's check.
            int r = ::poll(&in, 1, 200);
            if (r <= 0) continue;
            char buffer[4096];
            ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            // At end of input poll would report ready every time, so going on with the outer loop
            // would spin; pause sleeps until a signal handler has run.
            if (n <= 0) {
                // Standard input closed: keep serving until a signal.
                while (!stopRequested) ::pause();
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            // One read may hold several lines or part of one. With "close\npu" the first line is
            // acted on and "pu" stays in pending until the next read completes it.
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (line == "close") std::puts(sim.closeConnection() ? "closed" : "no connection");
                else if (line.rfind("push ", 0) == 0) {
                    pushsim::PushSpec push;
                    // "push 42 hello world" gives ID "42" and text "hello world", as only the
                    // first space splits. With "push 42" the ID is the whole rest and the
                    // description keeps its default.
                    const std::string rest = line.substr(5);
                    const auto space = rest.find(' ');
                    push.messageId = rest.substr(0, space);
                    if (space != std::string::npos) push.description = rest.substr(space + 1);
                    // Seconds to milliseconds; the cast comes first so that the product, such as
                    // 1700000000000, is computed in 64 bits.
                    push.createAt = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
                    auto stanzaId = sim.sendPush(push);
                    // The joined string is a temporary that lives until the end of this statement,
                    // so its c_str() stays valid while puts runs.
                    std::puts(stanzaId ? ("pushed as " + *stanzaId).c_str() : "no connection or user security");
                }
                else if (!line.empty()) std::puts(sim.sendRaw(line) ? "sent" : "no connection");
                std::fflush(stdout);
            }
        }
    } catch (const std::exception& e) {
        // Status 1 marks a failure while starting or running the simulator; rejected options and
        // unreadable files exit with 2.
        std::fprintf(stderr, "push-stream-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
