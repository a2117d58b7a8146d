#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Value.h"

class DbObject;
class ModelClass;

// The records one save or load has already handled (identity map and cycle guard), in the
// order they were added. Passed by pointer through a whole operation; nullptr means no list.
//
// Records are indexed by class and by the identity value they have when added, so that a
// large load finds its records without walking the list; a record's identity is not
// expected to change while it is in the list.
class HandledObjects {
 public:
  using Records = std::vector<std::shared_ptr<DbObject>>;
  using const_iterator = Records::const_iterator;

  HandledObjects() = default;
  HandledObjects(std::initializer_list<std::shared_ptr<DbObject>> records);

  void push_back(std::shared_ptr<DbObject> record);
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  const std::shared_ptr<DbObject>& operator[](std::size_t i) const { return records_[i]; }
  const_iterator begin() const { return records_.begin(); }
  const_iterator end() const { return records_.end(); }

  // The first record (in list order) of exactly `cls` whose identity value equals `key`, and
  // how many such records there are; nullptr and 0 for a null key.
  std::shared_ptr<DbObject> find(const ModelClass& cls, const platform::Value& key, std::size_t* count = nullptr) const;
  // The first record equal to `record` (the same object, or the same class and identity).
  std::shared_ptr<DbObject> findEqual(const DbObject& record) const;
  bool containsRecord(const DbObject& record) const { return findEqual(record) != nullptr; }

 private:
  Records records_;
  // Hash of class and identity -> positions in records_.
  std::unordered_multimap<std::size_t, std::size_t> index_;
  // Record -> its first position; made at the first findEqual (loads never need it).
  mutable std::unordered_map<const DbObject*, std::size_t> positions_;
  mutable bool positionsMade_ = false;
};
