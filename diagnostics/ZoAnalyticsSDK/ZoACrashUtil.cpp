#include "diagnostics/ZoAnalyticsSDK/ZoACrashUtil.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <csignal>
#include <cstdint>
#include <mutex>

#include "diagnostics/ZoAnalyticsSDK/ZoACrashText.h"

namespace {

struct SignalName {
    int number;
    const char* text;
};

// Keyed by the signal's name, so each text follows its signal whatever
// number this system gives it; a signal the system lacks is left out.
constexpr SignalName kSignalTexts[] = {
    {SIGHUP, "hangup"},
    {SIGINT, "interrupt"},
    {SIGQUIT, "quit"},
    {SIGILL, "illegal instruction (not reset when caught)"},
    {SIGTRAP, "trace trap (not reset when caught)"},
    {SIGABRT, "abort()"},
#ifdef SIGEMT
    {SIGEMT, ""},
#endif
    {SIGFPE, "floating point exception"},
    {SIGKILL, "kill (cannot be caught or ignored)"},
    {SIGBUS, "bus error"},
    {SIGSEGV, "segmentation violation"},
    {SIGSYS, "bad argument to system call"},
    {SIGPIPE, "write on a pipe with no one to read it"},
    {SIGALRM, "alarm clock"},
    {SIGTERM, "software termination signal from kill"},
    {SIGURG, "urgent condition on IO channel"},
    {SIGSTOP, "sendable stop signal not from tty"},
    {SIGTSTP, "stop signal from tty"},
    {SIGCONT, "continue a stopped process"},
    {SIGCHLD, "to parent on child stop or exit"},
    {SIGTTIN, "to readers pgrp upon background tty read"},
    {SIGTTOU, "like TTIN for output if (tp->t_local&LTOSTOP)"},
};

}  // namespace

const char* ZoACrashUtil::signalText(int signalNumber) {
    for (const auto& entry : kSignalTexts) {
        if (entry.number == signalNumber) return entry.text;
    }
    return "";
}

std::string ZoACrashUtil::signalString(int signalNumber) {
    return std::string(kSignalPrefix) + std::to_string(signalNumber) + kSignalArrow +
           signalText(signalNumber);
}

std::size_t ZoACrashUtil::callStackLine(const void* address, char* out, std::size_t size) {
    ZoACrashTextWriter line(out, size);
    const auto pc = reinterpret_cast<std::uintptr_t>(address);
    Dl_info info{};
    if (dladdr(address, &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
        line.appendUtf8(info.dli_fname, 512);
        line.append("(");
        if (info.dli_sname != nullptr && info.dli_sname[0] != '\0') {
            line.appendUtf8(info.dli_sname, 384);
            line.append("+0x");
            line.appendHex(pc - reinterpret_cast<std::uintptr_t>(info.dli_saddr));
        } else {
            line.append("+0x");
            line.appendHex(pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
        }
        line.append(") ");
    }
    line.append("[0x");
    line.appendHex(pc);
    line.append("]");
    return line.finish();
}

void ZoACrashUtil::prepareCallStackCapture() {
    // The first capture loads the unwinder's library; do it now, outside any
    // signal handler.
    static std::once_flag once;
    std::call_once(once, [] {
        void* frames[4];
        backtrace(frames, 4);
    });
}

std::vector<std::string> ZoACrashUtil::currentCallStack(int maxFrames) {
    if (maxFrames <= 0) return {};
    if (maxFrames > kMaxFrames) maxFrames = kMaxFrames;
    void* frames[kMaxFrames];
    const int count = backtrace(frames, maxFrames);
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
    char text[kMaxLineBytes];
    for (int i = 0; i < count; ++i) {
        const std::size_t length = callStackLine(frames[i], text, sizeof text);
        lines.emplace_back(text, length);
    }
    return lines;
}
