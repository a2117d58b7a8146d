#pragma once

#include "platform/foundation/Value.h"

namespace datastore {

// A string, number (decimals included), date or byte buffer.
bool isPrimitive(const platform::Value& value);

}  // namespace datastore
