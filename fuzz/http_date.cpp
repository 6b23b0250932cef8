// The HTTP date parser: any text must give a date or an error. A date it
// reads in the years 1 to 9999 (which the four-digit form can show) must
// format and read back to the same instant.

#include <cmath>

#include "fuzz/FuzzSupport.h"
#include "platform/Dates.h"

namespace {
// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr double kFirstFormattable = -62135596800.0;
constexpr double kLastFormattable = 253402300799.0;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = platform::parseHttpDate(fuzz::textOf(data, size));
    if (!parsed) return 0;
    const double seconds = parsed->secondsSince1970;
    fuzz::check(std::isfinite(seconds), "a parsed date is finite");
    if (seconds < kFirstFormattable || seconds > kLastFormattable) return 0;

    const std::string text = platform::formatHttpDate(*parsed);
    auto again = platform::parseHttpDate(text);
    fuzz::check(again.ok(), "a formatted HTTP date reads back");
    fuzz::check(again->secondsSince1970 == seconds, "HTTP date round trip keeps the instant");
    return 0;
}
