/*
 * Tests time zones, locales and the calendar against expected instants that utc() computes with
 * the C library. Zone lookup, fixed offsets, daylight saving and the process-wide system and
 * default zones come first, then locale identifiers and the current locale from the environment.
 * The calendar tests then cover splitting dates into components, building dates with carry-over,
 * adding with month clamping, differences, ranges, ordinality, start of day and concurrent use.
 * Process-wide zone and locale settings go through the classes' setters and resets or
 * resetProcessState, and ScopedEnv undoes environment changes.
 */
#include "platform/foundation/Calendar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/DateFormatter.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/TimeZone.h"
#include "tests/platform/foundation/DateTestSupport.h"
#include "tests/support/TestSupport.h"

using platform::Calendar;
using platform::CalendarRange;
using platform::CalendarUnit;
using platform::Date;
using platform::DateComponents;
using platform::Locale;
using platform::TimeZone;

namespace {

using foundation_test::utc;

// The GMT calendar has no daylight saving, so its days and hours are exact multiples of these.
constexpr double kHour = 3600;
constexpr double kDay = 86400;

// Dereferences the optional without checking, so only names known to exist may be passed.
TimeZone zone(const char* name) { return *TimeZone::timeZoneWithName(name); }

// Every unit the component tests read, so components fills each field of the result.
const CalendarUnit kAll = CalendarUnit::Era | CalendarUnit::Year | CalendarUnit::Month | CalendarUnit::Day |
                          CalendarUnit::Hour | CalendarUnit::Minute | CalendarUnit::Second | CalendarUnit::Weekday |
                          CalendarUnit::WeekdayOrdinal | CalendarUnit::WeekOfMonth | CalendarUnit::WeekOfYear |
                          CalendarUnit::YearForWeekOfYear;

// Sets an environment variable for the scope and restores it afterwards.
class ScopedEnv {
 public:
  // Remembers the old value or its absence; a null value unsets the variable for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as the string literals passed
  // here do.
  const char* name_;
  std::optional<std::string> old_;
};

// ---- Time zones ----

TEST(TimeZoneTest, KnownNamesGiveTheirOffsetsAndUnknownNamesNothing) {
  // A named zone keeps the exact name it was asked for. Offsets are in seconds: 19800 is 5 h 30
  // min, and GMT+0800 parses as 8 h, which is 28800.
  struct Case {
    const char* name;
    long offset;
  } cases[] = {{"GMT", 0}, {"UTC", 0}, {"Asia/Shanghai", 8 * 3600}, {"Asia/Kolkata", 19800}, {"GMT+0800", 28800}};
  for (const auto& c : cases) {
    std::optional<TimeZone> z = TimeZone::timeZoneWithName(c.name);
    ASSERT_TRUE(z) << c.name;
    EXPECT_EQ(z->name(), c.name);
    EXPECT_EQ(z->secondsFromGMTForDate(Date{utc(2014, 3, 5)}), c.offset) << c.name;
  }
  // Matching is exact: an empty name, unknown regions and a name with a trailing space all give
  // nothing.
  for (const char* bad : {"", "Nowhere/Atlantis", "Etc/Unknown", "Asia/Shanghai "}) {
    EXPECT_FALSE(TimeZone::timeZoneWithName(bad)) << bad;
  }
}

TEST(TimeZoneTest, FixedOffsetsAreNamedByTheirHoursAndMinutes) {
  struct Case {
    long seconds;
    const char* name;
  } cases[] = {{0, "GMT"}, {28800, "GMT+0800"}, {-12600, "GMT-0330"}, {19800, "GMT+0530"}, {18 * 3600, "GMT+1800"}};
  for (const auto& c : cases) {
    std::optional<TimeZone> z = TimeZone::timeZoneForSecondsFromGMT(c.seconds);
    ASSERT_TRUE(z) << c.seconds;
    EXPECT_EQ(z->name(), c.name);
    EXPECT_EQ(z->secondsFromGMTForDate(Date{utc(2014, 7, 1)}), c.seconds);
    EXPECT_EQ(z->secondsFromGMTForDate(Date{utc(2014, 1, 1)}), c.seconds);
  }
  // 18 hours is accepted but one second more is refused, and -19 hours is refused as well.
  EXPECT_FALSE(TimeZone::timeZoneForSecondsFromGMT(18 * 3600 + 1));
  EXPECT_FALSE(TimeZone::timeZoneForSecondsFromGMT(-19 * 3600));
}

TEST(TimeZoneTest, OffsetAndAbbreviationFollowDaylightSavingTime) {
  // New York is five hours behind GMT in January and four in July, with EST and EDT as the
  // abbreviations. Shanghai shows its offset as GMT+8.
  TimeZone ny = zone("America/New_York");
  Date winter{utc(2014, 1, 15, 12)};
  Date summer{utc(2014, 7, 15, 12)};
  EXPECT_EQ(ny.secondsFromGMTForDate(winter), -5 * 3600);
  EXPECT_EQ(ny.secondsFromGMTForDate(summer), -4 * 3600);
  EXPECT_FALSE(ny.isDaylightSavingTimeForDate(winter));
  EXPECT_TRUE(ny.isDaylightSavingTimeForDate(summer));
  EXPECT_EQ(ny.abbreviationForDate(winter), "EST");
  EXPECT_EQ(ny.abbreviationForDate(summer), "EDT");
  EXPECT_EQ(TimeZone::GMT().abbreviationForDate(summer), "GMT");
  EXPECT_EQ(zone("Asia/Shanghai").abbreviationForDate(summer), "GMT+8");

  // The offset "now" is read from the one clock.
  tollivance_test::clock().setNow(summer);
  EXPECT_EQ(ny.secondsFromGMT(), -4 * 3600);
  EXPECT_EQ(ny.abbreviation(), "EDT");
}

TEST(TimeZoneTest, SystemZoneComesFromTZThenTheHost) {
  {
    // TZ may be a bare zone name, a name prefixed with ':' or a path under the zoneinfo directory;
    // each yields the plain zone name.
    ScopedEnv tz("TZ", "Asia/Shanghai");
    TimeZone::resetSystemTimeZone();
    EXPECT_EQ(TimeZone::systemTimeZone().name(), "Asia/Shanghai");
  }
  {
    ScopedEnv tz("TZ", ":Asia/Tokyo");
    TimeZone::resetSystemTimeZone();
    EXPECT_EQ(TimeZone::systemTimeZone().name(), "Asia/Tokyo");
  }
  {
    ScopedEnv tz("TZ", "/usr/share/zoneinfo/Europe/Paris");
    TimeZone::resetSystemTimeZone();
    EXPECT_EQ(TimeZone::systemTimeZone().name(), "Europe/Paris");
  }
  {
    // A TZ that names no zone falls back to the host's zone, which always exists.
    ScopedEnv tz("TZ", "Not/AZone");
    TimeZone::resetSystemTimeZone();
    EXPECT_TRUE(TimeZone::timeZoneWithName(TimeZone::systemTimeZone().name()));
  }
  // Kept until reset: a later TZ change alone does not move it.
  ScopedEnv tz("TZ", "Asia/Shanghai");
  // The system zone is read when reset runs. The TZ change two lines down has no reset after it,
  // so the cached Shanghai zone stays.
  TimeZone::resetSystemTimeZone();
  EXPECT_EQ(TimeZone::systemTimeZone().name(), "Asia/Shanghai");
  // Set directly, bypassing a new ScopedEnv; the tz guard above restores the original TZ when the
  // test ends.
  setenv("TZ", "Asia/Tokyo", 1);
  EXPECT_EQ(TimeZone::systemTimeZone().name(), "Asia/Shanghai");
}

TEST(TimeZoneTest, DefaultZoneFollowsTheSystemUntilSetAndProcessResetClearsBoth) {
  // The default zone mirrors the system zone until it is set, and resetDefaultTimeZone makes it
  // mirror the system zone again.
  TimeZone::setSystemTimeZone(zone("Asia/Shanghai"));
  EXPECT_EQ(TimeZone::defaultTimeZone().name(), "Asia/Shanghai");
  TimeZone::setDefaultTimeZone(zone("America/New_York"));
  EXPECT_EQ(TimeZone::defaultTimeZone().name(), "America/New_York");
  EXPECT_EQ(TimeZone::systemTimeZone().name(), "Asia/Shanghai");
  TimeZone::resetDefaultTimeZone();
  EXPECT_EQ(TimeZone::defaultTimeZone().name(), "Asia/Shanghai");

  TimeZone::setDefaultTimeZone(zone("America/New_York"));
  {
    ScopedEnv tz("TZ", "Asia/Tokyo");
    // Clears both the explicit default and the cached system zone, so both are read afresh from
    // TZ.
    platform::resetProcessState();
    EXPECT_EQ(TimeZone::systemTimeZone().name(), "Asia/Tokyo");
    EXPECT_EQ(TimeZone::defaultTimeZone().name(), "Asia/Tokyo");
  }
}

// ---- Locales ----

TEST(LocaleTest, IdentifiersSplitIntoLanguageScriptAndCountry) {
  struct Case {
    const char* id;
    const char* language;
    const char* script;
    const char* country;
  } cases[] = {{"en_US", "en", "", "US"},          {"zh_CN", "zh", "", "CN"},          {"en_US_POSIX", "en", "", "US"},
               {"zh-Hans_CN", "zh", "Hans", "CN"}, {"zh_Hant_TW", "zh", "Hant", "TW"}, {"fr", "fr", "", ""}};
  for (const auto& c : cases) {
    Locale locale(c.id);
    EXPECT_EQ(locale.identifier(), c.id);
    EXPECT_EQ(locale.languageCode(), c.language) << c.id;
    EXPECT_EQ(locale.scriptCode(), c.script) << c.id;
    EXPECT_EQ(locale.countryCode(), c.country) << c.id;
  }
}

TEST(LocaleTest, CurrentLocaleComesFromTheEnvironmentElseEnUS) {
  struct Case {
    const char* lcAll;
    const char* lang;
    const char* expected;
  } cases[] = {{nullptr, nullptr, "en_US"},      {nullptr, "C.UTF-8", "en_US"},
               {nullptr, "POSIX", "en_US"},      {nullptr, "zh_CN.UTF-8", "zh_CN"},
               {nullptr, "de_DE@euro", "de_DE"}, {"fr_FR.UTF-8", "zh_CN.UTF-8", "fr_FR"}};
  // LC_TIME is cleared for the whole loop, so only LC_ALL and LANG decide. LC_ALL outranks LANG, C
  // and POSIX fall back to en_US, and encoding and @ suffixes are stripped.
  ScopedEnv time("LC_TIME", nullptr);
  for (const auto& c : cases) {
    ScopedEnv all("LC_ALL", c.lcAll);
    ScopedEnv lang("LANG", c.lang);
    // The current locale is cached, so each case resets it after changing the environment.
    Locale::resetCurrentLocale();
    EXPECT_EQ(Locale::currentLocale().identifier(), c.expected) << (c.lang ? c.lang : "(unset)");
  }
}

TEST(LocaleTest, SetLocaleAndLanguagesHoldUntilProcessReset) {
  // preferredLanguages follows the current locale, giving zh-Hans for zh_CN and en for en_GB,
  // until it is set explicitly.
  Locale::setCurrentLocale(Locale("zh_CN"));
  EXPECT_EQ(Locale::currentLocale().identifier(), "zh_CN");
  EXPECT_EQ(Locale::preferredLanguages(), std::vector<std::string>{"zh-Hans"});
  Locale::setCurrentLocale(Locale("en_GB"));
  EXPECT_EQ(Locale::preferredLanguages(), std::vector<std::string>{"en"});
  Locale::setPreferredLanguages({"ja", "en"});
  EXPECT_EQ(Locale::preferredLanguages(), (std::vector<std::string>{"ja", "en"}));

  ScopedEnv all("LC_ALL", nullptr);
  ScopedEnv time("LC_TIME", nullptr);
  ScopedEnv lang("LANG", nullptr);
  // With the locale variables unset, resetProcessState drops both settings, leaving en_US and en.
  platform::resetProcessState();
  EXPECT_EQ(Locale::currentLocale().identifier(), "en_US");
  EXPECT_EQ(Locale::preferredLanguages(), std::vector<std::string>{"en"});
}

// ---- Calendar ----

class CalendarTest : public ::testing::Test {
 protected:
  // Fixed zones and locale keep results independent of the host; en_US starts weeks on Sunday,
  // which is weekday 1.
  Calendar gmt_{TimeZone::GMT(), Locale("en_US")};
  Calendar shanghai_{zone("Asia/Shanghai"), Locale("en_US")};
};

TEST_F(CalendarTest, ComponentsOfADateDependOnTheZone) {
  Date d{utc(1994, 11, 6, 20, 49, 37)};  // Sunday evening in GMT, Monday morning in Shanghai
  // Weekdays count from Sunday as 1. The 6th is the first Sunday of November, so weekdayOrdinal is
  // 1; the month begins on a Tuesday, so with Sunday-start weeks the 6th is in week 2 of the
  // month.
  DateComponents inGMT = gmt_.components(kAll, d);
  EXPECT_EQ(inGMT.era, 1);
  EXPECT_EQ(inGMT.year, 1994);
  EXPECT_EQ(inGMT.month, 11);
  EXPECT_EQ(inGMT.day, 6);
  EXPECT_EQ(inGMT.hour, 20);
  EXPECT_EQ(inGMT.minute, 49);
  EXPECT_EQ(inGMT.second, 37);
  EXPECT_EQ(inGMT.weekday, 1);
  EXPECT_EQ(inGMT.weekdayOrdinal, 1);
  EXPECT_EQ(inGMT.weekOfMonth, 2);
  EXPECT_EQ(inGMT.weekOfYear, 46);
  EXPECT_EQ(inGMT.yearForWeekOfYear, 1994);

  // Eight hours ahead, Shanghai sees the same instant as 04:49 on the 7th, a Monday, which is
  // weekday 2.
  DateComponents inShanghai = shanghai_.components(CalendarUnit::Day | CalendarUnit::Hour | CalendarUnit::Weekday, d);
  EXPECT_EQ(inShanghai, (DateComponents{.day = 7, .hour = 4, .weekday = 2}));
}

TEST_F(CalendarTest, OnlyTheRequestedComponentsAreFilled) {
  // Units not asked for stay unset, so the result equals components holding only year and weekday.
  // 29 February 2016 is a Monday, weekday 2.
  DateComponents c = gmt_.components(CalendarUnit::Year | CalendarUnit::Weekday, Date{utc(2016, 2, 29, 13)});
  EXPECT_EQ(c, (DateComponents{.year = 2016, .weekday = 2}));
}

TEST_F(CalendarTest, DateFromComponentsCarriesOutOfRangePartsOver) {
  struct Case {
    DateComponents parts;
    double expected;
  } cases[] = {
      {{.year = 2014, .month = 3, .day = 5, .hour = 14, .minute = 7, .second = 9}, utc(2014, 3, 5, 14, 7, 9)},
      {{.year = 2016, .month = 3, .day = 0}, utc(2016, 2, 29)},  // day 0: last day of the month before
      {{.year = 2015, .month = 3, .day = 0}, utc(2015, 2, 28)},
      {{.year = 2015, .month = 1, .day = 0}, utc(2014, 12, 31)},
      {{.year = 2015, .month = 2, .day = 31}, utc(2015, 3, 3)},  // runs over into March
      {{.year = 2016, .month = 2, .day = 31}, utc(2016, 3, 2)},
      {{.year = 2015, .month = 13, .day = 1}, utc(2016, 1, 1)},
      {{.year = 2015, .month = 0, .day = 1}, utc(2014, 12, 1)},
      {{.year = 2015, .month = 6, .day = 30, .hour = 24}, utc(2015, 7, 1)},
      {{.year = 2015, .month = 6, .day = 1, .minute = -1}, utc(2015, 5, 31, 23, 59)},
      {{.year = 2014, .month = 3}, utc(2014, 3, 1)},  // day defaults to 1
      // A weekday next to a day of the month is ignored.
      {{.year = 2014, .month = 3, .day = 5, .weekday = 1}, utc(2014, 3, 5)},
      // Week-based parts when no day is given: Monday of ISO-like week 10 of 2014 (weeks start Sunday here).
      {{.weekday = 2, .weekOfYear = 10, .yearForWeekOfYear = 2014}, utc(2014, 3, 3)},
  };
  // Out-of-range parts carry into the next larger unit. Month 13 of 2015 becomes January 2016,
  // hour 24 on 30 June becomes 1 July, and 31 February 2015 is three days past the 28th, which is
  // 3 March.
  for (const auto& c : cases) {
    std::optional<Date> d = gmt_.dateFromComponents(c.parts);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->timeIntervalSince1970, c.expected) << platform::dateDescription(*d);
  }
}

TEST_F(CalendarTest, UnsetComponentsMeanTheFirstDayOfYearOne) {
  // Empty components mean 1 January of year 1, which the calendar reports as weekday 7 (Saturday)
  // in week 1. Setting only the hour adds exactly ten hours to that start.
  std::optional<Date> first = gmt_.dateFromComponents({});
  ASSERT_TRUE(first);
  EXPECT_EQ(gmt_.components(kAll, *first), (DateComponents{.era = 1,
                                                           .year = 1,
                                                           .month = 1,
                                                           .day = 1,
                                                           .hour = 0,
                                                           .minute = 0,
                                                           .second = 0,
                                                           .weekday = 7,
                                                           .weekdayOrdinal = 1,
                                                           .weekOfMonth = 1,
                                                           .weekOfYear = 1,
                                                           .yearForWeekOfYear = 1}));
  std::optional<Date> tenOClock = gmt_.dateFromComponents({.hour = 10});
  ASSERT_TRUE(tenOClock);
  EXPECT_EQ(tenOClock->timeIntervalSince1970, first->timeIntervalSince1970 + 10 * kHour);
}

TEST_F(CalendarTest, DateFromComponentsUsesTheCalendarZone) {
  DateComponents parts{.year = 2014, .month = 3, .day = 5, .hour = 8};
  // Components are read in the calendar's zone, so 08:00 in Shanghai is 00:00 GMT. A day count of
  // 2^40 gives no date.
  EXPECT_EQ(shanghai_.dateFromComponents(parts)->timeIntervalSince1970, utc(2014, 3, 5, 0));
  EXPECT_EQ(gmt_.dateFromComponents(parts)->timeIntervalSince1970, utc(2014, 3, 5, 8));
  EXPECT_FALSE(gmt_.dateFromComponents({.year = 2014, .day = 1L << 40}));
}

TEST_F(CalendarTest, AddingClampsTheDayToTheNewMonthAndKeepsTheTime) {
  struct Case {
    double from;
    DateComponents add;
    double expected;
  } cases[] = {
      {utc(2015, 1, 31, 10, 30), {.month = 1}, utc(2015, 2, 28, 10, 30)},
      {utc(2016, 1, 31, 10, 30), {.month = 1}, utc(2016, 2, 29, 10, 30)},
      {utc(2016, 3, 31, 10, 30), {.month = -1}, utc(2016, 2, 29, 10, 30)},
      {utc(2015, 3, 31), {.month = -1}, utc(2015, 2, 28)},
      {utc(2015, 5, 31), {.month = 1}, utc(2015, 6, 30)},
      {utc(2015, 12, 31), {.month = 2}, utc(2016, 2, 29)},
      {utc(2015, 1, 15), {.month = 25}, utc(2017, 2, 15)},
      {utc(2016, 2, 29), {.year = 1}, utc(2017, 2, 28)},
      {utc(2016, 2, 29), {.year = 4}, utc(2020, 2, 29)},
      // Larger units first: month (clamped to 28 February), then the day.
      {utc(2015, 1, 31), {.month = 1, .day = 1}, utc(2015, 3, 1)},
      {utc(2015, 1, 30), {.month = 1, .day = 1}, utc(2015, 3, 1)},
      {utc(2015, 1, 31), {.year = 1, .month = 1, .day = 1}, utc(2016, 3, 1)},
      {utc(2015, 12, 31, 23), {.day = 1}, utc(2016, 1, 1, 23)},
      {utc(2016, 1, 1), {.day = -1}, utc(2015, 12, 31)},
      {utc(2016, 2, 28, 23), {.hour = 25}, utc(2016, 3, 1, 0)},
      {utc(2016, 2, 28, 23, 59, 59), {.second = 1}, utc(2016, 2, 29)},
      {utc(2016, 2, 28), {.minute = -1}, utc(2016, 2, 27, 23, 59)},
      {utc(2016, 2, 28), {.weekOfYear = 1}, utc(2016, 3, 6)},
      {utc(2016, 2, 28), {}, utc(2016, 2, 28)},
  };
  for (const auto& c : cases) {
    std::optional<Date> d = gmt_.dateByAddingComponents(c.add, Date{c.from});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->timeIntervalSince1970, c.expected) << platform::dateDescription(*d);
  }
}

TEST_F(CalendarTest, AddingKeepsFractionsOfASecondAndTakesLargeAmounts) {
  // The quarter second survives the day step, so results are not cut to whole seconds. 3e9
  // seconds, past the 32-bit range, is still added exactly.
  std::optional<Date> d = gmt_.dateByAddingComponents({.day = 1}, Date{utc(2016, 2, 28) + 0.25});
  ASSERT_TRUE(d);
  EXPECT_DOUBLE_EQ(d->timeIntervalSince1970, utc(2016, 2, 29) + 0.25);

  std::optional<Date> far = gmt_.dateByAddingComponents({.second = 3'000'000'000L}, Date{0});
  ASSERT_TRUE(far);
  EXPECT_EQ(far->timeIntervalSince1970, 3'000'000'000.0);
}

TEST_F(CalendarTest, AddingDaysInShanghaiCrossesItsMidnightNotGMTs) {
  // 23:30 on 31 January in Shanghai.
  std::optional<Date> d = shanghai_.dateByAddingComponents({.month = 1}, Date{utc(2016, 1, 31, 15, 30)});
  ASSERT_TRUE(d);
  // The month is added in Shanghai time: 23:30 on 31 January becomes 23:30 on 29 February there,
  // which is 15:30 GMT.
  EXPECT_EQ(d->timeIntervalSince1970, utc(2016, 2, 29, 15, 30));
}

TEST_F(CalendarTest, DifferencesCountWholeUnitsLargestFirst) {
  struct Case {
    double from;
    double to;
    CalendarUnit units;
    DateComponents expected;
  } cases[] = {
      {utc(2016, 1, 1), utc(2016, 3, 1), CalendarUnit::Day, {.day = 60}},
      {utc(2016, 3, 1), utc(2016, 1, 1), CalendarUnit::Day, {.day = -60}},
      {utc(2016, 1, 1, 23), utc(2016, 1, 2, 22), CalendarUnit::Day, {.day = 0}},
      {utc(2016, 1, 15), utc(2016, 3, 14), CalendarUnit::Month | CalendarUnit::Day, {.month = 1, .day = 28}},
      {utc(2015, 1, 31),
       utc(2016, 2, 29, 1),
       CalendarUnit::Year | CalendarUnit::Month | CalendarUnit::Hour,
       {.year = 1, .month = 1, .hour = 1}},
      {utc(2016, 1, 1),
       utc(2016, 1, 1, 2, 3, 4),
       CalendarUnit::Hour | CalendarUnit::Minute | CalendarUnit::Second,
       {.hour = 2, .minute = 3, .second = 4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gmt_.components(c.units, Date{c.from}, Date{c.to}), c.expected) << c.from << " -> " << c.to;
  }
}

TEST_F(CalendarTest, DaysInMonthAndOtherRanges) {
  struct Case {
    double when;
    long days;
  } months[] = {{utc(2016, 2, 10), 29}, {utc(2015, 2, 10), 28}, {utc(1900, 2, 1), 28}, {utc(2000, 2, 29), 29},
                {utc(2015, 1, 31), 31}, {utc(2015, 4, 30), 30}, {utc(2015, 12, 1), 31}};
  for (const auto& m : months) {
    EXPECT_EQ(gmt_.rangeOfUnit(CalendarUnit::Day, CalendarUnit::Month, Date{m.when}), (CalendarRange{1, m.days}))
        << m.when;
  }
  // The month is the calendar zone's: 1 March 04:00 in Shanghai is still 29 February in New York.
  Calendar ny(zone("America/New_York"), Locale("en_US"));
  EXPECT_EQ(ny.rangeOfUnit(CalendarUnit::Day, CalendarUnit::Month, Date{utc(2016, 2, 29, 20)}), (CalendarRange{1, 29}));
  EXPECT_EQ(shanghai_.rangeOfUnit(CalendarUnit::Day, CalendarUnit::Month, Date{utc(2016, 2, 29, 20)}),
            (CalendarRange{1, 31}));

  EXPECT_EQ(gmt_.rangeOfUnit(CalendarUnit::Day, CalendarUnit::Year, Date{utc(2016, 6, 1)}), (CalendarRange{1, 366}));
  EXPECT_EQ(gmt_.rangeOfUnit(CalendarUnit::Month, CalendarUnit::Year, Date{utc(2016, 6, 1)}), (CalendarRange{1, 12}));
  // Hours are numbered from 0, so the range starts at 0 and holds 24 values.
  EXPECT_EQ(gmt_.rangeOfUnit(CalendarUnit::Hour, CalendarUnit::Day, Date{utc(2016, 6, 1)}), (CalendarRange{0, 24}));
  EXPECT_EQ(gmt_.rangeOfUnit(CalendarUnit::Weekday, CalendarUnit::WeekOfYear, Date{utc(2016, 6, 1)}),
            (CalendarRange{1, 7}));
  // A larger unit inside a smaller one has no range, so the call gives nothing.
  EXPECT_FALSE(gmt_.rangeOfUnit(CalendarUnit::Year, CalendarUnit::Day, Date{utc(2016, 6, 1)}));
}

TEST_F(CalendarTest, UnitIntervalsStartAtTheirFirstMoment) {
  struct Case {
    CalendarUnit unit;
    double when;
    double start;
    double length;
  } cases[] = {
      {CalendarUnit::Day, utc(2016, 2, 29, 13, 5, 7), utc(2016, 2, 29), kDay},
      {CalendarUnit::Month, utc(2016, 2, 29, 13), utc(2016, 2, 1), 29 * kDay},
      {CalendarUnit::Month, utc(2015, 2, 1), utc(2015, 2, 1), 28 * kDay},
      {CalendarUnit::Year, utc(2016, 7, 4), utc(2016, 1, 1), 366 * kDay},
      {CalendarUnit::WeekOfYear, utc(2016, 3, 2, 10), utc(2016, 2, 28), 7 * kDay},  // the Sunday before
      {CalendarUnit::WeekOfYear, utc(2016, 2, 28, 10), utc(2016, 2, 28), 7 * kDay},
      {CalendarUnit::Hour, utc(2016, 3, 2, 10, 59, 59), utc(2016, 3, 2, 10), kHour},
      {CalendarUnit::Minute, utc(2016, 3, 2, 10, 59, 59) + 0.5, utc(2016, 3, 2, 10, 59), 60},
  };
  for (const auto& c : cases) {
    Date start;
    double length = 0;
    ASSERT_TRUE(gmt_.rangeOfUnit(c.unit, &start, &length, Date{c.when}));
    EXPECT_EQ(start.timeIntervalSince1970, c.start) << c.when;
    EXPECT_EQ(length, c.length) << c.when;
  }
  Date start;
  double length = 0;
  // At 20:00 GMT on 29 February it is already March in Shanghai, so the month found is March, with
  // 31 days.
  ASSERT_TRUE(shanghai_.rangeOfUnit(CalendarUnit::Month, &start, &length, Date{utc(2016, 2, 29, 20)}));
  EXPECT_EQ(start.timeIntervalSince1970, utc(2016, 2, 29, 16));  // 1 March 00:00 in Shanghai
  EXPECT_EQ(length, 31 * kDay);
}

TEST_F(CalendarTest, WeeksStartOnTheCalendarsFirstWeekday) {
  // Copying gives an independent calendar. With weeks starting Monday, Wednesday's week starts on
  // 29 February and Wednesday becomes day 3 of the week instead of day 4.
  Calendar mondays = gmt_;
  mondays.setFirstWeekday(2);
  Date wednesday{utc(2016, 3, 2, 10)};
  Date start;
  double length = 0;
  ASSERT_TRUE(mondays.rangeOfUnit(CalendarUnit::WeekOfYear, &start, &length, wednesday));
  EXPECT_EQ(start.timeIntervalSince1970, utc(2016, 2, 29));
  EXPECT_EQ(mondays.ordinalityOfUnit(CalendarUnit::Weekday, CalendarUnit::WeekOfYear, wednesday), 3);
  EXPECT_EQ(gmt_.ordinalityOfUnit(CalendarUnit::Weekday, CalendarUnit::WeekOfYear, wednesday), 4);
  EXPECT_EQ(gmt_.firstWeekday(), 1);  // the copy was changed, not the original
}

TEST_F(CalendarTest, Ordinality) {
  // Ordinality counts from 1: 31 December 2016 is day 366 of a leap year, 23:59 is hour 24 and 58
  // seconds is second 59. In Shanghai the same instant is already in 2017, so it is day 1.
  Date last{utc(2016, 12, 31, 23, 59, 58)};
  EXPECT_EQ(gmt_.ordinalityOfUnit(CalendarUnit::Day, CalendarUnit::Year, last), 366);
  EXPECT_EQ(gmt_.ordinalityOfUnit(CalendarUnit::Day, CalendarUnit::Month, last), 31);
  EXPECT_EQ(gmt_.ordinalityOfUnit(CalendarUnit::Month, CalendarUnit::Year, last), 12);
  EXPECT_EQ(gmt_.ordinalityOfUnit(CalendarUnit::Hour, CalendarUnit::Day, last), 24);
  EXPECT_EQ(gmt_.ordinalityOfUnit(CalendarUnit::Second, CalendarUnit::Minute, last), 59);
  EXPECT_EQ(gmt_.ordinalityOfUnit(CalendarUnit::Weekday, CalendarUnit::Month, last), 5);  // fifth Saturday
  EXPECT_EQ(shanghai_.ordinalityOfUnit(CalendarUnit::Day, CalendarUnit::Year, last), 1);
  EXPECT_FALSE(gmt_.ordinalityOfUnit(CalendarUnit::Year, CalendarUnit::Day, last));
}

TEST_F(CalendarTest, StartOfDayIsLocalMidnight) {
  // Midnight in Shanghai is 16:00 GMT the previous day, so 15:59:59 GMT on the 29th is still
  // Shanghai's 29th, which began at 16:00 GMT on the 28th.
  EXPECT_EQ(gmt_.startOfDay(Date{utc(2016, 2, 29, 23, 59, 59)}).timeIntervalSince1970, utc(2016, 2, 29));
  EXPECT_EQ(shanghai_.startOfDay(Date{utc(2016, 2, 29, 23, 59, 59)}).timeIntervalSince1970, utc(2016, 2, 29, 16));
  EXPECT_EQ(shanghai_.startOfDay(Date{utc(2016, 2, 29, 15, 59, 59)}).timeIntervalSince1970, utc(2016, 2, 28, 16));
}

TEST_F(CalendarTest, ADayWithoutAMidnightStartsAtItsFirstHour) {
  // São Paulo skipped from 00:00 to 01:00 on 19 October 2014.
  Calendar saoPaulo(zone("America/Sao_Paulo"), Locale("pt_BR"));
  Date noon{utc(2014, 10, 19, 14)};
  // With no 00:00, the day starts at 01:00 local, which is 03:00 GMT, and lasts 23 hours; the day
  // before starts at its own midnight and lasts 24.
  EXPECT_EQ(saoPaulo.startOfDay(noon).timeIntervalSince1970, utc(2014, 10, 19, 3));
  Date start;
  double length = 0;
  ASSERT_TRUE(saoPaulo.rangeOfUnit(CalendarUnit::Day, &start, &length, noon));
  EXPECT_EQ(length, 23 * kHour);
  ASSERT_TRUE(saoPaulo.rangeOfUnit(CalendarUnit::Day, &start, &length, Date{utc(2014, 10, 18, 15)}));
  EXPECT_EQ(start.timeIntervalSince1970, utc(2014, 10, 18, 3));
  EXPECT_EQ(length, 24 * kHour);
}

TEST_F(CalendarTest, CurrentCalendarTakesTheDefaultZoneAndTheLocalesWeek) {
  TimeZone::setDefaultTimeZone(zone("Asia/Shanghai"));
  Locale::setCurrentLocale(Locale("de_DE"));
  // currentCalendar takes the default zone and the current locale's week rules: de_DE starts weeks
  // on Monday and needs at least four days in the first week. A default-constructed calendar takes
  // the default zone, while an explicit en_US locale keeps Sunday.
  Calendar current = Calendar::currentCalendar();
  EXPECT_EQ(current.timeZone().name(), "Asia/Shanghai");
  EXPECT_EQ(current.firstWeekday(), 2);
  EXPECT_EQ(current.minimumDaysInFirstWeek(), 4);
  EXPECT_EQ(Calendar().timeZone().name(), "Asia/Shanghai");
  EXPECT_EQ(Calendar(TimeZone::GMT(), Locale("en_US")).firstWeekday(), 1);
}

TEST_F(CalendarTest, OneCalendarServesManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  // Eight threads share the fixture's GMT calendar, each converting 1000 instants both ways. Each
  // thread counts failures in its own slot, so no counter is shared, and all slots are checked
  // after the joins.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < 1000; ++r) {
        int year = 2000 + i;
        int month = 1 + r % 12;
        // Days 1 to 28 and hours 0 to 23 exist in every month, so each round trip must be exact.
        double t = utc(year, month, 1 + r % 28, r % 24);
        DateComponents c = gmt_.components(CalendarUnit::Year | CalendarUnit::Month, Date{t});
        std::optional<Date> back =
            gmt_.dateFromComponents({.year = year, .month = month, .day = 1 + r % 28, .hour = r % 24});
        if (c.year != year || c.month != month || !back || back->timeIntervalSince1970 != t) ++failures[i];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[i], 0) << "thread " << i;
}

}  // namespace
