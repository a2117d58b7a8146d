/*
 * Resolves dotted property paths through a tree of data elements. Each step names a member of an
 * object element, optionally with a [n] index into an array member, and the remaining steps
 * recurse into the object reached. The members map is created lazily; storing and listing take a
 * recursive mutex. valueForKey turns the element found into a plain value.
 */
#include "Datastore/ObjectElement.h"

#include <cctype>

#include "Datastore/ArrayElement.h"
#include "Datastore/PrimitiveElement.h"
#include "Datastore/QueryText.h"

using platform::Value;

namespace {

// A step "name[index]": the name and the index (an empty index reads 0). False when the
// index holds anything but decimal digits.
struct Step {
  std::string name;
  bool hasIndex = false;
  std::size_t index = 0;
  bool indexFits = true;  // false when the digits overflow: no entry can have that index
};

bool parseStep(const std::string& text, Step& step) {
  step = Step{};
  const std::size_t open = text.find('[');
  // Without a '[' or a final ']', the whole text is the name, as with "a[1]b".
  if (open == std::string::npos || text.empty() || text.back() != ']') {
    step.name = text;
    return true;
  }
  step.name = text.substr(0, open);
  step.hasIndex = true;
  // The text between '[' and the final ']'; "items[]" yields no digits and so index 0.
  const std::string digits = text.substr(open + 1, text.size() - open - 2);
  for (char ch : digits) {
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
    // Once index exceeds (max-9)/10, the next digit could overflow; the flag stays false while the
    // value keeps being computed.
    if (step.index > (static_cast<std::size_t>(-1) - 9) / 10) step.indexFits = false;
    step.index = step.index * 10 + static_cast<std::size_t>(ch - '0');
  }
  return true;
}

}  // namespace

DataElementPtr ObjectElement::member(const std::string& name) const {
  if (!members_) return nullptr;
  return members_->get(name);
}

void ObjectElement::storeMember(const std::string& name, DataElementPtr element) {
  std::lock_guard<std::recursive_mutex> lock(membersLock_);
  if (!members_) members_.emplace();
  // A null element removes the name.
  if (element) members_->set(name, std::move(element));
  else members_->remove(name);
}

DataElementPtr ObjectElement::valueForProperty(const std::optional<std::string>& path) {
  if (!members_ || !path) return nullptr;
  return valueForProperties(datastore::query_text::splitPath(*path));
}

DataElementPtr ObjectElement::valueForProperties(const std::vector<std::string>& steps) {
  if (!members_) createMembers();
  if (!members_ || steps.empty()) return nullptr;

  Step step;
  if (!parseStep(steps.front(), step)) return nullptr;

  if (steps.size() == 1) {
    if (step.hasIndex) {
      DataElementPtr named = member(step.name);
      if (auto array = named ? named->asArrayElement() : nullptr) {
        if (!step.indexFits) return nullptr;
        // Clamped so an index above INT64_MAX does not turn negative in the signed conversion.
        return array->valueAtIndex(static_cast<std::int64_t>(std::min<std::size_t>(step.index, INT64_MAX)));
      }
      // A member that is not an array falls back to a member whose name is the full step text,
      // brackets included.
      return member(steps.front());
    }
    return member(step.name);
  }

  DataElementPtr first = member(step.name);
  if (!first) return nullptr;
  std::shared_ptr<ObjectElement> next = first->asObjectElement();
  if (!next) {
    auto array = first->asArrayElement();
    // An array met before the last step needs a fitting, in-range index whose entry is an object
    // element.
    if (!array || !step.hasIndex || !step.indexFits || step.index >= array->count()) return nullptr;
    DataElementPtr entry = array->valueAtIndex(static_cast<std::int64_t>(step.index));
    next = entry ? entry->asObjectElement() : nullptr;
    if (!next) return nullptr;
  }
  return next->valueForProperties(std::vector<std::string>(steps.begin() + 1, steps.end()));
}

void ObjectElement::setValueForProperty(const std::optional<Value>&, const std::string&) {}
void ObjectElement::removeValueForProperty(const std::string&) {}

Value ObjectElement::valueForKey(const std::string& key) {
  DataElementPtr found = valueForProperty(key);
  if (!found) return Value();
  // Primitives give their plain value, arrays an array of wrapped elements, and anything else the
  // wrapped element.
  if (auto primitive = found->asPrimitiveElement()) return primitive->valueAsObject();
  if (auto array = found->asArrayElement()) {
    platform::Array values;
    for (const auto& element : array->values()) values.push_back(Value(element));
    return Value(std::move(values));
  }
  return Value(found);
}

std::vector<ElementMembers::Entry> ObjectElement::entries() const {
  // Returns a copy taken under the lock, so callers iterate without holding it.
  std::lock_guard<std::recursive_mutex> lock(membersLock_);
  if (!members_) return {};
  return members_->entries();
}
