#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace ombrik::test {

// What this process holds right now, read from /proc/self: for journeys that
// assert threads, descriptors and memory stay bounded.
inline std::size_t entriesIn(const char* folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}
// Threads (/proc/self/task).
inline std::size_t threadCount() { return entriesIn("/proc/self/task"); }
// Open descriptors (/proc/self/fd).
inline std::size_t descriptorCount() { return entriesIn("/proc/self/fd"); }

struct ProcessCounts {
    std::size_t threads = 0;      // entries of /proc/self/task
    std::size_t descriptors = 0;  // entries of /proc/self/fd
    std::size_t residentKiB = 0;  // VmRSS

    static ProcessCounts now();
};

// Threads of this process named `name` (a queue names its thread after its
// label; Linux keeps 15 bytes of a name). Counting only named threads leaves
// out the sanitizers' own.
std::size_t threadsNamed(const std::string& name);

}  // namespace ombrik::test
