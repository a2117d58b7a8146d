/*
 * Synchronises one model schema of a SQLite store with a remote store, all on one connection. If
 * the store has a change log, it reads the log's delete entries and the rows changed since the
 * last sync, and resolves change-versus-delete conflicts. It then sends a change set of records
 * and deleted keys, asking with a query of the changed rows. The remote's answer (keys to delete,
 * entries to create or update) is applied in one transaction. SyncConnection is shared by both
 * remote blocks, and whichever ends the sync releases it before calling the caller's block.
 */
#include "Datastore/Store/SQLiteStore+Sync.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Database/DBError.h"
#include "Datastore/Model/DbObject.h"
#include "Datastore/Elements/DbObjectElement.h"
#include "Datastore/Elements/JsonObjectElement.h"
#include "Datastore/Model/ChangeLogRecord.h"
#include "Datastore/Model/ModelClass.h"
#include "Datastore/Support/StoreLog.h"

using platform::Array;
using platform::Date;
using platform::Dictionary;
using platform::Error;
using platform::Value;

namespace {

// Keys of the change set dictionary sent to the remote store.
constexpr char kCreateOrUpdateKey[] = "createOrUpdate";
constexpr char kDeleteKey[] = "delete";

// The connection of one synchronisation. A pooled connection goes back to the pool once, when
// the synchronisation is over or when nobody can finish it any more (the remote store dropped
// both blocks without calling them).
class SyncConnection {
 public:
  // pooled is true only for a connection taken from Db::availableDb; a caller's connection is
  // never marked available here.
  SyncConnection(std::shared_ptr<Db> db, bool pooled) : db_(std::move(db)), pooled_(pooled) {}
  // Releases the connection when both remote blocks were dropped without running.
  ~SyncConnection() { release(); }
  SyncConnection(const SyncConnection&) = delete;
  SyncConnection& operator=(const SyncConnection&) = delete;

  Db& db() const { return *db_; }
  // Only the first call marks the connection available; clearing pooled_ makes any later call,
  // including the destructor's, do nothing.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pooled_ && db_) db_->setIsAvailable(true);
    pooled_ = false;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Db> db_;
  bool pooled_;
};

// Null when the schema names no class or a class not derived from DbObject.
const ModelClass* modelClassNamed(const std::string& schema) {
  const ModelClass* cls = ModelClass::named(schema);
  if (!cls || !cls->isSubclassOf(DbObject::staticModelClass())) return nullptr;
  return cls;
}

// The DbObjectElements of a query result (none when it is not an array).
std::vector<std::shared_ptr<DbObjectElement>> recordElements(const DataElementPtr& result) {
  std::vector<std::shared_ptr<DbObjectElement>> records;
  // A non-array result gives no records, and members that are not DbObjectElements are skipped.
  auto array = std::dynamic_pointer_cast<ArrayElement>(result);
  if (!array) return records;
  for (const DataElementPtr& member : array->values())
    if (auto record = std::dynamic_pointer_cast<DbObjectElement>(member)) records.push_back(record);
  return records;
}

// A record's property as the mapping holds it (null when the record has no such property).
Value recordValue(const std::shared_ptr<DbObjectElement>& element, const std::string& property) {
  const auto& record = element ? element->object() : nullptr;
  return record ? record->valueForKey(property) : Value();
}

// The key value written as text, the way the change log stores it.
std::string keyText(const Value& key) { return key.isString() ? *key.asString() : key.description(); }

// Null keys, collections and objects cannot identify a row.
bool isPrimitiveKey(const Value& key) {
  return !key.isNull() && !key.isArray() && !key.isDictionary() && !key.isSet() && !key.isObject();
}

// Runs a connection-level store operation and answers its failure, if it reported one.
template <typename Operation>
std::optional<std::optional<Error>> failureOf(Operation&& operation) {
  // The outer optional says whether the failure block ran, the inner one holds the error it
  // passed. It is read right after the call, so only a block called before the operation returns
  // counts.
  std::optional<std::optional<Error>> failure;
  operation([&failure](const std::optional<Error>& error, const std::string&) { failure = error; });
  return failure;
}

// Local reads: the change-log rows and the changed rows, each since the date. nullopt after
// reporting a failure.
struct LocalChanges {
  // Delete entries of the change log for this class.
  std::vector<std::shared_ptr<DbObjectElement>> logRows;
  // Rows of the schema modified since the last sync.
  std::vector<std::shared_ptr<DbObjectElement>> changedRows;
};

// The later of a change and a delete of the same record wins; a tie keeps the change. The
// pairs are compared on their full time stamps.
void resolveConflicts(LocalChanges& changes, const std::string& schema) {
  // Pointers are collected and erased after the scan, so one row can be compared against several
  // log entries.
  std::set<const DbObjectElement*> droppedRows;
  std::set<const DbObjectElement*> droppedLogs;
  for (const auto& row : changes.changedRows) {
    const Value key = row->keyValue();
    // Rows without a primitive key are never dropped.
    if (!isPrimitiveKey(key)) continue;
    const std::string keyString = keyText(key);
    const std::optional<Date> changed = recordValue(row, "lastModifiedDate").asDate();
    for (const auto& log : changes.logRows) {
      const Value identifier = recordValue(log, "identifier");
      const Value target = recordValue(log, "target");
      if (identifier.isNull() || keyText(identifier) != keyString) continue;
      if (!target.isString() || *target.asString() != schema) continue;
      const std::optional<Date> deleted = recordValue(log, "createdDate").asDate();
      if (!changed || !deleted) continue;
      // E.g. a row modified at 100.5 with a delete logged at 100.7 drops the row; at 100.7 against
      // 100.7 the log entry is dropped instead.
      if (changed->timeIntervalSince1970 < deleted->timeIntervalSince1970) droppedRows.insert(row.get());
      else droppedLogs.insert(log.get());
    }
  }
  std::erase_if(changes.changedRows, [&](const auto& row) { return droppedRows.count(row.get()) > 0; });
  std::erase_if(changes.logRows, [&](const auto& log) { return droppedLogs.count(log.get()) > 0; });
}

Dictionary changeSetOf(const LocalChanges& changes) {
  Array createOrUpdate;
  for (const auto& row : changes.changedRows)
    if (auto proxy = row->proxyForJson()) createOrUpdate.push_back(std::move(*proxy));
  Array deletes;
  std::set<std::string> seen;
  for (const auto& log : changes.logRows) {
    const Value identifier = recordValue(log, "identifier");
    if (identifier.isNull()) continue;
    // Deleted keys are made unique by their text, so two log entries for key 10 send it once.
    if (seen.insert(keyText(identifier)).second) deletes.push_back(identifier);
  }
  Dictionary changeSet;
  changeSet.set(kCreateOrUpdateKey, Value(std::move(createOrUpdate)));
  changeSet.set(kDeleteKey, Value(std::move(deletes)));
  return changeSet;
}

// The key of a delete entry, or nullopt ("JAStoreError" 4).
std::optional<Value> deleteKeyOf(const Value& entry, const ModelClass& cls) {
  // A JSON entry is deserialised with the model class, and its key is taken from the resulting
  // record.
  if (auto object = entry.asObject<JsonObjectElement>()) {
    auto element = object->deserializeToObjectWithClass(&cls);
    if (!element) return std::nullopt;
    const Value key = element->keyValue();
    if (!isPrimitiveKey(key)) return std::nullopt;
    return key;
  }
  if (auto element = entry.asObject<DbObjectElement>()) {
    const Value key = element->keyValue();
    if (!isPrimitiveKey(key)) return std::nullopt;
    return key;
  }
  // A plain key: typed the way the model reads its key from JSON (a JSON 10 arrives as a
  // decimal, and would reach the change log as "10.0").
  if (auto identity = cls.identity(); identity && isPrimitiveKey(entry)) {
    Dictionary fields;
    fields.set(cls.serializedNameForProperty(*identity), entry);
    if (auto element = JsonObjectElement::elementWithDictionary(fields)->deserializeToObjectWithClass(&cls)) {
      const Value key = element->keyValue();
      if (isPrimitiveKey(key)) return key;
    }
  }
  // When nothing above yields a key, the entry itself is used as the key.
  return entry;
}

// Applies the remote answer inside one transaction on the synchronisation's connection.
// Answers the error that stopped it, or nullopt once everything is committed.
std::optional<std::optional<Error>> applyAnswer(SQLiteStore& store, Db& db, const std::string& schema,
                                                const std::optional<Array>& toDelete,
                                                const std::optional<Array>& toCreateOrUpdate) {
  // A transaction already open on the connection is refused without starting one or touching it.
  if (db.inTransaction()) return std::optional<Error>(storeError(kJAStoreErrorTransactionOpen));
  db.beginTransaction();

  std::optional<std::optional<Error>> failure;
  try {
    const ModelClass* cls = modelClassNamed(schema);
    // Deletes run before creates and updates; null entries are skipped.
    for (const Value& entry : toDelete.value_or(Array{})) {
      if (entry.isNull()) continue;
      // Without a model class any non-null delete fails. Creates and updates are skipped entirely,
      // so with no deletes an empty transaction commits.
      if (!cls) {
        failure = std::optional<Error>(storeError(kJAStoreErrorSyncNoIdentifier));
        break;
      }
      const std::optional<Value> key = deleteKeyOf(entry, *cls);
      if (!key) {
        failure = std::optional<Error>(storeError(kJAStoreErrorSyncNoIdentifier));
        break;
      }
      failure = failureOf([&](StoreFailureBlock onFailure) {
        store.deleteElementWithId(*key, db, false, schema, nullptr, std::move(onFailure));
      });
      if (failure) break;
    }
    if (!failure && cls) {
      for (const Value& entry : toCreateOrUpdate.value_or(Array{})) {
        if (entry.isNull()) continue;
        DataElementPtr element;
        // A JSON entry is deserialised with the class, and a record is used as is; any other entry
        // is a bad entry.
        if (auto json = entry.asObject<JsonObjectElement>()) element = json->deserializeToObjectWithClass(cls);
        else if (auto record = entry.asObject<DbObjectElement>()) element = record;
        if (!element) {
          failure = std::optional<Error>(storeError(kJAStoreErrorSyncBadEntry));
          break;
        }
        failure = failureOf([&](StoreFailureBlock onFailure) {
          store.updateElement(element, Value(), db, false, schema, nullptr, std::move(onFailure));
        });
        if (failure) break;
      }
    }
    // Commits only when no delete or update reported a failure.
    if (!failure) {
      db.commitTransaction();
      return std::nullopt;
    }
  } catch (const DBError& e) {
    datastore::storeLog("sync " + schema + ": " + e.reason());
    failure = std::optional<Error>(storeError(kJAStoreErrorDatabase));
  }
  try {
    // A rollback of its own try, so a rollback error is logged and the first failure is still
    // returned.
    if (db.inTransaction()) db.rollbackTransaction();
  } catch (const DBError& e) {
    datastore::storeLog("sync " + schema + ": rollback failed: " + e.reason());
  }
  return failure;
}

void synchronize(const std::shared_ptr<SQLiteStore>& store, const std::string& schema,
                 const std::shared_ptr<Store>& remote, const std::shared_ptr<Query>& query,
                 const std::shared_ptr<SyncConnection>& connection, const std::optional<Date>& lastSyncDate,
                 StoreSyncSuccessBlock onSuccess, StoreSyncFailureBlock onFailure) {
  // The connection is released before the failure block runs.
  auto fail = [&](const std::optional<Error>& error) {
    connection->release();
    if (onFailure) onFailure(nullptr, error, schema);
  };
  const ModelClass* cls = modelClassNamed(schema);
  if (!cls || !store || !remote) {
    // A missing class reports NotAModel; a missing store or remote reports a database error.
    fail(storeError(cls ? kJAStoreErrorDatabase : kJAStoreErrorNotAModel));
    return;
  }
  Db& db = connection->db();

  Dictionary changeSet;
  // Without a change log the caller's query goes out; with one, the query of the changed rows
  // (lastmoddate after the last synchronisation) asks the service for its changes since then.
  std::shared_ptr<Query> remoteQuery = query;
  std::shared_ptr<Query> changedQuery;
  // The change log is read on this connection (not on another pooled one, which may not exist).
  bool hasLog = false;
  // hasLog becomes true only when the probe's success block runs; a failed probe counts as no
  // change log.
  auto logProbe = Query::create();
  logProbe->limitResultsTo(1);
  store->performQuery(
      logProbe, db, "Log", [&hasLog](const DataElementPtr&, const std::string&) { hasLog = true; }, nullptr);
  // With no log an empty change set goes out, together with the caller's query.
  if (!hasLog) {
    changeSet.set(kCreateOrUpdateKey, Value(Array{}));
    changeSet.set(kDeleteKey, Value(Array{}));
  } else {
    LocalChanges changes;
    std::optional<std::optional<Error>> failure;
    bool answered = false;

    auto logQuery = Query::create();
    logQuery->fieldIsEqualTo("target", Value(cls->name()));
    // Only delete entries of this class, and only those after lastSyncDate when one is given.
    logQuery->fieldIsEqualTo("action", Value(static_cast<int>(Log::Deleted)));
    if (lastSyncDate) logQuery->fieldIsGreaterThan(kSyncLogDateField, Value(*lastSyncDate));
    store->performQuery(
        logQuery, db, "Log",
        [&](const DataElementPtr& result, const std::string&) {
          answered = true;
          changes.logRows = recordElements(result);
        },
        [&](const std::optional<Error>& error, const std::string&) { failure = error; });
    // A query that called neither block before returning counts as a database error.
    if (!failure && !answered) failure = std::optional<Error>(storeError(kJAStoreErrorDatabase));
    if (failure) {
      fail(*failure);
      return;
    }

    answered = false;
    changedQuery = Query::create();
    // Without lastSyncDate every row of the schema counts as changed.
    if (lastSyncDate) changedQuery->fieldIsGreaterThan(kSyncModifiedDateField, Value(*lastSyncDate));
    store->performQuery(
        changedQuery, db, schema,
        [&](const DataElementPtr& result, const std::string&) {
          answered = true;
          changes.changedRows = recordElements(result);
        },
        [&](const std::optional<Error>& error, const std::string&) { failure = error; });
    if (!failure && !answered) failure = std::optional<Error>(storeError(kJAStoreErrorDatabase));
    if (failure) {
      fail(*failure);
      return;
    }
    // Compared against the class name, the same value the log query filtered on.
    resolveConflicts(changes, cls->name());
    changeSet = changeSetOf(changes);
    // The caller's query is replaced by the changed-rows query.
    remoteQuery = changedQuery;
  }

  // The blocks hold the store and the connection, keeping both alive until the remote calls or
  // drops them.
  remote->syncDataWithLastSyncDateInSchemaWithQuery(
      changeSet, lastSyncDate, cls->tableName(), remoteQuery,
      [store, schema, connection, onSuccess, onFailure](
          const std::optional<Array>& toDelete, const std::optional<Array>& toCreateOrUpdate, const std::string&) {
        std::optional<std::optional<Error>> failure;
        try {
          // beginTransaction runs outside applyAnswer's own try, so its DBError is caught here.
          failure = applyAnswer(*store, connection->db(), schema, toDelete, toCreateOrUpdate);
        } catch (const DBError& e) {
          datastore::storeLog("sync " + schema + ": " + e.reason());
          failure = std::optional<Error>(storeError(kJAStoreErrorDatabase));
        }
        // Released after the answer is applied and before either caller block runs.
        connection->release();
        if (failure) {
          if (onFailure) onFailure(nullptr, *failure, schema);
        } else if (onSuccess) {
          onSuccess(schema);
        }
      },
      [schema, connection, onFailure](const DataElementPtr& conflict, const std::optional<Error>& error,
                                      const std::string&) {
        // The remote's conflict element is passed on to the caller's failure block unchanged.
        connection->release();
        if (onFailure) onFailure(conflict, error, schema);
      });
}

}  // namespace

void SQLiteStoreSyncSchema(const std::shared_ptr<SQLiteStore>& store, const std::string& schema,
                           const std::shared_ptr<Store>& remote, const std::shared_ptr<Query>& query,
                           const std::optional<Date>& lastSyncDate, StoreSyncSuccessBlock onSuccess,
                           StoreSyncFailureBlock onFailure) {
  std::shared_ptr<Db> db;
  try {
    // availableDb may raise DBError; the caller then gets a database error and no connection is
    // held.
    db = Db::availableDb();
  } catch (const DBError& e) {
    datastore::storeLog("sync " + schema + ": " + e.reason());
    if (onFailure) onFailure(nullptr, storeError(kJAStoreErrorDatabase), schema);
    return;
  }
  // Marked pooled, so release returns it to the pool.
  synchronize(store, schema, remote, query, std::make_shared<SyncConnection>(db, true), lastSyncDate,
              std::move(onSuccess), std::move(onFailure));
}

void SQLiteStoreSyncSchema(const std::shared_ptr<SQLiteStore>& store, const std::string& schema,
                           const std::shared_ptr<Store>& remote, const std::shared_ptr<Query>& query,
                           const std::shared_ptr<Db>& db, const std::optional<Date>& lastSyncDate,
                           StoreSyncSuccessBlock onSuccess, StoreSyncFailureBlock onFailure) {
  // A null connection fails at once, before any query runs.
  if (!db) {
    if (onFailure) onFailure(nullptr, storeError(kJAStoreErrorDatabase), schema);
    return;
  }
  // Not pooled: release leaves the caller's connection as it was.
  synchronize(store, schema, remote, query, std::make_shared<SyncConnection>(db, false), lastSyncDate,
              std::move(onSuccess), std::move(onFailure));
}
