#pragma once

// The Store over local SQLite files. The schema names a model class; records are read and
// written through the object mapping on connections borrowed from the process-wide pool, and
// every operation runs on the caller's thread and calls its block before it returns. A
// "DBError" raised below becomes "JAStoreError" -1 for the failure block; the borrowed
// connection goes back to the pool on every exit.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Datastore/Database/Db.h"
#include "Datastore/Store/Store.h"
#include "platform/dispatch/Operation.h"
#include "platform/foundation/Url.h"

class DbObject;
class ModelClass;

class SQLiteStore : public Store {
 public:
  // Opens the pool on the file of a file URL (when the file exists): a connection "default"
  // and clones "db1".."dbN" with N = poolSize. A remote URL (http, https, ftp) is handed to the
  // remote loader (see setRemoteLoader), which refills the pool once the file has arrived.
  SQLiteStore(const platform::Url& url, std::int64_t poolSize, std::optional<std::string> key);
  SQLiteStore(const platform::Url& url, std::int64_t poolSize);
  explicit SQLiteStore(const platform::Url& url);  // pool size 1, no key
  static std::shared_ptr<SQLiteStore> create(const platform::Url& url, std::int64_t poolSize,
                                             std::optional<std::string> key = std::nullopt) {
    return std::make_shared<SQLiteStore>(url, poolSize, std::move(key));
  }

  // Downloads the database of a remote URL for a store and refills the pool when it arrives.
  using RemoteLoader = std::function<void(SQLiteStore& store, const platform::Url& url)>;
  static void setRemoteLoader(RemoteLoader loader);

  std::int64_t poolSize() const { return poolSize_; }
  const std::optional<std::string>& key() const { return key_; }

  // --- store operations (each on a borrowed connection) ---
  void readElementWithId(const platform::Value& identifier, const std::string& schema, StoreSuccessBlock onSuccess,
                         StoreFailureBlock onFailure) override;
  void deleteElementWithId(const platform::Value& identifier, const std::string& schema, StoreSuccessBlock onSuccess,
                           StoreFailureBlock onFailure) override;
  void deleteElementsWithIds(const platform::Array& identifiers, const std::string& schema, StoreSuccessBlock onSuccess,
                             StoreFailureBlock onFailure) override;
  // Inserts or updates the record of the element (found by its key member; the identifier
  // plays no part). A new record's key reaches the element.
  void updateElement(const DataElementPtr& element, const platform::Value& identifier, const std::string& schema,
                     StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) override;
  void insertElement(const DataElementPtr& element, const platform::Value& identifier, const std::string& schema,
                     StoreSuccessBlock onSuccess, StoreFailureBlock onFailure);
  // The identifiers are not used.
  void updateElements(const std::shared_ptr<ArrayElement>& elements, const platform::Array& identifiers,
                      const std::string& schema, StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) override;
  void createElement(const DataElementPtr& element, const std::string& schema, StoreSuccessBlock onSuccess,
                     StoreFailureBlock onFailure) override;
  void createElements(const std::shared_ptr<ArrayElement>& elements, const std::string& schema,
                      StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) override;
  // A Query or Query2: an ArrayElement of DbObjectElements (a PrimitiveElement when the
  // statement selects a count).
  void performQuery(const std::shared_ptr<Query>& query, const std::string& schema, StoreSuccessBlock onSuccess,
                    StoreFailureBlock onFailure) override;
  using Store::performQuery;
  // SQL text, no arguments.
  void performQueryRaw(const std::string& sql, const std::string& schema, StoreSuccessBlock onSuccess,
                       StoreFailureBlock onFailure) override;
  // SQL text whose parameters are bound, in order, to the arguments.
  void performQueryRaw(const std::string& sql, const platform::Array& arguments, const std::string& schema,
                       StoreSuccessBlock onSuccess, StoreFailureBlock onFailure);
  void numberOfElementsFromQuery(const std::shared_ptr<Query>& query, const std::string& schema,
                                 StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) override;
  // Adds `by` to an integer, number or floating-point field of one row (no change-log row).
  void updateAtomicCounterWithId(const platform::Value& identifier, const std::string& field, const std::string& schema,
                                 std::int64_t by, StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) override;
  // The remote end of a synchronisation is the REST store's; here it does nothing.
  void syncDataWithLastSyncDateInSchemaWithQuery(const platform::Dictionary& changes,
                                                 const std::optional<platform::Date>& lastSyncDate,
                                                 const std::string& schema, const std::shared_ptr<Query>& query,
                                                 StoreSyncDataSuccessBlock success,
                                                 StoreSyncFailureBlock failure) override;

  // --- the same on a given connection (not given back to the pool) ---
  void deleteElementWithId(const platform::Value& identifier, Db& db, bool inTransaction, const std::string& schema,
                           StoreSuccessBlock onSuccess, StoreFailureBlock onFailure);
  void updateElement(const DataElementPtr& element, const platform::Value& identifier, Db& db, bool inTransaction,
                     const std::string& schema, StoreSuccessBlock onSuccess, StoreFailureBlock onFailure);
  void performQuery(const std::shared_ptr<Query>& query, Db& db, const std::string& schema, StoreSuccessBlock onSuccess,
                    StoreFailureBlock onFailure);
  void updateAtomicCounterWithId(const platform::Value& identifier, Db& db, bool inTransaction,
                                 const std::string& field, const std::string& schema, std::int64_t by,
                                 StoreSuccessBlock onSuccess, StoreFailureBlock onFailure);
  // Loads the related rows named by a query's expansion tree into the record.
  void expandFields(const platform::Value& fields, const std::shared_ptr<DbObject>& object, Db& db);

  // --- other operations ---
  // Runs the model's create-table statement; a failing statement is logged and reported to
  // onFailure as "JAStoreError" -1 (the pool is left as it is).
  void createTableForSchema(const std::string& schema, const StoreFailureBlock& onFailure = {});
  // Whether a query over the schema succeeds.
  bool isSchemaExist(const std::string& schema);
  // Empties the pool and fills it on the file: "default" and "db1".."dbN". False when the file
  // does not exist.
  bool replaceConnectionsWithPath(const std::string& path);
  bool encryptStoreWithKey(const std::string& key, const std::string& path);
  bool decryptStoreToPath(const std::string& path);

  // The count's query text: " WHERE ..." with numbered parameters, " ORDER BY ...", " LIMIT
  // :limit OFFSET :offset"; the values to bind are appended to `arguments`.
  std::string parseQuery(const Query& query, platform::Array& arguments);
  std::string parseArguments(const platform::Dictionary& conditions, platform::Array& arguments);
  std::string parseOrderByOption(const platform::Dictionary& orderings);
  std::string parseRangeOption(const std::optional<platform::Dictionary>& range, platform::Array& arguments);
  std::string parseSelectOption() const { return "SELECT *"; }
  std::optional<std::string> parseExpandOption() const { return std::nullopt; }

 private:
  static const ModelClass* modelClassFor(const std::string& schema);
  // Wraps loaded values: records as DbObjectElements in an ArrayElement, or the last other
  // value as a PrimitiveElement.
  static DataElementPtr wrapLoaded(const platform::Array& loaded);
  // The same for a load's records and count values, handing the records over to their elements.
  static DataElementPtr wrapLoaded(std::vector<std::shared_ptr<DbObject>> records, const platform::Array& counts);

  std::int64_t poolSize_ = 1;
  std::optional<std::string> key_;
};

// Loads the rows of a SQL statement on a named pooled connection and hands them, as
// dictionaries (lower-cased column name -> text), to the delegate on the main thread.
class DbBackground : public platform::Operation {
 public:
  DbBackground(std::string sql, const std::string& connectionName);

  void main() override;

  const std::string& sql() const { return sql_; }
  void setSql(std::string sql) { sql_ = std::move(sql); }
  const std::shared_ptr<Db>& db() const { return db_; }
  void setDb(std::shared_ptr<Db> db) { db_ = std::move(db); }
  // The delegate's handleSqlResult; empty when the delegate does not implement it.
  std::function<void(const std::vector<platform::Dictionary>& rows)> handleSqlResult;

 private:
  std::string sql_;
  std::shared_ptr<Db> db_;
};
