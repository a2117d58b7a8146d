/*
 * Converts the leading numeric text of a string into int, long long, double, float or bool. Each
 * reader first skips the same whitespace set and stops at the first character that does not fit.
 * Integers go through one saturating accumulator bounded by the target type's limits;
 * floating-point text is measured by hand and then handed to std::from_chars.
 */
#include "platform/foundation/NumberParsing.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <string>

namespace platform {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t skipSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// Reads sign and digits, saturating at [minValue, maxValue].
long long readInteger(std::string_view s, long long minValue, long long maxValue) {
  std::size_t i = skipSpace(s);
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  // Accumulate as a negative number: its range covers the minimum.
  long long v = 0;
  // For a positive number the bound is -maxValue, so the result can be negated back. Example for
  // int and "2147483648": floor is -2147483647, floor / 10 is -214748364 and floor % 10 is -7.
  // After nine digits v is -214748364, and the digit 8 gives -8 < -7, so v saturates and
  // 2147483647 is returned. For "-2147483648" floor % 10 is -8, so the last digit still fits.
  const long long floor = neg ? minValue : -maxValue;
  bool saturated = false;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // After saturating, the remaining digits are still consumed but ignored.
    if (saturated) continue;
    int d = s[i] - '0';
    if (v < floor / 10 || (v == floor / 10 && -d < floor % 10)) {
      saturated = true;
      v = floor;
      continue;
    }
    v = v * 10 - d;
  }
  return neg ? v : -v;
}

}  // namespace

int stringIntValue(std::string_view s) { return static_cast<int>(readInteger(s, INT_MIN, INT_MAX)); }

long long stringLongLongValue(std::string_view s) { return readInteger(s, LLONG_MIN, LLONG_MAX); }

double stringDoubleValue(std::string_view s) {
  std::size_t i = skipSpace(s);
  std::size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  // Fraction digits count too, so ".5" is read, while "." or "-" alone gives 0.
  if (digits == 0) return 0.0;
  std::size_t end = i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < s.size() && isDigit(s[j])) {
      while (j < s.size() && isDigit(s[j])) ++j;
      // The exponent is taken only when a digit follows it; for "2e" or "2e+" the text ends before
      // the 'e'.
      end = j;
    }
  }
  std::string text(s.substr(start, end - start));
  // from_chars takes no leading '+'.
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow goes to infinity and underflow to zero, as strtod does.
    bool neg = !text.empty() && text[0] == '-';
    std::size_t e = text.find_first_of("eE");
    // A '-' after the exponent marker means the magnitude was too small: "1e-400" gives 0, while
    // "-1e400" gives negative infinity.
    bool tiny = e != std::string::npos && text.find('-', e) != std::string::npos;
    if (tiny) return neg ? -0.0 : 0.0;
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  return v;
}

float stringFloatValue(std::string_view s) { return static_cast<float>(stringDoubleValue(s)); }

bool stringBoolValue(std::string_view s) {
  std::size_t i = skipSpace(s);
  if (i < s.size() && (s[i] == 'Y' || s[i] == 'y' || s[i] == 'T' || s[i] == 't')) return true;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] == '0') ++i;
  // Examples: "-0" and "0x1" are false.
  return i < s.size() && s[i] >= '1' && s[i] <= '9';
}

}  // namespace platform
