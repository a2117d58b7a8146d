/*
 * Parsing and formatting go through cached formatters, and day and month arithmetic goes through
 * the calendar. The GMT formatter is fixed at creation. The three device formatters have their
 * locale and time zone reset from the current device settings each time they are fetched, so a
 * settings change between calls is honoured. Day and month steps use a fresh default calendar on
 * each call and fall back to the input date when the calendar returns nothing.
 */
#include "Datastore/Support/NSDate+DateFunctions.h"

#include "platform/foundation/Calendar.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/foundation/TimeZone.h"

using platform::CalendarUnit;
using platform::Date;
using platform::DateFormatter;

namespace datastore {

namespace {

// Formatters are kept for the process (building one is costly); each is thread-safe. Those
// of the device follow its current locale and time zone on every use.
const DateFormatter& gmtFormatter() {
  static const DateFormatter* formatter =
      new DateFormatter("yyyy-MM-dd HH:mm:ss", platform::Locale("en_US_POSIX"), platform::TimeZone::GMT());
  return *formatter;
}

// Mutates the shared formatter in place before handing it out; the date format or styles set at
// creation are left alone.
const DateFormatter& deviceFormatter(DateFormatter& formatter) {
  formatter.setLocale(platform::Locale::currentLocale());
  formatter.setTimeZone(platform::TimeZone::defaultTimeZone());
  return formatter;
}

const DateFormatter& dayFormatter() {
  static DateFormatter* formatter = new DateFormatter("yyyy-MM-dd");
  return deviceFormatter(*formatter);
}

const DateFormatter& zonedTimeFormatter() {
  static DateFormatter* formatter = new DateFormatter("yyyy-MM-dd HH:mm:ssZ");
  return deviceFormatter(*formatter);
}

const DateFormatter& mediumDateFormatter() {
  static DateFormatter* formatter = [] {
    auto* f = new DateFormatter();
    f->setDateStyle(platform::DateFormatterStyle::Medium);
    f->setTimeStyle(platform::DateFormatterStyle::None);
    return f;
  }();
  return deviceFormatter(*formatter);
}

}  // namespace

std::optional<Date> dateFromISOString(std::string_view text) { return gmtFormatter().dateFromString(text); }

std::string formatAsISODate(Date date) { return gmtFormatter().stringFromDate(date); }

std::string formatAsString(Date date) { return mediumDateFormatter().stringFromDate(date); }

std::optional<Date> dateFromString(std::string_view text) { return dayFormatter().dateFromString(text); }

std::optional<Date> dateWithString(std::string_view text) { return zonedTimeFormatter().dateFromString(text); }

Date addDays(Date date, long days) {
  platform::DateComponents step;
  step.day = days;
  return platform::Calendar().dateByAddingComponents(step, date).value_or(date);
}

long daysBetweenDates(Date from, Date to) {
  // Only the day unit is requested; a missing day component counts as 0.
  return platform::Calendar().components(CalendarUnit::Day, from, to).day.value_or(0);
}

Date addMonths(Date date, long months) {
  platform::Calendar calendar;
  platform::DateComponents step;
  step.month = months;
  Date moved = calendar.dateByAddingComponents(step, date).value_or(date);
  // Only year and month come from the moved date, and the day is taken from the input with no time
  // fields set. Example: 15 March 14:30 plus 2 months gives 15 May at the start of the day.
  auto target = calendar.components(CalendarUnit::Year | CalendarUnit::Month, moved);
  auto original = calendar.components(CalendarUnit::Day, date);
  platform::DateComponents day;
  day.year = target.year;
  day.month = target.month;
  day.day = original.day;
  // If that year, month and day cannot form a date, the moved date is returned with its time of
  // day.
  return calendar.dateFromComponents(day).value_or(moved);
}

}  // namespace datastore
