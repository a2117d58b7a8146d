/*
 * Turns platform values into data elements and keeps them in an ordered list guarded by a
 * recursive mutex. dataElementForValue chooses the element for each value. An array becomes a
 * nested ArrayElement, and a dictionary becomes a JSON object element. A record inside an array
 * becomes a DbObjectElement, and an already expanded one with the same class and key is reused.
 * Any other value becomes a primitive element. An ExpandedElements list is passed through
 * construction and through JSON output.
 */
#include "Datastore/Elements/ArrayElement.h"

#include "Datastore/Model/DbObject.h"
#include "Datastore/Elements/DbObjectElement.h"
#include "Datastore/Elements/JsonObjectElement.h"
#include "Datastore/Elements/PrimitiveElement.h"

using platform::Value;

DataElementPtr datastore::dataElementForValue(const Value& value, bool inArray, ExpandedElements* expanded) {
  // A nested array is built with the one-argument constructor, so it gets its own fresh expanded
  // list.
  if (value.isArray()) return std::make_shared<ArrayElement>(*value.asArray());
  if (value.isDictionary()) return JsonObjectElement::elementWithDictionary(*value.asDictionary());
  if (value.isObject()) {
    auto object = value.asObject();
    // An object that already is a data element is used as it is.
    if (auto element = std::dynamic_pointer_cast<DataElement>(object)) return element;
    // Records become elements only inside arrays. Outside one, a record falls through to the
    // JSON-proxy path below.
    if (auto record = std::dynamic_pointer_cast<DbObject>(object); record && inArray) {
      if (expanded) {
        const Value key = record->identityValue();
        for (const auto& existing : *expanded) {
          // A match needs the same model class and an equal, non-null key; a record without a key
          // is never reused.
          if (existing && existing->clazz() == &record->modelClass() && !key.isNull() && existing->keyValue() == key)
            return existing;
        }
      }
      return DbObjectElement::create(record);
    }
    // Other objects convert only when their JSON proxy is a dictionary; otherwise the result is
    // nullptr.
    if (const JsonProxying* proxying = jsonProxyOf(value)) {
      auto proxy = proxying->proxyForJson();
      if (proxy && proxy->isDictionary()) return JsonObjectElement::elementWithDictionary(*proxy->asDictionary());
    }
    return nullptr;
  }
  return PrimitiveElement::elementWithObject(value);  // nullptr for null and sets
}

ArrayElement::ArrayElement(const platform::Array& values) {
  ExpandedElements expanded;
  for (const Value& value : values) addValue(value, &expanded);
}

ArrayElement::ArrayElement(const platform::Array& values, ExpandedElements* expanded) {
  for (const Value& value : values) addValue(value, expanded);
}

std::shared_ptr<ArrayElement> ArrayElement::arrayElementWithArrayElement(const ArrayElement& other) {
  auto element = std::make_shared<ArrayElement>();
  // Only the source is locked. The copy shares the source's element pointers.
  std::lock_guard<std::recursive_mutex> lock(other.valuesLock_);
  element->values_ = other.values_;
  return element;
}

void ArrayElement::addObjectToValues(DataElementPtr element) {
  std::lock_guard<std::recursive_mutex> lock(valuesLock_);
  values_.push_back(std::move(element));
}

void ArrayElement::addValue(const Value& value) {
  ExpandedElements expanded;
  addValue(value, &expanded);
}

void ArrayElement::addValue(const Value& value, ExpandedElements* expanded) {
  // Values that map to no element are dropped silently.
  if (auto element = datastore::dataElementForValue(value, true, expanded)) addObjectToValues(std::move(element));
}

void ArrayElement::addElement(DataElementPtr element) {
  if (element) addObjectToValues(std::move(element));
}

void ArrayElement::addElements(std::vector<DataElementPtr> elements) {
  // Nulls are removed first. An empty list takes the whole vector by move instead of copying it.
  std::erase(elements, nullptr);
  std::lock_guard<std::recursive_mutex> lock(valuesLock_);
  if (values_.empty()) values_ = std::move(elements);
  else
    values_.insert(values_.end(), std::make_move_iterator(elements.begin()), std::make_move_iterator(elements.end()));
}

void ArrayElement::addValuesFromArrayElement(const DataElementPtr& other) {
  auto array = other ? other->asArrayElement() : nullptr;
  if (!array) return;
  // The member list is copied before adding. Adding an array to itself therefore doubles it once,
  // instead of growing while it is being iterated.
  const std::vector<DataElementPtr> members = array->values_;
  for (const auto& member : members) addObjectToValues(member);
}

void ArrayElement::removeValue(const DataElementPtr& element) {
  if (!element) return;
  std::lock_guard<std::recursive_mutex> lock(valuesLock_);
  // Every member equal to the element, by pointer or by isEqual, is removed, not only the first.
  std::erase_if(values_, [&element](const DataElementPtr& member) {
    return member == element || (member && member->isEqual(*element));
  });
}

void ArrayElement::removeValueAtIndex(std::size_t index) {
  std::lock_guard<std::recursive_mutex> lock(valuesLock_);
  // An out-of-range index is ignored.
  if (index < values_.size()) values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(index));
}

void ArrayElement::removeAllValues() {
  std::lock_guard<std::recursive_mutex> lock(valuesLock_);
  values_.clear();
}

const std::vector<DataElementPtr>& ArrayElement::array() { return values_; }

DataElementPtr ArrayElement::lastValue() const { return values_.empty() ? nullptr : values_.back(); }

DataElementPtr ArrayElement::valueAtIndex(std::int64_t index) const {
  // A negative index or one at or past the end gives nullptr.
  if (index < 0 || static_cast<std::uint64_t>(index) >= values_.size()) return nullptr;
  return values_[static_cast<std::size_t>(index)];
}

std::int64_t ArrayElement::indexOfElement(const DataElementPtr& element) const {
  if (!element) return kNotFound;
  for (std::size_t i = 0; i < values_.size(); ++i) {
    // Returns the first equal member's index, or kNotFound.
    if (values_[i] == element || (values_[i] && values_[i]->isEqual(*element))) return static_cast<std::int64_t>(i);
  }
  return kNotFound;
}

std::shared_ptr<ArrayElement> ArrayElement::subArrayElementWithRange(std::size_t location, std::size_t length) const {
  // The check compares length with size minus location, so location plus length cannot overflow.
  // Example: with 5 members, location 3 and length 2 is accepted, length 3 gives nullptr, and
  // location 5 with length 0 gives an empty array.
  if (location > values_.size() || length > values_.size() - location) return nullptr;
  auto element = std::make_shared<ArrayElement>();
  element->values_.assign(values_.begin() + static_cast<std::ptrdiff_t>(location),
                          values_.begin() + static_cast<std::ptrdiff_t>(location + length));
  return element;
}

std::shared_ptr<ArrayElement> ArrayElement::filteredDataElementUsingPredicate(
    const std::function<bool(const DataElementPtr&)>& predicate) const {
  auto element = std::make_shared<ArrayElement>();
  // A null predicate selects nothing, so the result is an empty array.
  for (const auto& member : values_)
    if (predicate && predicate(member)) element->values_.push_back(member);
  return element;
}

std::optional<Value> ArrayElement::proxyForJson() const {
  ExpandedElements written;
  return proxyForJsonWithCachedObjects(&written);
}

std::optional<Value> ArrayElement::proxyForJsonWithCachedObjects(ExpandedElements* written) const {
  platform::Array proxies;
  for (const auto& member : values_) {
    if (!member) continue;
    std::optional<Value> proxy;
    // Records and nested arrays receive the shared written list; other members use their plain
    // proxy.
    if (auto record = std::dynamic_pointer_cast<DbObjectElement>(member))
      proxy = record->proxyForJsonWithCachedObjects(written);
    else if (auto array = std::dynamic_pointer_cast<ArrayElement>(member))
      proxy = array->proxyForJsonWithCachedObjects(written);
    else proxy = member->proxyForJson();
    if (proxy) proxies.push_back(std::move(*proxy));
  }
  // An array with no convertible members gives nullopt rather than an empty JSON array, so a
  // parent array leaves it out.
  if (proxies.empty()) return std::nullopt;
  return Value(std::move(proxies));
}
