#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Value.h"

namespace platform {

// Errors of this file: domain kDatesErrorDomain, codes below.
inline constexpr const char* kDatesErrorDomain = "platform.dates";

enum class DatesError : std::int64_t {
    UnparsableDate = 1,   // a text that does not match the pattern, wholly
    OutOfRange = 2,       // a date or a field the calendar cannot represent
    InvalidPattern = 3,   // a pattern or locale the formatter cannot use
};

// ---------------------------------------------------------------------------
// Time zones

// A time zone, known by its identifier: an Olson name ("Asia/Shanghai"),
// "UTC" / "GMT", or a fixed offset ("GMT+08:00"). A plain value; the rules
// behind it come from the time-zone database when they are needed.
class TimeZone {
public:
    // The zone our code treats as local: the one setDefaultTimeZone() named,
    // else the one TZ names, else the system's.
    static TimeZone local();
    static TimeZone utc();
    // None for an identifier the database does not know.
    static std::optional<TimeZone> named(std::string_view identifier);
    // A zone fixed at this many seconds east of GMT (rounded to the minute).
    static TimeZone withSecondsFromGmt(int seconds);

    const std::string& identifier() const { return id_; }
    // The offset from GMT in force at that instant, daylight saving included.
    int secondsFromGmt(Date at) const;
    bool isDaylightSavingTime(Date at) const;

    friend bool operator==(const TimeZone&, const TimeZone&) = default;

private:
    explicit TimeZone(std::string id) : id_(std::move(id)) {}
    std::string id_;
};

// Makes `identifier` the local zone of our code in place of TZ and the
// system's, so that a test can fix it without touching the process-wide
// environment. The empty identifier goes back to TZ and the system's zone.
// An unknown identifier is refused (false) and changes nothing.
bool setDefaultTimeZone(std::string_view identifier);

// ---------------------------------------------------------------------------
// Calendars (Gregorian)

// The fields of an instant in a calendar. When a date is made from them only
// era and year to millisecond are read; the others are ignored there.
struct DateComponents {
    int era = 1;  // 0 before the common era, 1 in it
    int year = 1970;
    int month = 1;  // 1 January … 12 December
    int day = 1;    // of the month
    int hour = 0;   // 0 … 23
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    int weekday = 0;         // 1 Sunday … 7 Saturday
    int weekdayOrdinal = 0;  // 1 for the first such weekday of the month, …
    int dayOfYear = 0;       // 1 …
    int weekOfYear = 0;
    int weekOfMonth = 0;
    int yearForWeekOfYear = 0;

    friend bool operator==(const DateComponents&, const DateComponents&) = default;
};

enum class CalendarUnit { Year, Month, Week, Day, Hour, Minute, Second };

// The Gregorian calendar in a time zone, with the week rules of the en_US
// region unless told otherwise (weeks start on Sunday, the week holding 1
// January is week 1). A plain value, usable from any thread.
class Calendar {
public:
    explicit Calendar(TimeZone zone = TimeZone::local(), int firstWeekday = 1,
                      int minimumDaysInFirstWeek = 1);

    const TimeZone& timeZone() const { return zone_; }
    int firstWeekday() const { return firstWeekday_; }
    int minimumDaysInFirstWeek() const { return minimumDaysInFirstWeek_; }

    DateComponents components(Date date) const;

    // The instant that year … millisecond name in this calendar's zone. Fields
    // out of their range roll over (month 13 is January of the next year, day 0
    // the last day of the month before, hour 24 the next day's midnight). A
    // wall-clock time that a daylight-saving jump skips is taken as the time
    // it would be without the jump. An error only when the result is beyond
    // what the calendar can represent.
    Result<Date> date(const DateComponents& components) const;

    // `amount` units after `date` (before it when negative), the smaller
    // fields kept where they exist: 31 January plus one month is the last day
    // of February.
    Result<Date> adding(CalendarUnit unit, int amount, Date date) const;

    // The number of whole units from `from` to `to`; negative when `to` is
    // earlier.
    Result<int> difference(CalendarUnit unit, Date from, Date to) const;

    // Same year, month and day in this calendar.
    bool isSameDay(Date a, Date b) const;
    // The first instant of the date's day.
    Date startOfDay(Date date) const;

private:
    TimeZone zone_;
    int firstWeekday_;
    int minimumDaysInFirstWeek_;
};

// ---------------------------------------------------------------------------
// Formatting and parsing

enum class DateStyle { None, Short, Medium, Long, Full };

inline constexpr const char* kPosixLocale = "en_US_POSIX";

// Formats and parses dates with the platform's date patterns (Unicode date
// field symbols: "yyyy-MM-dd HH:mm:ss", "EEE, dd MMM yyyy HH:mm:ss zzz", text
// in single quotes taken literally) or with a locale's styles. Locales are
// written "en_US_POSIX", "zh_Hans" or "zh-Hans". Without a zone the local one
// is taken at each use (TimeZone::local()).
//
// A plain value: one formatter may be shared and used from several threads at
// once; the objects that do the work are kept per thread.
class DateFormatter {
public:
    explicit DateFormatter(std::string pattern, std::string locale = kPosixLocale,
                           std::optional<TimeZone> zone = std::nullopt);
    static DateFormatter withStyles(DateStyle dateStyle, DateStyle timeStyle,
                                    std::string locale = kPosixLocale,
                                    std::optional<TimeZone> zone = std::nullopt);

    // The pattern in force; for styles, the locale's pattern for them (empty
    // when the locale has none).
    const std::string& pattern() const { return pattern_; }
    const std::string& locale() const { return locale_; }
    const std::optional<TimeZone>& timeZone() const { return zone_; }

    // The empty text when the pattern or locale cannot be used.
    std::string format(Date date) const;
    // The whole text must match the pattern; fields are checked against their
    // ranges (no 31 April). A text without zone takes the formatter's zone.
    Result<Date> parse(std::string_view text) const;

private:
    DateFormatter() = default;
    std::string pattern_;
    std::string locale_;
    std::optional<TimeZone> zone_;
    DateStyle dateStyle_ = DateStyle::None;
    DateStyle timeStyle_ = DateStyle::None;
    bool styled_ = false;
};

// One-call forms of DateFormatter(pattern, locale, zone).format / .parse.
std::string formatDate(Date date, std::string_view pattern, const TimeZone& zone,
                       std::string_view locale = kPosixLocale);
Result<Date> parseDate(std::string_view text, std::string_view pattern, const TimeZone& zone,
                       std::string_view locale = kPosixLocale);

// The HTTP "Date" header's form (RFC 1123: "Wed, 21 Oct 2015 07:28:00 GMT").
std::string formatHttpDate(Date date);
Result<Date> parseHttpDate(std::string_view text);

}  // namespace platform
