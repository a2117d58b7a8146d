/*
 * Keeps an array node's members in step with a record's to-many relation. Construction wraps each
 * non-null record of the relation as a DbObjectElement; additions and removals go to both the
 * members and the relation; array() calls refresh until isRefreshed_ is set, after which it
 * returns the members as they stand.
 */
#include "Datastore/Elements/ForeignCollectionElement.h"

#include "Datastore/Model/DbObject.h"
#include "Datastore/Elements/DbObjectElement.h"
#include "Datastore/Model/ForeignCollections.h"

ForeignCollectionElement::ForeignCollectionElement(std::shared_ptr<ForeignCollections> collection)
    : collection_(std::move(collection)) {
  if (!collection_) return;
  for (const auto& object : collection_->objects())
    if (object) addObjectToValues(DbObjectElement::create(object));
}

void ForeignCollectionElement::addValue(const platform::Value& value) { addValue(value, nullptr); }

// Values that are not records are dropped without changing either side.
void ForeignCollectionElement::addValue(const platform::Value& value, ExpandedElements*) {
  auto record = value.asObject<DbObject>();
  if (!record) return;
  addObjectToValues(DbObjectElement::create(record));
  if (collection_) collection_->addObject(record);
}

// The relation reloads before the lock is taken; the members are then cleared and rebuilt from it,
// skipping null records.
void ForeignCollectionElement::refresh() {
  if (collection_) collection_->refresh();
  std::lock_guard<std::recursive_mutex> lock(valuesLock_);
  values_.clear();
  if (collection_) {
    for (const auto& object : collection_->objects())
      if (object) values_.push_back(DbObjectElement::create(object));
  }
  isRefreshed_ = true;
}

void ForeignCollectionElement::removeValueAtIndex(std::size_t index) {
  // The bound is the relation's count, so with no relation nothing is removed.
  if (!collection_ || index >= collection_->count()) return;
  ArrayElement::removeValueAtIndex(index);
  collection_->removeObjectAtIndex(index);
}

void ForeignCollectionElement::removeAllValues() {
  ArrayElement::removeAllValues();
  if (collection_) collection_->removeAllObjects();
}

const std::vector<DataElementPtr>& ForeignCollectionElement::array() {
  if (!isRefreshed_) refresh();
  return values_;
}
