#pragma once

#include <optional>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace platform {

// The platform's JSON reader and writer.
//
// Reading: UTF-8 text (an optional byte-order mark is skipped). Objects become
// dictionaries in document order (a repeated key keeps its first position and its last
// value), integers Int64 numbers (UInt64 when above the signed range), other numbers
// Double numbers, true/false Bool numbers, null the null Value. The top level must be an
// array or an object unless `allowFragments` is set. Failures are errors of domain
// "NSCocoaErrorDomain", code 3840, with the reason under "NSDebugDescription" and the byte
// offset under "NSJSONSerializationErrorIndex".
//
// Writing: the top level must be an array or a dictionary; strings, numbers (not NaN or
// infinite), decimals, null, arrays and dictionaries may appear inside. Dictionaries are
// written in their key order. "/" is escaped as "\/" like the platform does. The pretty
// form indents by two spaces and separates keys with " : ". Anything else (data, dates,
// sets, objects, NaN or infinite numbers, text that is not UTF-8) fails with an error of
// domain "NSCocoaErrorDomain", code 3852, the reason under "NSDebugDescription".
class JSONSerialization {
 public:
  static std::optional<Value> JSONObjectWithData(const Data& data, Error* error = nullptr, bool allowFragments = false);
  static std::optional<Data> dataWithJSONObject(const Value& object, bool pretty = false, Error* error = nullptr);
  static bool isValidJSONObject(const Value& object);

  // Nesting deeper than this is refused when reading, so hostile input cannot exhaust the stack.
  static constexpr int kMaxDepth = 512;
};

}  // namespace platform
