/*
 * Tests the Datastore support helpers: base64 and AES, dates as milliseconds and as text, calendar
 * arithmetic, string and hash helpers, and recursive dictionary merging. The fixture sets the
 * default time zone to one eight hours ahead of GMT before each test and resets it afterwards.
 * Local and GMT forms of the same instant therefore differ by 28800 seconds. A test that changes
 * the locale resets it itself.
 */
#include <gtest/gtest.h>

#include "Datastore/Support/FuncionesGlobales.h"
#include "Datastore/Support/NSData+AES256.h"
#include "Datastore/Support/NSData+Additions.h"
#include "Datastore/Support/NSDate+Additions.h"
#include "Datastore/Support/NSDate+DateFunctions.h"
#include "Datastore/Support/NSDictionary+JA.h"
#include "Datastore/Support/NSObject+Additions.h"
#include "Datastore/Support/NSString+Additions.h"
#include "Datastore/Support/NSString+Hashes.h"
#include "Datastore/Support/NSString+clean.h"
#include "platform/foundation/Calendar.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/TimeZone.h"

using platform::Array;
using platform::Data;
using platform::Date;
using platform::Dictionary;
using platform::Value;

namespace {

// Runs with a device time zone far from GMT, so that GMT and local forms differ.
class Utilities : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::TimeZone::setDefaultTimeZone(*platform::TimeZone::timeZoneWithName("Asia/Shanghai"));
  }
  void TearDown() override { platform::TimeZone::resetDefaultTimeZone(); }
};

// Components are read in the default calendar and time zone. Hour and minute default to zero, and
// seconds are never set.
Date localDate(long y, long m, long d, long h = 0, long min = 0) {
  platform::DateComponents c;
  c.year = y;
  c.month = m;
  c.day = d;
  c.hour = h;
  c.minute = min;
  return *platform::Calendar().dateFromComponents(c);
}

}  // namespace

TEST_F(Utilities, Base64BothWays) {
  struct Case {
    Data bytes;
    const char* text;
  };
  // Inputs of zero to four bytes cover every padding form: two pad characters, one, or none.
  const Case cases[] = {{{}, ""},
                        {{'a'}, "YQ=="},
                        {{'a', 'b'}, "YWI="},
                        {{'a', 'b', 'c'}, "YWJj"},
                        {{0xfb, 0xff, 0x00, 0x10}, "+/8AEA=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(datastore::base64Encoding(c.bytes), c.text);
    EXPECT_EQ(datastore::dataWithBase64EncodedString(c.text), c.bytes) << c.text;
  }
  // Whitespace inside the text is skipped. Text of a bad length, with a character outside the
  // alphabet or with non-ASCII bytes is refused.
  EXPECT_EQ(datastore::dataWithBase64EncodedString("Y W\nJ\tj"), (Data{'a', 'b', 'c'}));
  EXPECT_FALSE(datastore::dataWithBase64EncodedString("Y"));
  EXPECT_FALSE(datastore::dataWithBase64EncodedString("YW*j"));
  EXPECT_FALSE(datastore::dataWithBase64EncodedString("YWJ\xC3\xA9"));
}

TEST_F(Utilities, AesRoundTripsWithTheCallersKey) {
  Data plain{'s', 'e', 'c', 'r', 'e', 't'};
  auto sealed = datastore::AES256EncryptWithKey(plain, "key");
  ASSERT_TRUE(sealed);
  // Six bytes seal to a single 16-byte block.
  EXPECT_EQ(sealed->size(), 16u);
  EXPECT_EQ(datastore::AES256DecryptWithKey(*sealed, "key"), plain);
  EXPECT_NE(datastore::AES256DecryptWithKey(*sealed, "other"), std::optional<Data>(plain));
}

TEST_F(Utilities, MillisecondsAndGMTTexts) {
  // Milliseconds are whole-second based: 1500 reads as 1 second, and 2.999 seconds write as 2000,
  // not 2999.
  EXPECT_EQ(datastore::dateFromLonglong(1500), Date{1});
  EXPECT_EQ(datastore::longLongValue(Date{1}), 1000);
  EXPECT_EQ(datastore::longLongValue(Date{2.999}), 2000);
  // The GMT text form has no zone suffix and needs a time; a date alone is refused.
  EXPECT_EQ(datastore::formatAsISODate(Date{0}), "1970-01-01 00:00:00");
  EXPECT_EQ(datastore::dateFromISOString("1970-01-01 00:00:00"), std::optional<Date>(Date{0}));
  EXPECT_FALSE(datastore::dateFromISOString("1970-01-01"));
  EXPECT_EQ(datastore::customDateFormatter().stringFromDate(Date{86400}), "1970-01-02 00:00:00");
  EXPECT_EQ(datastore::dateWithString("2020-01-02 03:04:05+0000"), std::optional<Date>(Date{1577934245}));
}

TEST_F(Utilities, LocalCalendarDays) {
  EXPECT_EQ(datastore::dateFromString("2024-03-05"), std::optional<Date>(localDate(2024, 3, 5)));
  // Midnight in the default zone is 1709568000, which is 28800 seconds before the GMT midnight of
  // the same day checked later.
  EXPECT_EQ(datastore::dateFromString("2024-03-05")->timeIntervalSince1970, 1709568000.0) << "midnight in Shanghai";
  EXPECT_FALSE(datastore::dateFromString("2024-03-05 10:00:00"));
  // addMonths returns the start of the resulting day, dropping 10:30. addDays keeps the hour and
  // crosses the end of a leap February.
  EXPECT_EQ(datastore::addMonths(localDate(2024, 3, 15, 10, 30), 1), localDate(2024, 4, 15));
  EXPECT_EQ(datastore::addDays(localDate(2024, 2, 28, 9), 2), localDate(2024, 3, 1, 9));
  // The count runs from the first date to the second, so an earlier second date gives a negative
  // result.
  EXPECT_EQ(datastore::daysBetweenDates(localDate(2024, 3, 5), localDate(2024, 3, 1)), -4);
  // A nullopt minute keeps the original 30, the hour becomes 7 and the seconds become 9.
  EXPECT_EQ(datastore::dateWithHoursMinutesSeconds(localDate(2024, 3, 5, 10, 30), 7, std::nullopt, 9),
            localDate(2024, 3, 5, 7, 30).dateByAddingTimeInterval(9));
  // dateUsingGMT shifts by the zone's offset: 0 becomes 8 * 3600.
  EXPECT_EQ(datastore::dateUsingGMT(Date{0}), Date{8 * 3600});
  EXPECT_EQ(datastore::stringWithDateFormat(Date{0}, "yyyy/MM/dd HH"), "1970/01/01 08");
}

TEST_F(Utilities, DeviceDateFormsFollowTheCurrentZoneAndLocale) {
  EXPECT_EQ(datastore::dateFromString("2024-03-05")->timeIntervalSince1970, 1709568000.0);
  platform::TimeZone::setDefaultTimeZone(platform::TimeZone::GMT());
  EXPECT_EQ(datastore::dateFromString("2024-03-05")->timeIntervalSince1970, 1709596800.0) << "midnight in GMT";
  // An explicit +0800 offset is honoured whatever the default zone is. The result is 28800 seconds
  // before the same text read with +0000.
  EXPECT_EQ(datastore::dateWithString("2020-01-02 03:04:05+0800"), std::optional<Date>(Date{1577905445}));

  platform::Locale::setCurrentLocale(platform::Locale("en_US"));
  const std::string english = datastore::formatAsString(Date{1709596800});
  platform::Locale::setCurrentLocale(platform::Locale("zh_CN"));
  const std::string chinese = datastore::formatAsString(Date{1709596800});
  // The locale is reset before any check, so a failing check cannot leave it set for later tests.
  platform::Locale::resetCurrentLocale();
  EXPECT_EQ(english, "Mar 5, 2024");
  EXPECT_EQ(chinese, "2024年3月5日");
}

TEST_F(Utilities, StringsAndValues) {
  EXPECT_EQ(datastore::arrayToString(Array{Value(1), Value(2), Value(3)}), "1, 2, 3");
  EXPECT_EQ(datastore::arrayToString(Array{}), "");
  EXPECT_EQ(datastore::md5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(datastore::sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // The SHA-2 helpers return hex text with two characters per byte, so 64 for SHA-256 and 128 for
  // SHA-512.
  EXPECT_EQ(datastore::sha256("").size(), 64u);
  EXPECT_EQ(datastore::sha512("").size(), 128u);
  // hasValue is false for null and for the empty string, but true for whitespace.
  EXPECT_FALSE(datastore::hasValue(Value("")));
  EXPECT_FALSE(datastore::hasValue(Value()));
  EXPECT_TRUE(datastore::hasValue(Value(" ")));
  // trim removes spaces and tabs at both ends but not newlines, so the inner "\n" stays once the
  // tab after it is gone.
  EXPECT_EQ(datastore::trim(" \t a b \n\t "), "a b \n");
  EXPECT_EQ(datastore::capitalizedStringSpecial("hello World"), "Hello World");
  EXPECT_EQ(datastore::capitalizedStringSpecial(""), "");
  // The containment check ignores case: "ELL" is found in "Hello".
  EXPECT_TRUE(datastore::containsSubstring("Hello", "ELL"));
  EXPECT_TRUE(datastore::isNumeric("-12.5"));
  EXPECT_FALSE(datastore::isNumeric("12a"));
  EXPECT_FALSE(datastore::isNumeric(""));
  // createUUID returns 36 characters, and two calls give different values.
  std::string uuid = datastore::createUUID();
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_NE(uuid, datastore::createUUID());

  // Decimals and data count as primitive, while arrays and null do not.
  EXPECT_TRUE(datastore::isPrimitive(Value(*platform::Decimal::parse("1.5"))));
  EXPECT_TRUE(datastore::isPrimitive(Value(Data{1})));
  EXPECT_FALSE(datastore::isPrimitive(Value(Array{})));
  EXPECT_FALSE(datastore::isPrimitive(Value()));
  EXPECT_EQ(FuncionesGlobales::docPath(), platform::Sandbox::documents());
}

TEST_F(Utilities, MergingKeepsNestedKeys) {
  Dictionary first{{"a", Value(Dictionary{{"x", Value(1)}, {"y", Value(2)}})}, {"b", Value(1)}};
  Dictionary second{{"a", Value(Dictionary{{"y", Value(3)}})}, {"b", Value(2)}, {"c", Value(Dictionary{})}};
  // Nested dictionaries merge key by key, with the second argument winning: a keeps x and takes y
  // = 3, b becomes 2 and c is added.
  Dictionary merged = datastore::dictionaryByMerging(first, second);
  EXPECT_EQ(merged, (Dictionary{{"a", Value(Dictionary{{"x", Value(1)}, {"y", Value(3)}})},
                                {"b", Value(2)},
                                {"c", Value(Dictionary{})}}));
}
