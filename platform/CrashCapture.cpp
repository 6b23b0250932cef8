/*
 * Catches fatal signals and gives their handler what it needs while the process is dying: a spare
 * stack, return addresses, symbol lookup and a file written with plain system calls. All installed
 * signals share one process-wide handler pointer, which the trampoline reads when the kernel
 * enters it. prepareCallStackCapture, giveThreadAlternateStack (once on each thread) and
 * installSignalHandler belong to normal running, since they may load a library, map memory or grow
 * a vector. Inside the handler a report goes through write, syncAndClose and replace in that
 * order, and dieOf comes last because it normally does not return.
 */
#include "platform/CrashCapture.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "platform/Log.h"

namespace platform::crash {

namespace {

constexpr const char* kLogTag = "crash";

// Atomic because a signal can arrive on one thread while another thread installs a new handler.
std::atomic<SignalHandler> gHandler{nullptr};

// The pointer is loaded once, so the test and the call see the same handler. With a null handler
// the signal is swallowed and the interrupted code goes on.
void trampoline(int signalNumber, siginfo_t*, void*) {
    if (SignalHandler handler = gHandler.load()) handler(signalNumber);
}

}  // namespace

int signalNumber(Signal signal) {
    switch (signal) {
        case Signal::Hangup: return SIGHUP;
        case Signal::Interrupt: return SIGINT;
        case Signal::Quit: return SIGQUIT;
        case Signal::IllegalInstruction: return SIGILL;
        case Signal::Trap: return SIGTRAP;
        case Signal::Abort: return SIGABRT;
        case Signal::Emulator:
#ifdef SIGEMT
            return SIGEMT;
#else
            return -1;
#endif
        case Signal::FloatingPoint: return SIGFPE;
        case Signal::Kill: return SIGKILL;
        case Signal::Bus: return SIGBUS;
        case Signal::SegmentationViolation: return SIGSEGV;
        case Signal::BadSystemCall: return SIGSYS;
        case Signal::BrokenPipe: return SIGPIPE;
        case Signal::Alarm: return SIGALRM;
        case Signal::Terminate: return SIGTERM;
        case Signal::Urgent: return SIGURG;
        case Signal::Stop: return SIGSTOP;
        case Signal::TerminalStop: return SIGTSTP;
        case Signal::Continue: return SIGCONT;
        case Signal::Child: return SIGCHLD;
        case Signal::TerminalInput: return SIGTTIN;
        case Signal::TerminalOutput: return SIGTTOU;
        case Signal::CpuLimit: return SIGXCPU;
        case Signal::FileSizeLimit: return SIGXFSZ;
    }
    return -1;
}

std::vector<int> installSignalHandler(const std::vector<int>& signals, SignalHandler handler) {
    // Stored before the first sigaction, so a signal that arrives at once finds its handler.
    // Signals installed by an earlier call switch to this handler too.
    gHandler.store(handler);
    struct sigaction action {};
    action.sa_sigaction = trampoline;
    // SA_SIGINFO selects the three-argument form of handler. Without SA_ONSTACK a stack overflow
    // could not be handled, as the overflowed stack has no room for the handler's frame.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // One record at a time on a thread: the caught signals wait while a
    // handler runs, and a fault inside the handler ends the process at once.
    sigemptyset(&action.sa_mask);
    for (int number : signals) sigaddset(&action.sa_mask, number);
    std::vector<int> failed;
    for (int number : signals) {
        // A failure does not stop the loop. SIGKILL, SIGSTOP and the -1 of a signal this system
        // lacks end up here.
        if (sigaction(number, &action, nullptr) != 0) failed.push_back(number);
    }
    return failed;
}

bool giveThreadAlternateStack(std::size_t bytes) {
    thread_local bool given = false;
    if (given) return true;
    std::size_t wanted = bytes;
#ifdef _SC_SIGSTKSZ
    // The size of a signal frame depends on the processor's registers, so the minimum is asked for
    // at run time; -1 means that the system names none.
    const long minimum = sysconf(_SC_SIGSTKSZ);
    if (minimum > 0) wanted = std::max(wanted, static_cast<std::size_t>(minimum));
#endif
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= wanted) {
        given = true;
        return true;
    }
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Stacks grow downwards, so the extra page lies at the low end. With 4096-byte pages and 65536
    // bytes wanted, 69632 are mapped and the stack starts at offset 4096.
    void* memory = mmap(nullptr, wanted + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        log::warning(kLogTag, "No alternate signal stack could be made");
        return false;
    }
    // A guard page below the stack turns an overflow into a fault.
    mprotect(memory, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = wanted;
    stack.ss_flags = 0;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, wanted + page);
        log::warning(kLogTag, "The alternate signal stack could not be set");
        return false;
    }
    // Set only on success, so a thread whose attempt failed tries again at the next call.
    given = true;
    return true;
}

void dieOf(int signalNumber) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    // The default action goes in before the signal is unblocked; otherwise a pending one would
    // enter the handler again.
    sigaction(signalNumber, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signalNumber);
    // A fault that raise could not end comes back when the handler returns
    // and then meets the default action.
}

double wallClockSecondsNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec);
}

void pauseMilliseconds(long milliseconds) {
    // 1500 becomes 1 second and 500,000,000 nanoseconds. A signal may end the wait early, and the
    // rest is not made up.
    const timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1'000'000};
    nanosleep(&pause, nullptr);
}

int captureCallStack(void** frames, int maxFrames) {
    if (maxFrames <= 0) return 0;
    return backtrace(frames, maxFrames);
}

void prepareCallStackCapture() {
    static std::once_flag once;
    std::call_once(once, [] {
        void* frames[4];
        backtrace(frames, 4);
    });
}

// On failure `out` is left untouched. An address inside an object but without a symbol still
// answers true, with a null name and a symbol address of 0.
bool locate(const void* address, CodeLocation& out) {
    Dl_info info{};
    if (dladdr(address, &info) == 0) return false;
    out.objectPath = info.dli_fname;
    out.objectBase = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    out.symbolName = info.dli_sname;
    out.symbolAddress = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    return true;
}

std::string demangle(const char* name) {
    if (!name) return "unknown";
    int status = 0;
    // The result is allocated with malloc, hence the copy and the free, which accepts null.
    // "_Z3foov" becomes "foo()".
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = (status == 0 && readable) ? std::string(readable) : std::string(name);
    std::free(readable);
    return out;
}

const char* currentExceptionTypeName() {
    const std::type_info* thrown = abi::__cxa_current_exception_type();
    return thrown ? thrown->name() : nullptr;
}

SignalSafeFile::SignalSafeFile(const char* path)
    : fd_(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)) {}

SignalSafeFile::~SignalSafeFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool SignalSafeFile::write(const char* bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size && !failed_ && fd_ >= 0) {
        // The system may take only part: if 60 of 100 bytes are written, the next turn sends the
        // other 40. A failure is remembered, so later writes and syncAndClose answer false too.
        const ssize_t written = ::write(fd_, bytes + done, size - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            failed_ = true;
            break;
        }
        done += static_cast<std::size_t>(written);
    }
    return !failed_ && fd_ >= 0;
}

bool SignalSafeFile::syncAndClose() {
    if (fd_ < 0) return false;
    bool ok = !failed_;
    // The call stands left of `&& ok`, so flushing and closing happen even after an earlier
    // failure and the descriptor is not leaked.
    ok = ::fsync(fd_) == 0 && ok;
    ok = ::close(fd_) == 0 && ok;
    fd_ = -1;
    return ok;
}

bool SignalSafeFile::replace(const char* from, const char* to) {
    if (::rename(from, to) == 0) return true;
    ::unlink(from);
    return false;
}

void SignalSafeFile::remove(const char* path) { ::unlink(path); }

std::int64_t processId() { return static_cast<std::int64_t>(getpid()); }

}  // namespace platform::crash
