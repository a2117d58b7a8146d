/*
 * Classifies a value by its type tag: five types count as primitive, and collections, null and any
 * other type do not.
 */
#include "Datastore/Support/NSObject+Additions.h"

namespace datastore {

bool isPrimitive(const platform::Value& value) {
  switch (value.type()) {
    case platform::Value::Type::String:
    case platform::Value::Type::Number:
    case platform::Value::Type::Decimal:
    case platform::Value::Type::Date:
    case platform::Value::Type::Data: return true;
    default: return false;
  }
}

}  // namespace datastore
