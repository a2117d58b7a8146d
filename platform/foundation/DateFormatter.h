#pragma once

#include <unicode/uversion.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Date.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/TimeZone.h"

U_NAMESPACE_BEGIN
class SimpleDateFormat;
U_NAMESPACE_END

namespace platform {

enum class DateFormatterStyle { None = 0, Short = 1, Medium = 2, Long = 3, Full = 4 };

// Dates to text and back with a Unicode date pattern ("yyyy-MM-dd HH:mm:ss",
// "EEE, dd MMM yyyy HH:mm:ss 'GMT'", "yyyy年MM月dd日") or with date and time styles, in a
// locale and time zone, on the Gregorian calendar.
//
// A new formatter takes the current locale and the default time zone, has no pattern and
// both styles None (it then formats every date as ""). Setting a style replaces the pattern
// with the locale's pattern for the styles; setting a pattern replaces what the styles gave.
// Parsing is strict: the whole text must match the pattern and every field must be in range.
//
// One formatter may be used from several threads at once.
class DateFormatter {
 public:
  DateFormatter();
  explicit DateFormatter(std::string dateFormat, std::optional<Locale> locale = std::nullopt,
                         std::optional<TimeZone> timeZone = std::nullopt);
  ~DateFormatter();
  DateFormatter(const DateFormatter&) = delete;
  DateFormatter& operator=(const DateFormatter&) = delete;

  std::string dateFormat() const;
  void setDateFormat(std::string pattern);
  Locale locale() const;
  void setLocale(const Locale& locale);
  TimeZone timeZone() const;
  void setTimeZone(const TimeZone& zone);
  DateFormatterStyle dateStyle() const;
  void setDateStyle(DateFormatterStyle style);
  DateFormatterStyle timeStyle() const;
  void setTimeStyle(DateFormatterStyle style);

  std::string stringFromDate(Date date) const;
  std::optional<Date> dateFromString(std::string_view text) const;

 private:
  void patternFromStylesLocked();
  icu::SimpleDateFormat* formatLocked() const;  // built on first use after a change

  mutable std::mutex mutex_;
  std::string pattern_;
  Locale locale_;
  TimeZone zone_;
  DateFormatterStyle dateStyle_ = DateFormatterStyle::None;
  DateFormatterStyle timeStyle_ = DateFormatterStyle::None;
  bool patternFromStyles_ = false;
  mutable std::unique_ptr<icu::SimpleDateFormat> format_;
};

// The platform's description of a date: "yyyy-MM-dd HH:mm:ss +0000", always in GMT,
// fractions of a second dropped (e.g. "1994-11-06 08:49:37 +0000").
std::string dateDescription(Date date);

}  // namespace platform
