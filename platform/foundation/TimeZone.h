#pragma once

#include <unicode/uversion.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Date.h"

U_NAMESPACE_BEGIN
class TimeZone;
U_NAMESPACE_END

namespace platform {

// A geopolitical time zone ("Asia/Shanghai") or a fixed offset ("GMT", "GMT+0800").
// Immutable and cheap to copy; safe to share between threads.
class TimeZone {
 public:
  // A zone by its IANA name, "GMT", "UTC" or a "GMT+hhmm" form; nullopt for unknown names.
  static std::optional<TimeZone> timeZoneWithName(std::string_view name);
  // A fixed offset; named "GMT" for 0, else "GMT+hhmm" / "GMT-hhmm". nullopt beyond 18 hours.
  static std::optional<TimeZone> timeZoneForSecondsFromGMT(long seconds);
  static TimeZone GMT();

  // The machine's zone: TZ when set, else /etc/localtime (then /etc/timezone), else GMT.
  // Read once and kept until resetSystemTimeZone(); tests may set it outright.
  static TimeZone systemTimeZone();
  static void setSystemTimeZone(const TimeZone& zone);
  static void resetSystemTimeZone();

  // The zone formatters and calendars take when made: the system zone unless set.
  static TimeZone defaultTimeZone();
  static void setDefaultTimeZone(const TimeZone& zone);
  static void resetDefaultTimeZone();

  const std::string& name() const { return name_; }
  long secondsFromGMT() const;  // at the current clock's now
  long secondsFromGMTForDate(Date date) const;
  bool isDaylightSavingTimeForDate(Date date) const;
  // The short name in use at the date, e.g. "GMT", "EST", "EDT", "GMT+8".
  std::string abbreviation() const;
  std::string abbreviationForDate(Date date) const;

  // A fresh ICU copy for calendars and formatters that adopt it.
  std::unique_ptr<icu::TimeZone> makeICUTimeZone() const;

  friend bool operator==(const TimeZone& a, const TimeZone& b) { return a.name_ == b.name_; }

 private:
  TimeZone(std::string name, std::shared_ptr<const icu::TimeZone> zone);

  std::string name_;
  std::shared_ptr<const icu::TimeZone> zone_;
};

}  // namespace platform
