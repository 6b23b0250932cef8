#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Texts of the crash records: the names of fatal signals and the lines of a
// call stack.
class ZoACrashUtil {
public:
    ZoACrashUtil() = delete;

    static constexpr const char* kSignalPrefix = "signal:";
    static constexpr const char* kSignalArrow = " -->";

    // "signal:<number> -->" followed directly by the text of that signal, or
    // by nothing for a number that names none of the signals known here.
    static std::string signalString(int signalNumber);

    // The text of a signal by its name on this system ("segmentation
    // violation" for SIGSEGV); the empty text for any other number. The
    // result is a literal, so a signal handler may read it.
    static const char* signalText(int signalNumber);

    // The current thread's call stack, innermost first, at most `maxFrames`
    // lines in the form of callStackLine.
    static std::vector<std::string> currentCallStack(int maxFrames = kMaxFrames);

    // One line of a call stack for a return address:
    //   "<object>(<symbol>+0x<offset>) [0x<address>]"
    //   "<object>(+0x<offset from the object's base>) [0x<address>]"
    //   "[0x<address>]"                    (no object holds the address)
    // written into `out` (at most `size` bytes, NUL included) without
    // allocating, so a signal handler may use it. Bytes of names that are not
    // valid UTF-8 become "?". Answers the length written.
    static std::size_t callStackLine(const void* address, char* out, std::size_t size);

    // Loads what capturing a call stack needs, so that a later capture in a
    // signal handler neither loads a library nor allocates.
    static void prepareCallStackCapture();

    static constexpr int kMaxFrames = 128;
    static constexpr std::size_t kMaxLineBytes = 1024;
};
