/*
 * Filters log lines by level and passes them to an installed sink or, without one, to standard
 * error with a UTC time. The level and the sink are atomics, so they can be changed while other
 * threads write.
 */
#include "platform/Log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/time.h>

namespace platform::log {

namespace {

// The match is exact and case-sensitive: "DEBUG" or an unknown word gives Info.
Level levelFromEnvironment() {
    const char* env = std::getenv("OMBRIK_LOG_LEVEL");
    if (!env) return Level::Info;
    std::string s(env);
    if (s == "debug") return Level::Debug;
    if (s == "warning") return Level::Warning;
    if (s == "error") return Level::Error;
    if (s == "off") return Level::Off;
    return Level::Info;
}

std::atomic<Level>& currentLevel() {
    // A local static, so the environment is read once, at first use, even when that comes during
    // another file's static initialisation.
    static std::atomic<Level> level{levelFromEnvironment()};
    return level;
}

std::atomic<Sink> currentSink{nullptr};

const char* name(Level level) {
    switch (level) {
        case Level::Debug: return "debug";
        case Level::Info: return "info";
        case Level::Warning: return "warning";
        case Level::Error: return "error";
        case Level::Off: return "off";
    }
    return "";
}

}  // namespace

void setLevel(Level level) { currentLevel().store(level); }
Level level() { return currentLevel().load(); }
// Off is refused as a message level, since it would otherwise pass the comparison at every
// setting.
bool enabled(Level l) { return l != Level::Off && l >= level(); }

void setSink(Sink sink) { currentSink.store(sink); }

void write(Level l, std::string_view tag, std::string_view message) {
    if (!enabled(l)) return;
    // Loaded once, so the pointer tested is the one called even if setSink runs meanwhile.
    if (Sink sink = currentSink.load()) {
        sink(l, tag, message);
        return;
    }
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm parts{};
    gmtime_r(&tv.tv_sec, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &parts);
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    // The views need not end in a zero byte, so their lengths are passed. 45678 microseconds print
    // as ".045".
    std::fprintf(stderr, "%s.%03ld [%s] %.*s: %.*s\n", stamp, static_cast<long>(tv.tv_usec / 1000),
                 name(l), static_cast<int>(tag.size()), tag.data(), static_cast<int>(message.size()),
                 message.data());
}

}  // namespace platform::log
