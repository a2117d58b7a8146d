/*
 * Validation checks report failures as Validators-domain errors whose messages pass through the
 * application's localized strings. Date ordering is decided by local calendar day through
 * formatted strings.
 */
#include "Datastore/Support/Validators.h"

#include "Datastore/Support/NSDate+DateFunctions.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/foundation/Strings.h"

namespace {

// The message looked up in the application's strings (the text itself when untranslated),
// its "%@" places filled in order.
std::string message(const std::string& format, std::initializer_list<std::string> arguments) {
  std::string localized = platform::Bundle::mainBundle().localizedStringForKey(format, "", "");
  std::string out;
  auto next = arguments.begin();
  for (std::size_t i = 0; i < localized.size(); ++i) {
    // Each "%@" takes the next argument, and ++i skips its '@'; once the arguments run out,
    // further placeholders stay as text. Example: "%@ must not be empty" with {"name"} gives "name
    // must not be empty".
    if (localized.compare(i, 2, "%@") == 0 && next != arguments.end()) {
      out += *next++;
      ++i;
    } else {
      out += localized[i];
    }
  }
  return out;
}

// Orders two dates by their local calendar day: -1, 0 or 1 as "yyyy-MM-dd" in the device's
// locale and time zone compares, whatever the times of day.
int compareByLocalDay(platform::Date date, platform::Date other) {
  // A new formatter is built on each call and keeps its default locale and time zone.
  platform::DateFormatter formatter;
  formatter.setDateFormat("yyyy-MM-dd");
  // Zero-padded yyyy-MM-dd strings sort in date order for four-digit years, so a string comparison
  // orders the days.
  return platform::compare(formatter.stringFromDate(date), formatter.stringFromDate(other));
}

}  // namespace

bool Validators::validateNotEmpty(const platform::Value* value, const std::string& propName, platform::Error* error) {
  if (!value) return true;
  std::string text = platform::trim(value->description(), platform::CharacterSet::fromString(" \t"));
  // Example: a value whose text is "  0 " trims to "0" and fails.
  if (!text.empty() && text != "<null>" && text != "0") return true;
  // With a null error pointer, the false result is the only sign of failure.
  if (error)
    *error = platform::Error::withDescription(kValidatorsErrorDomain, kValidatorsErrorEmptyValue,
                                              message("%@ must not be empty", {propName}));
  return false;
}

bool Validators::validateCompareDate(std::int64_t kind, const std::string& propName, platform::Date dateOne,
                                     platform::Date dateTwo, platform::Error* error) {
  const char* format = nullptr;
  // Kinds -1 and 1 compare local days, but kind 0 compares exact instants, so two times on the
  // same day fail kind 0.
  if (kind == -1 && compareByLocalDay(dateOne, dateTwo) > 0) format = "Date for %@ must be higer than %@";
  else if (kind == 1 && compareByLocalDay(dateOne, dateTwo) < 0) format = "Date for %@ must be lower than %@";
  else if (kind == 0 && dateOne != dateTwo) format = "Date for %@ is not equal to %@";
  if (!format) return true;
  if (error)
    *error = platform::Error::withDescription(kValidatorsErrorDomain, kValidatorsErrorDateComparison,
                                              message(format, {propName, datastore::formatAsString(dateTwo)}));
  return false;
}

bool Validators::validateRegex(const platform::Value*, const std::string&, const std::string&, platform::Error*) {
  return true;
}
