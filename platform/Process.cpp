/*
 * Reads facts about the process from /proc and the resource limits, tunes glibc's allocator, and
 * handles SIGINT and SIGTERM. The signal functions depend on order: blockStopSignals has to run
 * before other threads start, so that the signals stay pending for the descriptor a
 * StopSignalWatch reads on its run loop; exitOnStopSignal later lifts the block for one thread and
 * lets a handler end the program. They share one signal set, so what is blocked, watched and
 * unblocked stays the same.
 */
#include "platform/Process.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <malloc.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "platform/RunLoop.h"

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
    // A line longer than 255 characters arrives in pieces, each handed over as a line of its own.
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

PrivateMemory privateMemory() {
    PrivateMemory memory;
    // Both lines are wanted, so the scan runs to the end: 120 kB clean and 800 kB dirty give a
    // total of 920 and a dirty part of 800.
    scanLines("/proc/self/smaps_rollup", [&memory](const char* line) {
        long kb = 0;
        if (std::sscanf(line, "Private_Clean: %ld kB", &kb) == 1) {
            memory.totalKb += kb;
        } else if (std::sscanf(line, "Private_Dirty: %ld kB", &kb) == 1) {
            memory.totalKb += kb;
            memory.dirtyKb += kb;
        }
        return true;
    });
    return memory;
}

long privateMemoryKb() { return privateMemory().totalKb; }

long privateDirtyMemoryKb() { return privateMemory().dirtyKb; }

int threadCount() {
    int threads = 0;
    scanLines("/proc/self/status", [&threads](const char* line) {
        return std::sscanf(line, "Threads: %d", &threads) != 1;
    });
    return threads;
}

std::optional<DescriptorLimit> descriptorLimit() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    auto count = [](rlim_t value) {
        // An unlimited value, or one too large for a long, is told as LONG_MAX.
        return value == RLIM_INFINITY || value > static_cast<rlim_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(value);
    };
    return DescriptorLimit{count(limit.rlim_cur), count(limit.rlim_max)};
}

std::optional<DescriptorLimit> raiseDescriptorLimit() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    rlim_t wanted = limit.rlim_max;
    if (wanted == RLIM_INFINITY) {
        // The kernel refuses an unlimited soft limit: its own ceiling holds.
        long ceiling = 0;
        std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
        // Without a readable ceiling the wanted limit is the present one, so nothing is raised
        // below.
        wanted = ceiling > 0 ? static_cast<rlim_t>(ceiling) : limit.rlim_cur;
    }
    if (wanted > limit.rlim_cur) {
        limit.rlim_cur = wanted;
        setrlimit(RLIMIT_NOFILE, &limit);  // a refusal leaves the limit as it was
    }
    return descriptorLimit();
}

bool setSoftDescriptorLimit(long soft) {
    struct rlimit limit {};
    // A negative number has to be refused before the cast to the unsigned rlim_t, which would make
    // it huge.
    if (soft < 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_max != RLIM_INFINITY && static_cast<rlim_t>(soft) > limit.rlim_max) return false;
    limit.rlim_cur = static_cast<rlim_t>(soft);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

int openDescriptorCount() {
    std::error_code ec;
    int count = 0;
    // The error_code forms keep a failed listing from throwing; one that fails at the start counts
    // 0.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++count;
    }
    // The listing's own descriptor was open while it ran.
    return count > 0 ? count - 1 : 0;
}

void limitMallocArenas(int arenas) {
    // Zero would leave the number to glibc instead of limiting it.
    if (arenas < 1) arenas = 1;
    mallopt(M_ARENA_MAX, arenas);
    // Setting the threshold, even to glibc's usual 128 KiB, stops glibc from raising it by itself
    // when large mapped blocks are freed.
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

void releaseFreeMemory() { malloc_trim(0); }

void releaseSpareCapacity(std::vector<std::uint8_t>& bytes) {
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // The block's last bytes may hold the allocator's note of the next
    // block's size once this one is free: a page that holds them stays.
    constexpr std::size_t kKept = 2 * sizeof(std::size_t);
    // Also keeps the subtraction from the capacity below from wrapping when the vector has no
    // block.
    if (bytes.capacity() < bytes.size() + kKept) return;
    const auto used = reinterpret_cast<std::uintptr_t>(bytes.data() + bytes.size());
    const auto end = reinterpret_cast<std::uintptr_t>(bytes.data() + bytes.capacity() - kKept);
    // Only whole pages inside the spare part may go, so the start is rounded up and the end down.
    // With 4096-byte pages, 8-byte sizes, data at 65552, size 5000 and capacity 20000, used is
    // 70552 and end 85536; first is 73728 and last 81920, so two pages are released.
    const std::uintptr_t first = (used + page - 1) & ~(page - 1);
    const std::uintptr_t last = end & ~(page - 1);
    if (last <= first) return;
    madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

long peakResidentMemoryKb() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void blockStopSignals() {
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

namespace {

volatile std::sig_atomic_t exitStatus = 0;

// _Exit runs no destructors or atexit handlers and, unlike exit, may be called from a signal
// handler.
void exitAtOnce(int) { std::_Exit(exitStatus); }

// The signal descriptor of a watch; closed once neither the watch nor a
// report in progress holds it.
struct SignalDescriptor {
    explicit SignalDescriptor(int fd) : fd(fd) {}
    ~SignalDescriptor() { ::close(fd); }
    SignalDescriptor(const SignalDescriptor&) = delete;
    SignalDescriptor& operator=(const SignalDescriptor&) = delete;
    const int fd;
};

}  // namespace

void exitOnStopSignal(int status) {
    // The status and the handlers must be in place before the signals are unblocked: a pending one
    // is delivered at that moment, and the default action would end the program without the
    // status.
    exitStatus = status;
    struct sigaction action {};
    action.sa_handler = exitAtOnce;
    sigfillset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

std::unique_ptr<StopSignalWatch> StopSignalWatch::start(const std::shared_ptr<RunLoop>& loop,
                                                        std::function<void(int signal)> received) {
    if (!loop || !received) return nullptr;
    const sigset_t signals = stopSignals();
    // Non-blocking, so that a read with nothing pending returns at once instead of holding up the
    // loop.
    const int fd = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) return nullptr;
    auto descriptor = std::make_shared<SignalDescriptor>(fd);
    // One signal per call: the loop calls again while more are pending, and
    // the callback may end the watch.
    auto watch = loop->watchReadable(fd, [descriptor, received = std::move(received)] {
        signalfd_siginfo info{};
        if (::read(descriptor->fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return;
        received(static_cast<int>(info.ssi_signo));
    });
    if (!watch) return nullptr;
    return std::unique_ptr<StopSignalWatch>(new StopSignalWatch(std::move(watch)));
}

// start builds no object without a FileWatch, so the pointer is set here.
StopSignalWatch::~StopSignalWatch() { watch_->invalidate(); }

}  // namespace platform::process
