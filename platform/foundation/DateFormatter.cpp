/*
 * Wraps an ICU SimpleDateFormat behind one mutex. Setters change the pattern, locale, zone or
 * styles and drop the cached formatter; formatLocked rebuilds it lazily on the next stringFromDate
 * or dateFromString. Style setters derive the pattern from ICU's pattern for the chosen styles in
 * the current locale. The patternFromStyles_ flag records where the pattern came from, so a locale
 * change can derive it again. dateDescription stands apart: it renders a date in UTC with integer
 * calendar arithmetic and no ICU.
 */
#include "platform/foundation/DateFormatter.h"

#include <unicode/datefmt.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "platform/foundation/IcuText.h"

namespace platform {

using foundation_internal::toUnicodeString;
using foundation_internal::toUTF8;

namespace {

// Maps each style to the ICU style of the same name; the trailing return only covers values
// outside the enum.
icu::DateFormat::EStyle icuStyle(DateFormatterStyle style) {
  switch (style) {
    case DateFormatterStyle::None: return icu::DateFormat::kNone;
    case DateFormatterStyle::Short: return icu::DateFormat::kShort;
    case DateFormatterStyle::Medium: return icu::DateFormat::kMedium;
    case DateFormatterStyle::Long: return icu::DateFormat::kLong;
    case DateFormatterStyle::Full: return icu::DateFormat::kFull;
  }
  return icu::DateFormat::kNone;
}

}  // namespace

DateFormatter::DateFormatter() : locale_(Locale::currentLocale()), zone_(TimeZone::defaultTimeZone()) {}

DateFormatter::DateFormatter(std::string dateFormat, std::optional<Locale> locale, std::optional<TimeZone> timeZone)
    : pattern_(std::move(dateFormat)),
      locale_(locale ? *locale : Locale::currentLocale()),
      zone_(timeZone ? *timeZone : TimeZone::defaultTimeZone()) {}

DateFormatter::~DateFormatter() = default;

std::string DateFormatter::dateFormat() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pattern_;
}

// The ICU formatter is costly to build: it is kept until the pattern, locale or zone it was
// built with really changes.
void DateFormatter::setDateFormat(std::string pattern) {
  std::lock_guard<std::mutex> lock(mutex_);
  patternFromStyles_ = false;
  // The flag is cleared even when the pattern is unchanged, so a later setLocale keeps this
  // explicit pattern instead of deriving one from the styles.
  if (pattern == pattern_) return;
  pattern_ = std::move(pattern);
  format_.reset();
}

Locale DateFormatter::locale() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return locale_;
}

void DateFormatter::setLocale(const Locale& locale) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (locale == locale_) return;
  locale_ = locale;
  // Style patterns depend on the locale, so a style-derived pattern is derived again for the new
  // locale; an explicit pattern is kept as it is.
  if (patternFromStyles_) patternFromStylesLocked();
  format_.reset();
}

TimeZone DateFormatter::timeZone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return zone_;
}

void DateFormatter::setTimeZone(const TimeZone& zone) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (zone == zone_) return;
  zone_ = zone;
  format_.reset();
}

DateFormatterStyle DateFormatter::dateStyle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dateStyle_;
}

void DateFormatter::setDateStyle(DateFormatterStyle style) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Skips only when the pattern already comes from styles and nothing changes; after
  // setDateFormat, setting the same style again still replaces the explicit pattern.
  if (patternFromStyles_ && style == dateStyle_) return;
  dateStyle_ = style;
  patternFromStylesLocked();
  format_.reset();
}

DateFormatterStyle DateFormatter::timeStyle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timeStyle_;
}

void DateFormatter::setTimeStyle(DateFormatterStyle style) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (patternFromStyles_ && style == timeStyle_) return;
  timeStyle_ = style;
  patternFromStylesLocked();
  format_.reset();
}

// Caller holds mutex_. Sets the flag first, so even the empty result of two None styles counts as
// style-derived.
void DateFormatter::patternFromStylesLocked() {
  patternFromStyles_ = true;
  pattern_.clear();
  // Both styles None leave the pattern empty; formatLocked then returns nullptr, so formatting
  // gives "" and parsing gives nullopt.
  if (dateStyle_ == DateFormatterStyle::None && timeStyle_ == DateFormatterStyle::None) return;
  std::unique_ptr<icu::DateFormat> styled(
      icu::DateFormat::createDateTimeInstance(icuStyle(dateStyle_), icuStyle(timeStyle_), locale_.icuLocale()));
  // Only a SimpleDateFormat exposes a pattern; any other result leaves pattern_ empty.
  if (auto* simple = dynamic_cast<icu::SimpleDateFormat*>(styled.get())) {
    icu::UnicodeString pattern;
    pattern_ = toUTF8(simple->toPattern(pattern));
  }
}

// Caller holds mutex_. Returns the cached formatter, or builds one from the pattern, locale and
// zone. A failed build is not cached, so the next call tries again.
icu::SimpleDateFormat* DateFormatter::formatLocked() const {
  if (format_) return format_.get();
  if (pattern_.empty()) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = locale_.icuLocale();
  auto format = std::make_unique<icu::SimpleDateFormat>(toUnicodeString(pattern_), locale, status);
  if (U_FAILURE(status)) return nullptr;
  // The calendar takes ownership of the released ICU zone, and adoptCalendar below takes ownership
  // of the calendar, so both releases happen only after the status checks pass.
  auto calendar = std::make_unique<icu::GregorianCalendar>(zone_.makeICUTimeZone().release(), locale, status);
  if (U_FAILURE(status)) return nullptr;
  format->adoptCalendar(calendar.release());
  // Non-lenient ICU parsing rejects out-of-range fields such as month 13 instead of rolling them
  // over.
  format->setLenient(false);
  format_ = std::move(format);
  return format_.get();
}

std::string DateFormatter::stringFromDate(Date date) const {
  // NaN and infinities are rejected before taking the lock, because ICU cannot place them on a
  // calendar.
  if (!std::isfinite(date.timeIntervalSince1970)) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  icu::SimpleDateFormat* format = formatLocked();
  if (!format) return {};
  icu::UnicodeString text;
  // ICU's UDate counts milliseconds, so 1.5 seconds becomes 1500.
  format->format(date.timeIntervalSince1970 * 1000.0, text);
  return toUTF8(text);
}

std::optional<Date> DateFormatter::dateFromString(std::string_view text) const {
  if (text.empty()) return std::nullopt;
  icu::UnicodeString input = toUnicodeString(text);
  std::lock_guard<std::mutex> lock(mutex_);
  icu::SimpleDateFormat* format = formatLocked();
  if (!format) return std::nullopt;

  // Two-digit years fall in the 100 years that start 80 years before now, by our clock.
  UErrorCode status = U_ZERO_ERROR;
  // The pivot is recomputed on every parse from a clone of the formatter's own calendar, so it
  // follows the clock and the zone. With the clock in year Y, two-digit years land in Y-80 through
  // Y+19. The shared cached formatter is changed here, which is why the lock is held.
  std::unique_ptr<icu::Calendar> pivot(format->getCalendar()->clone());
  pivot->setTime(Date::now().timeIntervalSince1970 * 1000.0, status);
  pivot->add(UCAL_YEAR, -80, status);
  if (U_SUCCESS(status)) {
    UDate start = pivot->getTime(status);
    if (U_SUCCESS(status)) format->set2DigitYearStart(start, status);
  }

  icu::ParsePosition position(0);
  UDate parsed = format->parse(input, position);
  // Stopping early, for example because of trailing text, counts as failure. The index is compared
  // in UTF-16 units, the length unit of the ICU string.
  if (position.getErrorIndex() != -1 || position.getIndex() != input.length()) return std::nullopt;
  return Date{parsed / 1000.0};
}

std::string dateDescription(Date date) {
  double t = date.timeIntervalSince1970;
  // Beyond about +-292 billion years the day arithmetic below would overflow.
  if (!std::isfinite(t) || std::fabs(t) > 9.0e18) return {};
  // floor, together with the fix-up below, keeps negative times correct. For t = -0.5: seconds -1,
  // days 0, rest -1, which becomes rest 86399, days -1, giving 1969-12-31 23:59:59.
  auto seconds = static_cast<std::int64_t>(std::floor(t));
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March. doy 306 gives mp 10, day 1 and month 1 (January).
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next civil year in the March-based count; the trace above
  // gives 1970-01-01.
  if (month <= 2) year += 1;

  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld +0000", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(rest / 3600),
                static_cast<long long>((rest % 3600) / 60), static_cast<long long>(rest % 60));
  return buf;
}

}  // namespace platform
