/*
 * Builds DBError reasons from localized format texts, filling each "%@" placeholder in order with
 * the given arguments, and throws them.
 */
#include "Datastore/Database/DBError.h"

#include "platform/foundation/Bundle.h"

DBError::DBError(const std::string& reason) : std::runtime_error(reason), reason_(reason) {}

DBError DBError::localized(const std::string& format, const std::vector<std::string>& arguments) {
  std::string text = platform::Bundle::mainBundle().localizedStringForKey(format, format);
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each "%@" takes the next argument, or nothing once they run out: "File %@ gone" with
    // {"a.db"} gives "File a.db gone".
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '@') {
      if (next < arguments.size()) out += arguments[next++];
      ++i;
    } else {
      out += text[i];
    }
  }
  return DBError(out);
}

void DBError::raise(const std::string& format, const std::vector<std::string>& arguments) {
  throw localized(format, arguments);
}
