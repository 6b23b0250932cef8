/*
 * Turns instants into calendar fields and back, in the phone's zone or in China Standard Time, and
 * builds day tests and display texts on top of that. The date builders split a reference date into
 * components, overwrite some of them and let the calendar make a date again, falling back to the
 * reference date when it can't. The only state kept between calls is the China zone, built on
 * first use, and one cached calendar behind a mutex, so no call has to come before another.
 */
#include "cloud/QZTimeUtils.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/DeviceFacts.h"

using platform::Calendar;
using platform::Date;
using platform::DateComponents;
using platform::TimeZone;

namespace {

TimeZone beijing() {
    // Built once, on first use. If the system doesn't know the zone name, a fixed offset of 28800
    // s stands in, so callers get a zone either way.
    static const TimeZone zone =
        TimeZone::named(QZTimeUtils::kBeijingTimeZone).value_or(TimeZone::withSecondsFromGmt(8 * 3600));
    return zone;
}

// The calendar of the user's settings: Gregorian in the phone's zone.
Calendar currentCalendar() { return Calendar(TimeZone::local()); }

// The date of `components` in `calendar`, or `fallback` when the calendar
// can't represent it.
Date dateOr(const Calendar& calendar, const DateComponents& components, Date fallback) {
    auto d = calendar.date(components);
    return d ? *d : fallback;
}

Date nowDate() { return Date{platform::now()}; }

void writeOut(int* out, int value) {
    if (out) *out = value;
}

// Copies the chosen fields only. The era is copied whatever the units are, and milliseconds are
// not carried over.
DateComponents masked(const DateComponents& c, unsigned units) {
    DateComponents out;
    if (units & QZTimeUtils::Year) out.year = c.year;
    if (units & QZTimeUtils::Month) out.month = c.month;
    if (units & QZTimeUtils::Day) out.day = c.day;
    if (units & QZTimeUtils::Hour) out.hour = c.hour;
    if (units & QZTimeUtils::Minute) out.minute = c.minute;
    if (units & QZTimeUtils::Second) out.second = c.second;
    if (units & QZTimeUtils::Weekday) out.weekday = c.weekday;
    if (units & QZTimeUtils::WeekOfYear) out.weekOfYear = c.weekOfYear;
    out.era = c.era;
    return out;
}

}  // namespace

Calendar QZTimeUtils::implicitCalendar() {
    // One shared calendar, kept in step with the phone's zone.
    static std::mutex mutex;
    static std::optional<Calendar> calendar;
    std::lock_guard lock(mutex);
    TimeZone zone = TimeZone::local();
    // The calendar is rebuilt only when there is none yet or the phone's zone has changed since
    // the last call.
    if (!calendar || !(calendar->timeZone() == zone)) calendar.emplace(zone);
    // The copy is made while the lock is still held, so callers work on their own calendar and a
    // later zone change can't alter it under them.
    return *calendar;
}

Date QZTimeUtils::beijingDateWithHour(int hour, int minute, int second, Date refDate) {
    Calendar calendar(beijing());
    // The day is the one in China, not the phone's: for a reference of 1 May 20:00 GMT it is
    // already 2 May there, so 08:00 gives 2 May 00:00 GMT.
    DateComponents c = calendar.components(refDate);
    c.hour = hour;
    c.minute = minute;
    c.second = second;
    c.millisecond = 0;
    return dateOr(calendar, c, refDate);
}

void QZTimeUtils::changeLocalTimeOfHour(int hour, int minute, int second, int* beijingHour,
                                       int* beijingMinute, int* beijingSecond) {
    // Fixes the wall-clock time to an instant on today's local day, then reads that instant in
    // China. With the phone on GMT, 20:00 becomes 04:00; that this is the next day is not
    // reported.
    Date local = dateWithHour(hour, minute, second, std::nullopt, nowDate());
    DateComponents c = componentsWithUnits(kTimeUnits, beijing(), local);
    writeOut(beijingHour, c.hour);
    writeOut(beijingMinute, c.minute);
    writeOut(beijingSecond, c.second);
}

void QZTimeUtils::changeBJTimeOfHour(int hour, int minute, int second, int* localHour,
                                    int* localMinute, int* localSecond) {
    // The reverse path: the instant is set on China's current day and read in the phone's zone.
    // With the phone on GMT, 04:00 becomes 20:00, and the change of day is again not reported.
    Date d = beijingDateWithHour(hour, minute, second, nowDate());
    DateComponents c = componentsWithUnits(kTimeUnits, d);
    writeOut(localHour, c.hour);
    writeOut(localMinute, c.minute);
    writeOut(localSecond, c.second);
}

bool QZTimeUtils::isTimeZone(const TimeZone& a, const TimeZone& b) {
    // One instant serves both zones, since an offset can vary over the year. GMT against China
    // Standard Time compares 0 with 28800 and gives true.
    Date now = nowDate();
    return a.secondsFromGmt(now) < b.secondsFromGmt(now);
}

DateComponents QZTimeUtils::componentsWithUnits(unsigned units, Date date) {
    return masked(implicitCalendar().components(date), units);
}

DateComponents QZTimeUtils::componentsWithUnits(unsigned units,
                                               const std::optional<TimeZone>& zone, Date date) {
    Calendar calendar(zone.value_or(TimeZone::local()));
    return masked(calendar.components(date), units);
}

int QZTimeUtils::monthForDate(Date date) { return implicitCalendar().components(date).month; }

int QZTimeUtils::dayOfMonthForDate(Date date) { return implicitCalendar().components(date).day; }

int QZTimeUtils::weekOfYearForDate(Date date) {
    return implicitCalendar().components(date).weekOfYear;
}

Date QZTimeUtils::dateWithHour(int hour, int minute, int second,
                               const std::optional<TimeZone>& zone, Date refDate) {
    Calendar calendar(zone.value_or(TimeZone::local()));
    DateComponents c = calendar.components(refDate);
    c.hour = hour;
    c.minute = minute;
    c.second = second;
    // Cleared so that the result falls on a whole second whatever the reference date was.
    c.millisecond = 0;
    return dateOr(calendar, c, refDate);
}

Date QZTimeUtils::dateWithMonth(int month, int day, int hour, int minute, int second,
                                const std::optional<TimeZone>& zone, Date refDate) {
    Calendar calendar(zone.value_or(TimeZone::local()));
    DateComponents c = calendar.components(refDate);
    c.month = month;
    c.day = day;
    c.hour = hour;
    c.minute = minute;
    c.second = second;
    c.millisecond = 0;
    return dateOr(calendar, c, refDate);
}

Date QZTimeUtils::yesterdayForDate(Date date) {
    // The calendar makes the step; the fixed 86400 s serves only when it returns nothing, and can
    // be off from a calendar day where clocks change.
    auto d = implicitCalendar().adding(platform::CalendarUnit::Day, -1, date);
    return d ? *d : Date{date.secondsSince1970 - kDay};
}

Date QZTimeUtils::tomorrowForDate(Date date) {
    auto d = implicitCalendar().adding(platform::CalendarUnit::Day, 1, date);
    return d ? *d : Date{date.secondsSince1970 + kDay};
}

Date QZTimeUtils::firstDayOfWeekWhichContainsDate(Date date) {
    Calendar calendar = implicitCalendar();
    int weekday = calendar.components(date).weekday;  // 1 Sunday
    // The step is 0 on a Sunday and negative otherwise: Wednesday is 4, so the date moves by 1 - 4
    // = -3 days.
    auto d = calendar.adding(platform::CalendarUnit::Day, 1 - weekday, date);
    return d ? *d : Date{date.secondsSince1970 - (weekday - 1) * kDay};
}

Date QZTimeUtils::lastDayOfWeekWhichContainsDate(Date date) {
    Calendar calendar = implicitCalendar();
    int weekday = calendar.components(date).weekday;  // 7 Saturday
    // The counterpart step is 0 on a Saturday: Wednesday gives 7 - 4 = 3 days ahead.
    auto d = calendar.adding(platform::CalendarUnit::Day, 7 - weekday, date);
    return d ? *d : Date{date.secondsSince1970 + (7 - weekday) * kDay};
}

Date QZTimeUtils::firstDayOfMonthWhichContainsDate(Date date) {
    Calendar calendar = implicitCalendar();
    DateComponents c = calendar.components(date);
    c.day = 1;
    return dateOr(calendar, c, date);
}

Date QZTimeUtils::lastDayOfMonthWhichContainsDate(Date date) {
    Calendar calendar = implicitCalendar();
    DateComponents c = calendar.components(date);
    // Day 1 exists in every month, whereas keeping 31 while moving from January would ask for 31
    // February. From 15 December 10:00 this reaches 1 January 10:00, and a day less is 31 December
    // 10:00.
    c.day = 1;
    c.month += 1;  // month 13 rolls over into January
    Date next = dateOr(calendar, c, date);
    return Date{next.secondsSince1970 - kDay};
}

bool QZTimeUtils::isDate1(Date a, Date b) { return implicitCalendar().isSameDay(a, b); }

bool QZTimeUtils::isDateInToday(Date date) { return isDate1(date, nowDate()); }

bool QZTimeUtils::isDateInYesterday(Date date) {
    // Moves now by a calendar day, unlike isYesterday, which takes off 86400 s and compares texts.
    return isDate1(date, yesterdayForDate(nowDate()));
}

bool QZTimeUtils::isDateInTomorrow(Date date) { return isDate1(date, tomorrowForDate(nowDate())); }

namespace {

// The calendar-year form of the day, the same on both sides of each test.
std::string dayText(Date date) {
    return platform::formatDate(date, "yyyy/MM/dd", TimeZone::local());
}

// The calendar fields of a date and of now, in the phone's calendar.
std::pair<DateComponents, DateComponents> componentsWithNow(Date date) {
    Calendar calendar = currentCalendar();
    return {calendar.components(date), calendar.components(nowDate())};
}

}  // namespace

bool QZTimeUtils::isToday(Date date) { return dayText(date) == dayText(nowDate()); }

bool QZTimeUtils::isYesterday(Date date) {
    return dayText(date) == dayText(Date{platform::now() - kDay});
}

bool QZTimeUtils::isDayBeforeYesterday(Date date) {
    return dayText(date) == dayText(Date{platform::now() - 2 * kDay});
}

// Weekdays count from 1 for Sunday, so Monday is 2.
bool QZTimeUtils::isMonday(Date date) { return currentCalendar().components(date).weekday == 2; }

bool QZTimeUtils::isThisWeek(Date date) {
    auto [a, b] = componentsWithNow(date);
    return a.year == b.year && a.weekOfYear == b.weekOfYear;
}

bool QZTimeUtils::isLastWeek(Date date) {
    auto [a, b] = componentsWithNow(date);
    return a.year == b.year && a.weekOfYear == b.weekOfYear - 1;
}

bool QZTimeUtils::isThisMonth(Date date) {
    auto [a, b] = componentsWithNow(date);
    return a.year == b.year && a.month == b.month;
}

bool QZTimeUtils::isLastMonth(Date date) {
    auto [a, b] = componentsWithNow(date);
    return a.year == b.year && a.month == b.month - 1;
}

std::string QZTimeUtils::phoneLocale() {
    return platform::DeviceFacts::shared()->localeIdentifier();
}

std::string QZTimeUtils::localizedWord(const char* key) {
    // The key is passed twice, the second time as the text to use when the table has no entry.
    if (auto bundle = platform::Bundle::mainBundle()) return bundle->localizedString(key, key);
    return key;
}

std::string QZTimeUtils::localTimeStringForDate(Date date) {
    return platform::DateFormatter::withStyles(platform::DateStyle::None, platform::DateStyle::Short,
                                               phoneLocale(), TimeZone::local())
        .format(date);
}

std::string QZTimeUtils::localFormattedStringForDate(Date date, std::string_view pattern) {
    return platform::formatDate(date, pattern, TimeZone::local(), phoneLocale());
}

std::string QZTimeUtils::gatewayLogDateString(Date date) {
    std::string prefix;
    // Today has no word of its own here and gets the month and day like older dates.
    if (isYesterday(date)) prefix = localizedWord(kYesterdayKey);
    else if (isDayBeforeYesterday(date)) prefix = localizedWord(kBeforeYesterdayKey);
    else prefix = localFormattedStringForDate(date, "MM-dd");
    return prefix + localFormattedStringForDate(date, " hh:mm");
}

std::string QZTimeUtils::shareMsgListDateString(Date date) {
    // Each test returns at once, so only dates that are none of these three days reach the month
    // and day form.
    if (isToday(date)) return localFormattedStringForDate(date, "hh:mm");
    if (isYesterday(date)) return localizedWord(kYesterdayKey);
    if (isDayBeforeYesterday(date)) return localizedWord(kBeforeYesterdayKey);
    return localFormattedStringForDate(date, "M月d日");
}

std::string QZTimeUtils::weekAgoForDate(Date date) {
    auto weeks = implicitCalendar().difference(platform::CalendarUnit::Week, date, nowDate());
    // The sign is dropped, so dates ahead of now are treated like dates behind it; with no
    // difference available the count is 0.
    int n = weeks ? std::abs(*weeks) : 0;
    if (n == 0) return "本周";
    if (n == 1) return "上周";
    // The range starts at the date itself, not at a Sunday: 10 March gives "3/10-3/16".
    return localFormattedStringForDate(date, "M/d") + "-" +
           localFormattedStringForDate(Date{date.secondsSince1970 + 6 * kDay}, "M/d");
}

int QZTimeUtils::weekDayByYear(int year, int month, int day) {
    // The formula counts January and February as months 13 and 14 of the year before, which puts
    // the leap day at the end of its year.
    if (month == 1 || month == 2) {
        month += 12;
        year -= 1;  // the year before counts, its century included
    }
    int c = year / 100;
    int y = year % 100;
    // For 1 January 2024, month is 13, c is 20 and y is 23: 23 + 5 + 5 - 40 + 36 + 1 - 1 = 29, and
    // 29 % 7 = 1, a Monday.
    int w = y + y / 4 + c / 4 - 2 * c + 26 * (month + 1) / 10 + day - 1;
    // The sum can be negative, and % keeps the sign in C++: 1 March 2000 gives -25, then -4, and
    // adding 7 makes it 3, a Wednesday.
    return ((w % 7) + 7) % 7;
}

Date QZTimeUtils::sundayDateByYear(int year, int weekOfYear) {
    int d = weekDayByYear(year, 1, 1);
    DateComponents c;
    c.year = year;
    Calendar calendar(TimeZone::local());
    Date january1 = dateOr(calendar, c, Date{0});
    // Taking off d days goes back to the Sunday on or before 1 January. For 2024 d is 1, so week 1
    // gives 1 January + 7 - 1 days = 7 January.
    return Date{january1.secondsSince1970 + weekOfYear * kWeek - d * kDay};
}

std::string QZTimeUtils::weekString(Date date) {
    DateComponents c = currentCalendar().components(date);
    // Week numbers start at 1, so this is the Sunday after the date's week; the range is counted
    // back from it. For 3 January 2024 in week 1 it is 7 January, which gives "12/31-1/6".
    Date sunday = sundayDateByYear(c.year, c.weekOfYear);
    Date end{sunday.secondsSince1970 - kDay};
    Date start{end.secondsSince1970 - 6 * kDay};
    return localFormattedStringForDate(start, "M/d") + "-" + localFormattedStringForDate(end, "M/d");
}
