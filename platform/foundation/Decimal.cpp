/*
 * Arbitrary-precision decimal arithmetic built on a 128-bit mantissa and a power-of-ten exponent.
 * Exact intermediate results are carried as little-endian digit vectors (Big) and funnelled
 * through makeDecimal, which rounds half away from zero to 38 digits and keeps the exponent within
 * -128..127, or gives NaN when the value cannot fit. Small additions and roundings take 128-bit
 * fast paths that bypass the digit vectors. Text conversion goes both ways: parse and description
 * for decimal text, and doubleValue and fromDouble through shortest decimal text.
 */
#include "platform/foundation/Decimal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace platform {

namespace {

// 38 digits keeps every mantissa below 10^38, which fits a signed 128-bit integer (about 1.7e38).
constexpr int kMaxDigits = 38;
constexpr int kMinExponent = -128;
constexpr int kMaxExponent = 127;

using u128 = unsigned __int128;

// Magnitudes as base-10 digits, least significant first, no high zeros (empty = 0).
// Intermediate results (products, aligned sums, long division) outgrow 128 bits, so
// the exact work happens here and only the rounded result goes back into a Decimal.
using Digits = std::vector<std::uint8_t>;

// The digit helpers assume trimmed inputs; cmpMag in particular compares lengths first.
void trim(Digits& d) {
  while (!d.empty() && d.back() == 0) d.pop_back();
}

Digits fromU128(u128 v) {
  Digits d;
  while (v != 0) {
    d.push_back(static_cast<std::uint8_t>(v % 10));
    v /= 10;
  }
  return d;
}

// Three-way comparison of trimmed magnitudes: the longer one is larger, otherwise digits are
// compared from the most significant end.
int cmpMag(const Digits& a, const Digits& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (std::size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// Schoolbook addition; the result is at most one digit longer than the longer input.
Digits addMag(const Digits& a, const Digits& b) {
  Digits r;
  r.reserve(std::max(a.size(), b.size()) + 1);
  int carry = 0;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    int s = carry + (i < a.size() ? a[i] : 0) + (i < b.size() ? b[i] : 0);
    r.push_back(static_cast<std::uint8_t>(s % 10));
    carry = s / 10;
  }
  if (carry) r.push_back(static_cast<std::uint8_t>(carry));
  return r;
}

// a - b with a >= b.
Digits subMag(const Digits& a, const Digits& b) {
  // Borrowing adds 10 to the current digit; a >= b guarantees no borrow is left after the top
  // digit.
  Digits r(a.size());
  int borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    int s = a[i] - borrow - (i < b.size() ? b[i] : 0);
    borrow = s < 0 ? 1 : 0;
    r[i] = static_cast<std::uint8_t>(s + borrow * 10);
  }
  trim(r);
  return r;
}

// Schoolbook multiplication into int accumulators. The product has at most a.size() + b.size()
// digits.
Digits mulMag(const Digits& a, const Digits& b) {
  if (a.empty() || b.empty()) return {};
  std::vector<int> acc(a.size() + b.size(), 0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t j = 0; j < b.size(); ++j) acc[i + j] += a[i] * b[j];
    // Keep the accumulators small.
    for (std::size_t k = i; k < acc.size() - 1 && acc[k] >= 10; ++k) {
      acc[k + 1] += acc[k] / 10;
      acc[k] %= 10;
    }
  }
  Digits r(acc.size());
  int carry = 0;
  for (std::size_t k = 0; k < acc.size(); ++k) {
    int v = acc[k] + carry;
    r[k] = static_cast<std::uint8_t>(v % 10);
    carry = v / 10;
  }
  while (carry) {
    r.push_back(static_cast<std::uint8_t>(carry % 10));
    carry /= 10;
  }
  trim(r);
  return r;
}

// Multiplies by 10^n.
Digits shifted(const Digits& a, long n) {
  // Zero stays empty rather than becoming a row of zeros, which keeps the no-high-zeros invariant.
  if (a.empty() || n <= 0) return a;
  Digits r(static_cast<std::size_t>(n), 0);
  r.insert(r.end(), a.begin(), a.end());
  return r;
}

// Truncating long division of magnitudes (b non-zero).
Digits divMag(const Digits& a, const Digits& b) {
  // Long division from the most significant digit. Each quotient digit is found by repeated
  // subtraction.
  Digits q(a.size(), 0);
  Digits rem;
  for (std::size_t i = a.size(); i-- > 0;) {
    // Inserting at the front multiplies the remainder by 10 and brings down the next digit.
    rem.insert(rem.begin(), a[i]);
    trim(rem);
    int count = 0;
    // The remainder is below 10·b here, so the count never exceeds 9.
    while (cmpMag(rem, b) >= 0) {
      rem = subMag(rem, b);
      ++count;
    }
    q[i] = static_cast<std::uint8_t>(count);
  }
  trim(q);
  return q;
}

// Exact signed value: sign, magnitude digits and a long exponent that can leave the Decimal range
// during intermediate work.
struct Big {
  bool neg = false;
  Digits mag;
  long exp = 0;
};

// Drops the k lowest digits, rounding half away from zero (the sign lives outside).
void roundOff(Big& b, long k) {
  // Dropping more digits than exist leaves zero: even the first dropped digit lies beyond the
  // number.
  if (k <= 0) return;
  if (static_cast<std::size_t>(k) > b.mag.size()) {
    b.mag.clear();
    b.exp += k;
    return;
  }
  // Only the first dropped digit matters for half away from zero. Digits 1249 with k = 2 give 12;
  // 1250 gives 13.
  bool up = b.mag[static_cast<std::size_t>(k - 1)] >= 5;
  b.mag.erase(b.mag.begin(), b.mag.begin() + k);
  b.exp += k;
  // The carry can lengthen the number: 999 becomes 1000, which makeDecimal strips back to 1 with a
  // higher exponent.
  if (up) b.mag = addMag(b.mag, Digits{1});
  trim(b.mag);
}

// Moves trailing zero digits into the exponent. 1200e0 becomes 12e2; an all-zero magnitude becomes
// empty.
void stripTrailingZeros(Big& b) {
  std::size_t z = 0;
  while (z < b.mag.size() && b.mag[z] == 0) ++z;
  if (z == b.mag.size()) {
    b.mag.clear();
    return;
  }
  b.mag.erase(b.mag.begin(), b.mag.begin() + static_cast<long>(z));
  b.exp += static_cast<long>(z);
}

// Callers pass at most 38 digits, so the value fits 128 bits.
u128 toU128(const Digits& d) {
  u128 v = 0;
  for (std::size_t i = d.size(); i-- > 0;) v = v * 10 + d[i];
  return v;
}

Big toBig(__int128 mantissa, int exponent) {
  Big b;
  b.neg = mantissa < 0;
  // Negation is done in unsigned arithmetic, so even the most negative __int128 has a defined
  // magnitude.
  u128 m = b.neg ? u128(0) - static_cast<u128>(mantissa) : static_cast<u128>(mantissa);
  b.mag = fromU128(m);
  b.exp = exponent;
  return b;
}

// Writes the decimal digits of m so that they end at `end`; returns where they start.
char* writeDigits(u128 m, char* end) {
  // 10^19 is the largest power of ten below 2^64.
  constexpr std::uint64_t kTen19 = 10000000000000000000ULL;
  char* p = end;
  // Above 64 bits, 19 digits at a time come off with one wide division each.
  while (m > std::numeric_limits<std::uint64_t>::max()) {
    const u128 q = m / kTen19;
    std::uint64_t r = static_cast<std::uint64_t>(m - q * kTen19);
    for (int i = 0; i < 19; ++i) {
      *--p = static_cast<char>('0' + r % 10);
      r /= 10;
    }
    m = q;
  }
  // The do-while writes at least one digit, so zero prints as "0".
  std::uint64_t v = static_cast<std::uint64_t>(m);
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return p;
}

u128 magnitude(__int128 mantissa) {
  return mantissa < 0 ? u128(0) - static_cast<u128>(mantissa) : static_cast<u128>(mantissa);
}

// A 128-bit magnitude has at most 39 digits, so 40 bytes suffice.
std::string digitsText(__int128 mantissa) {
  char buffer[40];
  char* end = buffer + sizeof buffer;
  return std::string(writeDigits(magnitude(mantissa), end), end);
}

// 10^n for n in [0, 38].
u128 powerOfTen(int n) {
  // Built once at first use. t[38] = 10^38 still fits u128.
  static const auto table = [] {
    std::array<u128, kMaxDigits + 1> t{};
    t[0] = 1;
    for (int i = 1; i <= kMaxDigits; ++i) t[static_cast<std::size_t>(i)] = t[static_cast<std::size_t>(i - 1)] * 10;
    return t;
  }();
  return table[static_cast<std::size_t>(n)];
}

}  // namespace

// Builds the closest Decimal to an exact value: at most 38 digits (half away from zero),
// exponent within the platform's range. `inexact` reports whether anything was lost.
static Decimal makeDecimal(Big b, bool* inexact = nullptr) {
  // Order matters: digit rounding first, then the minimum exponent, then the maximum. Each step
  // can change the exponent that the next step checks.
  if (inexact) *inexact = false;
  trim(b.mag);
  stripTrailingZeros(b);
  if (b.mag.empty()) return Decimal(0);
  // For example, 40 digits at exponent 0 lose 2 digits with rounding and end at exponent 2.
  if (b.mag.size() > static_cast<std::size_t>(kMaxDigits)) {
    if (inexact) *inexact = true;
    roundOff(b, static_cast<long>(b.mag.size()) - kMaxDigits);
    stripTrailingZeros(b);
  }
  // Below 10^-128 the low digits are rounded away; a value too small for that gives 0.
  if (b.exp < kMinExponent) {
    if (inexact) *inexact = true;
    roundOff(b, kMinExponent - b.exp);
    stripTrailingZeros(b);
    if (b.mag.empty()) return Decimal(0);
  }
  if (b.exp > kMaxExponent) {
    // Move the surplus into the mantissa while it has room.
    long surplus = b.exp - kMaxExponent;
    // Too large for the exponent: zeros move into the mantissa while digits remain. 5e130 becomes
    // 5000e127; a full 38-digit mantissa has no room and gives NaN.
    long room = kMaxDigits - static_cast<long>(b.mag.size());
    if (surplus > room) {
      if (inexact) *inexact = true;
      return Decimal::notANumber();
    }
    b.mag = shifted(b.mag, surplus);
    b.exp = kMaxExponent;
  }
  __int128 m = static_cast<__int128>(toU128(b.mag));
  return Decimal::fromMantissa(b.neg ? -m : m, static_cast<int>(b.exp));
}

// normalize moves trailing zeros into the exponent, so 1200 is stored as mantissa 12, exponent 2.
Decimal::Decimal(long long v) : mantissa_(v), exponent_(0) { normalize(); }

// The fast path needs fewer than 39 digits and an exponent in range; anything else goes through
// exact rounding in makeDecimal.
Decimal Decimal::fromMantissa(__int128 mantissa, int exponent) {
  // Fast path: already within range; normalize() only strips zeros.
  if (magnitude(mantissa) < powerOfTen(kMaxDigits) && exponent >= kMinExponent && exponent <= kMaxExponent) {
    Decimal d;
    d.mantissa_ = mantissa;
    d.exponent_ = exponent;
    d.normalize();
    return d;
  }
  return makeDecimal(toBig(mantissa, exponent));
}

// NaN keeps mantissa 0 and exponent 0; only nan_ marks it.
Decimal Decimal::notANumber() {
  Decimal d;
  d.nan_ = true;
  return d;
}

// Stops raising the exponent at 127, so a large value can keep trailing zeros in its mantissa.
// Zero always gets exponent 0.
void Decimal::normalize() {
  if (nan_) return;
  if (mantissa_ == 0) {
    exponent_ = 0;
    return;
  }
  if (mantissa_ >= std::numeric_limits<std::int64_t>::min() && mantissa_ <= std::numeric_limits<std::int64_t>::max()) {
    // Most values fit 64 bits, where a division is a single instruction.
    auto m = static_cast<std::int64_t>(mantissa_);
    // Same loop as the 128-bit one below, done in 64 bits.
    while (m % 10 == 0 && exponent_ < kMaxExponent) {
      m /= 10;
      ++exponent_;
    }
    mantissa_ = m;
    return;
  }
  while (mantissa_ % 10 == 0 && exponent_ < kMaxExponent) {
    mantissa_ /= 10;
    ++exponent_;
  }
}

// Grammar: optional sign, digits with an optional fraction, optional exponent, and nothing after.
// Any rounding or overflow is rejected rather than approximated.
std::optional<Decimal> Decimal::parse(const std::string& text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  Big b;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    b.neg = text[i] == '-';
    ++i;
  }
  // Integer and fraction digits go into one string; fractionDigits records how many came after the
  // point.
  std::string digits;  // most significant first
  long fractionDigits = 0;
  bool anyDigit = false;
  while (i < n && text[i] >= '0' && text[i] <= '9') {
    digits.push_back(text[i++]);
    anyDigit = true;
  }
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
      digits.push_back(text[i++]);
      ++fractionDigits;
      anyDigit = true;
    }
  }
  // "." or "-" alone has no digits and is rejected.
  if (!anyDigit) return std::nullopt;
  long exp10 = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool expNeg = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
      expNeg = text[i] == '-';
      ++i;
    }
    if (i >= n || text[i] < '0' || text[i] > '9') return std::nullopt;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
      exp10 = exp10 * 10 + (text[i++] - '0');
      // Caps the exponent text so exp10 cannot overflow; any larger exponent is out of range
      // anyway.
      if (exp10 > 100000) return std::nullopt;
    }
    if (expNeg) exp10 = -exp10;
  }
  if (i != n) return std::nullopt;

  // Significant digits: without leading zeros and without trailing zeros.
  std::size_t first = digits.find_first_not_of('0');
  // All-zero digits give 0 whatever the sign or exponent, so "-0.00e5" is 0.
  if (first == std::string::npos) return Decimal(0);
  std::size_t last = digits.find_last_not_of('0');
  // Counts only the digits between the first and last non-zero ones, so "0.000123000" has 3.
  if (last - first + 1 > static_cast<std::size_t>(kMaxDigits)) return std::nullopt;
  long trailingZeros = static_cast<long>(digits.size() - 1 - last);
  // Reversed into the least-significant-first order that Big uses.
  for (std::size_t k = last + 1; k-- > first;) b.mag.push_back(static_cast<std::uint8_t>(digits[k] - '0'));
  // For "12.50e1": digits "1250", fractionDigits 2, trailingZeros 1, magnitude 125, exponent 1 - 2
  // + 1 = 0, giving 125.
  b.exp = exp10 - fractionDigits + trailingZeros;
  bool inexact = false;
  Decimal d = makeDecimal(b, &inexact);
  // The value fit 38 digits but needed an exponent out of range.
  if (inexact || d.isNaN()) return std::nullopt;
  return d;
}

// std::to_chars writes the shortest text that reads back to v, so 0.1 becomes exactly 1e-1 rather
// than its long binary expansion.
Decimal Decimal::fromDouble(double v) {
  if (!std::isfinite(v)) return notANumber();
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  if (res.ec != std::errc()) return notANumber();
  auto parsed = parse(std::string(buf, res.ptr));
  return parsed ? *parsed : notANumber();
}

// Negation changes only the sign; the exponent and normal form are unchanged.
Decimal Decimal::operator-() const {
  if (nan_) return *this;
  Decimal d = *this;
  d.mantissa_ = -d.mantissa_;
  return d;
}

Decimal Decimal::operator+(const Decimal& o) const {
  if (nan_ || o.nan_) return notANumber();
  if (isZero()) return o;
  if (o.isZero()) return *this;
  {
    // Operands of up to 18 digits whose exponents lie within 18 of each other align and add
    // exactly in 128 bits (the sum stays below 10^38).
    constexpr __int128 kSmall = 1000000000000000000LL;  // 10^18
    const int shift = exponent_ > o.exponent_ ? exponent_ - o.exponent_ : o.exponent_ - exponent_;
    // Example: 1.5 (15, exponent -1) + 2 (2, exponent 0). Shift 1 gives 15 + 2·10 = 35 at exponent
    // -1, so 3.5.
    if (shift <= 18 && mantissa_ < kSmall && mantissa_ > -kSmall && o.mantissa_ < kSmall && o.mantissa_ > -kSmall) {
      const __int128 scale = static_cast<__int128>(powerOfTen(shift));
      const __int128 sum = exponent_ > o.exponent_ ? mantissa_ * scale + o.mantissa_ : mantissa_ + o.mantissa_ * scale;
      return fromMantissa(sum, std::min(exponent_, o.exponent_));
    }
  }
  // General path: both magnitudes are aligned to the smaller exponent, which is exact but can
  // reach about 255 digits, and the sum is then rounded.
  Big a = toBig(mantissa_, exponent_);
  Big b = toBig(o.mantissa_, o.exponent_);
  long e = std::min(a.exp, b.exp);
  a.mag = shifted(a.mag, a.exp - e);
  b.mag = shifted(b.mag, b.exp - e);
  Big r;
  r.exp = e;
  if (a.neg == b.neg) {
    r.neg = a.neg;
    r.mag = addMag(a.mag, b.mag);
  } else {
    int c = cmpMag(a.mag, b.mag);
    // Equal magnitudes with opposite signs cancel to zero, never to a negative zero.
    if (c == 0) return Decimal(0);
    if (c > 0) {
      r.neg = a.neg;
      r.mag = subMag(a.mag, b.mag);
    } else {
      r.neg = b.neg;
      r.mag = subMag(b.mag, a.mag);
    }
  }
  return makeDecimal(std::move(r));
}

Decimal Decimal::operator-(const Decimal& o) const { return *this + (-o); }

// Exact product of up to 76 digits; makeDecimal rounds it to 38.
Decimal Decimal::operator*(const Decimal& o) const {
  if (nan_ || o.nan_) return notANumber();
  if (isZero() || o.isZero()) return Decimal(0);
  Big a = toBig(mantissa_, exponent_);
  Big b = toBig(o.mantissa_, o.exponent_);
  Big r;
  r.neg = a.neg != b.neg;
  r.mag = mulMag(a.mag, b.mag);
  r.exp = a.exp + b.exp;
  return makeDecimal(std::move(r));
}

Decimal Decimal::operator/(const Decimal& o) const {
  if (nan_ || o.nan_ || o.isZero()) return notANumber();
  if (isZero()) return Decimal(0);
  Big a = toBig(mantissa_, exponent_);
  Big b = toBig(o.mantissa_, o.exponent_);
  // Scale the dividend so the truncated quotient carries more than 38 digits; the first
  // dropped digit then decides the rounding exactly.
  long scale = static_cast<long>(b.mag.size()) + kMaxDigits + 2 - static_cast<long>(a.mag.size());
  // A long dividend already gives enough quotient digits without scaling.
  if (scale < 0) scale = 0;
  Big r;
  r.neg = a.neg != b.neg;
  r.mag = divMag(shifted(a.mag, scale), b.mag);
  r.exp = a.exp - b.exp - scale;
  return makeDecimal(std::move(r));
}

// Already coarse enough, for example 12 at scale 2, is returned unchanged.
Decimal Decimal::rounded(int scale) const {
  if (nan_ || isZero()) return *this;
  long target = -static_cast<long>(scale);
  if (exponent_ >= target) return *this;
  const long drop = target - exponent_;
  if (drop > kMaxDigits) return Decimal(0);  // every digit goes, the first dropped one is a 0
  {
    // Half away from zero on the magnitude: up when the dropped part is at least half a unit.
    const u128 unit = powerOfTen(static_cast<int>(drop));
    const u128 mag = magnitude(mantissa_);
    // Example: 1.2345 (mantissa 12345, exponent -4) at scale 2 gives drop 2 and unit 100. 12345 /
    // 100 = 123 with remainder 45; 90 < 100 keeps 123, so 1.23.
    u128 kept = mag / unit;
    if ((mag - kept * unit) * 2 >= unit) ++kept;
    // A negative scale can push the target exponent past 127, and rounding up can reach 10^38;
    // both go through makeDecimal instead.
    if (kept < powerOfTen(kMaxDigits) && target <= kMaxExponent) {
      const auto signedKept = static_cast<__int128>(kept);
      return fromMantissa(mantissa_ < 0 ? -signedKept : signedKept, static_cast<int>(target));
    }
  }
  Big b = toBig(mantissa_, exponent_);
  roundOff(b, target - b.exp);
  return makeDecimal(std::move(b));
}

double Decimal::doubleValue() const {
  if (nan_) return std::numeric_limits<double>::quiet_NaN();
  if (mantissa_ == 0) return 0.0;
  // Rebuilt as "digits e exponent" text so that from_chars returns the double nearest the exact
  // decimal.
  std::string s = (mantissa_ < 0 ? "-" : "") + digitsText(mantissa_) + "e" + std::to_string(exponent_);
  double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Truncates toward zero and saturates at the long long limits. NaN gives 0.
long long Decimal::longLongValue() const {
  if (nan_ || mantissa_ == 0) return 0;
  u128 mag = mantissa_ < 0 ? u128(0) - static_cast<u128>(mantissa_) : static_cast<u128>(mantissa_);
  // The negative limit is one larger because LLONG_MIN has no positive counterpart.
  const u128 limit = mantissa_ < 0 ? u128(static_cast<unsigned long long>(LLONG_MAX)) + 1
                                   : u128(static_cast<unsigned long long>(LLONG_MAX));
  if (exponent_ < 0) {
    for (int k = 0; k < -exponent_ && mag != 0; ++k) mag /= 10;
  } else {
    for (int k = 0; k < exponent_; ++k) {
      // Stops as soon as the value exceeds the limit, so mag·10 never overflows 128 bits.
      if (mag > limit) break;
      mag *= 10;
    }
  }
  if (mag > limit) return mantissa_ < 0 ? LLONG_MIN : LLONG_MAX;
  // A magnitude equal to the negative limit cannot be negated as a long long, so it maps to
  // LLONG_MIN directly.
  if (mantissa_ < 0) return mag == limit ? LLONG_MIN : -static_cast<long long>(mag);
  return static_cast<long long>(mag);
}

std::string Decimal::description() const {
  if (nan_) return "NaN";
  if (mantissa_ == 0) return "0";
  char buffer[40];
  char* const end = buffer + sizeof buffer;
  const char* digits = writeDigits(magnitude(mantissa_), end);
  const auto count = static_cast<std::size_t>(end - digits);
  std::string out;
  // Non-negative exponents print the digits followed by that many zeros: 12 at exponent 2 prints
  // "1200".
  if (exponent_ >= 0) {
    out.reserve(1 + count + static_cast<std::size_t>(exponent_));
    if (mantissa_ < 0) out += '-';
    out.append(digits, count);
    out.append(static_cast<std::size_t>(exponent_), '0');
    return out;
  }
  const auto frac = static_cast<std::size_t>(-exponent_);
  out.reserve(3 + std::max(count, frac));
  if (mantissa_ < 0) out += '-';
  // Example: mantissa -12345 at exponent -2 has 5 digits and 2 fraction digits, so it prints
  // "-123.45".
  if (count > frac) {
    out.append(digits, count - frac);
    out += '.';
    out.append(digits + (count - frac), frac);
  } else {
    // Fewer digits than fraction places need leading zeros: mantissa 1 at exponent -3 prints
    // "0.001".
    out += "0.";
    out.append(frac - count, '0');
    out.append(digits, count);
  }
  // Normalized values carry no trailing zeros; strip any that a non-normalized one has.
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

// Compares by value, not by representation, so 12e1 equals 120.
int Decimal::compare(const Decimal& o) const {
  if (nan_ || o.nan_) {
    // NaN orders below every number and equals another NaN here.
    if (nan_ && o.nan_) return 0;
    return nan_ ? -1 : 1;
  }
  int sa = mantissa_ < 0 ? -1 : (mantissa_ > 0 ? 1 : 0);
  int sb = o.mantissa_ < 0 ? -1 : (o.mantissa_ > 0 ? 1 : 0);
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  if (exponent_ == o.exponent_) return mantissa_ < o.mantissa_ ? -1 : (mantissa_ > o.mantissa_ ? 1 : 0);
  std::string da = digitsText(mantissa_);
  std::string db = digitsText(o.mantissa_);
  // Digit count plus exponent gives the position of the leading digit. 12.5 (125, exponent -1)
  // gives 2 and 9 gives 1, so 12.5 is larger.
  long ma = static_cast<long>(da.size()) + exponent_;  // order of magnitude
  long mb = static_cast<long>(db.size()) + o.exponent_;
  int mag;
  if (ma != mb) {
    mag = ma < mb ? -1 : 1;
  } else {
    // Equal leading positions: padding with zeros lets the digit strings compare as text.
    std::size_t len = std::max(da.size(), db.size());
    da.resize(len, '0');
    db.resize(len, '0');
    int c = da.compare(db);
    mag = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // For negatives, the larger magnitude is the smaller value.
  return sa > 0 ? mag : -mag;
}

}  // namespace platform
