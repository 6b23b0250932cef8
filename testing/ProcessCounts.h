#pragma once

#include <cstddef>
#include <filesystem>

namespace ombrik::test {

// What this process holds now, for journeys that check it stays bounded.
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

}  // namespace ombrik::test
