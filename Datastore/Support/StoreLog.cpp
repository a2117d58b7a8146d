/*
 * Logging helpers: lines go to the platform debug log, and argument dictionaries are rebuilt with
 * every leaf replaced by the mask value, while the keys and the nesting stay.
 */
#include "Datastore/Support/StoreLog.h"

#include "platform/foundation/Log.h"

using platform::Dictionary;
using platform::Value;

namespace {

Value maskValues(const Value& value) {
  const Dictionary* members = value.asDictionary();
  // Any non-dictionary value, arrays included, becomes a single masked value.
  if (!members) return Value(platform::kLogMaskedValue);
  Dictionary masked;
  for (const auto& [key, member] : *members) masked.set(key, maskValues(member));
  return Value(std::move(masked));
}

}  // namespace

void datastore::storeLog(const std::string& line) { platform::debugLog(line); }

std::string datastore::storeLogMaskedArguments(const Dictionary& arguments) {
  return maskValues(Value(arguments)).description();
}
