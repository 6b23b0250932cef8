/*
 * Formats dates as UTC text, with each overload ending in one shared formatter built on first use.
 * For example, stringFromTTL(0) gives 1970-01-01T00:00:00Z.
 */
#include "diagnostics/ZoAnalyticsSDK/ZoStatDateUtil.h"

#include "platform/Dates.h"

namespace {

// One formatter for the process; it may be used from several threads at once.
const platform::DateFormatter& formatter() {
    static const platform::DateFormatter shared(ZoStatDateUtil::kPattern, ZoStatDateUtil::kLocale,
                                                platform::TimeZone::withSecondsFromGmt(0));
    return shared;
}

}  // namespace

std::string ZoStatDateUtil::stringFromDate(platform::Date date) {
    return formatter().format(date);
}

std::optional<std::string> ZoStatDateUtil::stringFromDate(const platform::Value& date) {
    // asDate yields nothing for a value of another type, so no text is made up for it.
    auto d = date.asDate();
    if (!d) return std::nullopt;
    return stringFromDate(*d);
}

std::string ZoStatDateUtil::stringFromTTL(double secondsSince1970) {
    return stringFromDate(platform::Date{secondsSince1970});
}
