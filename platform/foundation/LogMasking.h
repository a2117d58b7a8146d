#pragma once

// The log's masking as Log.cpp uses it (callers use Log.h).

#include <string>

#include "platform/foundation/Value.h"

namespace platform::log_masking {

// The masked description of a collection written into `out` (its old text replaced, its memory
// reused), registered secrets included.
const std::string& describeInto(const Value& value, std::string& out);
// Whether the value is an array, dictionary or set (described by describeInto).
bool isCollection(const Value& value);

}  // namespace platform::log_masking
