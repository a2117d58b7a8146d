/*
 * Checks the date helpers against a fixed zone and locale. It covers comparing dates by local day
 * or by second, and duration texts and day or month counts. It also covers the start and end of
 * days, weeks and months, and adding calendar units under two month rules. It tests conversion to
 * and from a field record and strings, and readings taken from a test clock. A fixture sets
 * Shanghai time and an en_US locale before each test and restores both after, and local() turns
 * Shanghai wall-clock fields into epoch seconds so expectations read as calendar dates. A derived
 * fixture repeats the boundary checks in zones with 23, 23.5, 24.5 or 25-hour days or a skipped
 * midnight, taking a brute-force search for each day's first second as the reference.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "app/util/NSDate+Additions.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/TimeZone.h"
#include "tests/support/TestSupport.h"

namespace {

using platform::Date;

// 2014-03-04 00:00:00 in Shanghai (UTC+8) is 2014-03-03 16:00:00 UTC.
constexpr double kShanghaiMidnight = 1393862400;

class DateCompareByLocalDay : public ::testing::Test {
 protected:
  // Both settings are process-wide; the expected timestamps from local() and the English month and
  // weekday names below assume them.
  void SetUp() override {
    platform::TimeZone::setDefaultTimeZone(*platform::TimeZone::timeZoneWithName("Asia/Shanghai"));
    platform::Locale::setCurrentLocale(platform::Locale("en_US"));
  }
  // Restores the process defaults so a test that switches zone, as several below do, leaves no
  // trace in later suites.
  void TearDown() override {
    platform::TimeZone::resetDefaultTimeZone();
    platform::Locale::resetCurrentLocale();
  }
};

TEST_F(DateCompareByLocalDay, OrdersByLocalCalendarDay) {
  struct Case {
    double a;
    double b;
    int expected;
  };
  // Each expected value is the sign of a against b by local day: 60 s before kShanghaiMidnight is
  // 23:59 on 3 March and 60 s after is 00:01 on 4 March, so times 120 s apart give -1, while 10:00
  // and 23:59 of one day, almost 14 hours apart, give 0.
  const Case cases[] = {
      {kShanghaiMidnight + 10 * 3600, kShanghaiMidnight + 23 * 3600 + 59 * 60, 0},  // 10:00 and 23:59, one day
      {kShanghaiMidnight, kShanghaiMidnight + 86399, 0},                            // first and last second
      {kShanghaiMidnight - 60, kShanghaiMidnight + 60, -1},                         // 23:59 and 00:01 next day
      {kShanghaiMidnight + 60, kShanghaiMidnight - 60, 1},
      {kShanghaiMidnight + 5, kShanghaiMidnight + 5, 0},
      {kShanghaiMidnight - 400 * 86400, kShanghaiMidnight, -1},  // a year apart
  };
  for (const Case& c : cases) {
    // Prints both timestamps on a failure, since the loop otherwise names no case.
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    EXPECT_EQ(dateCompareByLocalDay(Date{c.a}, Date{c.b}), c.expected);
  }
}

TEST_F(DateCompareByLocalDay, TheDeviceTimeZoneDecidesWhereTheDayEnds) {
  // 15:59 and 16:01 UTC: the same day in GMT, either side of midnight in Shanghai.
  Date before{kShanghaiMidnight - 60};
  Date after{kShanghaiMidnight + 60};
  EXPECT_EQ(dateCompareByLocalDay(before, after), -1);
  // After the switch both instants fall on 3 March in GMT, at 15:59 and 16:01, so the same pair
  // now compares equal; TearDown undoes the switch.
  platform::TimeZone::setDefaultTimeZone(platform::TimeZone::GMT());
  EXPECT_EQ(dateCompareByLocalDay(before, after), 0);
}

// Shanghai local time as seconds since 1970 (no daylight saving there).
double local(int y, int mo, int d, int h = 0, int mi = 0, int sec = 0) {
  // Only the six date and time fields are set and dateFromDateInformation resolves them in the
  // default zone, so a test that switches zone gets that zone's wall time; the optional result is
  // dereferenced unchecked, so each call must name a date that resolves.
  TKDateInformation info;
  info.year = y;
  info.month = mo;
  info.day = d;
  info.hour = h;
  info.minute = mi;
  info.second = sec;
  return dateFromDateInformation(info)->timeIntervalSince1970;
}

using DateOperations = DateCompareByLocalDay;

TEST_F(DateOperations, CompareByDayAgainstCompareTime) {
  struct Case {
    double a, b;
    int byDay, bySecond;
  };
  // The columns differ where the dates share a day: 10:00 against 23:59 is 0 by day but -1 by
  // second, and a lead of only 0.4 s gives 0 by second, so dateCompareTime is expected to ignore
  // fractions of a second.
  const Case cases[] = {
      {local(2016, 2, 10, 10, 0), local(2016, 2, 10, 23, 59), 0, -1},
      {local(2016, 2, 10, 23, 59), local(2016, 2, 11, 0, 1), -1, -1},
      {local(2016, 2, 10, 12, 0, 1), local(2016, 2, 10, 12, 0, 0), 0, 1},
      {local(2016, 2, 10, 12, 0, 0) + 0.4, local(2016, 2, 10, 12, 0, 0), 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dateCompareByLocalDay(Date{c.a}, Date{c.b}), c.byDay);
    EXPECT_EQ(dateCompareTime(Date{c.a}, Date{c.b}), c.bySecond);
  }
}

TEST_F(DateOperations, DurationsAndDayCounts) {
  // The texts count the span in whole minutes, with 59 s reaching one minute and 3599 s one hour;
  // hours and minutes each appear only when nonzero, and a zero span reads "0 hours". For example
  // 3719 s is 61.98 minutes, read as 62, giving "1 hour 2 minutes".
  const std::pair<double, std::string> durations[] = {
      {3599, "1 hour"},           {3659, "1 hour 1 minute"}, {59, "1 minute"},   {0, "0 hours"},
      {7260, "2 hours 1 minute"}, {7199, "2 hours"},         {119, "2 minutes"}, {3719, "1 hour 2 minutes"},
  };
  Date from{kShanghaiMidnight};
  for (const auto& [seconds, text] : durations)
    EXPECT_EQ(getDurationFromDate(from, from.dateByAddingTimeInterval(seconds)), text) << seconds;

  const double day = 86400;
  // 1.5 days gives 2 and 1.4 days gives 1, and swapping the arguments still gives 2, so
  // daysBetweenDate is expected to round to the nearest day and ignore order.
  EXPECT_EQ(daysBetweenDate(from, from.dateByAddingTimeInterval(1.5 * day)), 2);
  EXPECT_EQ(daysBetweenDate(from.dateByAddingTimeInterval(1.5 * day), from), 2);
  EXPECT_EQ(daysBetweenDate(from, from.dateByAddingTimeInterval(1.4 * day)), 1);
  // 24855 is 2147483647 s divided by 86400 s, truncated, the most whole days that fit in 2^31 - 1
  // seconds, so 1e12 s is expected to stop there rather than go negative.
  EXPECT_EQ(daysBetweenDate(from, from.dateByAddingTimeInterval(1e12)), 24855) << "saturated, never wrapped";
  // Unlike daysBetweenDate, 1.9 days counts as 1 here, and the sign follows which date is later:
  // the first argument later gives +1, earlier gives -1.
  EXPECT_EQ(numOfDaysSinceDate(from.dateByAddingTimeInterval(1.9 * day), from), 1);
  EXPECT_EQ(numOfDaysSinceDate(from, from.dateByAddingTimeInterval(1.9 * day)), -1);
  // Month numbers are counted, not elapsed days: 31 January to 1 March 2016 is 32 days but 3 - 1 =
  // 2 months, and March 2017 back to January 2016 is 12 + 2 = 14 whichever comes first.
  EXPECT_EQ(monthsBetweenDate(Date{local(2016, 1, 31)}, Date{local(2016, 3, 1)}), 2);
  EXPECT_EQ(monthsBetweenDate(Date{local(2017, 3, 1)}, Date{local(2016, 1, 31)}), 14);
}

TEST_F(DateOperations, BoundariesOfDaysWeeksAndMonths) {
  // Each day of February 2016, a leap month, at 13:45:10 must map to the same first second of the
  // 1st and last second of the 29th.
  for (int d = 1; d <= 29; ++d) {
    Date date{local(2016, 2, d, 13, 45, 10)};
    EXPECT_EQ(endOfMonth(date).timeIntervalSince1970, local(2016, 2, 29, 23, 59, 59)) << d;
    EXPECT_EQ(beginningOfMonth(date).timeIntervalSince1970, local(2016, 2, 1));
    EXPECT_EQ(monthStartDate(date).timeIntervalSince1970, local(2016, 2, 1));
    EXPECT_EQ(numberOfDaysInMonth(date), 29u);
  }
  EXPECT_EQ(numberOfDaysInMonth(Date{local(2015, 2, 3)}), 28u);
  Date wednesday{local(2016, 3, 2, 15, 30)};  // 2 March 2016 was a Wednesday
  // The expectations make Sunday 1 and Saturday 7, so the week holding Wednesday 2 March runs from
  // Sunday 28 February 00:00 to Saturday 5 March 23:59:59.
  EXPECT_EQ(weekday(wednesday), 4);
  EXPECT_EQ(beginningOfWeek(wednesday).timeIntervalSince1970, local(2016, 2, 28));
  EXPECT_EQ(endOfWeek(wednesday).timeIntervalSince1970, local(2016, 3, 5, 23, 59, 59));
  EXPECT_EQ(beginningOfDay(wednesday).timeIntervalSince1970, local(2016, 3, 2));
  EXPECT_EQ(endOfDay(wednesday).timeIntervalSince1970, local(2016, 3, 2, 23, 59, 59));
  EXPECT_EQ(timelessDate(wednesday), beginningOfDay(wednesday));
  EXPECT_EQ(dateWithoutTime(wednesday), beginningOfDay(wednesday));
  EXPECT_EQ(monthlessDate(wednesday).timeIntervalSince1970, local(2016, 3, 1));
  EXPECT_TRUE(isSameDay(wednesday, beginningOfDay(wednesday)));
  // One second past endOfDay is 00:00 on 3 March, which must no longer count as the same day.
  EXPECT_FALSE(isSameDay(wednesday, endOfDay(wednesday).dateByAddingTimeInterval(1)));
}

TEST_F(DateOperations, BothMonthAdditionRules) {
  struct Case {
    double from;
    long months;
    double runningOver;  // the day number kept at 00:00, running over
    double clamped;      // the time kept, the day clamped
  };
  // Running over keeps the day number and carries the excess past the month's end: 31 January 2015
  // plus a month is 31 February, 3 days past a 28-day February, so 3 March at 00:00, and in leap
  // 2016 it is 2 days past, so 2 March. Clamping stops at the month's last day and keeps 09:30.
  // One month back from 31 March 2016 also reaches 31 February, hence 2 March.
  const Case cases[] = {
      {local(2015, 1, 31, 9, 30), 1, local(2015, 3, 3), local(2015, 2, 28, 9, 30)},
      {local(2016, 1, 31, 9, 30), 1, local(2016, 3, 2), local(2016, 2, 29, 9, 30)},
      {local(2016, 1, 15, 9, 30), 1, local(2016, 2, 15), local(2016, 2, 15, 9, 30)},
      {local(2016, 11, 30, 9, 30), 3, local(2017, 3, 2), local(2017, 2, 28, 9, 30)},
      {local(2016, 3, 31, 9, 30), -1, local(2016, 3, 2), local(2016, 2, 29, 9, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(stringValue(Date{c.from}) + " + " + std::to_string(c.months));
    EXPECT_EQ(dateByAddingMonthsRunningOver(Date{c.from}, c.months).timeIntervalSince1970, c.runningOver);
    EXPECT_EQ(dateByAddingMonthsClamped(Date{c.from}, c.months).timeIntervalSince1970, c.clamped);
  }
  // Subtraction follows the clamped rule, keeping 09:30 and stopping at 29 February.
  EXPECT_EQ(dateBySubtractingMonths(Date{local(2016, 3, 31, 9, 30)}, 1).timeIntervalSince1970,
            local(2016, 2, 29, 9, 30));
  // Year addition clamps too: 2017 has no 29 February, so 28 February.
  EXPECT_EQ(dateByAddingYears(Date{local(2016, 2, 29)}, 1).timeIntervalSince1970, local(2017, 2, 28));
  // The expected 1 March 2017 agrees with 31 January 2017 clamped to 28 February after the month
  // is added, then one day more.
  EXPECT_EQ(dateByAddingDaysMonthsYears(Date{local(2016, 1, 31)}, 1, 1, 1).timeIntervalSince1970, local(2017, 3, 1));
  EXPECT_EQ(dateByAddingDays(Date{local(2016, 2, 28, 8)}, 2).timeIntervalSince1970, local(2016, 3, 1, 8));
  // Hour and minute steps cross the day boundary: 23:00 plus 2 hours and 23:59 plus 2 minutes both
  // land on 29 February, the leap day.
  EXPECT_EQ(dateByAddingHour(Date{local(2016, 2, 28, 23)}, 2).timeIntervalSince1970, local(2016, 2, 29, 1));
  EXPECT_EQ(dateByAddingMinus(Date{local(2016, 2, 28, 23, 59)}, 2).timeIntervalSince1970, local(2016, 2, 29, 0, 1));
}

TEST_F(DateOperations, InformationRecordsAndTexts) {
  Date date{local(2015, 3, 5, 14, 7, 9)};
  TKDateInformation info = dateInformation(date);
  EXPECT_EQ(info, (TKDateInformation{5, 3, 2015, 5, 7, 14, 9}));
  // The description gives month, day and year, then hour:minute:second without zero padding.
  EXPECT_EQ(dateInformationDescriptionWithInformation(info), "3 5 2015 14:7:9");
  // Shanghai is UTC+8, so 14:07 local is 06:07 in GMT.
  EXPECT_EQ(dateInformationWithTimeZone(date, platform::TimeZone::GMT()).hour, 6);
  // Reading the same fields as GMT wall time names an instant 8 hours later than reading them as
  // Shanghai time.
  EXPECT_EQ(*dateFromDateInformation(info, platform::TimeZone::GMT()), date.dateByAddingTimeInterval(8 * 3600));
  info.day = 0;  // rolls back to the last day of February
  EXPECT_EQ(dateFromDateInformation(info)->timeIntervalSince1970, local(2015, 2, 28, 14, 7, 9));

  // 1425535629.25 is 06:07:09.25 UTC, a quarter second after date; the text keeps milliseconds and
  // a Z suffix, and parsing it gives back the exact value.
  EXPECT_EQ(UTCStringWithDateTime(Date{1425535629.25}), "2015-03-05T06:07:09.250Z");
  EXPECT_EQ(UTCDatetimeWithString("2015-03-05T06:07:09.250Z")->timeIntervalSince1970, 1425535629.25);
  // Text that does not parse gives an empty optional rather than a date.
  EXPECT_EQ(UTCDatetimeWithString("yesterday"), std::nullopt);
  // These texts use the default zone, so they show Shanghai wall time; "March" and "Thu" follow
  // the en_US locale.
  EXPECT_EQ(stringValue(date), "2015-03-05 14:07:09");
  EXPECT_EQ(stringWithFormat(date, "yyyy/MM"), "2015/03");
  EXPECT_EQ(monthString(date), "March");
  EXPECT_EQ(yearString(date), "2015");
  EXPECT_EQ(dateStringWithFormat(date, "EEE d MMM"), "Thu 5 Mar");
  // The expected 14:00 shows that only the fields named in the format survive the round trip.
  EXPECT_EQ(dateWithFormat(date, "yyyy-MM-dd HH")->timeIntervalSince1970, local(2015, 3, 5, 14));
  // The result keeps the first argument's calendar day and the second's hour and minute, with its
  // 59 seconds dropped to 0.
  EXPECT_EQ(dateWithDatePart(date, Date{local(2001, 1, 1, 8, 30, 59)})->timeIntervalSince1970,
            local(2015, 3, 5, 8, 30));
}

TEST_F(DateOperations, RelativeToNow) {
  // The test clock fixes the current time, so yesterday, currentMonth and isToday are measured
  // from 10:20:30 on 1 March 2016.
  tollivance_test::clock().setNow(Date{local(2016, 3, 1, 10, 20, 30)});
  // Yesterday keeps the time of day and steps back across the leap day.
  EXPECT_EQ(yesterday().timeIntervalSince1970, local(2016, 2, 29, 10, 20, 30));
  EXPECT_EQ(currentMonth().timeIntervalSince1970, local(2016, 3, 1));
  EXPECT_TRUE(isToday(Date{local(2016, 3, 1, 23, 59)}));
  EXPECT_FALSE(isToday(Date{local(2016, 2, 29, 23, 59)}));
  tollivance_test::clock().setNow(Date{local(2015, 3, 1, 0, 0, 5)});
  // Five seconds past midnight on 1 March 2015, yesterday is 28 February, the last day of a
  // common-year February.
  EXPECT_EQ(yesterday().timeIntervalSince1970, local(2015, 2, 28, 0, 0, 5));
}

// Days, weeks and months around clock changes: 23-, 23.5- and 25-hour days, and days whose
// midnight does not exist (Sao Paulo moved its clocks at 00:00).
class DateOperationsAcrossClockChanges : public DateOperations {
 protected:
  // Local calendar day of a date, as y*10000 + m*100 + d, in the default zone.
  static long dayOf(Date date) {
    TKDateInformation i = dateInformation(date);
    // For example 13 March 2016 becomes 20160313, so equal numbers mean the same local day.
    return static_cast<long>(i.year * 10000 + i.month * 100 + i.day);
  }
  // The first second of the day holding the date, found by stepping back a second at a time
  // from the latest hour boundary of the same day (independent of the calendar's day start).
  static Date firstSecondOfDay(Date date) {
    // Flooring keeps each probe on a whole second so the result can equal the second-aligned
    // boundaries under test; the hourly loop may stop up to an hour late, and at most 3599 single
    // steps close the gap, which covers Lord Howe's half-hour shifts.
    double t = std::floor(date.timeIntervalSince1970);
    const long day = dayOf(Date{t});
    while (dayOf(Date{t - 3600}) == day) t -= 3600;
    while (dayOf(Date{t - 1}) == day) t -= 1;
    return Date{t};
  }
};

TEST_F(DateOperationsAcrossClockChanges, BoundariesAreLocalMidnightsInEveryZone) {
  struct Case {
    const char* zone;
    int y, m, d;
    const char* what;
  };
  const Case cases[] = {
      {"America/New_York", 2016, 3, 13, "23-hour day, a Sunday"},
      {"America/New_York", 2016, 11, 6, "25-hour day, a Sunday"},
      {"America/New_York", 2016, 3, 9, "week before a 23-hour Sunday"},
      {"America/New_York", 2016, 11, 3, "week before a 25-hour Sunday"},
      {"America/New_York", 2016, 3, 31, "month holding a 23-hour day"},
      {"America/Sao_Paulo", 2016, 10, 16, "midnight skipped, a Sunday"},
      {"America/Sao_Paulo", 2016, 10, 12, "week ending before a skipped midnight"},
      {"America/Sao_Paulo", 2016, 10, 19, "week starting on a skipped midnight"},
      {"America/Sao_Paulo", 2017, 2, 18, "25-hour day, 23:00 twice"},
      {"America/Sao_Paulo", 2017, 2, 15, "week ending on a 25-hour day"},
      {"America/Sao_Paulo", 2016, 10, 31, "month holding a skipped midnight"},
      {"Australia/Lord_Howe", 2016, 10, 2, "23.5-hour day"},
      {"Australia/Lord_Howe", 2016, 4, 3, "24.5-hour day"},
      {"Australia/Lord_Howe", 2016, 9, 28, "week before a 23.5-hour Sunday"},
      {"Asia/Shanghai", 2016, 3, 2, "no clock change"},
  };
  for (const Case& c : cases) {
    platform::TimeZone::setDefaultTimeZone(*platform::TimeZone::timeZoneWithName(c.zone));
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.y) + "-" + std::to_string(c.m) + "-" +
                 std::to_string(c.d) + ": " + c.what);
    // Every hour of the day, including the repeated one.
    const double noon = local(c.y, c.m, c.d, 12);
    // Noon minus 14 hours to noon plus 14 hours spans more than a 25-hour day on either side, and
    // half-hour spacing samples both halves of Lord Howe's shifted hour; samples from neighbouring
    // days are skipped.
    for (double t = noon - 14 * 3600; t <= noon + 14 * 3600; t += 1800) {
      Date date{t};
      if (dayOf(date) != c.y * 10000 + c.m * 100 + c.d) continue;
      SCOPED_TRACE(stringValue(date));
      const Date start = firstSecondOfDay(date);
      EXPECT_EQ(beginningOfDay(date), start);
      EXPECT_EQ(timelessDate(date), start);
      EXPECT_EQ(dateWithoutTime(date), start);
      const Date end = endOfDay(date);
      // The day's last second must still belong to the day, and one second later a new day must
      // start exactly there, so days tile with no gap or overlap even at 23 or 25 hours.
      EXPECT_EQ(dayOf(end), dayOf(date));
      EXPECT_NE(dayOf(end.dateByAddingTimeInterval(1)), dayOf(date));
      EXPECT_EQ(end.dateByAddingTimeInterval(1), firstSecondOfDay(end.dateByAddingTimeInterval(1)));

      const Date weekStart = beginningOfWeek(date);
      // A week must start on weekday 1 at that day's real first second, such as 01:00 on a Sao
      // Paulo Sunday that lost its midnight.
      EXPECT_EQ(weekday(weekStart), 1);
      EXPECT_EQ(weekStart, firstSecondOfDay(weekStart));
      EXPECT_LE(weekStart, date);
      const Date weekEnd = endOfWeek(date);
      EXPECT_EQ(weekday(weekEnd), 7);
      EXPECT_GT(weekEnd, date);
      const Date nextWeek = weekEnd.dateByAddingTimeInterval(1);
      EXPECT_EQ(weekday(nextWeek), 1);
      EXPECT_EQ(nextWeek, firstSecondOfDay(nextWeek));

      const Date monthStart = beginningOfMonth(date);
      EXPECT_EQ(dateInformation(monthStart).day, 1);
      EXPECT_EQ(monthStart, firstSecondOfDay(monthStart));
      EXPECT_EQ(monthlessDate(date), monthStart);
      EXPECT_EQ(monthStartDate(date), monthStart);
      const Date nextMonth = endOfMonth(date).dateByAddingTimeInterval(1);
      EXPECT_EQ(dateInformation(nextMonth).day, 1);
      // c.m % 12 + 1 wraps December to January; for March it expects 4.
      EXPECT_EQ(dateInformation(nextMonth).month, c.m % 12 + 1);
      EXPECT_EQ(nextMonth, firstSecondOfDay(nextMonth));
    }
  }
}

TEST_F(DateOperationsAcrossClockChanges, AMonthAddedOntoASkippedMidnightStartsThatDay) {
  platform::TimeZone::setDefaultTimeZone(*platform::TimeZone::timeZoneWithName("America/Sao_Paulo"));
  // 16 September 2016 + 1 month is 16 October at its first moment, 01:00 (midnight skipped).
  const Date result = dateByAddingMonthsRunningOver(Date{local(2016, 9, 16, 9, 30)}, 1);
  EXPECT_EQ(stringValue(result), "2016-10-16 01:00:00");
  // Wednesday 19 October 2016 belongs to the week whose Sunday lost its midnight, so that week
  // starts at hour 1.
  EXPECT_EQ(dateInformation(beginningOfWeek(Date{local(2016, 10, 19, 9)})).hour, 1);
}

}  // namespace
