/*
 * Reads the arguments from left to right into options that start at their defaults. A flag given
 * twice keeps its last value, except that taps add up in the order given. The first bad argument
 * ends the reading with a message and no options, even after a help flag. The one rule that ties
 * two flags together is tested after the loop, so their order does not matter.
 */
#include "host/HostOptions.h"

#include <cmath>
#include <cstdlib>

namespace ombrik::host {

namespace {

std::optional<double> parseNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // The whole text must be used up, so "12x" fails, and so do "nan" and "1e999", which are not
    // finite. Other forms that strtod reads are accepted: "8e3" is 8000.
    if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

std::optional<HostOptions> parseHostOptions(const std::vector<std::string>& args, std::string* error) {
    HostOptions options;
    auto fail = [&](const std::string& message) -> std::optional<HostOptions> {
        if (error) *error = message;
        return std::nullopt;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Steps i past the value, so the loop does not read it as a flag. The value is taken as it
        // is, even with a leading dash, which lets --tap -5,10 work. The reference arg still names
        // the flag afterwards, for the messages.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--snapshot") {
            options.snapshot = true;
        } else if (arg == "--root" || arg == "--bundle") {
            auto v = value();
            if (!v || v->empty()) return fail(arg + " needs a folder");
            (arg == "--root" ? options.root : options.bundle) = *v;
        } else if (arg == "--port") {
            auto v = value();
            auto n = v ? parseNumber(*v) : std::nullopt;
            // The range is tested while the number is still a double, since converting one that
            // does not fit an int is undefined. The floor test refuses 80.5.
            if (!n || *n < 0 || *n > 65535 || *n != std::floor(*n)) return fail("--port needs a port number (0-65535)");
            options.port = static_cast<int>(*n);
        } else if (arg == "--width") {
            auto v = value();
            auto n = v ? parseNumber(*v) : std::nullopt;
            if (!n || *n < 100 || *n > 2000) return fail("--width needs a width in points (100-2000)");
            options.width = *n;
        } else if (arg == "--timeout" || arg == "--settle") {
            auto v = value();
            auto n = v ? parseNumber(*v) : std::nullopt;
            if (!n || *n < 0 || *n > 3600) return fail(arg + " needs a number of seconds");
            (arg == "--timeout" ? options.timeoutSeconds : options.settleSeconds) = *n;
        } else if (arg == "--opened-urls") {
            auto v = value();
            auto n = v ? parseNumber(*v) : std::nullopt;
            if (!n || *n < 1 || *n > 1000 || *n != std::floor(*n)) return fail("--opened-urls needs a count (1-1000)");
            options.openedURLs = static_cast<std::size_t>(*n);
        } else if (arg == "--tap") {
            auto v = value();
            // A missing value also gives npos, so one test covers both cases. For "1,2,3" the
            // split is at the first comma, and "2,3" then fails as a number.
            auto comma = v ? v->find(',') : std::string::npos;
            if (comma == std::string::npos) return fail("--tap needs a point X,Y");
            auto x = parseNumber(v->substr(0, comma));
            auto y = parseNumber(v->substr(comma + 1));
            if (!x || !y) return fail("--tap needs a point X,Y");
            options.taps.push_back({*x, *y});
        } else {
            return fail("unknown argument " + arg);
        }
    }
    if (!options.taps.empty() && !options.snapshot) return fail("--tap is only for --snapshot");
    return options;
}

}  // namespace ombrik::host
