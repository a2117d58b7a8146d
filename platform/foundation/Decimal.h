#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Exact decimal number (the platform's decimal number): up to 38 significant digits,
// value = mantissa * 10^exponent. Addition and subtraction are exact within 38 digits;
// rounding is half away from zero.
class Decimal {
 public:
  Decimal() = default;
  Decimal(long long v);  // NOLINT: implicit from integers is convenient and exact
  static Decimal fromMantissa(__int128 mantissa, int exponent);
  // Parses "-12.5", "3", "1e3", "0.001". Returns nullopt for anything else
  // (empty, stray characters, more than 38 significant digits after trimming zeros).
  static std::optional<Decimal> parse(const std::string& text);
  static Decimal fromDouble(double v);  // through the shortest round-trip text
  static Decimal notANumber();

  bool isNaN() const { return nan_; }
  bool isZero() const { return !nan_ && mantissa_ == 0; }
  bool isNegative() const { return !nan_ && mantissa_ < 0; }

  Decimal operator+(const Decimal& o) const;
  Decimal operator-(const Decimal& o) const;
  Decimal operator*(const Decimal& o) const;
  Decimal operator-() const;
  // Division to 38 significant digits; division by zero gives NaN.
  Decimal operator/(const Decimal& o) const;
  // Rounds to `scale` digits after the point, half away from zero.
  Decimal rounded(int scale) const;

  double doubleValue() const;
  long long longLongValue() const;  // truncates toward zero
  // The platform's text form: plain digits, no exponent, no trailing zeros after the point
  // ("2500.5", "1234.57", "-0.001", "0"); NaN prints "NaN".
  std::string description() const;

  __int128 mantissa() const { return mantissa_; }
  int exponent() const { return exponent_; }

  friend bool operator==(const Decimal& a, const Decimal& b) { return a.compare(b) == 0 && a.nan_ == b.nan_; }
  friend bool operator<(const Decimal& a, const Decimal& b) { return a.compare(b) < 0; }
  int compare(const Decimal& o) const;  // -1, 0, 1; NaN sorts first

 private:
  void normalize();
  __int128 mantissa_ = 0;
  int exponent_ = 0;
  bool nan_ = false;
};

}  // namespace platform
