#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/CrashCapture.h"

// Text building for the crash handlers: fixed buffers, no allocation, no
// locks and no library calls but the platform's signal-safe file writes, so
// a signal handler may use all of it.

// Appends to a caller's buffer of `size` bytes and keeps it NUL-terminated;
// whatever does not fit is dropped (never a part of a UTF-8 sequence).
class ZoACrashTextWriter {
public:
    ZoACrashTextWriter(char* out, std::size_t size);

    void append(std::string_view text);
    // Copies at most `maxBytes` bytes of a NUL-terminated text; a byte that
    // does not belong to a valid UTF-8 sequence becomes "?".
    void appendUtf8(const char* text, std::size_t maxBytes);
    // Lower-case hexadecimal digits, without prefix.
    void appendHex(std::uintptr_t value);

    // The length written (without the NUL).
    std::size_t finish() const { return length_; }

private:
    bool fits(std::size_t bytes) const { return length_ + bytes < size_; }

    char* out_;
    std::size_t size_;
    std::size_t length_ = 0;
};

// Length of the valid UTF-8 sequence at `text` (at most `available` bytes),
// or 0 when the bytes there are not one.
std::size_t ZoACrashUtf8SequenceLength(const unsigned char* text, std::size_t available);

// Writes to a signal-safe file through a fixed buffer.
class ZoACrashFileWriter {
public:
    explicit ZoACrashFileWriter(platform::crash::SignalSafeFile& file) : file_(file) {}

    void append(std::string_view text);
    // A JSON string literal with its quotes; the text is taken to be valid
    // UTF-8 already.
    void appendJsonString(std::string_view text);
    void appendDecimal(std::int64_t value);
    // A JSON number that reads back as a double: "<whole>.0" for whole
    // values, else six decimals.
    void appendDouble(double value);

    // Writes what is buffered; answers false once any write failed.
    bool flush();

private:
    void put(char c);

    platform::crash::SignalSafeFile& file_;
    bool failed_ = false;
    std::size_t used_ = 0;
    char buffer_[4096];
};
