/*
 * A point in time kept as one double of seconds since the Unix epoch. Every helper, equality and
 * ordering act on that single field, so arithmetic is plain double addition and subtraction.
 */
#pragma once

#include <compare>

namespace platform {

// A point in time: seconds since 1970-01-01 00:00:00 UTC.
struct Date {
  double timeIntervalSince1970 = 0;

  static Date now();  // from the current clock
  static Date fromTimeIntervalSince1970(double t) { return Date{t}; }
  double timeIntervalSinceDate(const Date& other) const { return timeIntervalSince1970 - other.timeIntervalSince1970; }
  // Reads the clock on each call, so two calls can give different results.
  double timeIntervalSinceNow() const { return timeIntervalSince1970 - now().timeIntervalSince1970; }
  Date dateByAddingTimeInterval(double seconds) const { return Date{timeIntervalSince1970 + seconds}; }

  friend bool operator==(const Date&, const Date&) = default;
  friend auto operator<=>(const Date&, const Date&) = default;
};

}  // namespace platform
