/*
 * Null-tolerant readers over datastore elements. objectAt bounds-checks an array index, and scalar
 * keeps a property only if it is primitive. The typed readers build on scalar and turn an absent
 * or mistyped value into "", a null Value or nullopt.
 */
#include "app/hr/requests/RecordReading.h"

namespace hr {

std::shared_ptr<ObjectElement> objectAt(const std::shared_ptr<ArrayElement>& array, std::int64_t index) {
  // A negative index is rejected before the cast to size_t, where it would wrap to a huge value.
  if (!array || index < 0 || static_cast<std::size_t>(index) >= array->count()) return nullptr;
  auto element = array->valueAtIndex(static_cast<std::size_t>(index));
  return element ? element->asObjectElement() : nullptr;
}

std::shared_ptr<PrimitiveElement> scalar(const std::shared_ptr<ObjectElement>& object, const std::string& path) {
  auto node = object ? object->valueForProperty(path) : nullptr;
  return node ? node->asPrimitiveElement() : nullptr;
}

std::string stringAt(const std::shared_ptr<ObjectElement>& object, const std::string& path) {
  auto s = scalar(object, path);
  return s ? s->valueAsString().value_or("") : "";
}

platform::Value numberAt(const std::shared_ptr<ObjectElement>& object, const std::string& path) {
  auto s = scalar(object, path);
  auto number = s ? s->valueAsNumber() : std::nullopt;
  return number ? *number : platform::Value();
}

std::optional<platform::Date> dateAt(const std::shared_ptr<ObjectElement>& object, const std::string& path) {
  auto s = scalar(object, path);
  return s ? s->valueAsDate() : std::nullopt;
}

}  // namespace hr
