/*
 * Implements the header's date helpers on the platform Calendar and DateFormatter. The orderings
 * write both dates as zero-padded text in the device's locale and time zone, then compare the
 * strings. The day, week and month boundaries split a date into calendar parts, shift one part and
 * let it carry over, then rebuild the moment through startOfParts. The additions go through
 * dateByAddingComponents, with each amount saturated by clampToLong. The only shared state is the
 * UTC formatter, built on first use and reused by both UTC functions.
 */
#include "app/util/NSDate+Additions.h"

#include <cmath>
#include <limits>
#include <string>

#include "platform/foundation/Calendar.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Strings.h"

namespace {

using platform::Calendar;
using platform::CalendarUnit;
using platform::Date;
using platform::DateComponents;

// The parts that name a local day; isSameDay compares exactly these, so two times on the same day
// give equal components.
constexpr CalendarUnit kDateParts = CalendarUnit::Year | CalendarUnit::Month | CalendarUnit::Day;
constexpr CalendarUnit kAllParts =
    kDateParts | CalendarUnit::Hour | CalendarUnit::Minute | CalendarUnit::Second | CalendarUnit::Weekday;

// A new formatter per call: it takes the locale and time zone in force now.
std::string formatted(Date date, std::string_view pattern) {
  platform::DateFormatter formatter;
  formatter.setDateFormat(std::string(pattern));
  return formatter.stringFromDate(date);
}

// The first moment of the day the parts name (parts out of range carry over): its 00:00, or the
// first time that exists that day where a clock change skips midnight. Found from the day's noon,
// which every zone has. A calendar that cannot name the day keeps the date.
Date startOfParts(const Calendar& calendar, Date date, long year, long month, long day) {
  DateComponents c;
  c.year = year;
  c.month = month;
  c.day = day;
  c.hour = 12;
  auto noon = calendar.dateFromComponents(c);
  // When the calendar cannot build the noon, the input date comes back unchanged, so endOfDay
  // would then return that date less one second.
  return noon ? calendar.startOfDay(*noon) : date;
}

// A failed calendar addition returns the input date unchanged, so callers cannot tell it apart
// from adding zero.
Date adding(const Calendar& calendar, Date date, DateComponents amounts) {
  return calendar.dateByAddingComponents(amounts, date).value_or(date);
}

// Saturates into the int range even though it returns long: 3,000,000,000 becomes 2147483647 and
// -3,000,000,000 becomes -2147483648.
long clampToLong(std::int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<long>(v);
}

}  // namespace

// Zero-padded fields make text order match day order: "2015-03-09" sorts before "2015-03-10"
// however late the first date is in its day.
int dateCompareByLocalDay(Date date, Date other) {
  return platform::compare(formatted(date, "yyyy-MM-dd"), formatted(other, "yyyy-MM-dd"));
}

// HH is the 24-hour clock, so "09:30" sorts before "14:05"; fractions of a second are ignored.
int dateCompareTime(Date date, Date other) {
  return platform::compare(formatted(date, "yyyy-MM-dd HH:mm:ss"), formatted(other, "yyyy-MM-dd HH:mm:ss"));
}

// Parts the calendar does not fill come back as 0.
TKDateInformation dateInformationWithTimeZone(Date date, const platform::TimeZone& zone) {
  DateComponents c = Calendar(zone).components(kAllParts, date);
  TKDateInformation info;
  info.day = c.day.value_or(0);
  info.month = c.month.value_or(0);
  info.year = c.year.value_or(0);
  info.weekday = c.weekday.value_or(0);
  info.minute = c.minute.value_or(0);
  info.hour = c.hour.value_or(0);
  info.second = c.second.value_or(0);
  return info;
}

TKDateInformation dateInformation(Date date) {
  return dateInformationWithTimeZone(date, platform::TimeZone::defaultTimeZone());
}

// Weekday is never set, so a wrong weekday in the record changes nothing; each part is saturated
// into the int range first.
std::optional<Date> dateFromDateInformation(const TKDateInformation& info, const platform::TimeZone& zone) {
  DateComponents c;
  c.year = clampToLong(info.year);
  c.month = clampToLong(info.month);
  c.day = clampToLong(info.day);
  c.hour = clampToLong(info.hour);
  c.minute = clampToLong(info.minute);
  c.second = clampToLong(info.second);
  return Calendar(zone).dateFromComponents(c);
}

std::optional<Date> dateFromDateInformation(const TKDateInformation& info) {
  return dateFromDateInformation(info, platform::TimeZone::defaultTimeZone());
}

std::string dateInformationDescriptionWithInformation(const TKDateInformation& info) {
  return std::to_string(info.month) + " " + std::to_string(info.day) + " " + std::to_string(info.year) + " " +
         std::to_string(info.hour) + ":" + std::to_string(info.minute) + ":" + std::to_string(info.second);
}

Date yesterday() {
  Date now = Date::now();
  TKDateInformation info = dateInformation(now);
  info.day -= 1;
  // Rebuilding with day - 1 keeps the wall-clock time across a clock change; on the 1st, day 0
  // carries over to the last day of the month before. Only when the rebuild fails does it fall
  // back to exactly 86400 s back.
  return dateFromDateInformation(info).value_or(now.dateByAddingTimeInterval(-86400));
}

Date currentMonth() { return monthDate(Date::now()); }

Date monthDate(Date date) {
  Calendar calendar;
  DateComponents c = calendar.components(kDateParts, date);
  // Relies on the calendar filling year and month, which kDateParts requests; the result is the
  // first moment of day 1.
  return startOfParts(calendar, date, *c.year, *c.month, 1);
}

int weekday(Date date) {
  return static_cast<int>(Calendar().components(CalendarUnit::Weekday, date).weekday.value_or(0));
}

Date timelessDate(Date date) {
  Calendar calendar;
  DateComponents c = calendar.components(kDateParts, date);
  return startOfParts(calendar, date, *c.year, *c.month, *c.day);
}

Date monthlessDate(Date date) { return monthDate(date); }

bool isSameDay(Date date, Date other) {
  Calendar calendar = Calendar::currentCalendar();
  return calendar.components(kDateParts, date) == calendar.components(kDateParts, other);
}

bool isToday(Date date) { return isSameDay(date, Date::now()); }

std::int64_t monthsBetweenDate(Date date, Date other) {
  // Both dates are moved to the first of their month first, so 31 January and 1 February are 1
  // month apart while 1 and 31 January are 0; the sign is dropped.
  DateComponents c = Calendar().components(CalendarUnit::Month, monthlessDate(date), monthlessDate(other));
  return std::llabs(c.month.value_or(0));
}

std::int64_t daysBetweenDate(Date date, Date other) {
  double seconds = other.timeIntervalSinceDate(date);
  // Whole seconds in 32 bits, as the original arithmetic kept them; saturated instead of wrapped.
  double clamped = std::fmin(std::fmax(std::trunc(seconds), -2147483648.0), 2147483647.0);
  // Example: 129600 s (1.5 days) gives 1.5 + 0.5 = 2.0, so 2; 43199 s gives 0.49999 + 0.5,
  // truncated to 0. The saturation caps the result at 24855 days.
  return static_cast<std::int64_t>(std::trunc(std::fabs(clamped) / 86400.0 + 0.5));
}

std::int64_t numOfDaysSinceDate(Date date, Date other) {
  // Fixed 86400 s days, truncated toward zero: -1.5 days gives -1 and 23 hours gives 0.
  return static_cast<std::int64_t>(std::trunc(date.timeIntervalSinceDate(other) / 86400.0));
}

// Calendar addition keeps the time of day across clock changes, unlike adding 86400 s per day.
Date dateByAddingDays(Date date, std::int64_t days) {
  DateComponents c;
  c.day = clampToLong(days);
  return adding(Calendar::currentCalendar(), date, c);
}

Date dateByAddingHour(Date date, std::int64_t hours) {
  DateComponents c;
  c.hour = clampToLong(hours);
  return adding(Calendar::currentCalendar(), date, c);
}

Date dateByAddingMinus(Date date, std::int64_t minutes) {
  DateComponents c;
  c.minute = clampToLong(minutes);
  return adding(Calendar::currentCalendar(), date, c);
}

Date dateByAddingMonthsRunningOver(Date date, std::int64_t months) {
  Calendar calendar;
  DateComponents c = calendar.components(kDateParts, date);
  // Only the month moves, and startOfParts carries months past 12 into the next year (month 12 + 1
  // is January of the next year). The time is set to the day's first moment, and the sum is formed
  // in 64 bits before saturating.
  return startOfParts(calendar, date, *c.year, clampToLong(*c.month + months), *c.day);
}

Date dateBySubtractingMonths(Date date, std::int64_t months) {
  DateComponents c;
  c.month = clampToLong(-months);
  return adding(Calendar(), date, c);
}

std::optional<Date> dateWithDatePart(Date date, Date time) {
  // Both halves are written and read in the device's locale and time zone, and the seconds of
  // `time` are dropped. nullopt comes back when the combined text does not parse.
  std::string text = formatted(date, "dd/MM/yyyy") + " " + formatted(time, "HH:mm");
  platform::DateFormatter formatter;
  formatter.setDateFormat("dd/MM/yyyy HH:mm");
  return formatter.dateFromString(text);
}

std::string monthString(Date date) { return formatted(date, "MMMM"); }
std::string yearString(Date date) { return formatted(date, "yyyy"); }

namespace {

const platform::DateFormatter& utcFormatter() {
  // en_US and GMT are fixed so the text does not depend on device settings.
  static const platform::DateFormatter formatter("yyyy-MM-dd'T'HH:mm:ss.SSS'Z'", platform::Locale("en_US"),
                                                 platform::TimeZone::GMT());
  return formatter;
}

}  // namespace

std::string UTCStringWithDateTime(Date date) { return utcFormatter().stringFromDate(date); }
std::optional<Date> UTCDatetimeWithString(std::string_view text) { return utcFormatter().dateFromString(text); }

std::string getDurationFromDate(Date from, Date to) {
  // One second is added before truncating. 3599 s becomes 3600 and gives "1 hour"; 5459 s becomes
  // 5460, which is 1 hour and trunc(1860 / 60) = 31 minutes, giving "1 hour 31 minutes".
  double t = to.timeIntervalSinceDate(from) + 1;
  auto hours = static_cast<long long>(std::trunc(t / 3600));
  auto minutes = static_cast<long long>(std::trunc((t - static_cast<double>(hours) * 3600) / 60));
  std::string hourWord = hours == 1 ? "hour" : "hours";
  std::string minuteWord = minutes == 1 ? "minute" : "minutes";
  if (hours == 0 && minutes != 0) return std::to_string(minutes) + " " + minuteWord;
  if (hours != 0 && minutes == 0) return std::to_string(hours) + " " + hourWord;
  // Spans under a minute, after the added second, read "0 hours".
  if (hours == 0 && minutes == 0) return "0 hours";
  return std::to_string(hours) + " " + hourWord + " " + std::to_string(minutes) + " " + minuteWord;
}

std::string stringWithFormat(Date date, std::string_view pattern) { return formatted(date, pattern); }
std::string stringValue(Date date) { return formatted(date, "yyyy-MM-dd HH:mm:ss"); }

std::optional<Date> dateWithFormat(Date date, std::string_view pattern) {
  platform::DateFormatter formatter;
  formatter.setDateFormat(std::string(pattern));
  // The round trip drops whatever the pattern does not show: with "yyyy-MM-dd" the result is local
  // 00:00 of that day. nullopt comes back when the written text does not parse back.
  return formatter.dateFromString(formatter.stringFromDate(date));
}

Date beginningOfDay(Date date) { return Calendar::currentCalendar().startOfDay(date); }
// The last second before the next day begins: days with a clock change are not 86400 s long.
Date endOfDay(Date date) {
  Calendar calendar = Calendar::currentCalendar();
  DateComponents c = calendar.components(kDateParts, date);
  // Day + 1 carries over: 31 December gives 1 January of the next year, whose first moment less
  // one second ends the day.
  return startOfParts(calendar, date, *c.year, *c.month, *c.day + 1).dateByAddingTimeInterval(-1);
}

Date beginningOfWeek(Date date) {
  Calendar calendar;
  DateComponents c = calendar.components(kDateParts | CalendarUnit::Weekday, date);
  // Weekday runs from 1 (Sunday) to 7, so going back weekday - 1 days reaches the Sunday; a
  // Wednesday the 3rd gives day 0, the last day of the month before.
  return startOfParts(calendar, date, *c.year, *c.month, *c.day - (*c.weekday - 1));
}

// Seven calendar days on from the week's Sunday, less a second.
Date endOfWeek(Date date) {
  Calendar calendar;
  DateComponents c = calendar.components(kDateParts | CalendarUnit::Weekday, date);
  return startOfParts(calendar, date, *c.year, *c.month, *c.day - (*c.weekday - 1) + 7).dateByAddingTimeInterval(-1);
}

Date beginningOfMonth(Date date) { return monthDate(date); }

Date endOfMonth(Date date) {
  Calendar calendar;
  DateComponents c = calendar.components(kDateParts, date);
  // Month + 1 carries over, so for December it looks at 1 January of the next year.
  return startOfParts(calendar, date, *c.year, *c.month + 1, 1).dateByAddingTimeInterval(-1);
}

Date dateWithoutTime(Date date) {
  Calendar calendar = Calendar::currentCalendar();
  DateComponents c = calendar.components(kDateParts, date);
  return startOfParts(calendar, date, *c.year, *c.month, *c.day);
}

Date dateByAddingDaysMonthsYears(Date date, std::int64_t days, std::int64_t months, std::int64_t years) {
  DateComponents c;
  c.day = clampToLong(days);
  c.month = clampToLong(months);
  c.year = clampToLong(years);
  return adding(Calendar::currentCalendar(), date, c);
}

Date dateByAddingMonthsClamped(Date date, std::int64_t months) {
  return dateByAddingDaysMonthsYears(date, 0, months, 0);
}
Date dateByAddingYears(Date date, std::int64_t years) { return dateByAddingDaysMonthsYears(date, 0, 0, years); }

Date monthStartDate(Date date) {
  Date start = date;
  double length = 0;
  // rangeOfUnit writes the month's start into `start`, and the length is not used. When it fails,
  // monthDate gives the first of the month instead.
  if (!Calendar::currentCalendar().rangeOfUnit(CalendarUnit::Month, &start, &length, date)) return monthDate(date);
  return start;
}

unsigned numberOfDaysInMonth(Date date) {
  auto range = Calendar::currentCalendar().rangeOfUnit(CalendarUnit::Day, CalendarUnit::Month, date);
  // The days of the month around `date`, such as 28 or 29 for February; 0 when the calendar gives
  // no range.
  return range ? static_cast<unsigned>(range->length) : 0;
}

std::string dateStringWithFormat(Date date, std::string_view pattern) {
  platform::DateFormatter formatter(std::string(pattern), platform::Locale("en_US"));
  return formatter.stringFromDate(date);
}
