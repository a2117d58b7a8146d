/*
 * Tests a decimal number type that holds at most 38 significant digits as a normalized mantissa
 * and a power-of-ten exponent, with a NaN value. Tests cover parsing and description, exact
 * addition, subtraction and multiplication, rounding to 38 digits half away from zero, division,
 * scale rounding, ordering, conversions to double and long long, and exponent overflow. The dec
 * helper lets most cases be written as text.
 */
#include "platform/foundation/Decimal.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

namespace platform {
namespace {

// A parse failure is recorded against the text and NaN is returned, so the caller's own check
// fails too instead of the test crashing.
Decimal dec(const std::string& text) {
  auto d = Decimal::parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Decimal::notANumber());
}

// Parse accepts at most 38 significant digits, as the "1" + k38Nines rejection shows.
const std::string k38Nines(38, '9');

TEST(DecimalTest, ParseAndDescription) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Sign, leading and trailing zeros and the exponent form are normalized away, and "-0" prints as
  // "0", so there is no negative zero in the text.
  const Case cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"0.000", "0"},
      {"3", "3"},
      {"+3", "3"},
      {"-12.5", "-12.5"},
      {"2500.50", "2500.5"},
      {"0.001", "0.001"},
      {"-0.001", "-0.001"},
      {"1e3", "1000"},
      {"1E+3", "1000"},
      {"12.5e-3", "0.0125"},
      {".5", "0.5"},
      {"5.", "5"},
      {"00012.3400", "12.34"},
      {"1000000000000000000000000", "1000000000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(dec(c.in).description(), c.out) << c.in;
  EXPECT_EQ(dec(k38Nines).description(), k38Nines);
  EXPECT_EQ(dec("0." + k38Nines).description(), "0." + k38Nines);
  EXPECT_EQ(Decimal().description(), "0");
  EXPECT_EQ(Decimal(-42).description(), "-42");
  // LLONG_MIN has no positive counterpart in long long, so this checks the conversion keeps its
  // full magnitude.
  EXPECT_EQ(Decimal(LLONG_MIN).description(), "-9223372036854775808");
  EXPECT_EQ(Decimal::notANumber().description(), "NaN");
}

TEST(DecimalTest, ParseRejectsJunk) {
  // Surrounding spaces and the text "NaN" are refused, so description() of NaN does not parse
  // back.
  const char* bad[] = {"",      " ",   "-",   ".",   "e3",   "1e",  "1e+", "abc", "1.2.3",
                       "12abc", " 12", "12 ", "1,5", "0x10", "NaN", "inf", "--1"};
  for (const char* b : bad) EXPECT_FALSE(Decimal::parse(b).has_value()) << b;
  // More than 38 significant digits, and values out of the exponent range.
  EXPECT_FALSE(Decimal::parse("1" + k38Nines).has_value());
  EXPECT_FALSE(Decimal::parse("1e200").has_value());
  EXPECT_FALSE(Decimal::parse("1e-200").has_value());
  // Zeros around the significant digits do not count.
  EXPECT_TRUE(Decimal::parse("000" + k38Nines + "000").has_value());
}

// Trailing zeros move into the exponent: 2500.500 is kept as 25005 × 10^-1, and 100 as 1 × 10^2.
TEST(DecimalTest, NormalizedRepresentation) {
  Decimal d = dec("2500.500");
  EXPECT_EQ(d.mantissa(), 25005);
  EXPECT_EQ(d.exponent(), -1);
  EXPECT_EQ(Decimal(100).mantissa(), 1);
  EXPECT_EQ(Decimal(100).exponent(), 2);
  EXPECT_EQ(Decimal::fromMantissa(12300, -2).description(), "123");
  // Equality holds because both texts normalize to mantissa 15, exponent -1.
  EXPECT_EQ(dec("1.50"), dec("1.5"));
}

TEST(DecimalTest, AdditionIsExact) {
  EXPECT_EQ((dec("0.1") + dec("0.2")).description(), "0.3");
  EXPECT_EQ((dec("1234.56") - dec("0.56")).description(), "1234");
  EXPECT_EQ((dec("-5") + dec("5")).description(), "0");
  // The exact sum needs 27 significant digits, which fits within 38, so nothing is lost.
  EXPECT_EQ((dec("1e20") + dec("0.000001")).description(), "100000000000000000000.000001");
  EXPECT_EQ((dec(k38Nines) - dec(k38Nines)).description(), "0");
  EXPECT_EQ((dec("-1.5") - dec("2.25")).description(), "-3.75");
  // Sums of many cents stay exact where doubles drift.
  Decimal sum;
  for (int i = 0; i < 1000; ++i) sum = sum + dec("0.01");
  EXPECT_EQ(sum.description(), "10");
}

TEST(DecimalTest, ResultsRoundToThirtyEightDigitsHalfAwayFromZero) {
  // 38 nines + 1 carries into 39 digits: representable as 1e38.
  EXPECT_EQ((dec(k38Nines) + Decimal(1)).description(), "1" + std::string(38, '0'));
  // 10^37 + 0.5 needs 39 digits; the half rounds away from zero.
  Decimal big = dec("1" + std::string(37, '0'));
  // The exact sum 10^37 + 0.5 is mantissa 10^38 + 5 at exponent -1, which is 39 digits; dropping
  // the 5 rounds up to 10^37 + 1.
  EXPECT_EQ((big + dec("0.5")).description(), "1" + std::string(36, '0') + "1");
  EXPECT_EQ((-big - dec("0.5")).description(), "-1" + std::string(36, '0') + "1");
  EXPECT_EQ((big + dec("0.4")).description(), "1" + std::string(37, '0'));
}

TEST(DecimalTest, Multiplication) {
  EXPECT_EQ((dec("1.5") * dec("-2")).description(), "-3");
  EXPECT_EQ((dec("0.1") * dec("0.1")).description(), "0.01");
  // The exact product has 38 significant digits followed by two zeros that go into the exponent,
  // so nothing is rounded.
  EXPECT_EQ((dec("12345678901234567890") * dec("98765432109876543210")).description(),
            "1219326311370217952237463801111263526900");
  // 39-digit product rounds to 38.
  EXPECT_EQ((dec("11111111111111111111") * dec("11111111111111111111")).description(),
            "123456790123456790120987654320987654320");
  // Thirty-seven 3s times 3 give thirty-seven 9s, and the exponent -1 puts the point before the
  // last 9: 38 digits, exact.
  EXPECT_EQ((dec("3333333333333333333333333333333333333") * dec("0.3")).description(),
            "999999999999999999999999999999999999.9");
  EXPECT_EQ((Decimal(0) * dec("-5")).description(), "0");
}

TEST(DecimalTest, Division) {
  EXPECT_EQ((Decimal(1) / Decimal(4)).description(), "0.25");
  // 1/3 stops at 38 digits, while 2/3 ends in 7 because the dropped 6s round the last digit up.
  EXPECT_EQ((Decimal(1) / Decimal(3)).description(), "0." + std::string(38, '3'));
  EXPECT_EQ((Decimal(2) / Decimal(3)).description(), "0." + std::string(37, '6') + "7");
  EXPECT_EQ((Decimal(-2) / Decimal(3)).description(), "-0." + std::string(37, '6') + "7");
  EXPECT_EQ((dec("100") / dec("0.01")).description(), "10000");
  EXPECT_EQ((Decimal(10) / Decimal(-4)).description(), "-2.5");
  // Dividing by zero gives NaN, and NaN carries through later arithmetic.
  EXPECT_TRUE((Decimal(1) / Decimal(0)).isNaN());
  EXPECT_TRUE((Decimal::notANumber() + Decimal(1)).isNaN());
}

TEST(DecimalTest, RoundedHalfAwayFromZero) {
  struct Case {
    const char* in;
    int scale;
    const char* out;
  };
  const Case cases[] = {
      {"1234.565", 2, "1234.57"},
      {"-1234.565", 2, "-1234.57"},
      {"1234.564", 2, "1234.56"},
      {"0.5", 0, "1"},
      {"-0.5", 0, "-1"},
      {"0.49", 0, "0"},
      {"2.5", 0, "3"},
      {"1.005", 2, "1.01"},
      {"12.3", 5, "12.3"},
      {"1250", -2, "1300"},
      {"0.004", 2, "0"},
      {"9.995", 2, "10"},
  };
  for (const auto& c : cases) EXPECT_EQ(dec(c.in).rounded(c.scale).description(), c.out) << c.in << " @" << c.scale;
}

// Sums and roundings on either side of the 64- and 128-bit shortcuts, with the results of
// Python's decimal module (precision 200, ROUND_HALF_UP for rounding).
TEST(DecimalTest, ExactAcrossOperandSizes) {
  struct Sum {
    const char* a;
    const char* b;
    std::string sum;
  };
  const Sum sums[] = {
      {"999999999999999999", "0.000000000000000001", "999999999999999999.000000000000000001"},
      {"999999999999999999", "0.0000000000000000001", "999999999999999999.0000000000000000001"},
      {"1000000000000000000", "1", "1000000000000000001"},
      {"-999999999999999999", "999999999999999999.5", "0.5"},
      {"123456789012345678e-18", "-0.123456789012345678", "0"},
      {"-0.05", "0.05", "0"},
      {"4500.25", "-4500.2", "0.05"},
      {"0.1", "-0.10000000000000000001", "-0.00000000000000000001"},
      {"-9223372036854775808", "-1", "-9223372036854775809"},
      {"18446744073709551615", "1", "18446744073709551616"},
      {"0.000000000000000001", "-999999999999999999", "-999999999999999998.999999999999999999"},
      {"1e-128", "-1e-110", "-0." + std::string(110, '0') + std::string(18, '9')},
  };
  // Each sum is checked in both orders, so the result must not depend on which operand is the
  // larger.
  for (const auto& c : sums) {
    EXPECT_EQ((dec(c.a) + dec(c.b)).description(), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ((dec(c.b) + dec(c.a)).description(), c.sum) << c.b << " + " << c.a;
  }
  EXPECT_EQ((dec("1e127") + dec("1e127")).description(), "2" + std::string(127, '0'));

  struct Rounding {
    const char* in;
    int scale;
    std::string out;
  };
  // Rows straddle 37 and 38 fraction digits, carry through all nines, and exponents near -128; for
  // example 5e-128 at scale 127 rounds its half up to 1e-127.
  const Rounding roundings[] = {
      {"-0.00000000000000000000000000000000000005", 37, "-0.0000000000000000000000000000000000001"},
      {"0.00000000000000000000000000000000000004", 37, "0"},
      {"0.00000000000000000000000000000000000005", 38, "0.00000000000000000000000000000000000005"},
      {"0.99999999999999999999999999999999999995", 37, "1"},
      {"-0.99999999999999999999999999999999999995", 37, "-1"},
      {"999999999999999999.995", 2, "1000000000000000000"},
      {"123456789012345678901234567890.12345675", 7, "123456789012345678901234567890.1234568"},
      {"-99999999999999999999999999999999999.995", 2, "-100000000000000000000000000000000000"},
      {"0.0000000000000000000000000000000000000123", 0, "0"},
      {"1e-128", 0, "0"},
      {"5e-128", 127, "0." + std::string(126, '0') + "1"},
  };
  for (const auto& c : roundings) EXPECT_EQ(dec(c.in).rounded(c.scale).description(), c.out) << c.in << " @" << c.scale;
}

TEST(DecimalTest, CompareAndOrder) {
  EXPECT_EQ(dec("1.10").compare(dec("1.1")), 0);
  EXPECT_LT(dec("-2"), dec("-1.5"));
  EXPECT_LT(dec("0.999"), dec("1"));
  EXPECT_LT(dec("1e-5"), dec("1e-4"));
  EXPECT_LT(dec("99"), dec("1e3"));
  EXPECT_EQ(dec("1e3").compare(Decimal(1000)), 0);
  EXPECT_EQ(dec("123.45").compare(dec("123.449")), 1);
  // NaN orders below every number, even -1e100, and equals itself.
  EXPECT_EQ(Decimal::notANumber().compare(dec("-1e100")), -1);
  EXPECT_EQ(dec("0").compare(Decimal::notANumber()), 1);
  EXPECT_FALSE(Decimal::notANumber() == Decimal(0));
  EXPECT_TRUE(Decimal::notANumber() == Decimal::notANumber());
}

TEST(DecimalTest, ConversionsToBinaryTypes) {
  EXPECT_DOUBLE_EQ(dec("0.1").doubleValue(), 0.1);
  EXPECT_DOUBLE_EQ(dec("-2500.5").doubleValue(), -2500.5);
  EXPECT_DOUBLE_EQ(dec("1e30").doubleValue(), 1e30);
  EXPECT_TRUE(std::isnan(Decimal::notANumber().doubleValue()));
  // longLongValue truncates toward zero, clamps past the range to LLONG_MAX or LLONG_MIN, and
  // gives 0 for NaN.
  EXPECT_EQ(dec("12.99").longLongValue(), 12);
  EXPECT_EQ(dec("-12.99").longLongValue(), -12);
  EXPECT_EQ(dec("1e3").longLongValue(), 1000);
  EXPECT_EQ(dec("1e30").longLongValue(), LLONG_MAX);
  EXPECT_EQ(dec("-1e30").longLongValue(), LLONG_MIN);
  EXPECT_EQ(dec("-9223372036854775808").longLongValue(), LLONG_MIN);
  EXPECT_EQ(Decimal::notANumber().longLongValue(), 0);
}

TEST(DecimalTest, FromDoubleUsesTheShortestText) {
  EXPECT_EQ(Decimal::fromDouble(0.1).description(), "0.1");
  // 2.675 is not exact as a double, yet the shortest text that reads back as the same double is
  // "2.675", and that is what is kept.
  EXPECT_EQ(Decimal::fromDouble(2.675).description(), "2.675");
  EXPECT_EQ(Decimal::fromDouble(-1e-7).description(), "-0.0000001");
  EXPECT_EQ(Decimal::fromDouble(1e20).description(), "100000000000000000000");
  EXPECT_TRUE(Decimal::fromDouble(std::nan("")).isNaN());
  EXPECT_TRUE(Decimal::fromDouble(INFINITY).isNaN());
}

TEST(DecimalTest, ExtremeExponents) {
  // Products past the exponent range overflow to NaN; tiny ones round to zero.
  Decimal huge = Decimal::fromMantissa(1, 100);
  // 1e100 squared is 1e200, past the exponent range, so the product becomes NaN. 1e-100 squared
  // becomes zero, although parsing "1e-200" is refused.
  EXPECT_TRUE((huge * huge).isNaN());
  Decimal tiny = Decimal::fromMantissa(1, -100);
  EXPECT_TRUE((tiny * tiny).isZero());
  // The exact sum would need 201 digits, so rounding to 38 leaves 1e100 unchanged.
  EXPECT_EQ((huge + tiny).compare(huge), 0);
  // A large exponent moves into the mantissa where it fits.
  EXPECT_EQ(Decimal::fromMantissa(1, 130).description(), "1" + std::string(130, '0'));
}

}  // namespace
}  // namespace platform
