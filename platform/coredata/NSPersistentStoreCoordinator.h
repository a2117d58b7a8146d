#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/coredata/NSFetchRequest.h"
#include "platform/coredata/NSManagedObjectModel.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Url.h"
#include "platform/foundation/Value.h"

namespace platform {

inline constexpr char kSQLiteStoreType[] = "SQLite";
inline constexpr char kInMemoryStoreType[] = "InMemory";

inline constexpr char kMigratePersistentStoresAutomaticallyOption[] = "NSMigratePersistentStoresAutomaticallyOption";
inline constexpr char kInferMappingModelAutomaticallyOption[] = "NSInferMappingModelAutomaticallyOption";
inline constexpr char kSQLitePragmasOption[] = "NSSQLitePragmasOption";
inline constexpr char kPersistentStoreUbiquitousContentNameKey[] = "NSPersistentStoreUbiquitousContentNameKey";
inline constexpr char kPersistentStoreUbiquitousContentURLKey[] = "NSPersistentStoreUbiquitousContentURLKey";
// Posted by a coordinator (as the object) when changes another stack saved to the shared
// ubiquitous content have been brought into its store; the user info lists the object ids
// under "inserted", "updated" and "deleted".
inline constexpr char kPersistentStoreDidImportUbiquitousContentChangesNotification[] =
    "NSPersistentStoreDidImportUbiquitousContentChangesNotification";

// A store with ubiquity options keeps its content in <content URL>/<content name>/ under this name.
inline constexpr char kUbiquitousContentFileName[] = "UbiquitousContent.sqlite";

// Error codes (domain NSCocoaErrorDomain).
inline constexpr long long kFileReadCorruptFileError = 259;
inline constexpr long long kValidationMissingMandatoryPropertyError = 1570;
inline constexpr long long kManagedObjectReferentialIntegrityError = 133000;
inline constexpr long long kManagedObjectMergeError = 133020;
inline constexpr long long kPersistentStoreInvalidTypeError = 134000;
inline constexpr long long kPersistentStoreSaveError = 134030;
inline constexpr long long kPersistentStoreOperationError = 134070;
inline constexpr long long kPersistentStoreOpenError = 134080;
inline constexpr long long kPersistentStoreIncompatibleVersionHashError = 134100;
inline constexpr long long kMigrationMissingSourceModelError = 134130;

class NSPersistentStore;
class NSPersistentStoreCoordinator;

// Identifies an object across contexts. One id object exists per stored row and coordinator,
// so ids compare by identity; a temporary id (of an object not yet saved) becomes permanent
// in place when the store gives it a primary key.
class NSManagedObjectID : public Object {
 public:
  NSManagedObjectID(std::shared_ptr<const NSEntityDescription> entity, std::int64_t pk, std::string storeIdentifier);
  const std::shared_ptr<const NSEntityDescription>& entity() const { return entity_; }
  bool isTemporaryID() const { return pk_.load() == 0; }
  std::int64_t primaryKey() const { return pk_.load(); }
  // "x-coredata://<store>/<Entity>/p<key>", or "x-coredata:///<Entity>/t<number>" while temporary.
  std::string URIRepresentation() const;
  std::string className() const override { return "NSManagedObjectID"; }
  std::string description() const override;

 private:
  friend class NSPersistentStoreCoordinator;
  std::shared_ptr<const NSEntityDescription> entity_;
  std::atomic<std::int64_t> pk_;
  std::string store_;
  std::uint64_t tempNumber_ = 0;
};
using ObjectIDPtr = std::shared_ptr<NSManagedObjectID>;

// What the store keeps of one object.
struct StoreRow {
  std::int64_t pk = 0;
  std::int64_t version = 0;
  std::vector<Value> attributes;    // by attribute index
  std::vector<std::int64_t> toOne;  // by relationship index: the referenced key, 0 for none (to-many: 0)
  // By relationship index, for to-one relationships whose inverse is ordered: the position in
  // the owner's list (ascending, gaps allowed), 0 for none.
  std::vector<std::int64_t> position;
};

enum class MergePolicy {
  Error,                       // a row changed since it was read fails the save
  MergeByPropertyStoreTrump,   // stored values win for properties changed on both sides
  MergeByPropertyObjectTrump,  // changed properties are written over the stored row
  Overwrite,                   // every property of the object is written
  Rollback,                    // the object's changes are dropped when its row changed
};

struct StoreChange {
  enum class Kind { Insert, Update, Delete } kind = Kind::Update;
  ObjectIDPtr objectID;
  std::int64_t expectedVersion = 0;
  StoreRow row;
  std::vector<bool> changedAttributes;  // updates: which attributes to write
  std::vector<bool> changedToOne;       // updates: which to-one references (and positions) to write
  std::int64_t newVersion = 0;          // set by the save
  bool dropped = false;                 // set by the save (rollback policy, row changed)
};

class NSPersistentStore : public Object {
 public:
  const std::string& type() const { return type_; }
  const std::optional<Url>& URL() const { return url_; }
  const Dictionary& options() const { return options_; }
  const std::string& identifier() const { return identifier_; }
  std::string className() const override { return "NSPersistentStore"; }
  std::string description() const override;
  ~NSPersistentStore() override;

  struct Impl;
  std::unique_ptr<Impl> impl_;

 private:
  friend class NSPersistentStoreCoordinator;
  std::string type_;
  std::optional<Url> url_;
  Dictionary options_;
  std::string identifier_;
};

// Coordinates contexts' access to the store. Every store operation runs under the
// coordinator's lock; contexts may call in from any thread.
class NSPersistentStoreCoordinator : public Object {
 public:
  static std::shared_ptr<NSPersistentStoreCoordinator> create(std::shared_ptr<NSManagedObjectModel> model);
  explicit NSPersistentStoreCoordinator(std::shared_ptr<NSManagedObjectModel> model);
  ~NSPersistentStoreCoordinator() override;

  const std::shared_ptr<NSManagedObjectModel>& managedObjectModel() const { return model_; }

  // SQLite stores open (or create) the file at the URL and bring an older schema up to the
  // model when both migration options are YES and the change can be inferred (added entities,
  // added optional or defaulted attributes, added optional relationships, removed ones, a
  // to-many relationship that becomes ordered: its members numbered in the order of their keys);
  // "NSSQLitePragmasOption" applies pragmas given as plain names and values. In-memory stores
  // need no URL. nullptr and an error on failure.
  std::shared_ptr<NSPersistentStore> addPersistentStoreWithType(const std::string& type,
                                                                const std::string& configuration,
                                                                const std::optional<Url>& url,
                                                                const Dictionary& options, Error* error);
  bool removePersistentStore(const std::shared_ptr<NSPersistentStore>& store, Error* error);
  std::vector<std::shared_ptr<NSPersistentStore>> persistentStores() const;

  // The platform's lock / unlock / performBlockAndWait of the coordinator.
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  std::recursive_mutex& mutex() { return mutex_; }
  std::string className() const override { return "NSPersistentStoreCoordinator"; }

  // ---- used by contexts ----
  ObjectIDPtr newTemporaryID(const std::shared_ptr<const NSEntityDescription>& entity);
  ObjectIDPtr objectIDFor(const std::shared_ptr<const NSEntityDescription>& entity, std::int64_t pk);
  // The id named by a URI representation; nullptr when it names nothing of this coordinator.
  ObjectIDPtr managedObjectIDForURIRepresentation(const std::string& uri);
  bool obtainPermanentIDs(const std::vector<ObjectIDPtr>& ids, Error* error);
  bool fetchRows(const NSFetchRequest& request, bool applyLimit, std::vector<StoreRow>& rows, Error* error);
  std::optional<StoreRow> loadRow(const NSEntityDescription& entity, std::int64_t pk, Error* error = nullptr);
  // Keys of the destination objects of a to-many relationship of the object with key `pk`; an
  // ordered relationship's in their order.
  std::vector<std::int64_t> relatedKeys(const NSRelationshipDescription& toMany, std::int64_t pk);
  std::optional<std::size_t> count(const NSFetchRequest& request, Error* error);
  // Dictionary results (attributes by name, expressions by their names).
  std::optional<Array> fetchDictionaries(const NSFetchRequest& request, Error* error);
  bool save(std::vector<StoreChange>& changes, MergePolicy policy, Error* error);

  // Looks for changes another stack saved to a shared (ubiquitous) store and, when there are
  // some, posts kPersistentStoreDidImportUbiquitousContentChangesNotification. Stores with
  // ubiquity options also look every second on the main run loop.
  void importUbiquitousChanges();

 private:
  std::shared_ptr<NSPersistentStore> storeLocked(Error* error) const;
  std::shared_ptr<NSManagedObjectModel> model_;
  mutable std::recursive_mutex mutex_;
  std::vector<std::shared_ptr<NSPersistentStore>> stores_;
  std::unordered_map<const NSEntityDescription*, std::unordered_map<std::int64_t, std::weak_ptr<NSManagedObjectID>>>
      ids_;
  std::uint64_t nextTemp_ = 1;
  std::string peer_;
  std::shared_ptr<bool> alive_;
  std::vector<std::shared_ptr<std::function<void()>>> pollers_;
};

}  // namespace platform
