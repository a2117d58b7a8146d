#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Datastore/Database/Db.h"
#include "Datastore/Model/HandledObjects.h"
#include "platform/foundation/Value.h"

class DbObject;
class ModelClass;

// Raised by a to-many save on a thread whose cancellation was requested.
class OperationCancelled : public std::runtime_error {
 public:
  OperationCancelled() : std::runtime_error("Operation cancelled") {}
};

// A range of list positions.
struct ListRange {
  std::size_t location = 0;
  std::size_t length = 0;
};

// A model record's to-many relation: the records of `objectClass` whose column `columnName`
// holds the owner's identity value (`foreignIdentifier`). A list that only accepts members of
// the related class, loaded on request and saved with its owner; saving a loaded relation
// deletes the rows that are no longer members.
class ForeignCollections : public platform::Object {
 public:
  using Member = std::shared_ptr<DbObject>;

  ForeignCollections() = default;
  ~ForeignCollections() override;

  std::string className() const override { return "ForeignCollections"; }
  std::string description() const override;

  std::size_t count() const;
  Member objectAtIndex(std::size_t index) const;  // nullptr when out of range

  // Each checks the new members against the related class first; a refused call changes
  // nothing. Index and range errors throw std::out_of_range.
  void addObject(const Member& member);
  void addObjectsFromArray(const std::vector<Member>& members);
  void insertObject(const Member& member, std::size_t index);
  void insertObjects(const std::vector<Member>& members, const std::vector<std::size_t>& indexes);
  void replaceObjectAtIndex(std::size_t index, const Member& member);
  void replaceObjectsAtIndexes(const std::vector<std::size_t>& indexes, const std::vector<Member>& members);
  void replaceObjectsInRange(ListRange range, const std::vector<Member>& members, ListRange membersRange);
  void replaceObjectsInRange(ListRange range, const std::vector<Member>& members);
  void setArray(const std::vector<Member>& members);

  void removeAllObjects();
  void removeLastObject();
  void removeObject(const Member& member);  // by record equality
  void removeObjectAtIndex(std::size_t index);

  static bool isObjectKindOfClass(const Member& object, const ModelClass* cls);
  static bool isObjectsInArrayKindOfClass(const std::vector<Member>& objects, const ModelClass* cls);

  void refresh();
  void refreshWithExpandedObject(HandledObjects* handled);
  // Loads the members from the related table, ordered when orderColumnName is set.
  void refreshWithDb(Db* db, HandledObjects* handled);
  // Saves every member (setting its columnName property to the owner's identity), then,
  // when the relation was loaded, deletes the owner's rows that are no longer members.
  void updateRecursiveWithDb(Db& db, HandledObjects* handled);

  // Members in order (empty while objects is unset).
  std::vector<Member> objects() const;
  bool hasObjects() const;
  // Replaces the list without a class check (nullopt: no list).
  void setObjects(std::optional<std::vector<Member>> objects);
  const std::string& objectClass() const { return objectClass_; }
  void setObjectClass(std::string name) { objectClass_ = std::move(name); }
  const std::string& columnName() const { return columnName_; }
  void setColumnName(std::string name) { columnName_ = std::move(name); }
  const platform::Value& foreignIdentifier() const { return foreignIdentifier_; }
  void setForeignIdentifier(platform::Value value) { foreignIdentifier_ = std::move(value); }
  const std::optional<std::string>& orderColumnName() const { return orderColumnName_; }
  void setOrderColumnName(std::optional<std::string> name) { orderColumnName_ = std::move(name); }
  bool orderAscending() const { return orderAscending_; }
  void setOrderAscending(bool ascending) { orderAscending_ = ascending; }
  bool isRefreshed() const { return isRefreshed_; }
  void setIsRefreshed(bool refreshed) { isRefreshed_ = refreshed; }
  // The record that made this relation (held weakly: it holds the relation). Loaded members
  // that refer to it keep that reference weak.
  std::shared_ptr<DbObject> owner() const { return owner_.lock(); }
  void setOwner(const std::shared_ptr<DbObject>& owner) { owner_ = owner; }

 private:
  const ModelClass* relatedClass() const;
  bool accepts(const Member& member) const;
  bool acceptsAll(const std::vector<Member>& members) const;
  void weakenReferencesToOwner(const std::vector<Member>& members) const;

  mutable std::recursive_mutex lock_;
  std::optional<std::vector<Member>> objects_;
  std::string objectClass_;
  std::string columnName_;
  platform::Value foreignIdentifier_;
  std::optional<std::string> orderColumnName_;
  bool orderAscending_ = false;
  bool isRefreshed_ = false;
  std::weak_ptr<DbObject> owner_;
};
