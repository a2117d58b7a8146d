#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/coredata/NSFetchRequest.h"
#include "platform/coredata/NSPersistentStoreCoordinator.h"
#include "platform/coredata/NSPredicate.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/NotificationCenter.h"

namespace platform {

inline constexpr char kManagedObjectContextWillSaveNotification[] = "NSManagedObjectContextWillSaveNotification";
inline constexpr char kManagedObjectContextDidSaveNotification[] = "NSManagedObjectContextDidSaveNotification";
// User-info keys of the did-save notification: arrays of the saved objects.
inline constexpr char kInsertedObjectsKey[] = "inserted";
inline constexpr char kUpdatedObjectsKey[] = "updated";
inline constexpr char kDeletedObjectsKey[] = "deleted";
inline constexpr char kValidationKeyErrorKey[] = "NSValidationErrorKey";

enum class ManagedObjectContextConcurrencyType { Confinement = 0, PrivateQueue = 1, MainQueue = 2 };

class NSManagedObjectContext;

// An object of an entity, living in one context. Values are read and written by key: an
// attribute's value, a to-one relationship's object (or null), a to-many relationship's
// objects (an array; an ordered relationship's in their order). Writing keeps both sides of a
// relationship in step. Members added to an ordered relationship go to its end.
class NSManagedObject : public KeyValueObject {
 public:
  const std::shared_ptr<const NSEntityDescription>& entity() const { return entity_; }
  const ObjectIDPtr& objectID() const { return id_; }
  std::shared_ptr<NSManagedObjectContext> managedObjectContext() const { return context_.lock(); }

  Value valueForKey(const std::string& key) const override;
  // False (and nothing changes) for a key the entity lacks or a value of the wrong kind.
  bool setValueForKey(const Value& value, const std::string& key);
  Value identity() const override { return Value(std::static_pointer_cast<Object>(id_)); }

  std::shared_ptr<NSManagedObject> objectForKey(const std::string& toOne) const;
  std::vector<std::shared_ptr<NSManagedObject>> objectsForKey(const std::string& toMany) const;
  bool setObjectForKey(const std::shared_ptr<NSManagedObject>& object, const std::string& toOne);
  bool addObjectForKey(const std::shared_ptr<NSManagedObject>& object, const std::string& toMany);
  bool removeObjectForKey(const std::shared_ptr<NSManagedObject>& object, const std::string& toMany);
  // Ordered relationships only: places the object at the index (0 to the count of the others),
  // taking it from where it was when it is a member already. False for an unordered
  // relationship or an index past the end.
  bool insertObjectForKey(const std::shared_ptr<NSManagedObject>& object, std::size_t index, const std::string& toMany);
  // Ordered relationships only: moves the member at `from` to `to` (both below the count).
  bool moveObjectForKey(std::size_t from, std::size_t to, const std::string& toMany);

  bool isInserted() const;
  bool isUpdated() const;
  bool isDeleted() const;
  bool hasChanges() const;
  // Changed attributes and to-one relationships with their new values.
  Dictionary changedValues() const;

  std::string className() const override { return entity_->managedObjectClassName(); }
  std::string description() const override;

 private:
  friend class NSManagedObjectContext;
  std::weak_ptr<NSManagedObjectContext> context_;
  std::shared_ptr<const NSEntityDescription> entity_;
  ObjectIDPtr id_;
  std::vector<Value> values_;
  std::vector<ObjectIDPtr> toOne_;
  // Beside toOne_, for relationships whose inverse is ordered: the position in the owner's list
  // (ascending, gaps allowed; 0 when in none). Changes with the reference's change flag.
  std::vector<std::int64_t> positions_;
  std::vector<std::optional<std::vector<ObjectIDPtr>>> toMany_;  // loaded lists, in order
  std::vector<bool> changedAttributes_, changedRelationships_;
  std::int64_t version_ = 0;
  bool inserted_ = false, updated_ = false, deleted_ = false;
};
using ManagedObjectPtr = std::shared_ptr<NSManagedObject>;

// A scratch pad of objects on a store coordinator or on a parent context. Work runs on the
// context's queue through performBlock / performBlockAndWait (a private serial queue, or the
// main queue); the context also guards its own state, so a child may reach its parent from
// the child's queue. A save of a child hands its changes to the parent; a save of a context
// on a coordinator writes them to the store.
class NSManagedObjectContext : public Object {
 public:
  static std::shared_ptr<NSManagedObjectContext> create(ManagedObjectContextConcurrencyType type);
  explicit NSManagedObjectContext(ManagedObjectContextConcurrencyType type);
  ~NSManagedObjectContext() override;

  ManagedObjectContextConcurrencyType concurrencyType() const { return type_; }
  std::shared_ptr<NSPersistentStoreCoordinator> persistentStoreCoordinator() const;
  void setPersistentStoreCoordinator(std::shared_ptr<NSPersistentStoreCoordinator> coordinator);
  std::shared_ptr<NSManagedObjectContext> parentContext() const;
  void setParentContext(std::shared_ptr<NSManagedObjectContext> parent);
  // The coordinator at the top of the parent chain.
  std::shared_ptr<NSPersistentStoreCoordinator> rootCoordinator() const;
  std::shared_ptr<const NSEntityDescription> entityNamed(const std::string& name) const;

  void performBlock(std::function<void()> block);
  void performBlockAndWait(const std::function<void()>& block);

  Value userInfoValue(const std::string& key) const;
  void setUserInfoValue(const std::string& key, Value value);
  MergePolicy mergePolicy() const;
  void setMergePolicy(MergePolicy policy);

  // nullptr when the entity is unknown.
  ManagedObjectPtr insertNewObjectForEntityForName(const std::string& entityName);
  void deleteObject(const ManagedObjectPtr& object);
  bool hasChanges() const;
  std::vector<ManagedObjectPtr> insertedObjects() const;
  std::vector<ManagedObjectPtr> updatedObjects() const;
  std::vector<ManagedObjectPtr> deletedObjects() const;
  std::vector<ManagedObjectPtr> registeredObjects() const;

  bool save(Error* error);
  // Objects, ids or dictionaries by the request's result type; nullopt and an error on failure.
  std::optional<Array> executeFetchRequest(const NSFetchRequest& request, Error* error);
  std::optional<std::vector<ManagedObjectPtr>> fetchObjects(const NSFetchRequest& request, Error* error);
  std::optional<std::size_t> countForFetchRequest(const NSFetchRequest& request, Error* error);

  // The registered object, else one loaded from the parent or the store; nullptr when none.
  ManagedObjectPtr objectWithID(const ObjectIDPtr& id);
  ManagedObjectPtr existingObjectWithID(const ObjectIDPtr& id, Error* error);
  ManagedObjectPtr objectRegisteredForID(const ObjectIDPtr& id) const;
  bool obtainPermanentIDsForObjects(const std::vector<ManagedObjectPtr>& objects, Error* error);

  // Brings registered objects up to date with a did-save notification of another context, or
  // an import notification of a coordinator; local changes of this context stay.
  void mergeChangesFromContextDidSaveNotification(const Notification& notification);
  // Reloads the object's values from the parent or store; with mergeChanges local changes stay.
  void refreshObject(const ManagedObjectPtr& object, bool mergeChanges);
  void reset();
  void rollback();

  std::string className() const override { return "NSManagedObjectContext"; }

 private:
  friend class NSManagedObject;
  struct Snapshot {
    std::vector<Value> values;
    std::vector<ObjectIDPtr> toOne;
    std::vector<std::int64_t> positions;
    std::int64_t version = 0;
  };
  using Lock = std::unique_lock<std::recursive_mutex>;

  ManagedObjectPtr makeObject(const std::shared_ptr<const NSEntityDescription>& entity, const ObjectIDPtr& id);
  ManagedObjectPtr objectWithIDLocked(const ObjectIDPtr& id);
  std::optional<Snapshot> snapshotFor(const ObjectIDPtr& id);
  std::optional<Snapshot> snapshotFromAbove(const ObjectIDPtr& id);
  void applySnapshot(NSManagedObject& o, const Snapshot& s, bool keepChanges);
  std::optional<std::vector<ObjectIDPtr>> fetchIDs(const NSFetchRequest& request, bool applyLimit, Error* error);
  std::vector<ObjectIDPtr> relatedIDs(const ObjectIDPtr& owner, const NSRelationshipDescription& toMany);
  bool hasPendingChangesFor(const NSEntityDescription& entity) const;
  bool ownPendingFor(const NSEntityDescription& entity) const;
  void markUpdated(NSManagedObject& o);
  void setToOneLocked(NSManagedObject& o, const NSRelationshipDescription& rel, const ObjectIDPtr& target);
  // Gives the members of the owner's ordered relationship the positions of the list.
  void placeLocked(NSManagedObject& owner, const NSRelationshipDescription& toMany,
                   const std::vector<ObjectIDPtr>& members);
  void deleteLocked(const ManagedObjectPtr& o);
  void applyChildChanges(const std::vector<ManagedObjectPtr>& inserted, const std::vector<ManagedObjectPtr>& updated,
                         const std::vector<ManagedObjectPtr>& deleted);
  void forgetLoadedToMany();
  void refreshFromStore(const ObjectIDPtr& id);
  void unregister(const ObjectIDPtr& id);
  void sortObjects(std::vector<ManagedObjectPtr>& objects, const std::vector<NSSortDescriptor>& sorts) const;

  ManagedObjectContextConcurrencyType type_;
  DispatchQueue queue_;
  mutable std::recursive_mutex mutex_;
  std::shared_ptr<NSPersistentStoreCoordinator> coordinator_;
  std::shared_ptr<NSManagedObjectContext> parent_;
  Dictionary userInfo_;
  MergePolicy mergePolicy_ = MergePolicy::Error;
  std::unordered_map<const NSManagedObjectID*, ManagedObjectPtr> registered_;
  std::vector<ManagedObjectPtr> inserted_, updated_, deleted_;
};

// The platform's entity-description helpers.
ManagedObjectPtr insertNewObjectForEntityForName(const std::string& entityName,
                                                 const std::shared_ptr<NSManagedObjectContext>& context);
std::shared_ptr<const NSEntityDescription> entityForName(const std::string& entityName,
                                                         const std::shared_ptr<NSManagedObjectContext>& context);

}  // namespace platform
