/*
 * Checks how DateFormatter turns a Date into text and text back into a Date for a given pattern,
 * locale and time zone, and checks dateDescription. Two parameterized tables drive the format and
 * parse cases, each building a fresh formatter from the case's pattern, locale and zone name.
 * Other tests round-trip dates, check when defaults, styles and setter calls take effect, share
 * one formatter across threads, and compare dateDescription with a GMT formatter. Some tests
 * change the process-wide current locale, default time zone and test clock. utc gives epoch
 * seconds for a GMT calendar time, so utc(1970, 1, 1) formats as 1970-01-01 00:00:00 in GMT.
 */
#include "platform/foundation/DateFormatter.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Locale.h"
#include "platform/foundation/TimeZone.h"
#include "tests/platform/foundation/DateTestSupport.h"
#include "tests/support/TestSupport.h"

using platform::Date;
using platform::DateFormatter;
using platform::DateFormatterStyle;
using platform::Locale;
using platform::TimeZone;

namespace {

using foundation_test::utc;

// Dereferences the optional without checking it, so each name passed here must be one TimeZone
// knows.
TimeZone zone(const char* name) { return *TimeZone::timeZoneWithName(name); }

// The shared reference instant for most cases; in Asia/Shanghai (+0800) it is 16:49:37 the same
// day.
const double kRfcExample = utc(1994, 11, 6, 8, 49, 37);  // Sun, 06 Nov 1994 08:49:37 GMT

// One formatting row: the formatter is built from pattern, locale and zone, and then formats the
// instant `when`.
struct FormatCase {
  const char* pattern;
  const char* locale;
  const char* zone;
  double when;
  const char* expected;
};

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, WritesTheExpectedText) {
  const FormatCase& c = GetParam();
  // Each case builds its own formatter, so no pattern, locale or zone carries over between rows.
  DateFormatter formatter(c.pattern, Locale(c.locale), zone(c.zone));
  EXPECT_EQ(formatter.stringFromDate(Date{c.when}), c.expected) << c.pattern << " " << c.locale << " " << c.zone;
}

// Zone rows shift the wall clock: 08:49:37 GMT plus eight hours is 16:49:37 in Shanghai. The -1
// row shows that a negative instant lands on the earlier second, 23:59:59 of the day before.
// Quoted text ('GMT', 'T', 'Z') is copied literally, and 'Z' unquoted writes the numeric offset,
// +0800.
INSTANTIATE_TEST_SUITE_P(
    Patterns, FormatTest,
    ::testing::Values(
        FormatCase{"yyyy-MM-dd HH:mm:ss", "en_US", "GMT", kRfcExample, "1994-11-06 08:49:37"},
        FormatCase{"yyyy-MM-dd HH:mm:ss", "en_US", "Asia/Shanghai", kRfcExample, "1994-11-06 16:49:37"},
        // Late evening in GMT is already the next day in Shanghai.
        FormatCase{"yyyy-MM-dd HH:mm:ss", "zh_CN", "Asia/Shanghai", utc(2014, 12, 31, 20, 0, 1), "2015-01-01 04:00:01"},
        FormatCase{"yyyy-MM-dd HH:mm:ss", "en_US", "GMT", utc(1970, 1, 1), "1970-01-01 00:00:00"},
        FormatCase{"yyyy-MM-dd HH:mm:ss", "en_US", "GMT", -1, "1969-12-31 23:59:59"},
        // Fractions of a second are cut, not rounded.
        FormatCase{"yyyy-MM-dd HH:mm:ss", "en_US", "GMT", kRfcExample + 0.999, "1994-11-06 08:49:37"},
        FormatCase{"EEE, dd MMM yyyy HH:mm:ss 'GMT'", "en_US", "GMT", kRfcExample, "Sun, 06 Nov 1994 08:49:37 GMT"},
        FormatCase{"EEE',' dd MMM yyyy HH':'mm':'ss 'GMT'", "en_US", "GMT", utc(2014, 3, 4, 8, 5, 9),
                   "Tue, 04 Mar 2014 08:05:09 GMT"},
        FormatCase{"EEE, dd MMM yyyy HH:mm:ss z", "en_US", "GMT", kRfcExample, "Sun, 06 Nov 1994 08:49:37 GMT"},
        FormatCase{"EEEE, dd-MMM-yy HH:mm:ss z", "en_US", "GMT", kRfcExample, "Sunday, 06-Nov-94 08:49:37 GMT"},
        FormatCase{"EEE MMM d HH:mm:ss yyyy", "en_US", "GMT", kRfcExample, "Sun Nov 6 08:49:37 1994"},
        FormatCase{"yyyy年MM月dd日", "zh_CN", "Asia/Shanghai", kRfcExample, "1994年11月06日"},
        FormatCase{"yyyy年MM月dd日 HH:mm", "zh_CN", "Asia/Shanghai", utc(2014, 3, 4, 23, 5, 9), "2014年03月05日 07:05"},
        FormatCase{"MM月dd日", "zh_CN", "Asia/Shanghai", kRfcExample, "11月06日"},
        FormatCase{"yyyy-MM-dd", "en_US", "Asia/Shanghai", kRfcExample, "1994-11-06"},
        FormatCase{"HH:mm", "en_US", "Asia/Shanghai", kRfcExample, "16:49"},
        FormatCase{"HH:mm:ss.SSS", "en_US", "GMT", kRfcExample + 0.25, "08:49:37.250"},
        FormatCase{"yyyy-MM-dd'T'HH:mm:ss.SSS'Z'", "en_US", "GMT", kRfcExample + 0.5, "1994-11-06T08:49:37.500Z"},
        FormatCase{"yyyy-MM-dd HH:mm:ssZ", "en_US", "Asia/Shanghai", kRfcExample, "1994-11-06 16:49:37+0800"},
        FormatCase{"dd/MM/yyyy HH:mm", "en_US", "GMT", kRfcExample, "06/11/1994 08:49"},
        FormatCase{"MMMM", "en_US", "GMT", kRfcExample, "November"},
        FormatCase{"MMMM", "zh_CN", "GMT", kRfcExample, "十一月"},
        FormatCase{"yyyy", "en_US", "GMT", kRfcExample, "1994"}));

struct ParseCase {
  const char* pattern;
  const char* locale;
  const char* zone;
  const char* text;
  // nullopt means the text must be refused.
  std::optional<double> expected;
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ReadsTheTextOrRefusesIt) {
  const ParseCase& c = GetParam();
  DateFormatter formatter(c.pattern, Locale(c.locale), zone(c.zone));
  std::optional<Date> parsed = formatter.dateFromString(c.text);
  if (!c.expected) {
    // gtest streams this message only when the expectation fails, which is when parsed holds a
    // value, so the dereference is reached only then.
    EXPECT_FALSE(parsed) << "'" << c.text << "' should not parse with " << c.pattern << " but gave "
                         << parsed->timeIntervalSince1970;
  } else {
    // ASSERT stops the test here so the dereference below never meets an empty optional.
    ASSERT_TRUE(parsed) << "'" << c.text << "' should parse with " << c.pattern;
    EXPECT_DOUBLE_EQ(parsed->timeIntervalSince1970, *c.expected) << c.text;
  }
}

// A date-only pattern parses to local midnight, so 2014-03-05 in Shanghai is 2014-03-04 16:00 GMT.
// The asctime row with two spaces before the 6 is accepted by "d". The long weekday form is
// refused under the short RFC pattern. Refusals cover trailing text, missing fields, impossible
// days, months, hours and minutes, a trailing space, empty text and bytes that are not valid text.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseTest,
    ::testing::Values(
        // The three HTTP date forms.
        ParseCase{"EEE, dd MMM yyyy HH:mm:ss z", "en_US", "GMT", "Sun, 06 Nov 1994 08:49:37 GMT", kRfcExample},
        ParseCase{"EEE MMM d HH:mm:ss yyyy", "en_US", "GMT", "Sun Nov 6 08:49:37 1994", kRfcExample},
        ParseCase{"EEE MMM d HH:mm:ss yyyy", "en_US", "GMT", "Sun Nov  6 08:49:37 1994", kRfcExample},
        ParseCase{"EEEE, dd-MMM-yy HH:mm:ss z", "en_US", "GMT", "Sunday, 06-Nov-94 08:49:37 GMT", kRfcExample},
        ParseCase{"EEE, dd MMM yyyy HH:mm:ss z", "en_US", "GMT", "Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
        // A zone in the text wins over the formatter's zone.
        ParseCase{"EEE, dd MMM yyyy HH:mm:ss z", "en_US", "Asia/Shanghai", "Sun, 06 Nov 1994 08:49:37 GMT",
                  kRfcExample},
        ParseCase{"yyyy-MM-dd HH:mm:ssZ", "en_US", "GMT", "1994-11-06 16:49:37+0800", kRfcExample},
        ParseCase{"yyyy-MM-dd HH:mm:ss", "en_US", "GMT", "1994-11-06 08:49:37", kRfcExample},
        ParseCase{"yyyy-MM-dd HH:mm:ss", "en_US", "Asia/Shanghai", "1994-11-06 16:49:37", kRfcExample},
        ParseCase{"yyyy-MM-dd", "en_US", "Asia/Shanghai", "2014-03-05", utc(2014, 3, 4, 16)},
        ParseCase{"yyyy年MM月dd日", "zh_CN", "Asia/Shanghai", "2014年03月05日", utc(2014, 3, 4, 16)},
        ParseCase{"dd/MM/yyyy HH:mm", "en_US", "GMT", "05/03/2014 10:07", utc(2014, 3, 5, 10, 7)},
        ParseCase{"yyyy-MM-dd'T'HH:mm:ss.SSS'Z'", "en_US", "GMT", "1994-11-06T08:49:37.500Z", kRfcExample + 0.5},
        ParseCase{"yyyy-MM-dd'T'HH:mm:ss'Z'", "en_US", "GMT", "2014-03-05T10:07:09Z", utc(2014, 3, 5, 10, 7, 9)},
        // Refusals: the whole text must match and every field must exist.
        ParseCase{"yyyy-MM-dd", "en_US", "GMT", "2014-03-05 10:00:00", std::nullopt},
        ParseCase{"yyyy-MM-dd HH:mm:ss", "en_US", "GMT", "2014-03-05", std::nullopt},
        ParseCase{"yyyy-MM-dd HH:mm:ss", "en_US", "GMT", "2014-02-30 10:00:00", std::nullopt},
        ParseCase{"yyyy-MM-dd HH:mm:ss", "en_US", "GMT", "2014-13-01 10:00:00", std::nullopt},
        ParseCase{"yyyy-MM-dd HH:mm:ss", "en_US", "GMT", "2014-03-05 25:00:00", std::nullopt},
        ParseCase{"yyyy-MM-dd HH:mm:ss", "en_US", "GMT", "2014-03-05 10:61:00", std::nullopt},
        ParseCase{"yyyy-MM-dd HH:mm:ss", "en_US", "GMT", "2014-03-05 10:00:00 ", std::nullopt},
        ParseCase{"yyyy-MM-dd HH:mm:ss", "en_US", "GMT", "hello", std::nullopt},
        ParseCase{"yyyy-MM-dd HH:mm:ss", "en_US", "GMT", "", std::nullopt},
        ParseCase{"yyyy-MM-dd", "en_US", "GMT", "\xff\xfe", std::nullopt}));

// Formatting and then parsing must give back the whole second for every pattern, zone and instant
// pairing.
TEST(DateFormatterTest, RoundTripsDatesThroughEveryPatternAndZone) {
  const char* patterns[] = {"yyyy-MM-dd HH:mm:ss", "EEE, dd MMM yyyy HH:mm:ss z", "yyyy年MM月dd日 HH:mm:ss",
                            "yyyy-MM-dd HH:mm:ssZ", "dd/MM/yyyy HH:mm:ss"};
  const char* zones[] = {"GMT", "Asia/Shanghai", "America/New_York", "Asia/Kolkata"};
  // The list covers the epoch, a leap day, an instant before the epoch, and 2038-01-19 03:14:08,
  // one second past the largest signed 32-bit time_t. It also holds New York's skipped and
  // repeated hours, where local-to-GMT conversion is ambiguous.
  const double dates[] = {0,
                          kRfcExample,
                          utc(2016, 2, 29, 23, 59, 59),
                          utc(2000, 1, 1),
                          utc(1969, 7, 20, 20, 17, 40),
                          utc(2038, 1, 19, 3, 14, 8),
                          utc(2014, 3, 9, 7, 30) /* the hour New York skipped */,
                          utc(2014, 11, 2, 6, 30) /* New York's repeated hour, second time round */};
  for (const char* pattern : patterns) {
    for (const char* zoneName : zones) {
      DateFormatter formatter(pattern, Locale("en_US"), zone(zoneName));
      for (double t : dates) {
        // None of these patterns writes fractions, so the added 0.75 s is cut on output and the
        // parse must give exactly t.
        std::string text = formatter.stringFromDate(Date{t + 0.75});
        std::optional<Date> back = formatter.dateFromString(text);
        ASSERT_TRUE(back) << pattern << " " << zoneName << " " << text;
        EXPECT_EQ(back->timeIntervalSince1970, t) << pattern << " " << zoneName << " " << text;
      }
    }
  }
}

// With "now" set to 2014-06-01 the window runs from 1934-06-01 to 2034-06-01. "94" becomes 1994
// and "33" becomes 2033, but "35" would be 2035, past the window's end, so it becomes 1935.
TEST(DateFormatterTest, TwoDigitYearsFallWithinEightyYearsBeforeNowByTheClock) {
  DateFormatter formatter("dd-MM-yy", Locale("en_US"), TimeZone::GMT());
  // The expected years hold only if the formatter reads "now" from this clock, so it is set before
  // any parse.
  tollivance_test::clock().setNow(Date{utc(2014, 6, 1)});
  EXPECT_EQ(formatter.dateFromString("06-11-94")->timeIntervalSince1970, utc(1994, 11, 6));
  EXPECT_EQ(formatter.dateFromString("06-11-33")->timeIntervalSince1970, utc(2033, 11, 6));
  EXPECT_EQ(formatter.dateFromString("06-11-35")->timeIntervalSince1970, utc(1935, 11, 6));
}

TEST(DateFormatterTest, NewFormattersTakeTheCurrentLocaleAndTheDefaultTimeZone) {
  // Both defaults are set before the formatter is constructed, because a default-constructed
  // formatter takes them as it is built.
  Locale::setCurrentLocale(Locale("zh_CN"));
  TimeZone::setDefaultTimeZone(zone("Asia/Shanghai"));
  DateFormatter formatter;
  formatter.setDateFormat("yyyy-MM-dd HH:mm MMMM");
  EXPECT_EQ(formatter.locale().identifier(), "zh_CN");
  EXPECT_EQ(formatter.timeZone().name(), "Asia/Shanghai");
  EXPECT_EQ(formatter.stringFromDate(Date{kRfcExample}), "1994-11-06 16:49 十一月");

  // Later changes to the defaults leave an existing formatter alone.
  TimeZone::setDefaultTimeZone(TimeZone::GMT());
  EXPECT_EQ(formatter.stringFromDate(Date{kRfcExample}), "1994-11-06 16:49 十一月");
  // A formatter made after the change picks up GMT, so the same instant reads 08:49 instead of
  // 16:49.
  EXPECT_EQ(DateFormatter("HH:mm").stringFromDate(Date{kRfcExample}), "08:49");
}

// Each setter changes the very next output, with no re-creation of the formatter needed.
TEST(DateFormatterTest, ChangingZoneLocaleOrPatternTakesEffectOnTheNextUse) {
  DateFormatter formatter("yyyy-MM-dd HH:mm", Locale("en_US"), TimeZone::GMT());
  EXPECT_EQ(formatter.stringFromDate(Date{kRfcExample}), "1994-11-06 08:49");
  formatter.setTimeZone(zone("Asia/Shanghai"));
  EXPECT_EQ(formatter.stringFromDate(Date{kRfcExample}), "1994-11-06 16:49");
  formatter.setDateFormat("MMM");
  EXPECT_EQ(formatter.stringFromDate(Date{kRfcExample}), "Nov");
  formatter.setLocale(Locale("zh_CN"));
  EXPECT_EQ(formatter.stringFromDate(Date{kRfcExample}), "11月");
}

// With neither a pattern nor a style, formatting yields empty text and every parse fails.
TEST(DateFormatterTest, WithoutPatternOrStylesWritesNothingAndReadsNothing) {
  DateFormatter formatter;
  EXPECT_EQ(formatter.dateFormat(), "");
  EXPECT_EQ(formatter.stringFromDate(Date{kRfcExample}), "");
  EXPECT_FALSE(formatter.dateFromString("1994-11-06"));
}

// An empty pattern plus a date style makes the formatter use the locale's pattern, which
// dateFormat() then reports.
TEST(DateFormatterTest, StylesGiveTheLocalePatternUntilAPatternIsSet) {
  DateFormatter formatter("", Locale("en_US"), TimeZone::GMT());
  formatter.setDateStyle(DateFormatterStyle::Medium);
  EXPECT_EQ(formatter.stringFromDate(Date{kRfcExample}), "Nov 6, 1994");
  EXPECT_EQ(formatter.dateFormat(), "MMM d, y");
  std::optional<Date> parsed = formatter.dateFromString("Nov 6, 1994");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->timeIntervalSince1970, utc(1994, 11, 6));

  // Only the date prefix and the pieces "8:49" and "AM" are checked, not the exact joined text of
  // the date and time styles.
  formatter.setTimeStyle(DateFormatterStyle::Short);
  const std::string mediumShort = formatter.stringFromDate(Date{kRfcExample});
  EXPECT_EQ(mediumShort.rfind("Nov 6, 1994", 0), 0u) << mediumShort;
  EXPECT_NE(mediumShort.find("8:49"), std::string::npos) << mediumShort;
  EXPECT_NE(mediumShort.find("AM"), std::string::npos) << mediumShort;

  // The locale's own order and words follow a change of locale.
  formatter.setTimeStyle(DateFormatterStyle::None);
  formatter.setLocale(Locale("zh_CN"));
  EXPECT_EQ(formatter.stringFromDate(Date{kRfcExample}), "1994年11月6日");

  // An explicit pattern replaces the style pattern and stays fixed when the locale changes
  // afterwards.
  formatter.setDateFormat("yyyy");
  EXPECT_EQ(formatter.stringFromDate(Date{kRfcExample}), "1994");
  formatter.setLocale(Locale("en_US"));
  EXPECT_EQ(formatter.stringFromDate(Date{kRfcExample}), "1994");

  // Setting a style again drops the explicit "yyyy". With both styles None the output is empty, as
  // with no pattern at all.
  formatter.setDateStyle(DateFormatterStyle::None);
  EXPECT_EQ(formatter.stringFromDate(Date{kRfcExample}), "");
}

TEST(DateFormatterTest, OneFormatterServesManyThreadsAtOnce) {
  DateFormatter formatter("yyyy-MM-dd HH:mm:ss", Locale("en_US"), zone("Asia/Shanghai"));
  constexpr int kThreads = 8;
  constexpr int kRounds = 1500;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        // Each thread has its own dates, so crossed results show up as mismatches.
        double t = utc(2000 + i, 1 + r % 12, 1 + r % 28, r % 24, r % 60, i);
        std::string text = formatter.stringFromDate(Date{t});
        std::optional<Date> back = formatter.dateFromString(text);
        // Each thread writes only its own slot in failures, so the counters are not shared between
        // threads.
        if (!back || back->timeIntervalSince1970 != t) ++failures[i];
      }
    });
  }
  // All threads are joined before failures is read.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[i], 0) << "thread " << i;
}

// Shanghai is set as the default to show that dateDescription ignores it. The -0.5 and +0.999 rows
// show fractions dropped toward the earlier second, and the rows reach back to 1900 and up to
// 9999.
TEST(DateDescriptionTest, WritesGMTWithAZeroOffsetWhateverTheDefaultZone) {
  TimeZone::setDefaultTimeZone(zone("Asia/Shanghai"));
  struct Case {
    double when;
    const char* expected;
  } cases[] = {
      {0, "1970-01-01 00:00:00 +0000"},
      {kRfcExample, "1994-11-06 08:49:37 +0000"},
      {kRfcExample + 0.999, "1994-11-06 08:49:37 +0000"},
      {-0.5, "1969-12-31 23:59:59 +0000"},
      {utc(2016, 2, 29, 23, 59, 59), "2016-02-29 23:59:59 +0000"},
      {utc(2000, 3, 1), "2000-03-01 00:00:00 +0000"},
      {utc(1900, 3, 1), "1900-03-01 00:00:00 +0000"},
      {utc(9999, 12, 31, 23, 59, 59), "9999-12-31 23:59:59 +0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::dateDescription(Date{c.when}), c.expected) << c.when;
}

TEST(DateDescriptionTest, AgreesWithAGMTFormatter) {
  // en_US_POSIX with "Z" in GMT should print the same digits and "+0000" as dateDescription.
  DateFormatter formatter("yyyy-MM-dd HH:mm:ss Z", Locale("en_US_POSIX"), TimeZone::GMT());
  // The step of 97.3 days plus 3671.4 s moves the time of day and the fraction on every iteration,
  // giving about 3,000 samples over the 800 years. ASSERT stops at the first mismatch.
  for (double t = utc(1600, 1, 1); t < utc(2400, 1, 1); t += 86400.0 * 97.3 + 3671.4) {
    ASSERT_EQ(platform::dateDescription(Date{t}), formatter.stringFromDate(Date{t})) << t;
  }
}

}  // namespace
