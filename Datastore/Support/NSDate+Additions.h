#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Date.h"
#include "platform/foundation/DateFormatter.h"

// Date utilities of the persistence framework: model records carry whole milliseconds since
// 1970 in JSON, whole seconds in the database.
namespace datastore {

// Shared formatters, made once: GMT with "yyyy-MM-dd HH:mm:ss", and the device's locale and
// time zone with no fixed format.
platform::DateFormatter& customDateFormatter();
platform::DateFormatter& localDateFormatter();

// The date at the whole seconds of `milliseconds` (divided by 1000, truncated toward zero).
platform::Date dateFromLonglong(std::int64_t milliseconds);
// Milliseconds since 1970: the whole seconds times 1000.
std::int64_t longLongValue(platform::Date date);
// The same local calendar day with the given parts of the time of day replaced.
platform::Date dateWithHoursMinutesSeconds(platform::Date date, std::optional<long> hours, std::optional<long> minutes,
                                           std::optional<long> seconds);
// Moved forward by the device time zone's current offset from GMT.
platform::Date dateUsingGMT(platform::Date date);
// Rendered by the shared local formatter with the given format.
std::string stringWithDateFormat(platform::Date date, const std::string& format);

}  // namespace datastore
