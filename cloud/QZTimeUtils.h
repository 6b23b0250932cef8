#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Dates.h"
#include "platform/Value.h"

// Calendar arithmetic and date texts, above all the conversion between the
// phone's wall clock and China Standard Time that device power timers use.
// Every method may be called from any thread.
class QZTimeUtils {
public:
    // China Standard Time.
    static constexpr const char* kBeijingTimeZone = "Asia/Shanghai";
    // Keys of the application's strings table.
    static constexpr const char* kYesterdayKey = "yesterday";
    static constexpr const char* kBeforeYesterdayKey = "beforeyesterday";
    static constexpr double kDay = 86400;
    static constexpr double kWeek = 604800;

    // Sets of calendar fields.
    enum Unit : unsigned {
        Year = 1u << 0,
        Month = 1u << 1,
        Day = 1u << 2,
        Hour = 1u << 3,
        Minute = 1u << 4,
        Second = 1u << 5,
        Weekday = 1u << 6,
        WeekOfYear = 1u << 7,
    };
    static constexpr unsigned kDateAndTimeUnits = Year | Month | Day | Hour | Minute | Second;
    static constexpr unsigned kTimeUnits = Hour | Minute | Second;
    static constexpr unsigned kDayUnits = Year | Month | Day;

    // The shared Gregorian calendar in the phone's time zone.
    static platform::Calendar implicitCalendar();

    // Time-zone conversions.
    // The instant of h:m:s China Standard Time on the China-Standard-Time day
    // of the reference date.
    static platform::Date beijingDateWithHour(int hour, int minute, int second,
                                              platform::Date refDate);
    // The China Standard Time wall clock of today's local h:m:s (each out
    // value optional).
    static void changeLocalTimeOfHour(int hour, int minute, int second, int* beijingHour,
                                      int* beijingMinute, int* beijingSecond);
    // The local wall clock of today's (in China) China Standard Time h:m:s.
    static void changeBJTimeOfHour(int hour, int minute, int second, int* localHour,
                                   int* localMinute, int* localSecond);
    // Whether a's current offset from GMT is smaller than b's.
    static bool isTimeZone(const platform::TimeZone& a, const platform::TimeZone& b);

    // Components and dates. Fields outside `units` are left at their defaults.
    static platform::DateComponents componentsWithUnits(unsigned units, platform::Date date);
    // In a new Gregorian calendar of that zone (the phone's when none).
    static platform::DateComponents componentsWithUnits(
        unsigned units, const std::optional<platform::TimeZone>& zone, platform::Date date);
    static int monthForDate(platform::Date date);
    static int dayOfMonthForDate(platform::Date date);
    static int weekOfYearForDate(platform::Date date);
    // The reference date's calendar day in the zone (the phone's when none) at h:m:s.
    static platform::Date dateWithHour(int hour, int minute, int second,
                                       const std::optional<platform::TimeZone>& zone,
                                       platform::Date refDate);
    // The reference date's year in the zone with the given month, day and time.
    static platform::Date dateWithMonth(int month, int day, int hour, int minute, int second,
                                        const std::optional<platform::TimeZone>& zone,
                                        platform::Date refDate);
    static platform::Date yesterdayForDate(platform::Date date);
    static platform::Date tomorrowForDate(platform::Date date);
    // The Sunday / Saturday of the date's week, at the date's time of day.
    static platform::Date firstDayOfWeekWhichContainsDate(platform::Date date);
    static platform::Date lastDayOfWeekWhichContainsDate(platform::Date date);
    // Day 1 of the date's month at the date's time of day.
    static platform::Date firstDayOfMonthWhichContainsDate(platform::Date date);
    // Day 1 of the next month at the date's time of day, minus 86400 s.
    static platform::Date lastDayOfMonthWhichContainsDate(platform::Date date);

    // Tests.
    static bool isDate1(platform::Date a, platform::Date b);  // same day, implicit calendar
    static bool isDateInToday(platform::Date date);
    static bool isDateInYesterday(platform::Date date);
    static bool isDateInTomorrow(platform::Date date);
    // Compare the "yyyy/MM/dd" texts with now, now - 1 day, now - 2 days.
    static bool isToday(platform::Date date);
    static bool isYesterday(platform::Date date);
    static bool isDayBeforeYesterday(platform::Date date);
    static bool isMonday(platform::Date date);
    static bool isThisWeek(platform::Date date);
    static bool isLastWeek(platform::Date date);
    static bool isThisMonth(platform::Date date);
    static bool isLastMonth(platform::Date date);

    // Texts.
    // The time of day in the short time style of the phone's locale.
    static std::string localTimeStringForDate(platform::Date date);
    // The date formatted with the pattern in the phone's locale and zone.
    static std::string localFormattedStringForDate(platform::Date date, std::string_view pattern);
    // The relative day ("yesterday", "beforeyesterday") or "MM-dd", then " hh:mm".
    static std::string gatewayLogDateString(platform::Date date);
    // "hh:mm" today, the relative day word, else "M月d日".
    static std::string shareMsgListDateString(platform::Date date);
    // "本周" this week, "上周" a week away, else "M/d-M/d" of the date and 6 days on.
    static std::string weekAgoForDate(platform::Date date);
    // Zeller's congruence: 0 Sunday … 6 Saturday.
    static int weekDayByYear(int year, int month, int day);
    // The Sunday on or before 1 January of the year (local midnight), plus
    // the given number of weeks.
    static platform::Date sundayDateByYear(int year, int weekOfYear);
    // The Sunday-to-Saturday range of the date's week, "M/d-M/d".
    static std::string weekString(platform::Date date);

    // The phone's locale for date texts.
    static std::string phoneLocale();
    // The text of a strings-table key, or the key itself.
    static std::string localizedWord(const char* key);
};
