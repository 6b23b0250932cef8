/*
 * Redirects the platform's log sink into one process-wide list of level and line pairs, guarded by
 * one mutex. The constructor empties the list before it installs the sink, and the destructor
 * resets the sink but leaves the lines. As the list belongs to no single object, captures alive at
 * the same time share it, and the first one destroyed ends capturing for the others.
 */
#include "testing/CapturedLog.h"

#include <mutex>
#include <utility>

namespace ombrik::test {

namespace {

std::mutex& capturedMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<std::pair<platform::log::Level, std::string>>& captured() {
    static std::vector<std::pair<platform::log::Level, std::string>> lines;
    return lines;
}

void capture(platform::log::Level level, std::string_view tag, std::string_view message) {
    std::lock_guard lock(capturedMutex());
    captured().emplace_back(level, std::string(tag) + ": " + std::string(message));
}

}  // namespace

CapturedLog::CapturedLog() {
    {
        std::lock_guard lock(capturedMutex());
        captured().clear();
    }
    platform::log::setSink(&capture);
}

CapturedLog::~CapturedLog() { platform::log::setSink(nullptr); }

std::vector<std::string> CapturedLog::lines() const {
    std::lock_guard lock(capturedMutex());
    std::vector<std::string> out;
    for (const auto& [level, line] : captured()) out.push_back(line);
    return out;
}

std::vector<std::string> CapturedLog::lines(platform::log::Level level) const {
    std::lock_guard lock(capturedMutex());
    std::vector<std::string> out;
    for (const auto& [lineLevel, line] : captured()) {
        if (lineLevel == level) out.push_back(line);
    }
    return out;
}

// Counts lines, not occurrences: a line that holds the text twice adds one, and an empty text
// matches every line.
std::size_t CapturedLog::count(std::string_view text) const {
    std::lock_guard lock(capturedMutex());
    std::size_t n = 0;
    for (const auto& [level, line] : captured()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

}  // namespace ombrik::test
