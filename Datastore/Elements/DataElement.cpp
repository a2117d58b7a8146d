/*
 * Answers kind checks and downcasts of data elements by their dynamic type, and keeps the member
 * table of object nodes. The table holds entries in insertion order in a vector and adds a
 * name-to-position hash index only once it passes kIndexThreshold (12) entries; lookups use the
 * index when one exists, else a linear scan.
 */
#include "Datastore/Elements/DataElement.h"

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Elements/ObjectElement.h"
#include "Datastore/Elements/PrimitiveElement.h"

// Subclasses count as their base kind, so a DbObjectElement answers true to isObject.
bool DataElement::isObject() const { return dynamic_cast<const ObjectElement*>(this) != nullptr; }
bool DataElement::isArray() const { return dynamic_cast<const ArrayElement*>(this) != nullptr; }
bool DataElement::isPrimitive() const { return dynamic_cast<const PrimitiveElement*>(this) != nullptr; }

// The dynamic_pointer_cast in self<T> yields nullptr when the receiver is of another kind.
std::shared_ptr<ObjectElement> DataElement::asObjectElement() { return self<ObjectElement>(); }
std::shared_ptr<ArrayElement> DataElement::asArrayElement() { return self<ArrayElement>(); }
std::shared_ptr<PrimitiveElement> DataElement::asPrimitiveElement() { return self<PrimitiveElement>(); }

// --- ElementMembers ---

long ElementMembers::indexOf(std::string_view name) const {
  if (!index_.empty()) {
    auto it = index_.find(name);
    return it == index_.end() ? -1 : static_cast<long>(it->second);
  }
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].first == name) return static_cast<long>(i);
  return -1;
}

DataElementPtr ElementMembers::get(std::string_view name) const {
  const long i = indexOf(name);
  return i < 0 ? nullptr : entries_[static_cast<std::size_t>(i)].second;
}

// An existing name keeps its position and only its element is replaced. Adding the 13th name
// builds the index over all 13 entries at once; later additions extend it.
void ElementMembers::set(const std::string& name, DataElementPtr element) {
  const long i = indexOf(name);
  if (i >= 0) {
    entries_[static_cast<std::size_t>(i)].second = std::move(element);
    return;
  }
  entries_.emplace_back(name, std::move(element));
  if (!index_.empty()) {
    index_.emplace(name, entries_.size() - 1);
  } else if (entries_.size() > kIndexThreshold) {
    for (std::size_t k = 0; k < entries_.size(); ++k) index_.emplace(entries_[k].first, k);
  }
}

// Erasing shifts every later position, so the whole index is rebuilt, or left empty once 12 or
// fewer entries remain.
void ElementMembers::remove(const std::string& name) {
  const long i = indexOf(name);
  if (i < 0) return;
  entries_.erase(entries_.begin() + i);
  if (!index_.empty()) {
    index_.clear();
    if (entries_.size() > kIndexThreshold)
      for (std::size_t k = 0; k < entries_.size(); ++k) index_.emplace(entries_[k].first, k);
  }
}
