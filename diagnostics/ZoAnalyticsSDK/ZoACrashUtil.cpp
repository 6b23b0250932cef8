/*
 * Makes the readable parts of a crash record: the type text of a signal and the lines of a call
 * stack. signalText and callStackLine work without building strings, while signalString and
 * currentCallStack wrap them for normal code and allocate. Both ways of capturing a stack share
 * callStackLine, so their lines have one form.
 */
#include "diagnostics/ZoAnalyticsSDK/ZoACrashUtil.h"

#include <cstdint>

#include "diagnostics/ZoAnalyticsSDK/ZoACrashText.h"
#include "platform/CrashCapture.h"

namespace {

using platform::crash::Signal;

// Pairs a platform signal with its text; the number is looked up at each search.
struct SignalName {
    Signal signal;
    const char* text;
};

// Keyed by the signal's name, so each text follows its signal whatever
// number this system gives it; a signal the system lacks matches no number.
constexpr SignalName kSignalTexts[] = {
    {Signal::Hangup, "hangup"},
    {Signal::Interrupt, "interrupt"},
    {Signal::Quit, "quit"},
    {Signal::IllegalInstruction, "illegal instruction (not reset when caught)"},
    {Signal::Trap, "trace trap (not reset when caught)"},
    {Signal::Abort, "abort()"},
    {Signal::Emulator, ""},
    {Signal::FloatingPoint, "floating point exception"},
    {Signal::Kill, "kill (cannot be caught or ignored)"},
    {Signal::Bus, "bus error"},
    {Signal::SegmentationViolation, "segmentation violation"},
    {Signal::BadSystemCall, "bad argument to system call"},
    {Signal::BrokenPipe, "write on a pipe with no one to read it"},
    {Signal::Alarm, "alarm clock"},
    {Signal::Terminate, "software termination signal from kill"},
    {Signal::Urgent, "urgent condition on IO channel"},
    {Signal::Stop, "sendable stop signal not from tty"},
    {Signal::TerminalStop, "stop signal from tty"},
    {Signal::Continue, "continue a stopped process"},
    {Signal::Child, "to parent on child stop or exit"},
    {Signal::TerminalInput, "to readers pgrp upon background tty read"},
    {Signal::TerminalOutput, "like TTIN for output if (tp->t_local&LTOSTOP)"},
};

}  // namespace

// A linear search in which the first match wins. The check for negative numbers keeps such an
// argument from matching whatever the lookup gives for a signal without a number.
const char* ZoACrashUtil::signalText(int signalNumber) {
    for (const auto& entry : kSignalTexts) {
        if (signalNumber >= 0 && platform::crash::signalNumber(entry.signal) == signalNumber) return entry.text;
    }
    return "";
}

// Where SIGSEGV is 11, signalString(11) gives "signal:11 -->segmentation violation".
std::string ZoACrashUtil::signalString(int signalNumber) {
    return std::string(kSignalPrefix) + std::to_string(signalNumber) + kSignalArrow +
           signalText(signalNumber);
}

// The caps on the names keep the address in the line. With 64-bit addresses the longest line takes
// 512 and 384 bytes for names and 42 for the rest, 938 in all, which fits kMaxLineBytes. A smaller
// buffer may cut the end off.
std::size_t ZoACrashUtil::callStackLine(const void* address, char* out, std::size_t size) {
    ZoACrashTextWriter line(out, size);
    const auto pc = reinterpret_cast<std::uintptr_t>(address);
    platform::crash::CodeLocation where;
    if (platform::crash::locate(address, where) && where.objectPath != nullptr && where.objectPath[0] != '\0') {
        line.appendUtf8(where.objectPath, 512);
        line.append("(");
        if (where.symbolName != nullptr && where.symbolName[0] != '\0') {
            line.appendUtf8(where.symbolName, 384);
            line.append("+0x");
            // The offset into the function: an address of 0x401150 in a symbol at 0x401130 gives
            // +0x20.
            line.appendHex(pc - where.symbolAddress);
        } else {
            line.append("+0x");
            // Without a symbol, the distance from the object's base still identifies the place,
            // wherever the object was loaded.
            line.appendHex(pc - where.objectBase);
        }
        line.append(") ");
    }
    // Written in every case, so an address that belongs to no known object still gives a usable
    // line.
    line.append("[0x");
    line.appendHex(pc);
    line.append("]");
    return line.finish();
}

void ZoACrashUtil::prepareCallStackCapture() { platform::crash::prepareCallStackCapture(); }

std::vector<std::string> ZoACrashUtil::currentCallStack(int maxFrames) {
    // Limits the request to what the fixed array below can hold; zero or less answers an empty
    // list without a capture.
    if (maxFrames <= 0) return {};
    if (maxFrames > kMaxFrames) maxFrames = kMaxFrames;
    void* frames[kMaxFrames];
    const int count = platform::crash::captureCallStack(frames, maxFrames);
    std::vector<std::string> lines;
    // A negative count must not reach reserve, where the conversion would make it huge. The loop
    // then does not run and the list stays empty.
    lines.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
    char text[kMaxLineBytes];
    for (int i = 0; i < count; ++i) {
        const std::size_t length = callStackLine(frames[i], text, sizeof text);
        lines.emplace_back(text, length);
    }
    return lines;
}
