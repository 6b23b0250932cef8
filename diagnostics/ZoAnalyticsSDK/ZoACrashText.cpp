/*
 * Formats text and numbers by hand for code that runs in a signal handler. One writer fills a
 * caller's memory and drops the excess; the other collects bytes in its own buffer and sends them
 * to a file whenever it fills. Numbers are taken apart from the lowest digit into a small array
 * and written out backwards. The file writer remembers a failure, so callers may append without
 * checks and look only at the last flush().
 */
#include "diagnostics/ZoAnalyticsSDK/ZoACrashText.h"

#include <cmath>

// A size of zero is allowed: the buffer is then never touched, here or in the appends.
ZoACrashTextWriter::ZoACrashTextWriter(char* out, std::size_t size) : out_(out), size_(size) {
    if (size_ > 0) out_[0] = '\0';
}

// One byte stays reserved for the NUL: with a size of 8 at most seven characters go in, so length_
// remains a valid index for the terminator.
void ZoACrashTextWriter::append(std::string_view text) {
    for (char c : text) {
        if (!fits(1)) break;
        out_[length_++] = c;
    }
    if (size_ > 0) out_[length_] = '\0';
}

// The limits low and high narrow only the second byte; later bytes take the full continuation
// range. E2 82 AC gives 3, while E0 80 80 gives 0 because 80 lies below A0.
std::size_t ZoACrashUtf8SequenceLength(const unsigned char* s, std::size_t available) {
    if (available == 0) return 0;
    const unsigned char lead = s[0];
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;       // no overlong forms
        if (lead == 0xED) high = 0x9F;      // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;       // no overlong forms
        if (lead == 0xF4) high = 0x8F;      // nothing above U+10FFFF
    } else {
        return 0;
    }
    // Must come before s[1] is read, since the sequence may be cut off at the end of the text.
    if (available < length) return 0;
    if (s[1] < low || s[1] > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (s[i] < 0x80 || s[i] > 0xBF) return 0;
    }
    return length;
}

void ZoACrashTextWriter::appendUtf8(const char* text, std::size_t maxBytes) {
    std::size_t available = 0;
    while (available < maxBytes && text[available] != '\0') ++available;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    while (i < available) {
        const std::size_t sequence = ZoACrashUtf8SequenceLength(bytes + i, available - i);
        // Skipping a single byte lets the scan recover at the next valid character. A character
        // cut by maxBytes ends here too: the lone C3 left of a two-byte character becomes "?".
        if (sequence == 0) {
            if (!fits(1)) break;
            out_[length_++] = '?';
            ++i;
            continue;
        }
        // A sequence goes in whole or not at all, and the copy stops at the first that has no
        // room.
        if (!fits(sequence)) break;
        for (std::size_t k = 0; k < sequence; ++k) out_[length_++] = text[i + k];
        i += sequence;
    }
    if (size_ > 0) out_[length_] = '\0';
}

void ZoACrashTextWriter::appendHex(std::uintptr_t value) {
    char digits[2 * sizeof value];
    std::size_t count = 0;
    // The loop runs at least once, so zero gives "0". For 0x1f the array holds f, then 1, and is
    // read backwards. Two digits for each byte are enough for any value.
    do {
        digits[count++] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (count > 0) {
        if (!fits(1)) break;
        out_[length_++] = digits[--count];
    }
    if (size_ > 0) out_[length_] = '\0';
}

// flush() empties the buffer even when the write fails, so there is always room for the byte.
void ZoACrashFileWriter::put(char c) {
    if (used_ == sizeof buffer_) flush();
    buffer_[used_++] = c;
}

void ZoACrashFileWriter::append(std::string_view text) {
    for (char c : text) put(c);
}

void ZoACrashFileWriter::appendJsonString(std::string_view text) {
    put('"');
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters; as unsigned they are copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': append("\\\""); break;
            case '\\': append("\\\\"); break;
            case '\b': append("\\b"); break;
            case '\f': append("\\f"); break;
            case '\n': append("\\n"); break;
            case '\r': append("\\r"); break;
            case '\t': append("\\t"); break;
            default:
                if (byte < 0x20) {
                    append("\\u00");
                    put("0123456789abcdef"[byte >> 4]);
                    put("0123456789abcdef"[byte & 0xF]);
                } else {
                    put(c);
                }
        }
    }
    put('"');
}

void ZoACrashFileWriter::appendDecimal(std::int64_t value) {
    char digits[24];
    std::size_t count = 0;
    // Work on the negative side so that the smallest value has a form too.
    const bool negative = value < 0;
    // The remainder of a negative number is zero or negative, hence the subtraction below. For
    // -120 the remainders are 0, -2 and -1, stored as 0, 2, 1 and written as -120.
    std::int64_t rest = negative ? value : -value;
    do {
        digits[count++] = static_cast<char>('0' - rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (negative) put('-');
    while (count > 0) put(digits[--count]);
}

void ZoACrashFileWriter::appendDouble(double value) {
    // Below 9.0e15 the whole part is exact in a double and fits the 64-bit integer used below.
    if (!std::isfinite(value) || std::fabs(value) >= 9.0e15) {
        // Not a time any record holds; keep the file readable.
        append("0.0");
        return;
    }
    // Zero is excluded so that a negative zero is written as "0.0".
    if (std::signbit(value) && value != 0) {
        put('-');
        value = -value;
    }
    const double whole = std::trunc(value);
    auto micro = static_cast<std::int64_t>(std::llround((value - whole) * 1e6));
    auto wholeNumber = static_cast<std::int64_t>(whole);
    // Rounding can fill the fraction up to a full unit: 2.9999997 gives 1000000 millionths, which
    // carry over and make "3.0".
    if (micro >= 1000000) {
        micro -= 1000000;
        ++wholeNumber;
    }
    appendDecimal(wholeNumber);
    if (micro == 0) {
        append(".0");
        return;
    }
    put('.');
    // Working down from the highest place keeps leading zeros: 12.05 has 50000 millionths and
    // becomes "12.050000".
    for (std::int64_t scale = 100000; scale > 0; scale /= 10) {
        put(static_cast<char>('0' + (micro / scale) % 10));
    }
}

// After the first failure nothing more is written, though the buffer is still emptied, so the file
// gets no later bytes behind a gap.
bool ZoACrashFileWriter::flush() {
    if (used_ > 0 && !failed_ && !file_.write(buffer_, used_)) failed_ = true;
    used_ = 0;
    return !failed_;
}
