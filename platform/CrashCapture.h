#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What crash capture needs of the operating system: fatal signals and their
// handler, the alternate signal stack, call stacks and their symbols, and
// writing a file from inside a signal handler. Functions marked
// async-signal-safe allocate nothing and take no lock.
namespace platform::crash {

// Signals by name, so callers need no system header.
enum class Signal {
    Hangup, Interrupt, Quit, IllegalInstruction, Trap, Abort, Emulator, FloatingPoint, Kill, Bus,
    SegmentationViolation, BadSystemCall, BrokenPipe, Alarm, Terminate, Urgent, Stop, TerminalStop,
    Continue, Child, TerminalInput, TerminalOutput, CpuLimit, FileSizeLimit,
};
// The system's number of a signal; -1 when this system has no such signal
// (Emulator on Linux). Async-signal-safe.
int signalNumber(Signal signal);

// A fatal-signal handler; it gets the signal's number.
using SignalHandler = void (*)(int signalNumber);
// Installs `handler` for each signal, replacing earlier handlers: it runs on
// the alternate signal stack where the thread has one, with every signal of
// the list blocked while it runs. Answers the numbers whose handler could not
// be installed.
std::vector<int> installSignalHandler(const std::vector<int>& signals, SignalHandler handler);
// Gives the calling thread an alternate signal stack of at least `bytes` (and
// at least the system's minimum), with a guard page below it, unless it
// already has one that large. Answers whether the thread has one now.
bool giveThreadAlternateStack(std::size_t bytes);
// Puts back the default action of the signal, unblocks it and raises it, so
// the process dies of it. Async-signal-safe.
void dieOf(int signalNumber);

// Wall-clock seconds since 1970, whole seconds. Async-signal-safe (it does
// not go through the platform clock, whose lock a handler must not take).
double wallClockSecondsNow();
// Waits for a few milliseconds. Async-signal-safe.
void pauseMilliseconds(long milliseconds);

// Fills `frames` with the calling thread's return addresses, innermost first;
// answers how many. Async-signal-safe once prepareCallStackCapture() ran.
int captureCallStack(void** frames, int maxFrames);
// Loads what capturing a call stack needs (the unwinder's library), so that a
// later capture in a signal handler neither loads a library nor allocates.
void prepareCallStackCapture();

// Where a code address lies: the object (library or program) holding it and
// the nearest symbol below it, as the dynamic linker knows them. The texts
// are the linker's own (not copied); each may be null.
struct CodeLocation {
    const char* objectPath = nullptr;
    std::uintptr_t objectBase = 0;
    const char* symbolName = nullptr;
    std::uintptr_t symbolAddress = 0;
};
// Answers false when no loaded object holds the address. Async-signal-safe
// in practice once prepareCallStackCapture() ran.
bool locate(const void* address, CodeLocation& out);

// The readable form of a mangled C++ name; the name itself when it is not
// one, "unknown" for null.
std::string demangle(const char* name);
// The mangled type name of the exception being handled, or null.
const char* currentExceptionTypeName();

// A file written from a signal handler with plain system calls; all
// async-signal-safe.
class SignalSafeFile {
public:
    // Creates (or truncates) the file, mode 0600, not following a link.
    explicit SignalSafeFile(const char* path);
    ~SignalSafeFile();
    SignalSafeFile(const SignalSafeFile&) = delete;
    SignalSafeFile& operator=(const SignalSafeFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    // Writes all of it; false once any write failed.
    bool write(const char* bytes, std::size_t size);
    // Flushes to disk and closes; answers whether everything reached it.
    bool syncAndClose();

    // Moves `from` over `to` (atomically, in one folder); removes `from`
    // when that fails. Answers whether `to` was replaced.
    static bool replace(const char* from, const char* to);
    static void remove(const char* path);

private:
    int fd_ = -1;
    bool failed_ = false;
};

// The process id. Async-signal-safe.
std::int64_t processId();

}  // namespace platform::crash
