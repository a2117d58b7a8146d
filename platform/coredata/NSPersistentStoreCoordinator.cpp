/*
 * Hands out object IDs and allocates permanent keys for a coordinator whose model is served by a
 * single store. A mutex guards the store list, the ID cache and the temporary counter. ids_ holds
 * weak references per entity and key, so objectIDFor returns the existing ID object while one is
 * alive, and obtainPermanentIDs enters IDs there once it has given them keys. For a ubiquitous
 * SQLite store, a poller on the main queue reads other peers' Z_CHANGELOG rows every second and
 * posts them as a notification.
 */
#include "platform/coredata/NSPersistentStoreCoordinator.h"

#include <sqlite3.h>

#include <algorithm>

#include "platform/coredata/NSPersistentStoreSQL.h"
#include "platform/crypto/Random.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"

namespace platform {

using sqlstore::storeError;

// ---- ids ----

NSManagedObjectID::NSManagedObjectID(std::shared_ptr<const NSEntityDescription> entity, std::int64_t pk,
                                     std::string store)
    : entity_(std::move(entity)), pk_(pk), store_(std::move(store)) {}

std::string NSManagedObjectID::URIRepresentation() const {
  std::int64_t pk = pk_.load();
  if (pk == 0) return "x-coredata:///" + entity_->name() + "/t" + std::to_string(tempNumber_);
  return "x-coredata://" + store_ + "/" + entity_->name() + "/p" + std::to_string(pk);
}

std::string NSManagedObjectID::description() const { return "<" + URIRepresentation() + ">"; }

// ---- coordinator ----

std::shared_ptr<NSPersistentStoreCoordinator> NSPersistentStoreCoordinator::create(
    std::shared_ptr<NSManagedObjectModel> model) {
  return std::make_shared<NSPersistentStoreCoordinator>(std::move(model));
}

// A null model is replaced by an empty one with no entities. peer_ is a fresh UUID, and
// importUbiquitousChanges skips change log rows that bear it.
NSPersistentStoreCoordinator::NSPersistentStoreCoordinator(std::shared_ptr<NSManagedObjectModel> model)
    : model_(model ? std::move(model)
                   : NSManagedObjectModel::modelWithJSON(Value(Dictionary{{"entities", Value(Array{})}}))),
      peer_(makeUUIDString()),
      alive_(std::make_shared<bool>(true)) {}

// The flag is shared, so anything holding a copy can see that the coordinator is gone.
NSPersistentStoreCoordinator::~NSPersistentStoreCoordinator() { *alive_ = false; }

// Returns a copy taken under the lock, so callers can iterate it without holding mutex_.
std::vector<std::shared_ptr<NSPersistentStore>> NSPersistentStoreCoordinator::persistentStores() const {
  std::lock_guard lock(mutex_);
  return stores_;
}

// configuration is ignored. Only the SQLite and in-memory types are accepted; the in-memory store
// opens SQLite's :memory: database and so goes through the same schema setup.
std::shared_ptr<NSPersistentStore> NSPersistentStoreCoordinator::addPersistentStoreWithType(
    const std::string& type, const std::string& configuration, const std::optional<Url>& url, const Dictionary& options,
    Error* error) {
  (void)configuration;
  std::lock_guard lock(mutex_);
  if (type != kSQLiteStoreType && type != kInMemoryStoreType) {
    if (error) *error = storeError(kPersistentStoreInvalidTypeError, "Unknown store type " + type);
    return nullptr;
  }
  if (!stores_.empty()) {
    // One store serves every entity here.
    if (error) *error = storeError(kPersistentStoreOperationError, "The coordinator already has a store");
    return nullptr;
  }
  std::string path = ":memory:";
  if (type == kSQLiteStoreType) {
    if (!url || !url->isFileURL()) {
      if (error) *error = storeError(kPersistentStoreOpenError, "A SQLite store needs a file URL");
      return nullptr;
    }
    path = url->path();
    // Ubiquitous content lives in the container, in a folder named after the content name,
    // where every stack with the same content name and container shares it, whatever its
    // local store is called.
    const Value& content = options.get(kPersistentStoreUbiquitousContentNameKey);
    const Value& container = options.get(kPersistentStoreUbiquitousContentURLKey);
    if (content.isString() && container.isString()) {
      std::string folder = *content.asString();
      // For example, the content name "My Notes/v2" becomes the folder "My_Notes_v2", and an empty
      // name, "." or ".." becomes "_", so the result is always one folder directly inside the
      // container.
      for (char& c : folder)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) c = '_';
      if (folder.empty() || folder == "." || folder == "..") folder = "_";
      std::string dir = *container.asString();
      // The container may be given either as a file URL string or as a plain path.
      if (auto parsed = Url::URLWithString(dir); parsed && parsed->isFileURL()) dir = parsed->path();
      dir += "/" + folder;
      Error dirError;
      if (!FileManager::defaultManager().createDirectoryAtPath(dir, true, &dirError)) {
        if (error) *error = dirError;
        return nullptr;
      }
      path = dir + "/" + kUbiquitousContentFileName;
    }
  }
  auto store = std::make_shared<NSPersistentStore>();
  store->type_ = type;
  // url_ keeps the caller's URL even when the file actually lives in the container folder.
  store->url_ = type == kSQLiteStoreType ? url : std::nullopt;
  store->options_ = options;
  store->identifier_ = makeUUIDString();
  store->impl_ = std::make_unique<NSPersistentStore::Impl>();
  store->impl_->model = model_;
  // open may replace identifier_ with the UUID already stored, so the fresh one survives only for
  // a new store.
  if (!store->impl_->open(path, options, store->identifier_, error)) return nullptr;
  // The store counts as ubiquitous whenever the content name option is present on a SQLite store,
  // even if no container moved the file.
  store->impl_->ubiquitous =
      !options.get(kPersistentStoreUbiquitousContentNameKey).isNull() && type == kSQLiteStoreType;
  if (store->impl_->ubiquitous) {
    sqlite3_stmt* st = store->impl_->prepare("SELECT coalesce(max(Z_SEQ), 0) FROM Z_CHANGELOG", nullptr);
    // Polling starts from the newest change already logged, so history written before this stack
    // opened is not imported.
    if (st && sqlite3_step(st) == SQLITE_ROW) store->impl_->lastSeenChange = sqlite3_column_int64(st, 0);
    if (st) sqlite3_reset(st);
    // Another stack's saves are looked for every second on the main loop while this coordinator lives.
    std::weak_ptr<NSPersistentStoreCoordinator> weak =
        std::static_pointer_cast<NSPersistentStoreCoordinator>(shared_from_this());
    auto poll = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weakPoll = poll;
    *poll = [weak, weakPoll] {
      auto self = weak.lock();
      if (!self || self->persistentStores().empty()) return;
      self->importUbiquitousChanges();
      DispatchQueue::main().after(1.0, [weakPoll] {
        if (auto p = weakPoll.lock()) (*p)();
      });
    };
    DispatchQueue::main().after(1.0, [weakPoll] {
      if (auto p = weakPoll.lock()) (*p)();
    });
    // The coordinator owns the poller; once it is gone, pending calls find nothing to run.
    pollers_.push_back(poll);
  }
  stores_.push_back(store);
  return store;
}

// Only removes the store from the list; a ubiquitous poller stops at its next tick, when it finds
// no stores.
bool NSPersistentStoreCoordinator::removePersistentStore(const std::shared_ptr<NSPersistentStore>& store,
                                                         Error* error) {
  std::lock_guard lock(mutex_);
  auto it = std::find(stores_.begin(), stores_.end(), store);
  if (it == stores_.end()) {
    if (error) *error = storeError(kPersistentStoreOperationError, "The store is not one of this coordinator's");
    return false;
  }
  stores_.erase(it);
  return true;
}

// The caller must hold mutex_. The front entry is the only store the coordinator accepts.
std::shared_ptr<NSPersistentStore> NSPersistentStoreCoordinator::storeLocked(Error* error) const {
  if (stores_.empty()) {
    if (error) *error = storeError(kPersistentStoreOperationError, "The coordinator has no persistent stores");
    return nullptr;
  }
  return stores_.front();
}

// Temporary IDs carry key 0 and no store, take their number from a per-coordinator counter, and
// are not entered in ids_.
ObjectIDPtr NSPersistentStoreCoordinator::newTemporaryID(const std::shared_ptr<const NSEntityDescription>& entity) {
  std::lock_guard lock(mutex_);
  auto id = std::make_shared<NSManagedObjectID>(entity, 0, "");
  id->tempNumber_ = nextTemp_++;
  return id;
}

// A live cached ID for this entity and key is returned as is. An expired or empty slot gets a new
// ID, bound to the current store's identifier, or to an empty string when there is no store.
ObjectIDPtr NSPersistentStoreCoordinator::objectIDFor(const std::shared_ptr<const NSEntityDescription>& entity,
                                                      std::int64_t pk) {
  std::lock_guard lock(mutex_);
  auto& byKey = ids_[entity.get()];
  auto& slot = byKey[pk];
  if (auto existing = slot.lock()) return existing;
  auto store = storeLocked(nullptr);
  auto id = std::make_shared<NSManagedObjectID>(entity, pk, store ? store->identifier() : "");
  slot = id;
  return id;
}

ObjectIDPtr NSPersistentStoreCoordinator::managedObjectIDForURIRepresentation(const std::string& uri) {
  std::lock_guard lock(mutex_);
  auto store = storeLocked(nullptr);
  std::string prefix = "x-coredata://" + (store ? store->identifier() : std::string("?")) + "/";
  if (!store || uri.rfind(prefix, 0) != 0) return nullptr;
  std::string rest = uri.substr(prefix.size());
  auto slash = rest.find('/');
  if (slash == std::string::npos || slash + 2 > rest.size() || rest[slash + 1] != 'p') return nullptr;
  auto entity = model_->entityNamed(rest.substr(0, slash));
  if (!entity) return nullptr;
  std::string digits = rest.substr(slash + 2);
  if (digits.empty() || digits.size() > 18 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return nullptr;
  return objectIDFor(entity, std::stoll(digits));
}

// Allocates keys per entity in one step: UPDATE with RETURNING raises Z_MAX by the number of IDs
// and yields the new maximum. For example, with Z_MAX at 10 and 3 IDs the statement returns 13, so
// the IDs get 11, 12 and 13. A transaction is opened only when none is active, so a call made
// inside a caller's transaction joins it.
bool NSPersistentStoreCoordinator::obtainPermanentIDs(const std::vector<ObjectIDPtr>& ids, Error* error) {
  std::lock_guard lock(mutex_);
  auto store = storeLocked(error);
  if (!store) return false;
  auto& impl = *store->impl_;
  std::map<const NSEntityDescription*, std::vector<ObjectIDPtr>> byEntity;
  for (const auto& id : ids)
    if (id && id->isTemporaryID()) byEntity[id->entity().get()].push_back(id);
  if (byEntity.empty()) return true;
  bool own = sqlite3_get_autocommit(impl.db) != 0;
  if (own && !impl.exec("BEGIN IMMEDIATE", error)) return false;
  std::vector<std::pair<ObjectIDPtr, std::int64_t>> assigned;
  for (auto& [entity, list] : byEntity) {
    sqlite3_stmt* st = impl.prepare("UPDATE Z_PRIMARYKEY SET Z_MAX = Z_MAX + ? WHERE Z_ENT = ? RETURNING Z_MAX", error);
    if (!st) break;
    sqlite3_bind_int64(st, 1, static_cast<std::int64_t>(list.size()));
    sqlite3_bind_text(st, 2, entity->name().c_str(), -1, SQLITE_TRANSIENT);
    // No row comes back when the entity has no counter row or when the update fails.
    if (sqlite3_step(st) != SQLITE_ROW) {
      if (error) *error = storeError(kPersistentStoreOperationError, "Cannot allocate keys: " + impl.lastError());
      sqlite3_reset(st);
      if (own) impl.exec("ROLLBACK", nullptr);
      return false;
    }
    std::int64_t last = sqlite3_column_int64(st, 0);
    // The second step runs the statement to completion before the reset.
    sqlite3_step(st);
    sqlite3_reset(st);
    std::int64_t first = last - static_cast<std::int64_t>(list.size()) + 1;
    for (std::size_t i = 0; i < list.size(); ++i) assigned.emplace_back(list[i], first + static_cast<std::int64_t>(i));
  }
  if (own && !impl.exec("COMMIT", error)) {
    impl.exec("ROLLBACK", nullptr);
    return false;
  }
  // IDs change only after the keys are committed, so a failure leaves every ID temporary.
  for (auto& [id, pk] : assigned) {
    id->store_ = store->identifier();
    id->pk_.store(pk);
    ids_[id->entity().get()][pk] = id;
  }
  return true;
}

// Reads, in order, the rows after lastSeenChange written by other peers. Kind 0 counts as
// inserted, 1 as updated and any other value as deleted. lastSeenChange also advances past rows of
// unknown entities, so they are not read again. The notification is posted after the lock is
// released, so observers can call back into the coordinator; nothing is posted when there are no
// new changes.
void NSPersistentStoreCoordinator::importUbiquitousChanges() {
  Dictionary info;
  {
    std::lock_guard lock(mutex_);
    auto store = storeLocked(nullptr);
    if (!store || !store->impl_->ubiquitous) return;
    auto& impl = *store->impl_;
    sqlite3_stmt* st = impl.prepare(
        "SELECT Z_SEQ, Z_ENT, Z_PK, Z_KIND FROM Z_CHANGELOG WHERE Z_SEQ > ? AND Z_PEER <> ? ORDER BY Z_SEQ", nullptr);
    if (!st) return;
    sqlite3_bind_int64(st, 1, impl.lastSeenChange);
    sqlite3_bind_text(st, 2, peer_.c_str(), -1, SQLITE_TRANSIENT);
    Set inserted, updated, deleted;
    while (sqlite3_step(st) == SQLITE_ROW) {
      impl.lastSeenChange = sqlite3_column_int64(st, 0);
      const char* name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      auto entity = model_->entityNamed(name ? name : "");
      if (!entity) continue;
      Value id(objectIDFor(entity, sqlite3_column_int64(st, 2)));
      int kind = sqlite3_column_int(st, 3);
      (kind == 0 ? inserted : kind == 1 ? updated : deleted).insert(id);
    }
    sqlite3_reset(st);
    if (inserted.empty() && updated.empty() && deleted.empty()) return;
    info.set("inserted", Value(std::move(inserted)));
    info.set("updated", Value(std::move(updated)));
    info.set("deleted", Value(std::move(deleted)));
  }
  NotificationCenter::defaultCenter().post(kPersistentStoreDidImportUbiquitousContentChangesNotification,
                                           Value(shared_from_this()), info);
}

}  // namespace platform
