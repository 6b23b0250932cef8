/*
 * Folds and compares text byte by byte without consulting the locale; both comparisons go through
 * the same lower-casing, so they agree with each other.
 */
#include "platform/Text.h"

namespace platform {

namespace {

// The arithmetic is done in int, hence the cast: 'G' gives 71 - 65 + 97 = 103, 'g'.
char lowerOf(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upperOf(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = lowerOf(c);
    return out;
}

std::string asciiUpper(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = upperOf(c);
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // Equal lengths also keep b[i] in range below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerOf(a[i]) != lowerOf(b[i])) return false;
    }
    return true;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    // An empty prefix matches every text, even an empty one.
    return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace platform
