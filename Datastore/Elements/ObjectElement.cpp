/*
 * Answers path reads over an object's named members: a path is split at "/" into steps, each step
 * is parsed as "name" or "name[index]", and every step but the last must lead into an inner
 * object, directly or through an array member. Concrete nodes fill members_ through createMembers
 * and storeMember, and can widen member and completeMembers to make members on demand. Whole-table
 * reads call completeMembers first and take the recursive members lock, while single-member
 * lookups take no lock.
 */
#include "Datastore/Elements/ObjectElement.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Elements/PrimitiveElement.h"

using platform::Value;

namespace {

// A step "name[index]": the name and the index (an empty index reads 0). False when the
// index holds anything but decimal digits.
struct Step {
  std::string_view name;
  bool hasIndex = false;
  std::size_t index = 0;
  bool indexFits = true;  // false when the digits overflow: no entry can have that index
};

// Example: "b[12]" yields name "b", hasIndex, index 12; "b[]" yields index 0; "b[x]" fails; "b" or
// "b[1" is a plain name. Once indexFits turns false the index keeps wrapping and its value no
// longer means anything.
bool parseStep(std::string_view text, Step& step) {
  step = Step{};
  const std::size_t open = text.find('[');
  if (open == std::string_view::npos || text.empty() || text.back() != ']') {
    step.name = text;
    return true;
  }
  step.name = text.substr(0, open);
  step.hasIndex = true;
  const std::string_view digits = text.substr(open + 1, text.size() - open - 2);
  for (char ch : digits) {
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
    // Checked before the multiply: above (max - 9) / 10, index * 10 + 9 could pass the size_t
    // maximum.
    if (step.index > (static_cast<std::size_t>(-1) - 9) / 10) step.indexFits = false;
    step.index = step.index * 10 + static_cast<std::size_t>(ch - '0');
  }
  return true;
}

}  // namespace

DataElementPtr ObjectElement::member(std::string_view name) const {
  if (!members_) return nullptr;
  return members_->get(name);
}

// Holds the recursive lock, so a node can call this from code that already holds membersLock_. The
// table is created on the first store, even when the store is a removal.
void ObjectElement::storeMember(const std::string& name, DataElementPtr element) {
  std::lock_guard<std::recursive_mutex> lock(membersLock_);
  if (!members_) members_.emplace();
  if (element) members_->set(name, std::move(element));
  else members_->remove(name);
}

DataElementPtr ObjectElement::valueForProperty(const std::optional<std::string>& path) {
  if (!members_ || !path) return nullptr;
  return valueForPath(*path);
}

// held owns the inner object the walk is in; without it the shared_ptr from innerStep would be
// released at once and `at` would dangle. Each level gets createMembers before it is read, so
// on-demand nodes build only the levels the path passes through.
DataElementPtr ObjectElement::valueForPath(std::string_view path) {
  ObjectElement* at = this;
  std::shared_ptr<ObjectElement> held;  // the inner object the walk is in
  for (;;) {
    if (!at->members_) at->createMembers();
    if (!at->members_) return nullptr;
    const std::size_t slash = path.find('/');
    if (slash == std::string_view::npos) return at->lastStep(path);
    held = at->innerStep(path.substr(0, slash));
    if (!held) return nullptr;
    at = held.get();
    path.remove_prefix(slash + 1);
  }
}

DataElementPtr ObjectElement::valueForProperties(const std::vector<std::string>& steps) {
  ObjectElement* at = this;
  std::shared_ptr<ObjectElement> held;
  for (std::size_t i = 0;; ++i) {
    if (!at->members_) at->createMembers();
    // Checked at every level, so an empty step list answers nullptr instead of reading steps[0].
    if (!at->members_ || steps.empty()) return nullptr;
    if (i + 1 == steps.size()) return at->lastStep(steps[i]);
    held = at->innerStep(steps[i]);
    if (!held) return nullptr;
    at = held.get();
  }
}

// When the step has an index but the named member is no array, the whole text is tried as a
// literal key, so a member really named "a[1]" is still found. Indexes above INT64_MAX are clamped
// before valueAtIndex.
DataElementPtr ObjectElement::lastStep(std::string_view text) {
  Step step;
  if (!parseStep(text, step)) return nullptr;
  if (step.hasIndex) {
    DataElementPtr named = member(step.name);
    if (auto array = std::dynamic_pointer_cast<ArrayElement>(named)) {
      if (!step.indexFits) return nullptr;
      return array->valueAtIndex(static_cast<std::int64_t>(std::min<std::size_t>(step.index, INT64_MAX)));
    }
    return member(text);
  }
  return member(step.name);
}

std::shared_ptr<ObjectElement> ObjectElement::innerStep(std::string_view text) {
  Step step;
  if (!parseStep(text, step)) return nullptr;
  DataElementPtr first = member(step.name);
  if (!first) return nullptr;
  if (auto next = std::dynamic_pointer_cast<ObjectElement>(first)) return next;
  auto array = std::dynamic_pointer_cast<ArrayElement>(first);
  // The range check is made here, so an index at or past count() ends the walk without calling
  // valueAtIndex.
  if (!array || !step.hasIndex || !step.indexFits || step.index >= array->count()) return nullptr;
  return std::dynamic_pointer_cast<ObjectElement>(array->valueAtIndex(static_cast<std::int64_t>(step.index)));
}

// Always wraps and then copies into scratch; nodes that hold plain values override this to skip
// the copy.
const Value* ObjectElement::primitiveValueAt(std::string_view path, Value& scratch) {
  DataElementPtr found = valueForProperty(std::string(path));
  auto primitive = std::dynamic_pointer_cast<PrimitiveElement>(found);
  if (!primitive) return nullptr;
  scratch = primitive->valueAsObject();
  return &scratch;
}

void ObjectElement::setValueForProperty(const std::optional<Value>&, const std::string&) {}
void ObjectElement::removeValueForProperty(const std::string&) {}

Value ObjectElement::valueForKey(const std::string& key) {
  DataElementPtr found = valueForProperty(key);
  if (!found) return Value();
  if (auto primitive = found->asPrimitiveElement()) return primitive->valueAsObject();
  if (auto array = found->asArrayElement()) {
    platform::Array values;
    // Each element becomes an object Value wrapping the element itself, not its plain value.
    for (const auto& element : array->values()) values.push_back(Value(element));
    return Value(std::move(values));
  }
  return Value(found);
}

std::vector<ElementMembers::Entry> ObjectElement::entries() const {
  // Runs before the lock is taken, so an on-demand node has made every member before the table is
  // copied.
  completeMembers();
  std::lock_guard<std::recursive_mutex> lock(membersLock_);
  if (!members_) return {};
  return members_->entries();
}
