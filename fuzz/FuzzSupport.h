#pragma once

// Helpers shared by the fuzz targets: the input as text, a check that stops
// the run with a message (so libFuzzer keeps the input that broke a
// property), and a Value comparison exact enough for round trips.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/Crypto.h"
#include "platform/CurlExchange.h"
#include "platform/Environment.h"
#include "platform/HttpMessage.h"
#include "platform/Value.h"

namespace fuzz {

inline std::string_view textOf(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz property broken: %s\n", what);
    std::abort();
}

// Reads a reply's head from the front of `text`: its lines as sent, up to an
// empty line, into `headers`; `text` keeps what follows (the body). False
// when the input ends before the empty line.
inline bool readHead(std::string_view& text, platform::HttpHeaders& headers) {
    while (true) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) return false;
        const std::string_view line = text.substr(0, end + 1);
        text.remove_prefix(end + 1);
        if (line == "\n" || line == "\r\n") return true;
        platform::CurlExchange::applyHeaderLine(headers, line);
    }
}

inline void check(bool condition, const char* what) {
    if (!condition) fail(what);
}

inline bool sameDouble(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

// Same kind and same contents, with NaN equal to NaN and 0.0 apart from
// -0.0 (Value's own == follows the numbers' rules instead).
inline bool sameValue(const platform::Value& a, const platform::Value& b) {
    using Type = platform::Value::Type;
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Type::Double:
            return sameDouble(*a.asDouble(), *b.asDouble());
        case Type::Date:
            return sameDouble(a.asDate()->secondsSince1970, b.asDate()->secondsSince1970);
        case Type::List: {
            const auto& x = *a.asList();
            const auto& y = *b.asList();
            if (x.size() != y.size()) return false;
            for (std::size_t k = 0; k < x.size(); ++k) {
                if (!sameValue(x[k], y[k])) return false;
            }
            return true;
        }
        case Type::Dictionary: {
            const auto& x = *a.asDictionary();
            const auto& y = *b.asDictionary();
            if (x.size() != y.size()) return false;
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
                if (i->first != j->first || !sameValue(i->second, j->second)) return false;
            }
            return true;
        }
        default:
            return a == b;
    }
}

// Gives the run a storage root of its own in a fresh temporary folder (for
// the readers that keep what they read), removed when the run ends.
inline void useTemporaryRoot(const char* name) {
    static std::filesystem::path root;
    root = std::filesystem::temp_directory_path() /
           ("ombrik-fuzz-" + std::string(name) + "-" + std::to_string(platform::random32()) +
            std::to_string(platform::random32()));
    std::filesystem::create_directories(root);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    });
    platform::Environment::setRoot(root.string());
}

}  // namespace fuzz
