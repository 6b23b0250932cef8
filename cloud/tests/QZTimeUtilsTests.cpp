/*
 * Checks the date helpers against fixed instants whose calendar dates are known. The fixture
 * replaces three process-wide settings, the default time zone, the shared clock and the device
 * facts, so that "now" is noon on a Wednesday in UTC with an English locale, and puts them back
 * afterwards. Tests that need another "now" move the clock before calling a helper. Expected
 * values are mostly offsets in days and hours from that noon.
 */
#include <gtest/gtest.h>

#include "cloud/QZTimeUtils.h"
#include "platform/Clock.h"
#include "platform/DeviceFacts.h"

using platform::Date;
using platform::TimeZone;

namespace {

// 2016-02-10 12:00:00 UTC, a Wednesday.
constexpr double kFeb10Noon = 1455105600;
// Adding this moves a date by exactly one calendar day because the local zone is UTC, which has no
// daylight saving changes.
constexpr double kDay = 86400;

// A fixed local zone, a manual clock and an English phone for one test.
class TimeUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::setDefaultTimeZone("UTC"));
        clock_ = std::make_shared<platform::ManualClock>(kFeb10Noon);
        platform::Clock::setShared(clock_);
        auto facts = std::make_shared<platform::FakeDeviceFacts>();
        facts->localeIdentifierValue = "en_US";
        platform::DeviceFacts::setShared(facts);
    }
    void TearDown() override {
        platform::Clock::setShared(nullptr);
        platform::DeviceFacts::setShared(nullptr);
        platform::setDefaultTimeZone("");
    }
    // Acts on the clock already installed as the shared one, so the next helper that asks for the
    // current time sees the change.
    void setNow(double seconds) { clock_->set(seconds); }

    std::shared_ptr<platform::ManualClock> clock_;
};

Date at(double seconds) { return Date{seconds}; }

}  // namespace

TEST(QZTimeUtilsZeller, WeekdaysByCongruence) {
    // Weekdays count from Sunday as 0. Zeller's congruence treats January and February as months
    // 13 and 14 of the year before, so the dates around 2000-02-29 and the first days of 1900 and
    // 2000 exercise the change of year and century.
    struct Case {
        int year, month, day, weekday;
    } cases[] = {
        {2016, 1, 1, 5}, {2000, 1, 1, 6}, {2000, 3, 1, 3}, {2000, 2, 29, 2},
        {1900, 1, 1, 1}, {2024, 12, 31, 2}, {1970, 1, 1, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QZTimeUtils::weekDayByYear(c.year, c.month, c.day), c.weekday)
            << c.year << "-" << c.month << "-" << c.day;
    }
    // Every day of four years against the calendar's own weekday.
    platform::Calendar utc(TimeZone::utc());
    // Starts at 2000-01-01 00:00 UTC and takes 1464 steps, which covers the 1461 days of 2000 to
    // 2003 and runs on to 3 January 2004.
    for (double t = 946684800; t < 946684800 + 4 * 366 * kDay; t += kDay) {
        auto c = utc.components(Date{t});
        // The calendar numbers Sunday as 1 and the helper numbers it 0, hence the subtraction.
        ASSERT_EQ(QZTimeUtils::weekDayByYear(c.year, c.month, c.day), c.weekday - 1)
            << c.year << "-" << c.month << "-" << c.day;
    }
}

TEST_F(TimeUtilsTest, ChinaStandardTimeConversions) {
    // Starting from -1, which no time of day contains, shows an out value that was not written.
    int h = -1, m = -1, s = -1;
    QZTimeUtils::changeLocalTimeOfHour(9, 30, 0, &h, &m, &s);
    EXPECT_EQ((std::tuple{h, m, s}), (std::tuple{17, 30, 0}));
    QZTimeUtils::changeBJTimeOfHour(17, 30, 0, &h, &m, &s);
    EXPECT_EQ((std::tuple{h, m, s}), (std::tuple{9, 30, 0}));
    QZTimeUtils::changeBJTimeOfHour(17, 30, 15, nullptr, nullptr, &s);  // out values are optional
    EXPECT_EQ(s, 15);

    // Late in the local evening it is already tomorrow in China: China's
    // today is used for that direction.
    setNow(kFeb10Noon + 8 * 3600);  // 20:00 local, 04:00 on 11 February in China
    // On China's date, the 11th, 01:00 is 17:00 UTC on the 10th, five hours after noon. Taking the
    // local date instead would give a result one day earlier.
    Date d = QZTimeUtils::beijingDateWithHour(1, 0, 0, at(platform::now()));
    EXPECT_EQ(d.secondsSince1970, kFeb10Noon + 5 * 3600);  // 17:00 UTC on the 10th
    QZTimeUtils::changeBJTimeOfHour(1, 0, 0, &h, &m, &s);
    EXPECT_EQ((std::tuple{h, m, s}), (std::tuple{17, 0, 0}));
    // 23 + 8 is 31, which wraps to 7. The out values carry no day, so a caller cannot see from
    // them that the date has changed.
    QZTimeUtils::changeLocalTimeOfHour(23, 0, 0, &h, &m, &s);
    EXPECT_EQ((std::tuple{h, m, s}), (std::tuple{7, 0, 0}));

    // The order of the arguments matters: the result is true with UTC before Shanghai and false
    // the other way round, so this is not a test for equal zones.
    EXPECT_TRUE(QZTimeUtils::isTimeZone(TimeZone::utc(), *TimeZone::named("Asia/Shanghai")));
    EXPECT_FALSE(QZTimeUtils::isTimeZone(*TimeZone::named("Asia/Shanghai"), TimeZone::utc()));
}

TEST_F(TimeUtilsTest, DayWeekAndMonthBoundaries) {
    Date feb10 = at(kFeb10Noon);
    // The month and week boundaries keep the time of day of the date passed in: noon goes in and
    // noon comes out, not midnight.
    EXPECT_EQ(QZTimeUtils::lastDayOfMonthWhichContainsDate(feb10).secondsSince1970,
              kFeb10Noon + 19 * kDay);  // 29 February 2016, 12:00
    EXPECT_EQ(QZTimeUtils::firstDayOfMonthWhichContainsDate(feb10).secondsSince1970,
              kFeb10Noon - 9 * kDay);
    EXPECT_EQ(QZTimeUtils::firstDayOfWeekWhichContainsDate(feb10).secondsSince1970,
              kFeb10Noon - 3 * kDay);  // Sunday 7 February
    EXPECT_EQ(QZTimeUtils::lastDayOfWeekWhichContainsDate(feb10).secondsSince1970,
              kFeb10Noon + 3 * kDay);  // Saturday 13 February
    EXPECT_EQ(QZTimeUtils::yesterdayForDate(feb10).secondsSince1970, kFeb10Noon - kDay);
    EXPECT_EQ(QZTimeUtils::tomorrowForDate(feb10).secondsSince1970, kFeb10Noon + kDay);
    EXPECT_EQ(QZTimeUtils::monthForDate(feb10), 2);
    EXPECT_EQ(QZTimeUtils::dayOfMonthForDate(feb10), 10);
    // Weeks start on Sunday and week 1 is the one containing 1 January, here 27 December to 2
    // January. That makes 7 to 13 February week 7; ISO numbering would say 6.
    EXPECT_EQ(QZTimeUtils::weekOfYearForDate(feb10), 7);

    auto c = QZTimeUtils::componentsWithUnits(QZTimeUtils::kTimeUnits, feb10);
    // The day was not asked for, so it reads 1 and not the 10th.
    EXPECT_EQ((std::tuple{c.hour, c.minute, c.second, c.day}), (std::tuple{12, 0, 0, 1}));
    auto shanghai = QZTimeUtils::componentsWithUnits(QZTimeUtils::kDateAndTimeUnits,
                                                     TimeZone::named("Asia/Shanghai"), feb10);
    EXPECT_EQ((std::tuple{shanghai.day, shanghai.hour}), (std::tuple{10, 20}));
    // The hour is set on the day as seen in the given zone: 08:00 on 10 February in Shanghai is
    // 00:00 UTC, twelve hours before noon.
    EXPECT_EQ(QZTimeUtils::dateWithHour(8, 0, 0, TimeZone::named("Asia/Shanghai"), feb10)
                  .secondsSince1970,
              kFeb10Noon - 12 * 3600);
    // The year comes from the base date, and without a zone the default one applies, so this is 1
    // March 2016 at 00:00 UTC.
    EXPECT_EQ(QZTimeUtils::dateWithMonth(3, 1, 0, 0, 0, std::nullopt, feb10).secondsSince1970,
              kFeb10Noon + 19 * kDay + 12 * 3600);
}

TEST_F(TimeUtilsTest, SameDayAndRelativeDayTests) {
    Date march1 = at(1456790400);  // 2016-03-01 00:00 UTC
    Date april1 = at(1459468800);
    // Both dates are the first of a month, so comparing the day number alone would call them the
    // same day.
    EXPECT_FALSE(QZTimeUtils::isDate1(march1, april1));
    EXPECT_TRUE(QZTimeUtils::isDate1(march1, at(1456790400 + kDay - 1)));

    EXPECT_TRUE(QZTimeUtils::isDateInToday(at(kFeb10Noon - 11 * 3600)));
    EXPECT_TRUE(QZTimeUtils::isDateInYesterday(at(kFeb10Noon - kDay)));
    EXPECT_TRUE(QZTimeUtils::isDateInTomorrow(at(kFeb10Noon + kDay)));
    EXPECT_TRUE(QZTimeUtils::isToday(at(kFeb10Noon + 11 * 3600)));
    EXPECT_TRUE(QZTimeUtils::isYesterday(at(kFeb10Noon - kDay - 3600)));
    EXPECT_TRUE(QZTimeUtils::isDayBeforeYesterday(at(kFeb10Noon - 2 * kDay)));
    EXPECT_FALSE(QZTimeUtils::isYesterday(at(kFeb10Noon)));
    EXPECT_TRUE(QZTimeUtils::isMonday(at(kFeb10Noon - 2 * kDay)));
    EXPECT_FALSE(QZTimeUtils::isMonday(at(kFeb10Noon)));

    // The calendar year decides, not the year of the week: 31 December 2015
    // is not "today" on 31 December 2016.
    setNow(1483185600);  // 2016-12-31 12:00
    // 31 December 2015 lies in the week that contains 1 January, so its week-based year is 2016.
    // Compared by that year, the two dates would agree in year, month and day.
    EXPECT_FALSE(QZTimeUtils::isToday(at(1451563200)));  // 2015-12-31 12:00
}

TEST_F(TimeUtilsTest, ThisAndLastWeekAndMonth) {
    EXPECT_TRUE(QZTimeUtils::isThisWeek(at(kFeb10Noon - 3 * kDay)));   // Sunday 7 February
    EXPECT_FALSE(QZTimeUtils::isThisWeek(at(kFeb10Noon - 4 * kDay)));  // Saturday before
    EXPECT_TRUE(QZTimeUtils::isLastWeek(at(kFeb10Noon - 7 * kDay)));
    EXPECT_TRUE(QZTimeUtils::isThisMonth(at(kFeb10Noon - 9 * kDay)));
    EXPECT_TRUE(QZTimeUtils::isLastMonth(at(kFeb10Noon - 20 * kDay)));

    // Across the new year the years differ, so neither counts as "last".
    setNow(1451736000);  // 2016-01-02 12:00, first week of 2016
    // 24 December lies in the week just before the current one and in the month before, yet both
    // answers are false because the years are compared too.
    EXPECT_FALSE(QZTimeUtils::isLastWeek(at(1450958400)));   // 2015-12-24
    EXPECT_FALSE(QZTimeUtils::isLastMonth(at(1450958400)));
}

TEST_F(TimeUtilsTest, DateTexts) {
    Date yesterday1505 = at(kFeb10Noon - kDay + 3 * 3600 + 5 * 60);
    // 15:05 is written as 03:05: these texts use twelve-hour hours with no mark for morning or
    // afternoon.
    EXPECT_EQ(QZTimeUtils::gatewayLogDateString(yesterday1505), "yesterday 03:05");
    EXPECT_EQ(QZTimeUtils::gatewayLogDateString(at(kFeb10Noon - 2 * kDay)), "beforeyesterday 12:00");
    EXPECT_EQ(QZTimeUtils::gatewayLogDateString(at(kFeb10Noon + 3 * 3600 + 5 * 60)), "02-10 03:05");

    EXPECT_EQ(QZTimeUtils::shareMsgListDateString(at(kFeb10Noon + 3 * 3600 + 5 * 60)), "03:05");
    EXPECT_EQ(QZTimeUtils::shareMsgListDateString(yesterday1505), "yesterday");
    EXPECT_EQ(QZTimeUtils::shareMsgListDateString(at(kFeb10Noon - 2 * kDay)), "beforeyesterday");
    EXPECT_EQ(QZTimeUtils::shareMsgListDateString(at(kFeb10Noon - 9 * kDay)), "2月1日");

    EXPECT_EQ(QZTimeUtils::weekAgoForDate(at(kFeb10Noon - 3 * kDay)), "本周");
    EXPECT_EQ(QZTimeUtils::weekAgoForDate(at(kFeb10Noon - 10 * kDay)), "上周");
    // For older dates the range is the seven days starting at the date passed in, Thursday 21
    // January, whereas weekString below runs from the Sunday to the Saturday around its date.
    EXPECT_EQ(QZTimeUtils::weekAgoForDate(at(kFeb10Noon - 20 * kDay)), "1/21-1/27");

    EXPECT_EQ(QZTimeUtils::weekString(at(kFeb10Noon)), "2/7-2/13");
    // Week 0 is the week containing 1 January, so its Sunday can fall in the year before: here 27
    // December 2015, five days earlier.
    EXPECT_EQ(QZTimeUtils::sundayDateByYear(2016, 0).secondsSince1970, 1451606400 - 5 * kDay);
    EXPECT_EQ(QZTimeUtils::localFormattedStringForDate(at(kFeb10Noon), "yyyy-MM-dd HH:mm"),
              "2016-02-10 12:00");
    // Looks for the time alone, since the rest of the text depends on the locale; noon reads 12:00
    // on both twelve-hour and 24-hour clocks.
    EXPECT_NE(QZTimeUtils::localTimeStringForDate(at(kFeb10Noon)).find("12:00"), std::string::npos);
}
