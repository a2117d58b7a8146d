/*
 * Implements the store operations (read, delete, save, batches, queries, counts, atomic counters
 * and table creation) over connections leased from the shared pool. Each public operation leases a
 * connection with DbLease(Db::availableDb()) and passes it to an overload that takes a Db& and a
 * flag saying whether that call opens and owns a transaction; batches pass false so every entry
 * runs in the batch's single transaction. Results and failures go out through callSuccess and
 * callFailure together with the schema. A DBError is logged with its reason and reported to the
 * caller as the generic database store error. The constructor either hands remote URLs to a loader
 * or points the pool at an existing local file.
 */
#include "Datastore/Store/SQLiteStore.h"
#include "Datastore/Store/SQLiteStore+Download.h"

#include <filesystem>
#include <mutex>

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Database/DBError.h"
#include "Datastore/Database/DbPool.h"
#include "Datastore/Database/SqlDatabase.h"
#include "Datastore/Database/SqlResultSet.h"
#include "Datastore/Model/Db+JA.h"
#include "Datastore/Model/DbObject.h"
#include "Datastore/Elements/DbObjectElement.h"
#include "Datastore/Model/ForeignCollections.h"
#include "Datastore/Elements/JsonObjectElement.h"
#include "Datastore/Model/ChangeLogRecord.h"
#include "Datastore/Model/ModelClass.h"
#include "Datastore/Elements/PrimitiveElement.h"
#include "Datastore/Query/Query.h"
#include "Datastore/Query/QueryBuilder.h"
#include "Datastore/Query/QueryText.h"
#include "Datastore/Support/StoreLog.h"
#include "platform/dispatch/DispatchQueue.h"

using platform::Array;
using platform::Date;
using platform::Dictionary;
using platform::Value;

namespace {

// deleteElementWithId compares a DBError's reason with this exact text to treat a missing row as a
// successful delete with nothing to do, so the two must match character for character.
constexpr const char* kDeleteMissingReason = "Try to delete a non-existant record";

// Guards remoteLoader(). Being a function-local static, it is created on first use, and C++11
// makes that initialisation thread-safe.
std::mutex& remoteLoaderMutex() {
  static std::mutex mutex;
  return mutex;
}

// The process-wide loader that setRemoteLoader installs. It is empty until then, and the
// constructor falls back to startDatabaseDownload while it stays empty.
SQLiteStore::RemoteLoader& remoteLoader() {
  static SQLiteStore::RemoteLoader loader;
  return loader;
}

// The one error that every caught DBError and every refused mapping reports; the DBError's reason
// reaches only the log.
platform::Error databaseError() { return storeError(kJAStoreErrorDatabase); }

// A schema with no registered record class: said in the log and to the caller, never a silent
// return (an unregistered class would otherwise look like a query that never answers).
void unknownSchema(const StoreFailureBlock& onFailure, const std::string& what, const std::string& schema) {
  const std::string text = "no record class is registered for the schema \"" + schema + "\"";
  datastore::storeLog(what + " " + schema + ": " + text);
  platform::Dictionary info;
  info.set(platform::kLocalizedDescriptionKey, platform::Value(text));
  // The failure carries kJAStoreErrorNotAModel, with the same text as the log line as its
  // localized description.
  callFailure(onFailure, storeError(kJAStoreErrorNotAModel, std::move(info)), schema);
}

// A transaction of an operation's own: refused when one is already open.
class OwnTransaction {
 public:
  // When own is false the caller manages the transaction: begin always succeeds, and commit and
  // rollback do nothing.
  OwnTransaction(Db& db, bool own) : db_(db), own_(own) {}
  // False when the connection already has a transaction open.
  bool begin() {
    if (!own_) return true;
    // A call refuses to nest inside an open transaction rather than joining it; callers turn false
    // into kJAStoreErrorTransactionOpen.
    if (db_.inTransaction()) return false;
    db_.beginTransaction();
    return true;
  }
  void commit() {
    if (own_) db_.commitTransaction();
  }
  void rollback() {
    if (!own_) return;
    // Rollback runs inside the callers' catch handlers, so its own failure is logged and swallowed
    // and the original error still reaches the caller.
    try {
      db_.rollbackTransaction();
    } catch (const DBError& e) {
      datastore::storeLog("rollback failed: " + e.reason());
    }
  }

 private:
  Db& db_;
  bool own_;
};

// Runs `step(entry, db, fail)` over every entry in one transaction of its own (when none is
// open), so an entry that fails undoes the entries before it. False on failure, with `error` set.
template <class Entries, class Step>
bool runBatch(const Entries& entries, const std::string& what, const std::string& schema,
              std::optional<platform::Error>& error, Step step) {
  bool failed = false;
  try {
    // One leased connection serves the whole batch, and the lease is released when the try block
    // ends, also on a throw.
    DbLease db(Db::availableDb());
    // If the leased connection already has a transaction open, the batch joins it and neither
    // commits nor rolls back; the outer owner decides.
    const bool own = !db->inTransaction();
    if (own) db->beginTransaction();
    // Each entry's operation receives this block as its onFailure. It records the error instead of
    // calling the caller, and that operation runs with own=false, so it never begins a transaction
    // itself.
    const StoreFailureBlock fail = [&](const std::optional<platform::Error>& e, const std::string&) {
      failed = true;
      error = e;
    };
    for (const auto& entry : entries) {
      step(entry, *db, fail);
      // The first failure stops the batch, and later entries are never attempted.
      if (failed) break;
    }
    if (own) {
      // Entries before the failing one are undone only when the batch owns the transaction; in a
      // joined transaction they stay pending in the outer one.
      if (failed) db->rollbackTransaction();
      else db->commitTransaction();
    }
  } catch (const DBError& e) {
    datastore::storeLog(what + " batch " + schema + ": " + e.reason());
    failed = true;
    error = databaseError();
  }
  return !failed;
}

// A truthy ordering means descending. For example {"name": true} becomes " ORDER BY name DESC".
std::string orderingWord(const Value& ordering) { return ordering.boolValue() ? "DESC" : "ASC"; }

}  // namespace

// --- opening ---

SQLiteStore::SQLiteStore(const platform::Url& url, std::int64_t poolSize, std::optional<std::string> key)
    : Store(url), poolSize_(poolSize), key_(std::move(key)) {
  // A URL with no scheme counts as the empty scheme and goes to the file branch below.
  const std::string scheme = url.scheme().value_or("");
  if (scheme == "http" || scheme == "https" || scheme == "ftp") {
    // The loader is copied under the lock and called after it is released, so a loader that itself
    // calls setRemoteLoader does not deadlock on the mutex.
    RemoteLoader loader;
    {
      std::lock_guard<std::mutex> lock(remoteLoaderMutex());
      loader = remoteLoader();
    }
    // By default a store made on a remote URL downloads its file; tests may install another loader.
    if (loader) {
      loader(*this, url);
    } else {
      startDatabaseDownload(*this, url);
    }
    // A remote URL never reaches the local-file branch, so the pool is not touched here.
    return;
  }
  // A file URL whose file does not exist yet leaves the shared pool exactly as it was.
  if (url.isFileURL() && std::filesystem::exists(url.path())) replaceConnectionsWithPath(url.path());
}

SQLiteStore::SQLiteStore(const platform::Url& url, std::int64_t poolSize) : SQLiteStore(url, poolSize, std::nullopt) {}

SQLiteStore::SQLiteStore(const platform::Url& url) : SQLiteStore(url, 1, std::nullopt) {}

void SQLiteStore::setRemoteLoader(RemoteLoader loader) {
  std::lock_guard<std::mutex> lock(remoteLoaderMutex());
  remoteLoader() = std::move(loader);
}

// The shared pool is process-wide, so this replaces the connections of every user of it. With
// poolSize_ 3 the pool holds "default" plus the clones db1, db2 and db3, four connections in all;
// a poolSize_ of 0 or less leaves only "default".
bool SQLiteStore::replaceConnectionsWithPath(const std::string& path) {
  // The check comes before clear(), so a missing path keeps the existing connections.
  if (!std::filesystem::exists(path)) return false;
  DbPool& pool = DbPool::sharedInstance();
  pool.clear();
  pool.addConn("default", path, key_);
  for (std::int64_t i = 1; i <= poolSize_; ++i) pool.cloneConn("default", "db" + std::to_string(i), key_);
  return true;
}

bool SQLiteStore::encryptStoreWithKey(const std::string& key, const std::string& path) {
  // key_ changes only after encryption succeeds; the pool is then reopened with the new key, and a
  // false result from that reopening is ignored.
  if (!SqlDatabase::encryptDBWithPath(path, key)) return false;
  key_ = key;
  replaceConnectionsWithPath(path);
  return true;
}

bool SQLiteStore::decryptStoreToPath(const std::string& path) {
  // Without a key, the empty string is passed as the key.
  return SqlDatabase::decryptDbWithPath(path, key_.value_or(""));
}

// --- helpers ---

const ModelClass* SQLiteStore::modelClassFor(const std::string& schema) {
  // Null means either an unknown name or a class not derived from DbObject; every operation checks
  // this before it touches the database.
  const ModelClass* cls = ModelClass::named(schema);
  if (!cls || !cls->isSubclassOf(DbObject::staticModelClass())) return nullptr;
  return cls;
}

// Records become DbObjectElements in their order. A value that converts to a primitive replaces
// the whole result, and the last such value wins: [record, record, 5] yields the primitive 5.
// Values that are neither are dropped.
DataElementPtr SQLiteStore::wrapLoaded(const Array& loaded) {
  auto array = std::make_shared<ArrayElement>();
  array->reserve(loaded.size());
  DataElementPtr lastOther;
  for (const Value& value : loaded) {
    if (auto record = value.asObject<DbObject>()) {
      array->addElement(DbObjectElement::create(record));
    } else if (auto primitive = PrimitiveElement::elementWithObject(value)) {
      lastOther = primitive;
    }
  }
  if (lastOther) return lastOther;
  return array;
}

// With counts, the counts go before the records, and the whole list goes through the overload
// above. Any count that converts therefore becomes the result in place of the records.
DataElementPtr SQLiteStore::wrapLoaded(std::vector<std::shared_ptr<DbObject>> records, const Array& counts) {
  if (!counts.empty()) {
    Array loaded = counts;
    loaded.reserve(counts.size() + records.size());
    for (auto& record : records) loaded.emplace_back(std::move(record));
    return wrapLoaded(loaded);
  }
  auto array = std::make_shared<ArrayElement>();
  array->reserve(records.size());
  for (auto& record : records) {
    // Null records are skipped, so the array can be shorter than the result set.
    if (record) array->addElement(DbObjectElement::create(std::move(record)));
  }
  return array;
}

// --- read ---

void SQLiteStore::readElementWithId(const Value& identifier, const std::string& schema, StoreSuccessBlock onSuccess,
                                    StoreFailureBlock onFailure) {
  const ModelClass* cls = modelClassFor(schema);
  if (!cls) {
    unknownSchema(onFailure, "read", schema);
    return;
  }
  // A null identifier fails with no error object, and no connection is leased.
  if (identifier.isNull()) {
    callFailure(onFailure, std::nullopt, schema);
    return;
  }
  try {
    DbLease db(Db::availableDb());
    auto record = datastore::objectWithId(*db, identifier, *cls);
    // A missing row is a success with a null element, not a failure.
    callSuccess(onSuccess, record ? DbObjectElement::create(record) : nullptr, schema);
  } catch (const DBError& e) {
    datastore::storeLog("read " + schema + ": " + e.reason());
    callFailure(onFailure, databaseError(), schema);
  }
}

// --- delete ---

void SQLiteStore::deleteElementWithId(const Value& identifier, const std::string& schema, StoreSuccessBlock onSuccess,
                                      StoreFailureBlock onFailure) {
  try {
    DbLease db(Db::availableDb());
    // true: this call opens and owns its transaction.
    deleteElementWithId(identifier, *db, true, schema, onSuccess, onFailure);
  } catch (const DBError& e) {
    datastore::storeLog("delete " + schema + ": " + e.reason());
    callFailure(onFailure, databaseError(), schema);
  }
}

void SQLiteStore::deleteElementWithId(const Value& identifier, Db& db, bool inTransaction, const std::string& schema,
                                      StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  const ModelClass* cls = modelClassFor(schema);
  if (!cls) {
    unknownSchema(onFailure, "delete", schema);
    return;
  }
  // The delete goes by key alone: a blank record gets only its identity value, and no row is
  // loaded first.
  std::shared_ptr<DbObject> record = cls->create();
  if (auto identity = cls->identity()) record->setValueForKey(*identity, identifier);

  OwnTransaction transaction(db, inTransaction);
  try {
    if (!transaction.begin()) {
      callFailure(onFailure, storeError(kJAStoreErrorTransactionOpen), schema);
      return;
    }
    // The change-log row records the class name as target, the key, the Deleted action and the
    // current time. It is written in the same transaction as the delete, so the two commit or roll
    // back together.
    auto log = DbObject::create<Log>();
    log->target = Value(cls->name());
    log->identifier = datastore::logIdentifier(record->identityValue());
    log->action = Value(static_cast<int>(Log::Deleted));
    log->createdDate = Value(Date::now());

    // A record that refuses its delete (or its after-delete step) fails the operation: no
    // change-log row claims a delete that did not happen.
    if (!datastore::del(db, record)) {
      transaction.rollback();
      datastore::storeLog("delete " + schema + ": refused by the record");
      callFailure(onFailure, databaseError(), schema);
      return;
    }
    // The log row is saved only after the delete succeeded and before the commit.
    log->updateRecursiveWithDb(db, nullptr);
    transaction.commit();
  } catch (const DBError& e) {
    transaction.rollback();
    // A missing row is rolled back, so no log row is kept, and it is reported as a success.
    if (e.reason() == kDeleteMissingReason) {
      callSuccess(onSuccess, nullptr, schema);  // nothing to delete
    } else {
      datastore::storeLog("delete " + schema + ": " + e.reason());
      callFailure(onFailure, databaseError(), schema);
    }
    return;
  }
  // A DBError thrown by the caller's success block is turned into a failure, but the delete has
  // already been committed and stays.
  try {
    callSuccess(onSuccess, nullptr, schema);
  } catch (const DBError& e) {
    datastore::storeLog("delete " + schema + ": " + e.reason());
    callFailure(onFailure, databaseError(), schema);
  }
}

// --- update and create ---

void SQLiteStore::updateElement(const DataElementPtr& element, const Value& identifier, const std::string& schema,
                                StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  try {
    DbLease db(Db::availableDb());
    updateElement(element, identifier, *db, true, schema, onSuccess, onFailure);
  } catch (const DBError& e) {
    datastore::storeLog("update " + schema + ": " + e.reason());
    callFailure(onFailure, databaseError(), schema);
  }
}

// Inserting is saving: the model's save decides between insert and update.
void SQLiteStore::insertElement(const DataElementPtr& element, const Value& identifier, const std::string& schema,
                                StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  updateElement(element, identifier, schema, std::move(onSuccess), std::move(onFailure));
}

void SQLiteStore::createElement(const DataElementPtr& element, const std::string& schema, StoreSuccessBlock onSuccess,
                                StoreFailureBlock onFailure) {
  // A create is a save with a null identifier.
  updateElement(element, Value(), schema, std::move(onSuccess), std::move(onFailure));
}

void SQLiteStore::updateElement(const DataElementPtr& element, const Value& identifier, Db& db, bool inTransaction,
                                const std::string& schema, StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  // An element is handled in one of three shapes. A model element is saved here. A JSON object
  // element is converted with the schema's class and saved. Any other element whose JSON proxy is
  // a dictionary is wrapped as JSON first. Anything else fails with kJAStoreErrorNotAModel.
  if (auto recordElement = std::dynamic_pointer_cast<DbObjectElement>(element)) {
    std::shared_ptr<DbObject> record = recordElement->proxyForDbObject();
    if (!record) {
      callFailure(onFailure, databaseError(), schema);
      return;
    }
    OwnTransaction transaction(db, inTransaction);
    try {
      if (!transaction.begin()) {
        callFailure(onFailure, storeError(kJAStoreErrorTransactionOpen), schema);
        return;
      }
      HandledObjects handled;
      if (!record->updateRecursiveWithDb(db, &handled)) {
        // The mapping refused the record (invalid, nothing to update, or a hook said no).
        transaction.rollback();
        callFailure(onFailure, databaseError(), schema);
        return;
      }
      // Commit comes before the key write-back and before the callback, so the caller sees only
      // saved data.
      transaction.commit();
    } catch (const DBError& e) {
      transaction.rollback();
      datastore::storeLog("update " + schema + ": " + e.reason());
      callFailure(onFailure, databaseError(), schema);
      return;
    }
    // A new record's key reaches the caller's element.
    if (auto identity = record->modelClass().identity(); identity && record->respondsTo(*identity)) {
      Value key = record->valueForKey(*identity);
      if (!key.isNull()) recordElement->setValueForProperty(key, *identity);
    }
    try {
      callSuccess(onSuccess, recordElement, schema);
    } catch (const DBError& e) {
      datastore::storeLog("update " + schema + ": " + e.reason());
      callFailure(onFailure, databaseError(), schema);
    }
    return;
  }
  if (auto json = std::dynamic_pointer_cast<JsonObjectElement>(element)) {
    // An unknown schema passes a null class here, and a conversion that yields nothing fails with
    // kJAStoreErrorNotAModel.
    auto recordElement = json->deserializeToObjectWithClass(modelClassFor(schema));
    if (!recordElement) {
      callFailure(onFailure, storeError(kJAStoreErrorNotAModel), schema);
      return;
    }
    // The recursion keeps the same flag, so only the inner model-element call opens the
    // transaction.
    updateElement(recordElement, identifier, db, inTransaction, schema, std::move(onSuccess), std::move(onFailure));
    return;
  }
  if (element) {
    auto proxy = element->proxyForJson();
    if (proxy && proxy->isDictionary()) {
      updateElement(JsonObjectElement::elementWithDictionary(*proxy->asDictionary()), identifier, db, inTransaction,
                    schema, std::move(onSuccess), std::move(onFailure));
      return;
    }
  }
  callFailure(onFailure, storeError(kJAStoreErrorNotAModel), schema);
}

// --- batches ---

// Batches run in one transaction of their own (when none is open), so an entry that fails
// undoes the entries before it.
void SQLiteStore::deleteElementsWithIds(const Array& identifiers, const std::string& schema,
                                        StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  std::optional<platform::Error> error;
  const bool ok = runBatch(identifiers, "delete", schema, error,
                           [&](const Value& identifier, Db& db, const StoreFailureBlock& fail) {
                             // Each id is deleted with no success block. An id with no row takes
                             // the nothing-to-delete path, which with own=false rolls back nothing
                             // and calls no failure, so it does not stop the batch.
                             deleteElementWithId(identifier, db, false, schema, nullptr, fail);
                           });
  if (ok) callSuccess(onSuccess, nullptr, schema);
  else callFailure(onFailure, error, schema);
}

// The unnamed Array parameter is not used; every member is saved with a null identifier.
void SQLiteStore::updateElements(const std::shared_ptr<ArrayElement>& elements, const Array&, const std::string& schema,
                                 StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  std::optional<platform::Error> error;
  // A null elements pointer makes an empty batch, which succeeds with the null pointer.
  const std::vector<DataElementPtr> members = elements ? elements->values() : std::vector<DataElementPtr>{};
  const bool ok = runBatch(members, "update", schema, error,
                           [&](const DataElementPtr& member, Db& db, const StoreFailureBlock& fail) {
                             updateElement(member, Value(), db, false, schema, nullptr, fail);
                           });
  // On success the caller's own array comes back, its model members now carrying their keys.
  if (ok) callSuccess(onSuccess, elements, schema);
  else callFailure(onFailure, error, schema);
}

void SQLiteStore::createElements(const std::shared_ptr<ArrayElement>& elements, const std::string& schema,
                                 StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  updateElements(elements, Array{}, schema, std::move(onSuccess), std::move(onFailure));
}

// --- queries ---

void SQLiteStore::performQuery(const std::shared_ptr<Query>& query, const std::string& schema,
                               StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  // This check avoids leasing a connection for an unknown schema; the Db overload checks again for
  // direct callers.
  if (!modelClassFor(schema)) {
    unknownSchema(onFailure, "query", schema);
    return;
  }
  try {
    DbLease db(Db::availableDb());
    performQuery(query, *db, schema, onSuccess, onFailure);
  } catch (const DBError& e) {
    datastore::storeLog("query " + schema + ": " + e.reason());
    callFailure(onFailure, databaseError(), schema);
  }
}

void SQLiteStore::performQuery(const std::shared_ptr<Query>& query, Db& db, const std::string& schema,
                               StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  const ModelClass* cls = modelClassFor(schema);
  if (!cls) {
    unknownSchema(onFailure, "query", schema);
    return;
  }
  // A null query returns without calling either block.
  if (!query) return;
  Array arguments;
  // The builder fills arguments with the bound values in placeholder order, for the statement it
  // returns.
  QueryBuilder builder(schema, query);
  std::optional<std::string> sql = builder.toSqlStatement(arguments);
  if (!sql) {
    // A description the builder cannot translate is a failure, not an empty result.
    callFailure(onFailure, databaseError(), schema);
    return;
  }
  try {
    HandledObjects handled;
    Array counts;
    // The flag passed before &handled is true exactly when no fields are to be expanded.
    auto records =
        DbObject::recordsWithQuery(*sql, &db, *cls, arguments, &handled, query->fieldsExpanded().empty(), counts);
    // Expansion runs after loading, on the same connection, for each loaded record.
    if (!query->fieldsExpanded().empty()) {
      const Value fields(query->fieldsExpanded());
      for (const auto& record : records) expandFields(fields, record, db);
    }
    callSuccess(onSuccess, wrapLoaded(std::move(records), counts), schema);
  } catch (const DBError& e) {
    datastore::storeLog("query " + schema + ": " + e.reason());
    callFailure(onFailure, databaseError(), schema);
  }
}

// fields maps a property name to a nested dictionary, which expands further, or to any other
// value, which stops at that level. For {"orders": {"items": true}}, each record's orders
// collection is refreshed, then each order's items. A non-dictionary fields value does nothing.
void SQLiteStore::expandFields(const Value& fields, const std::shared_ptr<DbObject>& object, Db& db) {
  const Dictionary* paths = fields.asDictionary();
  if (!paths || !object) return;
  for (const auto& [key, next] : *paths) {
    const Value related = object->valueForKey(key);
    // A fresh HandledObjects is seeded with the owning record for each key.
    HandledObjects handled{object};
    if (auto collection = related.asObject<ForeignCollections>()) {
      const Value ownerKey = object->identityValue();
      // The collection is given the owner's key before it refreshes; a record with no key leaves
      // the collection's foreign identifier unchanged.
      if (!ownerKey.isNull()) collection->setForeignIdentifier(ownerKey);
      collection->refreshWithDb(&db, &handled);
      if (next.isDictionary())
        for (const auto& member : collection->objects()) expandFields(next, member, db);
    } else if (auto record = related.asObject<DbObject>()) {
      record->refreshWithDb(&db, &handled);
      if (next.isDictionary()) expandFields(next, record, db);
    }
  }
}

void SQLiteStore::performQueryRaw(const std::string& sql, const std::string& schema, StoreSuccessBlock onSuccess,
                                  StoreFailureBlock onFailure) {
  performQueryRaw(sql, Array{}, schema, std::move(onSuccess), std::move(onFailure));
}

void SQLiteStore::performQueryRaw(const std::string& sql, const Array& arguments, const std::string& schema,
                                  StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  const ModelClass* cls = modelClassFor(schema);
  if (!cls) {
    unknownSchema(onFailure, "raw query", schema);
    return;
  }
  try {
    DbLease db(Db::availableDb());
    HandledObjects handled;
    // Non-record values from a raw statement go through wrapLoaded, so the last primitive among
    // them becomes the result instead of the records.
    Array loaded = DbObject::objectsWithQuery(sql, db.get().get(), *cls, arguments, &handled);
    callSuccess(onSuccess, wrapLoaded(loaded), schema);
  } catch (const DBError& e) {
    datastore::storeLog("raw query " + schema + ": " + e.reason());
    callFailure(onFailure, databaseError(), schema);
  }
}

// --- count ---

std::string SQLiteStore::parseArguments(const Dictionary& conditions, Array& arguments) {
  // conditions maps field to {operator: value}. Pairs are joined by " WHERE " and then " AND " in
  // the dictionaries' iteration order. Only values are bound: field and operator text goes into
  // the statement as given. For example {"age": {">": 3}, "id": {"IN": [1, 2]}} gives " WHERE age
  // > :1 AND id IN (:2,:3)" with arguments [3, 1, 2].
  std::string sql;
  int number = 0;
  auto parameter = [&number](Value value, Array& values) {
    values.push_back(std::move(value));
    std::string text(1, ':');
    // Numbering restarts at :1 on each call, so the numbers line up with arguments only when it
    // starts empty, as in numberOfElementsFromQuery.
    text += std::to_string(++number);
    return text;
  };
  bool first = true;
  for (const auto& [field, operators] : conditions) {
    const Dictionary* ops = operators.asDictionary();
    // A field whose value is not a dictionary of operators adds nothing.
    if (!ops) continue;
    for (const auto& [op, value] : *ops) {
      sql += first ? " WHERE " : " AND ";
      first = false;
      // BETWEEN with a dictionary binds its "low" and "high" entries. A BETWEEN with any other
      // value falls to the branches below.
      if (op == "BETWEEN" && value.isDictionary()) {
        const std::string low = parameter(value["low"], arguments);
        const std::string high = parameter(value["high"], arguments);
        sql += field + " " + op + " " + low + " AND " + high;
      } else if (const Array* values = value.asArray()) {
        // An empty array gives "field op ()".
        std::string list = "(";
        for (std::size_t i = 0; i < values->size(); ++i) {
          if (i) list += ",";
          list += parameter((*values)[i], arguments);
        }
        sql += field + " " + op + " " + list + ")";
      } else {
        sql += field + " " + op + " " + parameter(value, arguments);
      }
    }
  }
  return sql;
}

std::string SQLiteStore::parseOrderByOption(const Dictionary& orderings) {
  std::string sql;
  bool first = true;
  for (const auto& [field, ordering] : orderings) {
    // {"a": true, "b": false} gives " ORDER BY a DESC , b ASC".
    sql += first ? " ORDER BY" : " ,";
    first = false;
    sql += " " + field + " " + orderingWord(ordering);
  }
  return sql;
}

std::string SQLiteStore::parseRangeOption(const std::optional<Dictionary>& range, Array& arguments) {
  return datastore::query_text::limitClause(range, arguments);
}

std::string SQLiteStore::parseQuery(const Query& query, Array& arguments) {
  std::string sql;
  // A braced list is evaluated left to right, so the condition values enter arguments before any
  // the limit clause adds. Each non-empty part gets one more leading space.
  for (const std::string& part : {parseArguments(query.arguments(), arguments), parseOrderByOption(query.orderings()),
                                  parseRangeOption(query.range(), arguments)}) {
    if (!part.empty()) sql += " " + part;
  }
  return sql;
}

void SQLiteStore::numberOfElementsFromQuery(const std::shared_ptr<Query>& query, const std::string& schema,
                                            StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  const ModelClass* cls = modelClassFor(schema);
  if (!cls) {
    unknownSchema(onFailure, "count", schema);
    return;
  }
  Array arguments;
  const std::string text = query ? parseQuery(*query, arguments) : std::string();
  try {
    DbLease db(Db::availableDb());
    // A query that yields no text counts the whole table, passing nullopt rather than an empty
    // clause.
    const int count = db->countOfSchema(cls->tableName(), text.empty() ? std::nullopt : std::optional(text), arguments);
    callSuccess(onSuccess, PrimitiveElement::withInteger(count), schema);
  } catch (const DBError& e) {
    datastore::storeLog("count " + schema + ": " + e.reason());
    callFailure(onFailure, databaseError(), schema);
  }
}

// --- atomic counter ---

void SQLiteStore::updateAtomicCounterWithId(const Value& identifier, const std::string& field,
                                            const std::string& schema, std::int64_t by, StoreSuccessBlock onSuccess,
                                            StoreFailureBlock onFailure) {
  try {
    DbLease db(Db::availableDb());
    updateAtomicCounterWithId(identifier, *db, true, field, schema, by, onSuccess, onFailure);
  } catch (const DBError& e) {
    datastore::storeLog("counter " + schema + ": " + e.reason());
    callFailure(onFailure, databaseError(), schema);
  }
}

void SQLiteStore::updateAtomicCounterWithId(const Value& identifier, Db& db, bool inTransaction,
                                            const std::string& field, const std::string& schema, std::int64_t by,
                                            StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  OwnTransaction transaction(db, inTransaction);
  try {
    if (!transaction.begin()) {
      callFailure(onFailure, storeError(kJAStoreErrorTransactionOpen), schema);
      return;
    }
    // The class is checked inside the transaction, so a rejected call still begins and then
    // commits an empty transaction.
    const ModelClass* cls = modelClassFor(schema);
    int code = -1;
    if (cls) {
      const Value type = cls->properties().get(field);
      // Only the property types that typeForField maps to codes 1, 2 or 7 are accepted; any other
      // type, including an unknown property, leaves code at -1.
      if (const std::string* text = type.asString()) code = datastore::typeForField(field, *text);
    }
    auto identityColumn = cls ? cls->identityColumnName() : std::nullopt;
    // An unknown class, an unaccepted type, a zero step or a class with no identity column fails
    // with no error object, and nothing is written.
    if (!cls || (code != 1 && code != 2 && code != 7) || by == 0 || !identityColumn) {
      callFailure(onFailure, std::nullopt, schema);
      transaction.commit();
      return;
    }
    // The step and the key travel as bound values.
    const std::string column = cls->columnNameForProperty(field);
    const std::string sql = "UPDATE " + cls->tableName() + " SET " + column + " = " + column + " + :step WHERE " +
                            *identityColumn + " = :key";
    // :step and :key are bound in that order. The statement does not itself check that a row
    // matched.
    db.execute(sql, Array{Value::int64(by), identifier});
    transaction.commit();
  } catch (const DBError& e) {
    transaction.rollback();
    datastore::storeLog("counter " + schema + ": " + e.reason());
    callFailure(onFailure, databaseError(), schema);
    return;
  }
  callSuccess(onSuccess, nullptr, schema);
}

// --- tables ---

void SQLiteStore::createTableForSchema(const std::string& schema, const StoreFailureBlock& onFailure) {
  // An empty schema returns without calling onFailure.
  if (schema.empty()) return;
  const ModelClass* cls = modelClassFor(schema);
  if (!cls) {
    unknownSchema(onFailure, "schema", schema);
    return;
  }
  const std::optional<std::string> sql = cls->createTableSQL();
  // A class that produces no table SQL also returns silently.
  if (!sql || sql->empty()) return;
  try {
    DbLease db(Db::availableDb());
    db->execute(*sql);
    datastore::storeLog("schema: " + schema + " created");
  } catch (const DBError& e) {
    datastore::storeLog("schema: " + schema + " not created: " + e.reason());
    callFailure(onFailure, databaseError(), schema);
  }
}

// Relies on performQuery calling a block before it returns. It is true when an empty query on the
// schema succeeds; an unknown schema also logs and calls unknownSchema's failure, which yields
// false.
bool SQLiteStore::isSchemaExist(const std::string& schema) {
  bool exists = false;
  performQuery(
      Query::create(), schema, [&exists](const DataElementPtr&, const std::string&) { exists = true; },
      [&exists](const std::optional<platform::Error>&, const std::string&) { exists = false; });
  return exists;
}

void SQLiteStore::syncDataWithLastSyncDateInSchemaWithQuery(const Dictionary&, const std::optional<Date>&,
                                                            const std::string&, const std::shared_ptr<Query>&,
                                                            StoreSyncDataSuccessBlock, StoreSyncFailureBlock) {}

// --- DbBackground ---

DbBackground::DbBackground(std::string sql, const std::string& connectionName)
    : sql_(std::move(sql)), db_(DbPool::sharedInstance().getConn(connectionName)) {}

void DbBackground::main() {
  // The connection was looked up by name at construction; a name the pool did not know leaves it
  // null, and then nothing runs.
  if (!db_) return;
  std::vector<Dictionary> rows = db_->loadAsDictArray(sql_);
  if (handleSqlResult) {
    // The handler is copied first, and the rows are handed to it on the main queue with sync, so
    // main() returns only after the handler has finished.
    auto deliver = handleSqlResult;
    platform::DispatchQueue::main().sync([&deliver, &rows] { deliver(rows); });
  }
}
