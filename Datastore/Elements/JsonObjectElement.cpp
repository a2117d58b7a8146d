#include "Datastore/Elements/JsonObjectElement.h"

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Model/DbObject.h"
#include "Datastore/Elements/DbObjectElement.h"
#include "Datastore/Support/NSObject+Additions.h"
#include "Datastore/Elements/PrimitiveElement.h"

using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

// Dictionaries at least this large find their keys through an index.
constexpr std::size_t kIndexThreshold = 12;

std::shared_ptr<ArrayElement> arrayOver(const Array& values, const std::shared_ptr<const void>& owner) {
  auto array = std::make_shared<ArrayElement>();
  array->reserve(values.size());
  ExpandedElements expanded;
  for (const Value& value : values) {
    if (const Dictionary* dictionary = value.asDictionary())
      array->addElement(std::make_shared<JsonObjectElement>(owner, dictionary));
    else if (const Array* inner = value.asArray()) array->addElement(arrayOver(*inner, owner));
    else array->addValue(value, &expanded);
  }
  return array;
}

// The element a member value becomes (as datastore::dataElementForValue wraps it), nested
// dictionaries sharing the storage instead of copying it.
DataElementPtr wrapMember(const Value& value, const std::shared_ptr<const void>& owner) {
  if (const Dictionary* dictionary = value.asDictionary())
    return std::make_shared<JsonObjectElement>(owner, dictionary);
  if (const Array* array = value.asArray()) return arrayOver(*array, owner);
  return datastore::dataElementForValue(value, false, nullptr);
}

}  // namespace

JsonObjectElement::JsonObjectElement() { members_.emplace(); }

JsonObjectElement::JsonObjectElement(const Dictionary& dictionary) {
  members_.emplace();
  if (dictionary.empty()) return;
  auto copy = std::make_shared<const Dictionary>(dictionary);
  const Dictionary* source = copy.get();
  adoptSource(std::move(copy), source);
}

JsonObjectElement::JsonObjectElement(Dictionary&& dictionary) {
  members_.emplace();
  if (dictionary.empty()) return;
  auto kept = std::make_shared<const Dictionary>(std::move(dictionary));
  const Dictionary* source = kept.get();
  adoptSource(std::move(kept), source);
}

JsonObjectElement::JsonObjectElement(std::shared_ptr<const void> owner, const Dictionary* source) {
  members_.emplace();
  if (!owner || !source || source->empty()) return;
  adoptSource(std::move(owner), source);
}

void JsonObjectElement::adoptSource(std::shared_ptr<const void> owner, const Dictionary* source) {
  owner_ = std::move(owner);
  if (source->size() >= kIndexThreshold) {
    std::size_t i = 0;
    for (const auto& entry : *source) sourceIndex_.emplace(entry.first, i++);
  }
  source_.store(source, std::memory_order_release);
}

long JsonObjectElement::sourceIndex(const Dictionary& source, std::string_view name) const {
  if (!sourceIndex_.empty()) {
    auto it = sourceIndex_.find(name);
    return it == sourceIndex_.end() ? -1 : static_cast<long>(it->second);
  }
  long i = 0;
  for (const auto& entry : source) {
    if (entry.first == name) return i;
    ++i;
  }
  return -1;
}

DataElementPtr JsonObjectElement::sourceMember(std::size_t i) const {
  // The slots are made with the first element: an object whose plain values alone are read
  // never needs them.
  if (made_.empty()) made_.resize(source_.load(std::memory_order_relaxed)->size());
  DataElementPtr& made = made_[i];
  if (!made)
    made = wrapMember((source_.load(std::memory_order_relaxed)->begin() + static_cast<long>(i))->second, owner_);
  return made;
}

DataElementPtr JsonObjectElement::member(std::string_view name) const {
  if (!source_.load(std::memory_order_acquire)) return ObjectElement::member(name);
  std::lock_guard<std::recursive_mutex> lock(membersLock_);
  if (!source_.load(std::memory_order_relaxed)) return ObjectElement::member(name);
  const long i = sourceIndex(*source_.load(std::memory_order_relaxed), name);
  return i < 0 ? nullptr : sourceMember(static_cast<std::size_t>(i));
}

void JsonObjectElement::completeMembers() const {
  if (!source_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::recursive_mutex> lock(membersLock_);
  const Dictionary* source = source_.load(std::memory_order_relaxed);
  if (!source) return;
  auto& members = const_cast<std::optional<ElementMembers>&>(members_);
  std::size_t i = 0;
  for (const auto& entry : *source) {
    if (DataElementPtr element = sourceMember(i++)) members->set(entry.first, std::move(element));
  }
  made_.clear();
  made_.shrink_to_fit();
  // The source and its index stay: readers that found it before this may still be reading it.
  source_.store(nullptr, std::memory_order_release);
}

namespace {

// The entry of that name in a dictionary no element was made of; nullptr when absent.
const Value* plainMember(const Dictionary& dictionary, std::string_view name) {
  if (dictionary.size() < kIndexThreshold) {
    for (const auto& entry : dictionary)
      if (entry.first == name) return &entry.second;
    return nullptr;
  }
  return dictionary.find(std::string(name));
}

}  // namespace

bool JsonObjectElement::sourceScalar(std::string_view path, const Value*& found, Value& scratch) const {
  const JsonObjectElement* at = this;
  std::shared_ptr<JsonObjectElement> held;  // the inner object the walk is in
  // A nested dictionary of the source that no element was made of yet: nothing can have
  // replaced its members, so they are read where they lie, without making elements for the way.
  const Dictionary* plain = nullptr;
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view step = path.substr(0, slash);
    if (step.find('[') != std::string_view::npos) return false;
    const Value* value = nullptr;
    long i = -1;
    if (plain) {
      value = plainMember(*plain, step);
    } else {
      // The source never changes and lives as long as the element: a plain value is read
      // without the lock (an element made of it holds the same value).
      const Dictionary* source = at->source_.load(std::memory_order_acquire);
      if (!source) return false;
      i = at->sourceIndex(*source, step);
      if (i >= 0) value = &(source->begin() + i)->second;
    }
    if (!value) {
      found = nullptr;
      return true;
    }
    if (slash == std::string_view::npos && !value->isObject()) {
      found = datastore::isPrimitive(*value) ? value : nullptr;
      return true;
    }
    if (plain) {
      if (slash == std::string_view::npos || !value->isDictionary()) return false;  // the element walk answers
      plain = value->asDictionary();
      path.remove_prefix(slash + 1);
      continue;
    }
    DataElementPtr next;
    {
      std::lock_guard<std::recursive_mutex> lock(at->membersLock_);
      if (!at->source_.load(std::memory_order_relaxed)) return false;  // all made meanwhile
      const auto index = static_cast<std::size_t>(i);
      if (slash != std::string_view::npos && value->isDictionary() && (at->made_.empty() || !at->made_[index])) {
        plain = value->asDictionary();
        path.remove_prefix(slash + 1);
        continue;
      }
      next = at->sourceMember(index);
    }
    if (slash == std::string_view::npos) {
      auto primitive = std::dynamic_pointer_cast<PrimitiveElement>(next);
      if (primitive) scratch = primitive->valueAsObject();
      found = primitive ? &scratch : nullptr;
      return true;
    }
    auto object = std::dynamic_pointer_cast<JsonObjectElement>(next);
    if (!object) {
      if (std::dynamic_pointer_cast<ObjectElement>(next)) return false;  // another kind of object: its own walk
      found = nullptr;  // a scalar or an array cannot be stepped into without an index
      return true;
    }
    held = std::move(object);
    at = held.get();
    path.remove_prefix(slash + 1);
  }
}

const Value* JsonObjectElement::primitiveValueAt(std::string_view path, Value& scratch) {
  const Value* found = nullptr;
  if (sourceScalar(path, found, scratch)) return found;
  return ObjectElement::primitiveValueAt(path, scratch);
}

void JsonObjectElement::setValueForProperty(const std::optional<Value>& value, const std::string& name) {
  if (!value) return;
  completeMembers();
  if (auto element = datastore::dataElementForValue(*value, false, nullptr)) storeMember(name, std::move(element));
}

void JsonObjectElement::setMemberObject(DataElementPtr element, const std::string& key) {
  completeMembers();
  if (element) storeMember(key, std::move(element));
}

void JsonObjectElement::removeValueForProperty(const std::string& name) {
  completeMembers();
  if (member(name)) storeMember(name, nullptr);
}

std::shared_ptr<DbObjectElement> JsonObjectElement::deserializeToObjectWithClass(const ModelClass* cls) const {
  if (!cls || !cls->isSubclassOf(DbObject::staticModelClass())) return nullptr;
  auto proxy = proxyForJson();
  auto record = DbObject::initWithDictionary(proxy ? *proxy : Value(Dictionary{}), *cls);
  if (!record) return nullptr;
  return DbObjectElement::create(record);
}

std::optional<Value> JsonObjectElement::proxyForJson() const {
  Dictionary dictionary;
  // Every member is looked up like any other property, so a name holding "/" is read as a
  // path (and "x[n]" as an index when x is an array).
  auto& self = const_cast<JsonObjectElement&>(*this);
  for (const auto& entry : entries()) {
    const std::string& name = entry.first;
    DataElementPtr member = self.valueForProperty(name);
    if (!member) continue;
    if (auto proxy = member->proxyForJson()) dictionary.set(name, std::move(*proxy));
  }
  return Value(std::move(dictionary));
}
