#pragma once

// Reading the service's records (task types, usages, locations, departments, requests) from
// their elements: absent or mistyped values read as nothing, never as a failure.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Elements/ObjectElement.h"
#include "Datastore/Elements/PrimitiveElement.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Value.h"

namespace hr {

// The object at the index, or nullptr outside the array or for a member that is no object.
std::shared_ptr<ObjectElement> objectAt(const std::shared_ptr<ArrayElement>& array, std::int64_t index);
// The scalar at the key or path, or nullptr.
std::shared_ptr<PrimitiveElement> scalar(const std::shared_ptr<ObjectElement>& object, const std::string& path);
// The string at the path, "" when absent or not a string.
std::string stringAt(const std::shared_ptr<ObjectElement>& object, const std::string& path);
// The number at the path, null when absent or not a number.
platform::Value numberAt(const std::shared_ptr<ObjectElement>& object, const std::string& path);
// The date at the path (a date value or milliseconds since 1970), nullopt when absent or neither.
std::optional<platform::Date> dateAt(const std::shared_ptr<ObjectElement>& object, const std::string& path);

}  // namespace hr
