#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Date.h"

namespace datastore {

// "yyyy-MM-dd HH:mm:ss" in GMT, both ways.
std::optional<platform::Date> dateFromISOString(std::string_view text);
std::string formatAsISODate(platform::Date date);
// The device locale's medium date style, no time.
std::string formatAsString(platform::Date date);
// "yyyy-MM-dd" in the device time zone (local midnight); anything else gives nullopt.
std::optional<platform::Date> dateFromString(std::string_view text);
// "yyyy-MM-dd HH:mm:ssZ".
std::optional<platform::Date> dateWithString(std::string_view text);
platform::Date addDays(platform::Date date, long days);
// Whole days from the first date to the second (negative when the second is earlier).
long daysBetweenDates(platform::Date from, platform::Date to);
// The month moved by `months`, the day of the given date, at the start of that day.
platform::Date addMonths(platform::Date date, long months);

}  // namespace datastore
