#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Date.h"
#include "platform/foundation/TimeZone.h"

// Date operations of the app core on the platform date type. Each makes its own calendar or
// formatter: the Gregorian calendar, or the user's current calendar, in the default time zone
// and the device's locale unless a time zone or locale is named.

// Orders two dates by their local calendar day: both are written as "yyyy-MM-dd" in the
// device's locale and time zone and the texts are compared. -1 when `date` falls on an
// earlier day than `other`, 0 on the same day (whatever the times), 1 on a later day.
// Callers that order dates by day (validators, synchronisation, cache trimming) use this by
// name; the platform's own date ordering keeps comparing instants.
int dateCompareByLocalDay(platform::Date date, platform::Date other);
// The same to the second ("yyyy-MM-dd HH:mm:ss").
int dateCompareTime(platform::Date date, platform::Date other);

// Calendar parts of a date.
struct TKDateInformation {
  std::int64_t day = 0;    // 1-based
  std::int64_t month = 0;  // 1-12
  std::int64_t year = 0;
  std::int64_t weekday = 0;  // 1 Sunday ... 7 Saturday
  std::int64_t minute = 0;
  std::int64_t hour = 0;
  std::int64_t second = 0;
  friend bool operator==(const TKDateInformation&, const TKDateInformation&) = default;
};

TKDateInformation dateInformation(platform::Date date);
TKDateInformation dateInformationWithTimeZone(platform::Date date, const platform::TimeZone& zone);
// The date the record names (weekday ignored; parts out of range carry over: day 0 is the last
// day of the month before). nullopt when a part is too large for the calendar.
std::optional<platform::Date> dateFromDateInformation(const TKDateInformation& info);
std::optional<platform::Date> dateFromDateInformation(const TKDateInformation& info, const platform::TimeZone& zone);
// "month day year hour:minute:second", numbers without leading zeros ("3 5 2015 14:7:9").
std::string dateInformationDescriptionWithInformation(const TKDateInformation& info);

// Now, one day back at the same time of day.
platform::Date yesterday();
// The first day of the current month at 00:00.
platform::Date currentMonth();
platform::Date monthDate(platform::Date date);
// 1 Sunday ... 7 Saturday.
int weekday(platform::Date date);
platform::Date timelessDate(platform::Date date);
platform::Date monthlessDate(platform::Date date);
bool isSameDay(platform::Date date, platform::Date other);
bool isToday(platform::Date date);
// Whole months between the months of the two dates, never negative.
std::int64_t monthsBetweenDate(platform::Date date, platform::Date other);
// Days between the dates, rounded half up, never negative (1.5 days give 2).
std::int64_t daysBetweenDate(platform::Date date, platform::Date other);
// Days from `other` to `date`, truncated toward zero.
std::int64_t numOfDaysSinceDate(platform::Date date, platform::Date other);

platform::Date dateByAddingDays(platform::Date date, std::int64_t days);
platform::Date dateByAddingHour(platform::Date date, std::int64_t hours);
platform::Date dateByAddingMinus(platform::Date date, std::int64_t minutes);
// The date's day number at 00:00 of the month `months` later; a day the month lacks runs over
// into the next month (31 January + 1 month gives 3 March in a common year).
platform::Date dateByAddingMonthsRunningOver(platform::Date date, std::int64_t months);
// The date `months` earlier, time of day kept, the day clamped to the month's last.
platform::Date dateBySubtractingMonths(platform::Date date, std::int64_t months);

// The day of `date` ("dd/MM/yyyy") at the hour and minute of `time` ("HH:mm").
std::optional<platform::Date> dateWithDatePart(platform::Date date, platform::Date time);
std::string monthString(platform::Date date);  // the month's full name in the device's locale
std::string yearString(platform::Date date);
// "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'" in GMT with the en_US locale, and back (nullopt for other text).
std::string UTCStringWithDateTime(platform::Date date);
std::optional<platform::Date> UTCDatetimeWithString(std::string_view text);
// "1 hour", "2 hours 1 minute", "0 hours": the span from one date to the other plus one second.
std::string getDurationFromDate(platform::Date from, platform::Date to);
// The date written with the pattern in the device's locale and time zone.
std::string stringWithFormat(platform::Date date, std::string_view pattern);
std::string stringValue(platform::Date date);  // "yyyy-MM-dd HH:mm:ss"
// Written with the pattern and read back: the date cut to the pattern's precision.
std::optional<platform::Date> dateWithFormat(platform::Date date, std::string_view pattern);

platform::Date beginningOfDay(platform::Date date);
platform::Date endOfDay(platform::Date date);         // 23:59:59
platform::Date beginningOfWeek(platform::Date date);  // the Sunday at 00:00
platform::Date endOfWeek(platform::Date date);        // the Saturday at 23:59:59
platform::Date beginningOfMonth(platform::Date date);
platform::Date endOfMonth(platform::Date date);  // the last day at 23:59:59

// The second group: calendar arithmetic on the user's current calendar.
platform::Date dateWithoutTime(platform::Date date);
// All three amounts at once, time of day kept, the day clamped to the month's last (31 January
// + 1 month gives 28 or 29 February).
platform::Date dateByAddingDaysMonthsYears(platform::Date date, std::int64_t days, std::int64_t months,
                                           std::int64_t years);
platform::Date dateByAddingMonthsClamped(platform::Date date, std::int64_t months);
platform::Date dateByAddingYears(platform::Date date, std::int64_t years);
platform::Date monthStartDate(platform::Date date);
unsigned numberOfDaysInMonth(platform::Date date);
// The date written with the pattern in the en_US locale.
std::string dateStringWithFormat(platform::Date date, std::string_view pattern);
