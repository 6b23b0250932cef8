#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Text helpers of the widget.
namespace Widget {

// When the text is longer than from + end + 1 characters (counted as UTF-16
// units, as the platform's texts count them), its first `from` characters,
// "..." and its last `end` characters; otherwise the text itself. Negative
// counts count as 0. A cut through a character outside the Basic
// Multilingual Plane leaves U+FFFD in its place.
std::string stringRemoveMiddleFrom(std::string_view text, std::int64_t from, std::int64_t end);

}  // namespace Widget
