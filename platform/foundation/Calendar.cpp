/*
 * Implements the Gregorian calendar on top of ICU. Each setting change builds a fresh configured
 * prototype ICU calendar. Every query clones that prototype, sets the clone to the date in
 * milliseconds, and then reads, adds or resolves fields on the clone alone. The
 * anonymous-namespace helpers convert dates to ICU milliseconds, read fields, add amounts wider
 * than int32 in steps, and move a calendar to the start of a unit. Months are shifted between
 * ICU's 0-based numbering and the 1-based numbering of DateComponents. Most ICU failures come back
 * as nullopt, false or absent components.
 */
#include "platform/foundation/Calendar.h"

#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <climits>
#include <cmath>
#include <utility>

namespace platform {

namespace {

// ICU's UDate is milliseconds since 1970 as a double, while Date holds seconds.
double toMillis(Date date) { return date.timeIntervalSince1970 * 1000.0; }

// The fraction of a millisecond that ICU's fields do not hold; put back on results so that
// calendar arithmetic keeps the date's sub-second part.
double subMillis(Date date) {
  // For 1.2345 s this gives 1234.5 ms, so 0.5 is returned. For -1.2345 s, floor gives -1235, which
  // also yields 0.5, so the result is always in [0, 1).
  double ms = toMillis(date);
  return ms - std::floor(ms);
}

// The status is discarded, so a failed read yields whatever value ICU returns in that case.
long field(const icu::Calendar& cal, UCalendarDateFields f) {
  UErrorCode status = U_ZERO_ERROR;
  return cal.get(f, status);
}

// Guards the later int32_t casts handed to ICU's set and add, which take 32-bit amounts.
bool fitsInt32(long v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Adds a possibly large amount in int32-sized steps.
bool addLarge(icu::Calendar& cal, UCalendarDateFields f, long amount) {
  UErrorCode status = U_ZERO_ERROR;
  while (amount != 0 && U_SUCCESS(status)) {
    // For 5,000,000,000 the steps are 2147483647, 2147483647 and then 705032706. The loop stops at
    // the first step ICU rejects.
    long step = amount > INT32_MAX ? INT32_MAX : amount < INT32_MIN ? INT32_MIN : amount;
    cal.add(f, static_cast<int32_t>(step), status);
    amount -= step;
  }
  return U_SUCCESS(status);
}

// extraMillis lets callers put back a sub-millisecond part that ICU's fields dropped.
std::optional<Date> timeOf(icu::Calendar& cal, double extraMillis = 0) {
  UErrorCode status = U_ZERO_ERROR;
  UDate ms = cal.getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  return Date{(ms + extraMillis) / 1000.0};
}

// Moves the calendar to the first moment of the unit that holds its time. A midnight the
// zone skips resolves to the first wall time after the gap.
bool moveToStart(icu::Calendar& cal, CalendarUnit unit, long firstWeekday) {
  UErrorCode status = U_ZERO_ERROR;
  auto clearDay = [&] {
    cal.set(UCAL_HOUR_OF_DAY, 0);
    cal.set(UCAL_MINUTE, 0);
    cal.set(UCAL_SECOND, 0);
    cal.set(UCAL_MILLISECOND, 0);
  };
  switch (unit) {
    case CalendarUnit::Year:
      cal.set(UCAL_MONTH, UCAL_JANUARY);
      cal.set(UCAL_DATE, 1);
      clearDay();
      break;
    case CalendarUnit::Month:
      cal.set(UCAL_DATE, 1);
      clearDay();
      break;
    case CalendarUnit::WeekOfYear:
    case CalendarUnit::WeekOfMonth: {
      // Days to go back to the week's first day. With Wednesday (4) and Monday first (2), this is
      // (4 - 2 + 7) % 7 = 2. Adding +7 keeps the left operand non-negative before the modulo.
      long back = (field(cal, UCAL_DAY_OF_WEEK) - firstWeekday + 7) % 7;
      cal.add(UCAL_DATE, static_cast<int32_t>(-back), status);
      clearDay();
      break;
    }
    case CalendarUnit::Day:
    case CalendarUnit::Weekday: clearDay(); break;
    // Hour clears minutes and falls through, so each finer field down to milliseconds is also
    // cleared.
    case CalendarUnit::Hour: cal.set(UCAL_MINUTE, 0); [[fallthrough]];
    case CalendarUnit::Minute: cal.set(UCAL_SECOND, 0); [[fallthrough]];
    case CalendarUnit::Second: cal.set(UCAL_MILLISECOND, 0); break;
    // Units such as Era, WeekdayOrdinal and YearForWeekOfYear have no start defined here, so
    // callers get false.
    default: return false;
  }
  // The result is ignored. The call makes ICU compute the time from the fields just set, so that a
  // failure shows up in status.
  cal.getTime(status);  // resolve the fields now
  return U_SUCCESS(status);
}

// Both week units step by UCAL_WEEK_OF_YEAR, which moves one week either way. Day, Weekday and any
// other unit step by one calendar date.
UCalendarDateFields stepField(CalendarUnit unit) {
  switch (unit) {
    case CalendarUnit::Year: return UCAL_YEAR;
    case CalendarUnit::Month: return UCAL_MONTH;
    case CalendarUnit::WeekOfYear:
    case CalendarUnit::WeekOfMonth: return UCAL_WEEK_OF_YEAR;
    case CalendarUnit::Hour: return UCAL_HOUR_OF_DAY;
    case CalendarUnit::Minute: return UCAL_MINUTE;
    case CalendarUnit::Second: return UCAL_SECOND;
    default: return UCAL_DATE;
  }
}

}  // namespace

Calendar::Calendar() : Calendar(TimeZone::defaultTimeZone()) {}

Calendar::Calendar(const TimeZone& zone, std::optional<Locale> locale)
    : zone_(zone), locale_(locale ? *locale : Locale::currentLocale()) {
  UErrorCode status = U_ZERO_ERROR;
  // A throwaway calendar used only to read the locale's week rules. The released zone is adopted
  // by ICU. If construction fails, the defaults of 1 and 1 stay in place.
  icu::GregorianCalendar probe(zone_.makeICUTimeZone().release(), locale_.icuLocale(), status);
  if (U_SUCCESS(status)) {
    firstWeekday_ = probe.getFirstDayOfWeek(status);
    minimumDaysInFirstWeek_ = probe.getMinimalDaysInFirstWeek();
  }
  // Must run after the week rules are read, because rebuild copies them into the prototype.
  rebuild();
}

Calendar Calendar::currentCalendar() { return Calendar(); }

void Calendar::setTimeZone(const TimeZone& zone) {
  zone_ = zone;
  rebuild();
}

long Calendar::firstWeekday() const { return firstWeekday_; }

void Calendar::setFirstWeekday(long weekday) {
  if (weekday < 1 || weekday > 7) return;
  firstWeekday_ = weekday;
  rebuild();
}

long Calendar::minimumDaysInFirstWeek() const { return minimumDaysInFirstWeek_; }

void Calendar::setMinimumDaysInFirstWeek(long days) {
  if (days < 1 || days > 7) return;
  minimumDaysInFirstWeek_ = days;
  rebuild();
}

void Calendar::rebuild() {
  UErrorCode status = U_ZERO_ERROR;
  // Replacing prototype_ with a new object, rather than changing the old one, leaves clones
  // already made untouched. If the locale is rejected, the root locale is tried next. The explicit
  // week settings then override whatever the locale supplied.
  auto cal = std::make_shared<icu::GregorianCalendar>(zone_.makeICUTimeZone().release(), locale_.icuLocale(), status);
  if (U_FAILURE(status)) {
    status = U_ZERO_ERROR;
    cal = std::make_shared<icu::GregorianCalendar>(zone_.makeICUTimeZone().release(), icu::Locale::getRoot(), status);
  }
  cal->setFirstDayOfWeek(static_cast<UCalendarDaysOfWeek>(firstWeekday_));
  cal->setMinimalDaysInFirstWeek(static_cast<uint8_t>(minimumDaysInFirstWeek_));
  // Leniency is what lets out-of-range fields carry over instead of failing.
  cal->setLenient(true);
  prototype_ = std::move(cal);
}

std::unique_ptr<icu::Calendar> Calendar::makeICUCalendar() const {
  // A fresh, caller-owned copy per operation, so no query changes the prototype.
  return std::unique_ptr<icu::Calendar>(prototype_->clone());
}

DateComponents Calendar::components(CalendarUnit units, Date date) const {
  DateComponents c;
  auto cal = makeICUCalendar();
  UErrorCode status = U_ZERO_ERROR;
  // If setting the time fails, every part comes back absent.
  cal->setTime(toMillis(date), status);
  if (U_FAILURE(status)) return c;
  if (hasUnit(units, CalendarUnit::Era)) c.era = field(*cal, UCAL_ERA);
  if (hasUnit(units, CalendarUnit::Year)) c.year = field(*cal, UCAL_YEAR);
  // ICU months run 0 to 11, so 1 is added for the 1-to-12 convention.
  if (hasUnit(units, CalendarUnit::Month)) c.month = field(*cal, UCAL_MONTH) + 1;
  if (hasUnit(units, CalendarUnit::Day)) c.day = field(*cal, UCAL_DATE);
  if (hasUnit(units, CalendarUnit::Hour)) c.hour = field(*cal, UCAL_HOUR_OF_DAY);
  if (hasUnit(units, CalendarUnit::Minute)) c.minute = field(*cal, UCAL_MINUTE);
  if (hasUnit(units, CalendarUnit::Second)) c.second = field(*cal, UCAL_SECOND);
  if (hasUnit(units, CalendarUnit::Weekday)) c.weekday = field(*cal, UCAL_DAY_OF_WEEK);
  if (hasUnit(units, CalendarUnit::WeekdayOrdinal)) c.weekdayOrdinal = field(*cal, UCAL_DAY_OF_WEEK_IN_MONTH);
  if (hasUnit(units, CalendarUnit::WeekOfMonth)) c.weekOfMonth = field(*cal, UCAL_WEEK_OF_MONTH);
  if (hasUnit(units, CalendarUnit::WeekOfYear)) c.weekOfYear = field(*cal, UCAL_WEEK_OF_YEAR);
  if (hasUnit(units, CalendarUnit::YearForWeekOfYear)) c.yearForWeekOfYear = field(*cal, UCAL_YEAR_WOY);
  return c;
}

DateComponents Calendar::components(CalendarUnit units, Date from, Date to) const {
  DateComponents c;
  auto cal = makeICUCalendar();
  UErrorCode status = U_ZERO_ERROR;
  cal->setTime(toMillis(from), status);
  const double target = toMillis(to);
  // fieldDifference also moves cal forward by the whole units it counted. Each later unit
  // therefore measures only the remainder, which is why the calls below run from largest to
  // smallest. In 2016, from 31 Jan 10:00 to 1 Mar 12:00 with Month|Day|Hour, month is 1 (cal
  // clamps to 29 Feb), day is 1 and hour is 2. Once status fails, the rest are skipped.
  auto diff = [&](CalendarUnit unit, UCalendarDateFields f, std::optional<long>& out) {
    if (!hasUnit(units, unit) || U_FAILURE(status)) return;
    long n = cal->fieldDifference(target, f, status);
    if (U_SUCCESS(status)) out = n;
  };
  diff(CalendarUnit::Era, UCAL_ERA, c.era);
  diff(CalendarUnit::Year, UCAL_YEAR, c.year);
  diff(CalendarUnit::Month, UCAL_MONTH, c.month);
  diff(CalendarUnit::WeekOfYear, UCAL_WEEK_OF_YEAR, c.weekOfYear);
  diff(CalendarUnit::WeekOfMonth, UCAL_WEEK_OF_MONTH, c.weekOfMonth);
  diff(CalendarUnit::Day, UCAL_DATE, c.day);
  diff(CalendarUnit::Hour, UCAL_HOUR_OF_DAY, c.hour);
  diff(CalendarUnit::Minute, UCAL_MINUTE, c.minute);
  diff(CalendarUnit::Second, UCAL_SECOND, c.second);
  return c;
}

std::optional<Date> Calendar::dateFromComponents(const DateComponents& c) const {
  const std::pair<const std::optional<long>*, UCalendarDateFields> weekParts[] = {
      {&c.yearForWeekOfYear, UCAL_YEAR_WOY}, {&c.weekOfYear, UCAL_WEEK_OF_YEAR},
      {&c.weekOfMonth, UCAL_WEEK_OF_MONTH},  {&c.weekdayOrdinal, UCAL_DAY_OF_WEEK_IN_MONTH},
      {&c.weekday, UCAL_DAY_OF_WEEK},
  };
  const std::pair<const std::optional<long>*, UCalendarDateFields> dayParts[] = {
      {&c.era, UCAL_ERA},          {&c.year, UCAL_YEAR},     {&c.month, UCAL_MONTH},   {&c.day, UCAL_DATE},
      {&c.hour, UCAL_HOUR_OF_DAY}, {&c.minute, UCAL_MINUTE}, {&c.second, UCAL_SECOND},
  };
  // Every set part is checked before ICU is touched, so an oversized value yields nullopt rather
  // than a truncated cast.
  for (const auto& [value, f] : weekParts) {
    if (*value && !fitsInt32(**value)) return std::nullopt;
  }
  for (const auto& [value, f] : dayParts) {
    if (*value && !fitsInt32(**value)) return std::nullopt;
  }

  auto cal = makeICUCalendar();
  // Clearing and then setting each base field gives unset parts the documented defaults instead of
  // the clone's current time.
  cal->clear();
  cal->set(UCAL_ERA, icu::GregorianCalendar::AD);
  cal->set(UCAL_YEAR, 1);
  cal->set(UCAL_MONTH, UCAL_JANUARY);
  cal->set(UCAL_DATE, 1);
  cal->set(UCAL_HOUR_OF_DAY, 0);
  cal->set(UCAL_MINUTE, 0);
  cal->set(UCAL_SECOND, 0);
  cal->set(UCAL_MILLISECOND, 0);
  // Week-based parts go in before the day parts, so a given day of the month wins over them.
  for (const auto& [value, f] : weekParts) {
    if (*value) cal->set(f, static_cast<int32_t>(**value));
  }
  for (const auto& [value, f] : dayParts) {
    // Leniency makes month 13 of 2015 (ICU month 12) resolve to January 2016.
    if (*value) cal->set(f, static_cast<int32_t>(f == UCAL_MONTH ? **value - 1 : **value));
  }
  // No sub-millisecond part exists here, because the parts carry whole seconds at most.
  return timeOf(*cal);
}

std::optional<Date> Calendar::dateByAddingComponents(const DateComponents& c, Date date) const {
  auto cal = makeICUCalendar();
  UErrorCode status = U_ZERO_ERROR;
  cal->setTime(toMillis(date), status);
  if (U_FAILURE(status)) return std::nullopt;
  // Amounts are added one field at a time in this order, so clamping happens at the month step
  // before days are added. In 2015, 31 January plus {month 1, day 1} gives 28 February and then 1
  // March.
  const std::pair<const std::optional<long>*, UCalendarDateFields> steps[] = {
      {&c.era, UCAL_ERA},
      {&c.year, UCAL_YEAR},
      {&c.yearForWeekOfYear, UCAL_YEAR_WOY},
      {&c.month, UCAL_MONTH},
      {&c.weekOfYear, UCAL_WEEK_OF_YEAR},
      {&c.weekOfMonth, UCAL_WEEK_OF_MONTH},
      {&c.weekdayOrdinal, UCAL_DAY_OF_WEEK_IN_MONTH},
      {&c.day, UCAL_DATE},
      {&c.weekday, UCAL_DAY_OF_WEEK},
      {&c.hour, UCAL_HOUR_OF_DAY},
      {&c.minute, UCAL_MINUTE},
      {&c.second, UCAL_SECOND},
  };
  for (const auto& [value, f] : steps) {
    // Any step that fails aborts the whole sum.
    if (*value && !addLarge(*cal, f, **value)) return std::nullopt;
  }
  return timeOf(*cal, subMillis(date));
}

std::optional<CalendarRange> Calendar::rangeOfUnit(CalendarUnit smaller, CalendarUnit larger, Date date) const {
  auto cal = makeICUCalendar();
  UErrorCode status = U_ZERO_ERROR;
  cal->setTime(toMillis(date), status);
  if (U_FAILURE(status)) return std::nullopt;
  // location is the actual minimum and length is max - min + 1, so day of year in 2016 gives (1,
  // 366).
  auto actual = [&](UCalendarDateFields f) -> std::optional<CalendarRange> {
    UErrorCode st = U_ZERO_ERROR;
    long lo = cal->getActualMinimum(f, st);
    long hi = cal->getActualMaximum(f, st);
    if (U_FAILURE(st)) return std::nullopt;
    return CalendarRange{lo, hi - lo + 1};
  };
  const bool inWeek = larger == CalendarUnit::WeekOfYear || larger == CalendarUnit::WeekOfMonth;
  switch (smaller) {
    case CalendarUnit::Day:
      if (larger == CalendarUnit::Month) return actual(UCAL_DATE);
      if (larger == CalendarUnit::Year) return actual(UCAL_DAY_OF_YEAR);
      break;
    case CalendarUnit::Weekday:
      // Weekday ranges are fixed at 1 to 7 regardless of the date.
      if (inWeek || larger == CalendarUnit::Month || larger == CalendarUnit::Year) return CalendarRange{1, 7};
      break;
    case CalendarUnit::Month:
      if (larger == CalendarUnit::Year) return CalendarRange{1, 12};
      break;
    case CalendarUnit::WeekOfMonth:
      if (larger == CalendarUnit::Month) return actual(UCAL_WEEK_OF_MONTH);
      break;
    case CalendarUnit::WeekOfYear:
      if (larger == CalendarUnit::Year) return actual(UCAL_WEEK_OF_YEAR);
      break;
    case CalendarUnit::Hour:
      // Fixed ranges start at 0 for units counted from zero, such as hours (0, 24).
      if (larger == CalendarUnit::Day) return CalendarRange{0, 24};
      break;
    case CalendarUnit::Minute:
      if (larger == CalendarUnit::Hour) return CalendarRange{0, 60};
      break;
    case CalendarUnit::Second:
      if (larger == CalendarUnit::Minute) return CalendarRange{0, 60};
      break;
    default: break;
  }
  return std::nullopt;
}

bool Calendar::rangeOfUnit(CalendarUnit unit, Date* startDate, double* interval, Date date) const {
  auto cal = makeICUCalendar();
  UErrorCode status = U_ZERO_ERROR;
  cal->setTime(toMillis(date), status);
  // Both outputs are written only at the end, so on any false return they keep their previous
  // values.
  if (U_FAILURE(status) || !moveToStart(*cal, unit, firstWeekday_)) return false;
  auto start = timeOf(*cal);
  if (!start) return false;
  // The next unit's start: one step on from this start, then back to the start of that
  // unit (a day that began late because of a skipped midnight must not shift the next).
  cal->add(stepField(unit), 1, status);
  if (U_FAILURE(status) || !moveToStart(*cal, unit, firstWeekday_)) return false;
  // Because both ends come from moveToStart, a 23-hour day caused by a clock change gives an
  // interval of 82800 seconds.
  auto next = timeOf(*cal);
  if (!next) return false;
  if (startDate) *startDate = *start;
  if (interval) *interval = next->timeIntervalSinceDate(*start);
  return true;
}

std::optional<long> Calendar::ordinalityOfUnit(CalendarUnit smaller, CalendarUnit larger, Date date) const {
  auto cal = makeICUCalendar();
  UErrorCode status = U_ZERO_ERROR;
  cal->setTime(toMillis(date), status);
  if (U_FAILURE(status)) return std::nullopt;
  const bool inWeek = larger == CalendarUnit::WeekOfYear || larger == CalendarUnit::WeekOfMonth;
  switch (smaller) {
    case CalendarUnit::Day:
    case CalendarUnit::Weekday:
      // Position within the week counted from firstWeekday_. With Sunday (1) and Monday first (2),
      // (1 - 2 + 7) % 7 + 1 = 7.
      if (inWeek) return (field(*cal, UCAL_DAY_OF_WEEK) - firstWeekday_ + 7) % 7 + 1;
      if (smaller == CalendarUnit::Weekday && larger == CalendarUnit::Month)
        return field(*cal, UCAL_DAY_OF_WEEK_IN_MONTH);
      if (smaller == CalendarUnit::Day && larger == CalendarUnit::Month) return field(*cal, UCAL_DATE);
      if (smaller == CalendarUnit::Day && larger == CalendarUnit::Year) return field(*cal, UCAL_DAY_OF_YEAR);
      break;
    case CalendarUnit::Month:
      if (larger == CalendarUnit::Year) return field(*cal, UCAL_MONTH) + 1;
      break;
    case CalendarUnit::WeekOfMonth:
      if (larger == CalendarUnit::Month) return field(*cal, UCAL_WEEK_OF_MONTH);
      break;
    case CalendarUnit::WeekOfYear:
      if (larger == CalendarUnit::Year) return field(*cal, UCAL_WEEK_OF_YEAR);
      break;
    case CalendarUnit::Year:
      if (larger == CalendarUnit::Era) return field(*cal, UCAL_YEAR);
      break;
    case CalendarUnit::Hour:
      // Fields counted from zero gain 1 to become 1-based ordinals, so hour 00 is the 1st hour.
      if (larger == CalendarUnit::Day) return field(*cal, UCAL_HOUR_OF_DAY) + 1;
      break;
    case CalendarUnit::Minute:
      if (larger == CalendarUnit::Hour) return field(*cal, UCAL_MINUTE) + 1;
      // 13:05 gives 13 * 60 + 5 + 1 = 786.
      if (larger == CalendarUnit::Day) return field(*cal, UCAL_HOUR_OF_DAY) * 60 + field(*cal, UCAL_MINUTE) + 1;
      break;
    case CalendarUnit::Second:
      if (larger == CalendarUnit::Minute) return field(*cal, UCAL_SECOND) + 1;
      break;
    default: break;
  }
  return std::nullopt;
}

Date Calendar::startOfDay(Date date) const {
  // Starting from date means that if rangeOfUnit fails, the input date is returned unchanged.
  Date start = date;
  rangeOfUnit(CalendarUnit::Day, &start, nullptr, date);
  return start;
}

}  // namespace platform
