/*
 * Reads this process's thread, descriptor and memory figures from /proc/self, and counts threads
 * by name.
 */
#include "testing/ProcessCounts.h"

#include <filesystem>
#include <fstream>

namespace ombrik::test {

ProcessCounts ProcessCounts::now() {
    ProcessCounts counts;
    counts.threads = threadCount();
    counts.descriptors = descriptorCount();
    std::ifstream status("/proc/self/status");
    // For "VmRSS:  5120 kB", stoul skips the blanks after the colon and stops at the unit, giving
    // 5120.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) counts.residentKiB = std::stoul(line.substr(6));
    return counts;
}

std::size_t threadsNamed(const std::string& name) {
    std::size_t count = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream comm(it->path() / "comm");
        std::string line;
        // A thread that ended since it was listed has no name to read and is not counted.
        if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
}

}  // namespace ombrik::test
