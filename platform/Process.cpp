#include "platform/Process.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <malloc.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>

namespace platform::process {

namespace {

sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

// Hands each line of the file to `take` until it answers false; a file that
// cannot be opened has no lines.
void scanLines(const char* path, const std::function<bool(const char* line)>& take) {
    std::FILE* file = std::fopen(path, "r");
    if (!file) return;
    char line[256];
    while (std::fgets(line, sizeof line, file)) {
        if (!take(line)) break;
    }
    std::fclose(file);
}

}  // namespace

std::int64_t id() { return static_cast<std::int64_t>(getpid()); }

std::string name() {
    const char* text = program_invocation_short_name;
    return text ? std::string(text) : std::string();
}

std::string parentName() {
    std::ifstream comm("/proc/" + std::to_string(getppid()) + "/comm");
    std::string text;
    if (!comm || !std::getline(comm, text)) return {};
    return text;
}

long privateMemoryKb() {
    long total = 0;
    scanLines("/proc/self/smaps_rollup", [&total](const char* line) {
        long kb = 0;
        if (std::sscanf(line, "Private_Clean: %ld kB", &kb) == 1 ||
            std::sscanf(line, "Private_Dirty: %ld kB", &kb) == 1) {
            total += kb;
        }
        return true;
    });
    return total;
}

long privateDirtyMemoryKb() {
    long total = 0;
    scanLines("/proc/self/smaps_rollup", [&total](const char* line) {
        long kb = 0;
        if (std::sscanf(line, "Private_Dirty: %ld kB", &kb) == 1) total += kb;
        return true;
    });
    return total;
}

int threadCount() {
    int threads = 0;
    scanLines("/proc/self/status", [&threads](const char* line) {
        return std::sscanf(line, "Threads: %d", &threads) != 1;
    });
    return threads;
}

void limitMallocArenas(int arenas) {
    if (arenas < 1) arenas = 1;
    mallopt(M_ARENA_MAX, arenas);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

void releaseFreeMemory() { malloc_trim(0); }

long peakResidentMemoryKb() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void blockStopSignals() {
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void waitForStopSignal() {
    const sigset_t signals = stopSignals();
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
}

}  // namespace platform::process
