#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/Dates.h"

using platform::Calendar;
using platform::CalendarUnit;
using platform::Date;
using platform::DateComponents;
using platform::DateFormatter;
using platform::DatesError;
using platform::DateStyle;
using platform::TimeZone;

namespace {

// 2023-11-14 22:13:20 UTC, a Tuesday; 2023-11-15 06:13:20 in Shanghai, a Wednesday.
constexpr Date kInstant{1'700'000'000};
// Wed, 21 Oct 2015 07:28:00 GMT.
constexpr Date kHttpInstant{1'445'412'480};

TimeZone zone(const char* name) {
    auto z = TimeZone::named(name);
    EXPECT_TRUE(z.has_value()) << name;
    return z.value_or(TimeZone::utc());
}

bool isDatesError(const platform::Error& e, DatesError code) {
    return e.domain() == platform::kDatesErrorDomain && e.code() == static_cast<std::int64_t>(code);
}

// Tests that move the local zone put it back.
class LocalZone : public ::testing::Test {
protected:
    void TearDown() override { platform::setDefaultTimeZone(""); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Time zones

TEST(TimeZone, NamedZonesAndOffsets) {
    const TimeZone shanghai = zone("Asia/Shanghai");
    EXPECT_EQ(shanghai.identifier(), "Asia/Shanghai");
    EXPECT_EQ(shanghai.secondsFromGmt(kInstant), 8 * 3600);
    EXPECT_FALSE(shanghai.isDaylightSavingTime(kInstant));
    EXPECT_EQ(TimeZone::utc().secondsFromGmt(kInstant), 0);

    // Daylight saving shows in the offset and the flag.
    const TimeZone newYork = zone("America/New_York");
    const Date july{1'689'422'400};    // 2023-07-15 12:00 UTC
    const Date january{1'673'784'000};  // 2023-01-15 12:00 UTC
    EXPECT_EQ(newYork.secondsFromGmt(july), -4 * 3600);
    EXPECT_TRUE(newYork.isDaylightSavingTime(july));
    EXPECT_EQ(newYork.secondsFromGmt(january), -5 * 3600);
    EXPECT_FALSE(newYork.isDaylightSavingTime(january));

    EXPECT_FALSE(TimeZone::named("Nowhere/Special").has_value());
    EXPECT_FALSE(TimeZone::named("").has_value());

    const TimeZone fixed = TimeZone::withSecondsFromGmt(-(8 * 3600 + 30 * 60));
    EXPECT_EQ(fixed.identifier(), "GMT-08:30");
    EXPECT_EQ(fixed.secondsFromGmt(kInstant), -(8 * 3600 + 30 * 60));
    EXPECT_EQ(TimeZone::withSecondsFromGmt(0).secondsFromGmt(kInstant), 0);
    // A fixed zone's name is itself a known identifier.
    EXPECT_EQ(TimeZone::named("GMT+08:00")->secondsFromGmt(kInstant), 8 * 3600);
}

TEST_F(LocalZone, DefaultZoneReplacesTheEnvironmentsForOurCode) {
    ASSERT_TRUE(platform::setDefaultTimeZone("Asia/Shanghai"));
    EXPECT_EQ(TimeZone::local().identifier(), "Asia/Shanghai");
    // Calendars and formatters made without a zone follow it.
    EXPECT_EQ(Calendar().components(kInstant).hour, 6);
    const DateFormatter noZone("HH:mm");
    EXPECT_EQ(noZone.format(kInstant), "06:13");

    // ...even when the formatter was made before the change.
    ASSERT_TRUE(platform::setDefaultTimeZone("UTC"));
    EXPECT_EQ(noZone.format(kInstant), "22:13");

    // An unknown name changes nothing.
    EXPECT_FALSE(platform::setDefaultTimeZone("Nowhere/Special"));
    EXPECT_EQ(TimeZone::local().identifier(), "UTC");

    // The empty name gives the environment's zone back.
    ASSERT_TRUE(platform::setDefaultTimeZone(""));
    EXPECT_FALSE(TimeZone::local().identifier().empty());
}

// The environment's zone is read once per process, so each case runs in a
// fresh child process that sets TZ before anything asks for the local zone.
TEST(TimeZoneDeathTest, LocalZoneComesFromTz) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto localWith = [](const char* tz) {
        ::setenv("TZ", tz, 1);
        std::fprintf(stderr, "local=%s\n", TimeZone::local().identifier().c_str());
        std::exit(0);
    };
    EXPECT_EXIT(localWith("Asia/Shanghai"), ::testing::ExitedWithCode(0), "local=Asia/Shanghai");
    // The leading colon of the POSIX form is allowed.
    EXPECT_EXIT(localWith(":America/New_York"), ::testing::ExitedWithCode(0), "local=America/New_York");
    // A name the database does not know falls back to the system's zone,
    // which is still a zone.
    EXPECT_EXIT(localWith("Nowhere/Special"), ::testing::ExitedWithCode(0), "local=[A-Za-z]");
}

// ---------------------------------------------------------------------------
// Calendar fields

TEST(Calendar, FieldsOfAFixedInstantInTwoZones) {
    struct Case {
        const char* zone;
        DateComponents expected;
    } cases[] = {
        {"UTC",
         {.era = 1, .year = 2023, .month = 11, .day = 14, .hour = 22, .minute = 13, .second = 20,
          .millisecond = 0, .weekday = 3, .weekdayOrdinal = 2, .dayOfYear = 318, .weekOfYear = 46,
          .weekOfMonth = 3, .yearForWeekOfYear = 2023}},
        {"Asia/Shanghai",
         {.era = 1, .year = 2023, .month = 11, .day = 15, .hour = 6, .minute = 13, .second = 20,
          .millisecond = 0, .weekday = 4, .weekdayOrdinal = 3, .dayOfYear = 319, .weekOfYear = 46,
          .weekOfMonth = 3, .yearForWeekOfYear = 2023}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Calendar(zone(c.zone)).components(kInstant), c.expected) << c.zone;
    }
    // The epoch, with its milliseconds.
    const DateComponents epoch = Calendar(TimeZone::utc()).components(Date{0.25});
    EXPECT_EQ(epoch.year, 1970);
    EXPECT_EQ(epoch.weekday, 5);  // Thursday
    EXPECT_EQ(epoch.millisecond, 250);
    EXPECT_EQ(Calendar(zone("Asia/Shanghai")).components(Date{0}).hour, 8);
}

TEST(Calendar, WeekRulesDecideWeekOfYear) {
    const Date newYear2021{1'609'459'200};  // Friday 1 January 2021, UTC
    // Sunday-first weeks where the week holding 1 January is week 1.
    const auto us = Calendar(TimeZone::utc()).components(newYear2021);
    EXPECT_EQ(us.weekOfYear, 1);
    EXPECT_EQ(us.yearForWeekOfYear, 2021);
    // Monday-first weeks that need four days: still the last week of 2020.
    const auto iso = Calendar(TimeZone::utc(), 2, 4).components(newYear2021);
    EXPECT_EQ(iso.weekOfYear, 53);
    EXPECT_EQ(iso.yearForWeekOfYear, 2020);
}

TEST(Calendar, DatesFromFieldsInAZone) {
    const Calendar shanghai(zone("Asia/Shanghai"));
    auto d = shanghai.date({.year = 2023, .month = 11, .day = 15, .hour = 6, .minute = 13, .second = 20});
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, kInstant);
    // Reading the fields back and changing the time of day keeps the day.
    DateComponents c = shanghai.components(kInstant);
    c.hour = 17;
    c.minute = 30;
    c.second = 0;
    EXPECT_EQ(shanghai.date(c)->secondsSince1970, 1'700'040'600);  // 2023-11-15 09:30 UTC

    const Calendar utc(TimeZone::utc());
    struct Case {
        DateComponents fields;
        double expected;
    } rolls[] = {
        // Month 13 is January of the next year.
        {{.year = 2023, .month = 13, .day = 1}, 1'704'067'200},
        // Day 0 is the last day of the month before: 29 February 2016.
        {{.year = 2016, .month = 3, .day = 0, .hour = 12}, 1'456'747'200},
        // Hour 24 is the next day's midnight.
        {{.year = 2021, .month = 1, .day = 0, .hour = 24}, 1'609'459'200},
        {{.year = 2021, .month = 1, .day = 1, .millisecond = 500}, 1'609'459'200.5},
    };
    for (const auto& r : rolls) {
        auto made = utc.date(r.fields);
        ASSERT_TRUE(made.ok());
        EXPECT_EQ(made->secondsSince1970, r.expected);
    }

    // 02:30 on the morning New York skips to daylight saving time is taken as
    // 02:30 standard time, i.e. 07:30 UTC.
    const Calendar newYork(zone("America/New_York"));
    auto gap = newYork.date({.year = 2023, .month = 3, .day = 12, .hour = 2, .minute = 30});
    ASSERT_TRUE(gap.ok());
    EXPECT_EQ(gap->secondsSince1970, 1'678'606'200);
}

TEST(Calendar, ArithmeticKeepsCalendarSense) {
    const Calendar utc(TimeZone::utc());
    const Date jan31{1'706'673'600};  // 2024-01-31 04:00 UTC
    // One month after 31 January is the last day of February (a leap year).
    auto feb = utc.adding(CalendarUnit::Month, 1, jan31);
    ASSERT_TRUE(feb.ok());
    EXPECT_EQ(utc.components(*feb).month, 2);
    EXPECT_EQ(utc.components(*feb).day, 29);
    EXPECT_EQ(utc.components(*feb).hour, 4);

    EXPECT_EQ(utc.adding(CalendarUnit::Day, -1, jan31)->secondsSince1970, jan31.secondsSince1970 - 86400);
    EXPECT_EQ(utc.adding(CalendarUnit::Week, 2, jan31)->secondsSince1970, jan31.secondsSince1970 + 14 * 86400);
    EXPECT_EQ(utc.adding(CalendarUnit::Year, 1, jan31)->secondsSince1970, 1'738'296'000);
    EXPECT_EQ(utc.adding(CalendarUnit::Hour, 3, jan31)->secondsSince1970, jan31.secondsSince1970 + 3 * 3600);

    // A calendar day across the spring change in New York is 23 hours long.
    const Calendar newYork(zone("America/New_York"));
    const Date noonBefore{1'678'554'000};  // 2023-03-11 12:00 EST
    EXPECT_EQ(newYork.adding(CalendarUnit::Day, 1, noonBefore)->secondsSince1970,
              noonBefore.secondsSince1970 + 82'800);

    // Whole units between two instants, negative backwards.
    const Date later{jan31.secondsSince1970 + 20 * 86400 + 3600};
    EXPECT_EQ(*utc.difference(CalendarUnit::Week, jan31, later), 2);
    EXPECT_EQ(*utc.difference(CalendarUnit::Week, later, jan31), -2);
    EXPECT_EQ(*utc.difference(CalendarUnit::Day, jan31, later), 20);
    EXPECT_EQ(*utc.difference(CalendarUnit::Month, jan31, later), 0);
    EXPECT_EQ(*utc.difference(CalendarUnit::Hour, jan31, later), 481);

    // Adding to an instant that is not a number is an error, not a crash.
    auto bad = utc.adding(CalendarUnit::Day, 1, Date{std::nan("")});
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(isDatesError(bad.error(), DatesError::OutOfRange));
}

TEST(Calendar, SameDayAndStartOfDayDependOnTheZone) {
    // 2023-11-14 22:13:20 UTC and 2023-11-14 19:26:40 UTC.
    const Date evening{1'699'990'000};
    EXPECT_TRUE(Calendar(TimeZone::utc()).isSameDay(kInstant, evening));
    // In Shanghai the first is already 15 November, the second still the 15th at 03:26.
    EXPECT_TRUE(Calendar(zone("Asia/Shanghai")).isSameDay(kInstant, evening));
    const Date earlier{1'699'950'000};  // 2023-11-14 08:20 UTC, 16:20 in Shanghai
    EXPECT_TRUE(Calendar(TimeZone::utc()).isSameDay(kInstant, earlier));
    EXPECT_FALSE(Calendar(zone("Asia/Shanghai")).isSameDay(kInstant, earlier));

    EXPECT_EQ(Calendar(TimeZone::utc()).startOfDay(kInstant).secondsSince1970, 1'699'920'000);
    EXPECT_EQ(Calendar(zone("Asia/Shanghai")).startOfDay(kInstant).secondsSince1970, 1'699'977'600);
}

// ---------------------------------------------------------------------------
// Formatting and parsing

TEST(DateFormatter, PatternsInZonesAndLocales) {
    const TimeZone utc = TimeZone::utc();
    const TimeZone shanghai = zone("Asia/Shanghai");
    struct Case {
        const char* pattern;
        const char* locale;
        TimeZone zone;
        Date date;
        const char* expected;
    } cases[] = {
        {"yyyy-MM-dd HH:mm:ss", platform::kPosixLocale, utc, kInstant, "2023-11-14 22:13:20"},
        {"yyyy-MM-dd HH:mm:ss", platform::kPosixLocale, shanghai, kInstant, "2023-11-15 06:13:20"},
        {"EEE, dd MMM yyyy HH:mm:ss zzz", platform::kPosixLocale, shanghai, kInstant,
         "Wed, 15 Nov 2023 06:13:20 GMT+8"},
        {"EEE, dd MMM yyyy HH:mm:ss zzz", "en_US", zone("GMT"), kHttpInstant, "Wed, 21 Oct 2015 07:28:00 GMT"},
        // Quoted text is literal.
        {"yyyy'-'MM'-'dd'T'HH':'mm':'ss'Z'", "zh-Hans", utc, Date{0}, "1970-01-01T00:00:00Z"},
        // Letters outside ASCII are literal too.
        {"M月d日", "zh_Hans", shanghai, kInstant, "11月15日"},
        // A 12-hour clock without the AM/PM mark.
        {" hh:mm", platform::kPosixLocale, utc, kInstant, " 10:13"},
        {"MM-dd", platform::kPosixLocale, shanghai, kInstant, "11-15"},
        {"M/d", platform::kPosixLocale, utc, Date{1'704'067'200}, "1/1"},
        {"SSS", platform::kPosixLocale, utc, Date{0.125}, "125"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DateFormatter(c.pattern, c.locale, c.zone).format(c.date), c.expected) << c.pattern;
    }
    EXPECT_EQ(platform::formatDate(kInstant, "HH:mm", shanghai), "06:13");
}

TEST(DateFormatter, LocaleStyles) {
    const auto shortTime = DateFormatter::withStyles(DateStyle::None, DateStyle::Short, "en_US", TimeZone::utc());
    EXPECT_FALSE(shortTime.pattern().empty());
    const std::string text = shortTime.format(kInstant);
    EXPECT_NE(text.find("10:13"), std::string::npos) << text;
    EXPECT_NE(text.find("PM"), std::string::npos) << text;

    const auto shortDate = DateFormatter::withStyles(DateStyle::Short, DateStyle::None, "en_US", TimeZone::utc());
    EXPECT_EQ(shortDate.format(kInstant), "11/14/23");

    // No styles at all formats nothing.
    EXPECT_EQ(DateFormatter::withStyles(DateStyle::None, DateStyle::None).format(kInstant), "");
}

TEST(DateFormatter, HttpDateHeader) {
    auto parsed = platform::parseHttpDate("Wed, 21 Oct 2015 07:28:00 GMT");
    ASSERT_TRUE(parsed.ok()) << parsed.error().description();
    EXPECT_EQ(*parsed, kHttpInstant);
    EXPECT_EQ(platform::formatHttpDate(kHttpInstant), "Wed, 21 Oct 2015 07:28:00 GMT");
    // The header's zone wins over the formatter's.
    auto viaShanghai = platform::parseDate("Wed, 21 Oct 2015 07:28:00 GMT", "EEE, dd MMM yyyy HH:mm:ss zzz",
                                           zone("Asia/Shanghai"), "en_US");
    ASSERT_TRUE(viaShanghai.ok());
    EXPECT_EQ(*viaShanghai, kHttpInstant);
}

TEST(DateFormatter, ParsingTakesTheFormattersZoneAndChecksTheWholeText) {
    auto local = platform::parseDate("2023-11-15 06:13:20", "yyyy-MM-dd HH:mm:ss", zone("Asia/Shanghai"));
    ASSERT_TRUE(local.ok());
    EXPECT_EQ(*local, kInstant);
    auto jan1 = platform::parseDate("2021/1/1", "yyyy/MM/dd", TimeZone::utc());
    ASSERT_TRUE(jan1.ok());
    EXPECT_EQ(jan1->secondsSince1970, 1'609'459'200);

    const char* bad[] = {
        "",
        "Wed, 21 Oct 2015 07:28:00",           // no zone
        "Wed, 21 Oct 2015 07:28:00 GMT junk",  // more than the pattern
        "21 Oct 2015 07:28:00 GMT",
        "Wed, 31 Apr 2015 07:28:00 GMT",  // no such day
        "Wed, 21 Oct 2015 25:28:00 GMT",
    };
    for (const char* text : bad) {
        auto out = platform::parseHttpDate(text);
        ASSERT_FALSE(out.ok()) << text;
        EXPECT_TRUE(isDatesError(out.error(), DatesError::UnparsableDate)) << text;
    }
}

TEST(DateFormatter, UnusablePatternsAndDates) {
    // A letter that is no date field is refused rather than guessed at.
    const DateFormatter broken("yyyy-MM-dd jjj", platform::kPosixLocale, TimeZone::utc());
    EXPECT_EQ(broken.format(kInstant), "");
    auto parsed = broken.parse("2023-11-14 x");
    ASSERT_FALSE(parsed.ok());
    EXPECT_TRUE(isDatesError(parsed.error(), DatesError::InvalidPattern));
    // An instant that is not a number formats as nothing.
    EXPECT_EQ(DateFormatter("yyyy", platform::kPosixLocale, TimeZone::utc()).format(Date{std::nan("")}), "");
}

TEST(DateFormatter, OneFormatterAndCalendarSharedByManyThreads) {
    const DateFormatter shared("EEE, dd MMM yyyy HH:mm:ss zzz", platform::kPosixLocale, zone("Asia/Shanghai"));
    const Calendar calendar(zone("Asia/Shanghai"));
    std::vector<Date> dates;
    std::vector<std::string> texts;
    std::vector<DateComponents> fields;
    for (int k = 0; k < 50; ++k) {
        dates.push_back(Date{kInstant.secondsSince1970 + k * 86'407.0});
        texts.push_back(shared.format(dates.back()));
        fields.push_back(calendar.components(dates.back()));
    }

    std::vector<int> mismatches(6, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (std::size_t k = 0; k < dates.size(); ++k) {
                    if (shared.format(dates[k]) != texts[k]) ++mismatches[t];
                    auto back = shared.parse(texts[k]);
                    if (!back.ok() || *back != dates[k]) ++mismatches[t];
                    if (calendar.components(dates[k]) != fields[k]) ++mismatches[t];
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}
