/*
 * Date helpers for the persistence layer: conversions between dates and integer milliseconds that
 * keep only whole seconds, replacing the time of day in the device calendar, shifting by the
 * device's GMT offset, and formatting. The two formatters are built on first call and never freed,
 * and function-local static setup runs once even when threads race. stringWithDateFormat
 * reconfigures the shared local formatter, so that formatter keeps whatever format the last call
 * set.
 */
#include "Datastore/Support/NSDate+Additions.h"

#include <cmath>
#include <mutex>

#include "platform/foundation/Calendar.h"
#include "platform/foundation/TimeZone.h"

using platform::Date;

namespace datastore {

platform::DateFormatter& customDateFormatter() {
  static platform::DateFormatter* formatter =
      new platform::DateFormatter("yyyy-MM-dd HH:mm:ss", platform::Locale("en_US_POSIX"), platform::TimeZone::GMT());
  return *formatter;
}

platform::DateFormatter& localDateFormatter() {
  static platform::DateFormatter* formatter = new platform::DateFormatter();
  return *formatter;
}

// The integer division comes before the conversion: 1999 ms gives 1 s, and -1500 ms gives -1 s.
Date dateFromLonglong(std::int64_t milliseconds) { return Date{static_cast<double>(milliseconds / 1000)}; }

std::int64_t longLongValue(Date date) {
  // Fractions are dropped before scaling, so 12.7 s gives 12000, never 12700.
  return static_cast<std::int64_t>(std::trunc(date.timeIntervalSince1970)) * 1000;
}

Date dateWithHoursMinutesSeconds(Date date, std::optional<long> hours, std::optional<long> minutes,
                                 std::optional<long> seconds) {
  platform::Calendar calendar;
  using platform::CalendarUnit;
  auto parts = calendar.components(CalendarUnit::Year | CalendarUnit::Month | CalendarUnit::Day | CalendarUnit::Hour |
                                       CalendarUnit::Minute | CalendarUnit::Second,
                                   date);
  if (hours) parts.hour = *hours;
  if (minutes) parts.minute = *minutes;
  if (seconds) parts.second = *seconds;
  // When the calendar cannot build a date from the parts, the input date comes back unchanged.
  return calendar.dateFromComponents(parts).value_or(date);
}

Date dateUsingGMT(Date date) {
  return date.dateByAddingTimeInterval(static_cast<double>(platform::TimeZone::defaultTimeZone().secondsFromGMT()));
}

std::string stringWithDateFormat(Date date, const std::string& format) {
  // The shared formatter's format is set, then used: keep the two together.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  auto& formatter = localDateFormatter();
  formatter.setDateFormat(format);
  return formatter.stringFromDate(date);
}

}  // namespace datastore
