/*
 * Checks three validators under a fixed Shanghai time zone and en_US locale. The emptiness check
 * runs over a table of values, the day-wise date comparison over each comparison kind, and the
 * regex check passes whatever it is given. Failing cases also check the error domain, code and
 * message the validator fills in. Each validator is also called once with a null error pointer.
 */
#include <gtest/gtest.h>

#include "Datastore/Support/NSDate+DateFunctions.h"
#include "Datastore/Support/Validators.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/TimeZone.h"

namespace {

using platform::Date;
using platform::Value;

// 2014-03-04 00:00:00 in Shanghai.
constexpr double kMidnight = 1393862400;

class ValidatorsTest : public ::testing::Test {
 protected:
  // Day boundaries in the date cases are Shanghai's, so kMidnight + 21 * 3600 falls on the same
  // day as kMidnight + 9 * 3600. The locale fixes how formatAsString renders the dates in expected
  // messages.
  void SetUp() override {
    platform::TimeZone::setDefaultTimeZone(*platform::TimeZone::timeZoneWithName("Asia/Shanghai"));
    platform::Locale::setCurrentLocale(platform::Locale("en_US"));
  }
  // Restores the process-wide time zone and locale so later tests in the same binary don't inherit
  // them.
  void TearDown() override {
    platform::TimeZone::resetDefaultTimeZone();
    platform::Locale::resetCurrentLocale();
  }
};

TEST_F(ValidatorsTest, NotEmpty) {
  struct Case {
    const char* name;
    std::optional<Value> value;  // nullopt: no value at all
    bool passes;
  };
  // Surrounding whitespace is ignored before judging: padded text passes, but spaces alone and a
  // text reading 0 fail, as do the number 0, false and a null object. Only a missing value passes
  // without any content.
  const Case cases[] = {
      {"missing", std::nullopt, true},     {"text", Value("abc"), true},    {"padded text", Value(" \tx "), true},
      {"number 1", Value(1), true},        {"spaces", Value("   "), false}, {"empty", Value(""), false},
      {"zero text", Value("\t0 "), false}, {"null object", Value(), false}, {"number 0", Value(0), false},
      {"false", Value(false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Error error;
    bool ok = Validators::validateNotEmpty(c.value ? &*c.value : nullptr, "name", &error);
    EXPECT_EQ(ok, c.passes);
    if (!c.passes) {
      EXPECT_EQ(error.domain, "Validators");
      EXPECT_EQ(error.code, 15);
      EXPECT_EQ(error.localizedDescription(), "name must not be empty");
    }
  }
  Value zero(0);
  EXPECT_FALSE(Validators::validateNotEmpty(&zero, "name", nullptr));  // no error wanted
}

TEST_F(ValidatorsTest, CompareDatesByDayExceptForEquality) {
  // These are 09:00, 21:00, and 01:00 on the following day, all Shanghai time.
  Date morning{kMidnight + 9 * 3600};
  Date evening{kMidnight + 21 * 3600};
  Date nextDay{kMidnight + 86400 + 3600};
  struct Case {
    std::int64_t kind;
    Date one;
    Date two;
    const char* failure;  // nullptr: passes
  };
  // Kinds 1 and -1 compare calendar days only. With kind 1, morning against nextDay fails because
  // the first day is earlier, while evening against morning passes; kind -1 is the mirror. Kind 0
  // compares exact instants, so morning against evening fails. Kind 2 passes here.
  const Case cases[] = {
      {1, evening, morning, nullptr},  // same day: not earlier
      {1, morning, evening, nullptr},
      {1, morning, nextDay, "Date for start must be lower than %@"},
      {1, nextDay, morning, nullptr},
      {-1, morning, evening, nullptr},
      {-1, nextDay, morning, "Date for start must be higer than %@"},
      {-1, morning, nextDay, nullptr},
      {0, morning, evening, "Date for start is not equal to %@"},
      {0, morning, morning, nullptr},
      {2, nextDay, morning, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << c.one.timeIntervalSince1970 << " "
                                    << c.two.timeIntervalSince1970);
    platform::Error error;
    bool ok = Validators::validateCompareDate(c.kind, "start", c.one, c.two, &error);
    EXPECT_EQ(ok, c.failure == nullptr);
    if (c.failure) {
      std::string expected = c.failure;
      // The expected message names the second date, put in place of the %@ placeholder.
      expected.replace(expected.find("%@"), 2, datastore::formatAsString(c.two));
      EXPECT_EQ(error.domain, "Validators");
      EXPECT_EQ(error.code, 16);
      EXPECT_EQ(error.localizedDescription(), expected);
    }
  }
  EXPECT_FALSE(Validators::validateCompareDate(0, "start", morning, evening, nullptr));
}

TEST_F(ValidatorsTest, RegexAlwaysPasses) {
  Value empty("");
  platform::Error error;
  EXPECT_TRUE(Validators::validateRegex(&empty, "^[a-z]+$", "name", &error));
  // Even a null value with an unbalanced pattern passes, and the error stays untouched.
  EXPECT_TRUE(Validators::validateRegex(nullptr, "(", "name", &error));
  EXPECT_TRUE(error.domain.empty());
}

}  // namespace
