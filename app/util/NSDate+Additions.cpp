#include "app/util/NSDate+Additions.h"

#include <string>

#include "platform/foundation/DateFormatter.h"
#include "platform/foundation/Strings.h"

namespace {

// A new formatter per call: it takes the locale and time zone in force now.
std::string dayText(platform::Date date) {
  platform::DateFormatter formatter;
  formatter.setDateFormat("yyyy-MM-dd");
  return formatter.stringFromDate(date);
}

}  // namespace

int dateCompareByLocalDay(platform::Date date, platform::Date other) {
  return platform::compare(dayText(date), dayText(other));
}
