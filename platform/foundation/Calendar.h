#pragma once

#include <unicode/uversion.h>

#include <memory>
#include <optional>

#include "platform/foundation/Date.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/TimeZone.h"

U_NAMESPACE_BEGIN
class Calendar;
U_NAMESPACE_END

namespace platform {

// Calendar units, combinable with |. Values as the platform numbers them.
enum class CalendarUnit : unsigned {
  None = 0,
  Era = 1u << 1,
  Year = 1u << 2,
  Month = 1u << 3,
  Day = 1u << 4,
  Hour = 1u << 5,
  Minute = 1u << 6,
  Second = 1u << 7,
  Weekday = 1u << 9,
  WeekdayOrdinal = 1u << 10,
  WeekOfMonth = 1u << 12,
  WeekOfYear = 1u << 13,
  YearForWeekOfYear = 1u << 14,
};

constexpr CalendarUnit operator|(CalendarUnit a, CalendarUnit b) {
  return static_cast<CalendarUnit>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool hasUnit(CalendarUnit units, CalendarUnit unit) {
  return (static_cast<unsigned>(units) & static_cast<unsigned>(unit)) != 0;
}

// Calendar parts; unset parts are absent. Weekday runs 1 Sunday ... 7 Saturday.
struct DateComponents {
  std::optional<long> era{};
  std::optional<long> year{};
  std::optional<long> month{};
  std::optional<long> day{};
  std::optional<long> hour{};
  std::optional<long> minute{};
  std::optional<long> second{};
  std::optional<long> weekday{};
  std::optional<long> weekdayOrdinal{};
  std::optional<long> weekOfMonth{};
  std::optional<long> weekOfYear{};
  std::optional<long> yearForWeekOfYear{};

  friend bool operator==(const DateComponents&, const DateComponents&) = default;
};

struct CalendarRange {
  long location = 0;
  long length = 0;
  friend bool operator==(const CalendarRange&, const CalendarRange&) = default;
};

// The Gregorian calendar in a time zone. A value: copies are independent, and one calendar
// may be used from several threads at once.
class Calendar {
 public:
  // In the default time zone, with the current locale's week rules.
  Calendar();
  explicit Calendar(const TimeZone& zone, std::optional<Locale> locale = std::nullopt);
  // The user's calendar: Gregorian, default time zone, current locale.
  static Calendar currentCalendar();

  TimeZone timeZone() const { return zone_; }
  void setTimeZone(const TimeZone& zone);
  Locale locale() const { return locale_; }
  long firstWeekday() const;  // 1 Sunday ... 7 Saturday
  void setFirstWeekday(long weekday);
  long minimumDaysInFirstWeek() const;
  void setMinimumDaysInFirstWeek(long days);

  // The requested parts of the date in this calendar's time zone.
  DateComponents components(CalendarUnit units, Date date) const;
  // The difference from one date to the other in the requested units, largest first.
  DateComponents components(CalendarUnit units, Date from, Date to) const;

  // The date the parts name. Unset parts default to year 1, January, day 1, 00:00:00.
  // Parts out of their range carry over (day 0 is the last day of the month before, 31
  // February is 3 March in a common year). nullopt when a part does not fit.
  std::optional<Date> dateFromComponents(const DateComponents& components) const;

  // The date plus each given amount, largest unit first. A day the new month lacks is
  // clamped to its last day (31 January + 1 month = 28 or 29 February); the time of day
  // is kept.
  std::optional<Date> dateByAddingComponents(const DateComponents& components, Date date) const;

  // The range a smaller unit takes in the larger one holding the date, e.g. (1, 29) for
  // days in February 2016. nullopt for combinations without a meaning.
  std::optional<CalendarRange> rangeOfUnit(CalendarUnit smaller, CalendarUnit larger, Date date) const;
  // The start and length in seconds of the unit (Day, Month, Year, WeekOfYear, ...) that holds the date.
  bool rangeOfUnit(CalendarUnit unit, Date* startDate, double* interval, Date date) const;
  // The 1-based position of the smaller unit in the larger one, e.g. day 366 of 2016.
  std::optional<long> ordinalityOfUnit(CalendarUnit smaller, CalendarUnit larger, Date date) const;

  // The first moment of the date's day (00:00, or the first time that exists that day).
  Date startOfDay(Date date) const;

 private:
  void rebuild();
  std::unique_ptr<icu::Calendar> makeICUCalendar() const;

  TimeZone zone_;
  Locale locale_;
  long firstWeekday_ = 1;
  long minimumDaysInFirstWeek_ = 1;
  // Configured once per setting change, never touched afterwards: every operation works on
  // its own clone, which is what makes shared use from several threads safe.
  std::shared_ptr<const icu::Calendar> prototype_;
};

}  // namespace platform
