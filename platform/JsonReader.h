#pragma once

// The platform's JSON reader: reads a whole text (RFC 8259, strict: no
// comments, no trailing commas, nothing after the value but blanks up to the
// text's end or a NUL byte; a UTF-8 byte-order mark in front is skipped) and hands what it reads, in the text's
// order, to an `Events` object:
//   null(), boolean(bool), integer(int64_t), unsignedInteger(uint64_t),
//   floating(double), string(std::string_view), key(std::string_view),
//   startObject(), endObject(), startArray(), endArray()
// each answering false to stop the reading (then read() answers false too).
// The views handed over are good only for the call.
//
// It works on the text in place: a string without escapes is handed over as
// a view of the text, found a word at a time; a number is read where it is.
// Strings must be well-formed UTF-8 and hold no control characters; \u
// escapes of surrogate pairs are joined, lone surrogates are an error. An
// integer that fits 64 bits (signed when negative) stays an integer; any
// other number is read as the nearest double, and one beyond a double's
// range is an error.
//
// Internal to the platform: included by Value.cpp only.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform::json {

template <typename Events>
class Reader {
public:
    Reader(std::string_view text, Events& events)
        : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()), events_(events) {}

    bool read() {
        // A byte-order mark is skipped; a broken one is an error.
        if (p_ != end_ && *p_ == 0xEF) {
            if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF) return false;
            p_ += 3;
        }
        // Containers open, innermost last: true for an object.
        std::vector<bool> open;
        skipBlanks();
    value:
        if (p_ == end_) return false;
        switch (*p_) {
            case '{':
                ++p_;
                if (!events_.startObject()) return false;
                skipBlanks();
                if (p_ != end_ && *p_ == '}') {
                    ++p_;
                    if (!events_.endObject()) return false;
                    goto after;
                }
                open.push_back(true);
                if (!readKey()) return false;
                goto value;
            case '[':
                ++p_;
                if (!events_.startArray()) return false;
                skipBlanks();
                if (p_ != end_ && *p_ == ']') {
                    ++p_;
                    if (!events_.endArray()) return false;
                    goto after;
                }
                open.push_back(false);
                goto value;
            case '"':
                ++p_;
                if (!readString(false)) return false;
                goto after;
            case 't':
                if (!literal("true") || !events_.boolean(true)) return false;
                goto after;
            case 'f':
                if (!literal("false") || !events_.boolean(false)) return false;
                goto after;
            case 'n':
                if (!literal("null") || !events_.null()) return false;
                goto after;
            default:
                if (!readNumber()) return false;
                goto after;
        }
    after:
        skipBlanks();
        // A NUL byte ends the text: what follows it is not read (replies
        // padded with zero bytes read as their text).
        if (open.empty()) return p_ == end_ || *p_ == '\0';
        if (p_ == end_) return false;
        if (*p_ == ',') {
            ++p_;
            skipBlanks();
            if (open.back() && !readKey()) return false;
            goto value;
        }
        if (*p_ == (open.back() ? '}' : ']')) {
            ++p_;
            const bool object = open.back();
            open.pop_back();
            if (!(object ? events_.endObject() : events_.endArray())) return false;
            goto after;
        }
        return false;
    }

private:
    static constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    static constexpr std::uint64_t kHighs = 0x8080808080808080ull;

    void skipBlanks() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool literal(const char* word) {
        const std::size_t n = std::strlen(word);
        if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }

    // A key, its colon and the blanks up to its value; at the key's quote.
    bool readKey() {
        if (p_ == end_ || *p_ != '"') return false;
        ++p_;
        if (!readString(true)) return false;
        skipBlanks();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        skipBlanks();
        return true;
    }

    // Whether any of the 8 bytes at `at` ends a plain run of a string: a
    // quote, a backslash, a control character or a byte of a multi-byte
    // sequence.
    static bool wordNeedsLook(const unsigned char* at) {
        std::uint64_t w;
        std::memcpy(&w, at, sizeof w);
        const std::uint64_t quote = w ^ (kOnes * '"');
        const std::uint64_t backslash = w ^ (kOnes * '\\');
        const std::uint64_t special = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                      (w - kOnes * 0x20) | w;
        return (special & kHighs) != 0;
    }

    // The string after its opening quote, up to and past its closing quote.
    bool readString(bool isKey) {
        const unsigned char* start = p_;
        // The plain part first, straight from the text.
        if (!skipPlain()) return false;
        if (*p_ == '"') {
            const std::string_view text(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
            ++p_;
            return isKey ? events_.key(text) : events_.string(text);
        }
        // Escapes: the string is written out.
        scratch_.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
        for (;;) {
            if (*p_ == '"') {
                ++p_;
                return isKey ? events_.key(scratch_) : events_.string(scratch_);
            }
            // A backslash.
            ++p_;
            if (p_ == end_) return false;
            switch (*p_++) {
                case '"': scratch_ += '"'; break;
                case '\\': scratch_ += '\\'; break;
                case '/': scratch_ += '/'; break;
                case 'b': scratch_ += '\b'; break;
                case 'f': scratch_ += '\f'; break;
                case 'n': scratch_ += '\n'; break;
                case 'r': scratch_ += '\r'; break;
                case 't': scratch_ += '\t'; break;
                case 'u':
                    if (!readEscapedCodePoint()) return false;
                    break;
                default:
                    return false;
            }
            const unsigned char* from = p_;
            if (!skipPlain()) return false;
            scratch_.append(reinterpret_cast<const char*>(from), static_cast<std::size_t>(p_ - from));
        }
    }

    // Moves past plain characters and well-formed multi-byte sequences, to
    // the next quote or backslash; false at a control character, a broken
    // sequence or the end of the text.
    bool skipPlain() {
        for (;;) {
            while (end_ - p_ >= 8 && !wordNeedsLook(p_)) p_ += 8;
            if (p_ == end_) return false;
            const unsigned char c = *p_;
            if (c == '"' || c == '\\') return true;
            if (c < 0x20) return false;
            if (c < 0x80) {
                ++p_;
                continue;
            }
            if (!skipSequence()) return false;
        }
    }

    // One well-formed UTF-8 sequence of two to four bytes (no overlong forms,
    // no surrogates, nothing beyond U+10FFFF).
    bool skipSequence() {
        const unsigned char c = *p_;
        unsigned char low = 0x80, high = 0xBF;
        int more;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (end_ - p_ <= more) return false;
        if (p_[1] < low || p_[1] > high) return false;
        for (int k = 2; k <= more; ++k) {
            if (p_[k] < 0x80 || p_[k] > 0xBF) return false;
        }
        p_ += more + 1;
        return true;
    }

    // Four hex digits; -1 when they are not.
    int hex4() {
        if (end_ - p_ < 4) return -1;
        int value = 0;
        for (int k = 0; k < 4; ++k) {
            const unsigned char c = p_[k];
            int digit;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            else return -1;
            value = value * 16 + digit;
        }
        p_ += 4;
        return value;
    }

    // After "\u": the code point, joined with its low surrogate's escape when
    // it is a high one, written as UTF-8.
    bool readEscapedCodePoint() {
        int unit = hex4();
        if (unit < 0) return false;
        std::uint32_t cp = static_cast<std::uint32_t>(unit);
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            const int second = hex4();
            if (second < 0xDC00 || second > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
        }
        if (cp < 0x80) {
            scratch_ += static_cast<char>(cp);
        } else if (cp < 0x800) {
            scratch_ += static_cast<char>(0xC0 | (cp >> 6));
            scratch_ += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            scratch_ += static_cast<char>(0xE0 | (cp >> 12));
            scratch_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            scratch_ += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            scratch_ += static_cast<char>(0xF0 | (cp >> 18));
            scratch_ += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            scratch_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            scratch_ += static_cast<char>(0x80 | (cp & 0x3F));
        }
        return true;
    }

    static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool readNumber() {
        const unsigned char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_ || !isDigit(*p_)) return false;
        // The integer part, accumulated while it fits.
        std::uint64_t magnitude = 0;
        bool overflow = false;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && isDigit(*p_)) {
                const unsigned digit = *p_ - '0';
                if (magnitude > (UINT64_MAX - digit) / 10) overflow = true;
                else magnitude = magnitude * 10 + digit;
                ++p_;
            }
        }
        bool integral = true;
        if (p_ != end_ && *p_ == '.') {
            integral = false;
            ++p_;
            if (p_ == end_ || !isDigit(*p_)) return false;
            while (p_ != end_ && isDigit(*p_)) ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !isDigit(*p_)) return false;
            while (p_ != end_ && isDigit(*p_)) ++p_;
        }
        if (integral && !overflow) {
            if (!negative) return events_.unsignedInteger(magnitude);
            if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) {
                return events_.integer(-static_cast<std::int64_t>(magnitude));
            }
            if (magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1) return events_.integer(INT64_MIN);
        }
        double value = 0;
        const auto [ptr, ec] = std::from_chars(reinterpret_cast<const char*>(start),
                                               reinterpret_cast<const char*>(p_), value);
        if (ptr != reinterpret_cast<const char*>(p_)) return false;
        if (ec == std::errc::result_out_of_range) {
            // Too small to tell from zero reads as zero; too large is an
            // error (below).
            value = readOutOfRange(start);
        } else if (ec != std::errc()) {
            return false;
        }
        if (!std::isfinite(value)) return false;
        return events_.floating(value);
    }

    // The double nearest a number that from_chars found out of range: zero
    // (of the number's sign) when it is below a double's range, infinity
    // when it is above. Which one follows from the decimal exponent of its
    // first significant digit.
    double readOutOfRange(const unsigned char* start) const {
        const unsigned char* q = start;
        const bool negative = *q == '-';
        if (negative) ++q;
        long long integerDigits = 0, leadingZeros = 0;
        bool significant = false;
        auto digit = [&](unsigned char c) {
            if (!significant) {
                if (c == '0') ++leadingZeros;
                else significant = true;
            }
        };
        for (; q != p_ && isDigit(*q); ++q) {
            ++integerDigits;
            digit(*q);
        }
        if (q != p_ && *q == '.') {
            for (++q; q != p_ && isDigit(*q); ++q) digit(*q);
        }
        long long exponent = 0;
        bool negativeExponent = false;
        if (q != p_ && (*q == 'e' || *q == 'E')) {
            ++q;
            if (q != p_ && (*q == '+' || *q == '-')) negativeExponent = *q++ == '-';
            for (; q != p_ && isDigit(*q); ++q) {
                if (exponent < 1'000'000'000'000LL) exponent = exponent * 10 + (*q - '0');
            }
        }
        // The number is 0.d... times ten to this power.
        const long long power = integerDigits - leadingZeros + (negativeExponent ? -exponent : exponent);
        const double magnitude = power > 0 ? HUGE_VAL : 0.0;
        return negative ? -magnitude : magnitude;
    }

    const unsigned char* p_;
    const unsigned char* end_;
    Events& events_;
    std::string scratch_;
};

}  // namespace platform::json
