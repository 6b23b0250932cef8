#pragma once

#include <cstddef>
#include <string>

namespace ombrik::test {

// What this process holds right now, read from /proc/self: for journeys that
// assert threads, descriptors and memory stay bounded.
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
