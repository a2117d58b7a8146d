#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Value.h"

class SqlDatabase;
class SqlResultSet;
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

// One named handle on one SQLite database file. Opens its connection on first use, sets the
// connection's pragmas and raises DBError when SQLite reports an error. Lent out by the pool
// (availableDb); the borrower hands it back with setIsAvailable(true).
//
// The record operations (save, del, load...) are defined by the Datastore library; nothing
// in Datastore/Database calls them.
class Db : public std::enable_shared_from_this<Db> {
 public:
  Db();  // path "", closed, available
  explicit Db(std::string path);
  Db(std::string path, std::optional<std::string> key);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // --- class operations ---
  static bool dbIsSet();                                   // the pool has "default"
  static std::shared_ptr<Db> currentDb();                  // "default", or a new clone when it is busy
  static std::shared_ptr<Db> currentDb(const std::string& name);
  static std::shared_ptr<Db> availableDb();                // a free handle, marked busy
  static bool existDb(const std::optional<std::string>& path);  // raises "Bad data type." for nullopt

  // --- the handle ---
  void createDb();
  void openDb();
  void closeDb();
  bool existDb() const;
  void checkError();

  void execute(const std::string& sql);
  void execute(const std::string& sql, const platform::Array& arguments);
  std::shared_ptr<SqlResultSet> load(const std::string& sql);
  std::shared_ptr<SqlResultSet> load(const std::string& sql, const platform::Array& arguments);
  std::int64_t lastRowId();
  std::int64_t count(const std::string& tableName);
  std::int64_t intValue(const std::string& sql);
  int intValue(const std::string& sql, const platform::Array& arguments);
  std::optional<double> numericValue(const std::string& sql);
  platform::Decimal decimalValue(const std::string& sql);
  std::int64_t userDatabaseVersion();
  // "SELECT count(1) FROM [table]" followed by " " and the query text when given; the
  // arguments bind the text's placeholders by position.
  int countOfSchema(const std::string& tableName, const std::optional<std::string>& queryString,
                    const platform::Array& arguments = {});
  // Rows as dictionaries: lower-cased column name -> text ("" for NULL).
  std::vector<platform::Dictionary> loadAsDictArray(const std::string& sql);

  void beginTransaction();     // only when no transaction is open; the answer is not examined
  void commitTransaction();    // only inside a transaction
  void rollbackTransaction();  // only inside a transaction
  bool inTransaction();        // opens the handle first

  bool isAvailable() const;
  void setIsAvailable(bool available);
  const std::string& path() const { return path_; }
  void setPath(const std::string& path) { path_ = path; }
  std::shared_ptr<SqlDatabase> theDb() const;
  void setTheDb(std::shared_ptr<SqlDatabase> db);
  bool isOpen() const { return isOpen_; }
  void setIsOpen(bool open) { isOpen_ = open; }
  const std::optional<std::string>& key() const { return key_; }
  void setKey(std::optional<std::string> key) { key_ = std::move(key); }

  // Taken by the pool while it tests and takes the handle.
  std::recursive_mutex& lock() const { return lock_; }
  // True when the handle may be lent: available, its connection neither running nor inside
  // a transaction (a handle not opened yet counts as idle). Call with lock() held.
  bool isIdle() const;

  // ===== Record operations (Datastore library) =====
  // Lists: inside one transaction; answers the errorsAsString of every record that failed.
  std::vector<std::string> saveList(const std::vector<std::shared_ptr<DbObject>>& records);
  std::vector<std::string> deleteList(const std::vector<std::shared_ptr<DbObject>>& records);
  bool forceDel(const std::shared_ptr<DbObject>& record);
  // "DELETE FROM [table] WHERE (Id = :Id)" for the record's Id; raises for a never-saved record.
  std::string buildPlainDeleteSql(const std::shared_ptr<DbObject>& record, bool forceDelete, platform::Array& params);
  // Insert-or-update of the record's columns keyed by "Id"/"uuid" (SqlGenerator::buildInsertUpdate).
  std::string buildPlainUpdateSql(const std::shared_ptr<DbObject>& record, platform::Array& params);

  // Saving, deleting and loading mapped records.
  bool save(const std::shared_ptr<DbObject>& record);
  bool save(const std::shared_ptr<DbObject>& record, HandledObjects* handled);
  std::string buildUpdateSql(const std::shared_ptr<DbObject>& record, bool isNew, platform::Array& params);
  bool del(const std::shared_ptr<DbObject>& record);
  // "DELETE FROM [table] WHERE (column = :column)" by the identity; raises for a new record.
  std::string buildDeleteSql(const std::shared_ptr<DbObject>& record, bool forceDelete, platform::Array& params);
  std::shared_ptr<DbObject> objectWithResultSet(SqlResultSet& resultSet, const ModelClass& objectClass,
                                                bool shouldFill, HandledObjects* handled);
  void fill(const std::shared_ptr<DbObject>& record, SqlResultSet& resultSet, HandledObjects* handled);
  // Does every mapped property of `objectClass` read straight from a column (no relations)?
  bool rowsAreFlat(SqlResultSet& resultSet, const ModelClass& objectClass);
  void fill(const std::shared_ptr<DbObject>& record, HandledObjects* handled);
  // Value kind of a property by its type text: 0 text, 1 integer, 2 number, 3 decimal,
  // 4 boolean, 5 date, 6 related record or data, 7 floating point, 8 to-many relation.
  static int typeForField(const std::string& name, const std::string& type);
  platform::Value valueForField(SqlResultSet& resultSet, const std::string& name, const std::string& type,
                                const ModelClass& objectClass, const std::shared_ptr<DbObject>& dataObject,
                                HandledObjects* handled);
  bool fieldIsPrimitiveInClass(const std::string& name, const ModelClass& objectClass);
  std::shared_ptr<DbObject> objectWithId(const platform::Value& identity, const ModelClass& objectClass);
  std::shared_ptr<DbObject> objectWithId(const platform::Value& identity, const ModelClass& objectClass,
                                         bool shouldFill, HandledObjects* handled);
  std::shared_ptr<DbObject> loadById(const ModelClass& objectClass, std::int64_t theId);
  std::shared_ptr<DbObject> loadById(const ModelClass& objectClass, std::int64_t theId, HandledObjects* handled);
  std::shared_ptr<DbObject> loadByFieldAndValue(const ModelClass& objectClass, const std::string& fieldName,
                                                bool shouldFill, const platform::Value& value);
  std::shared_ptr<DbObject> loadByFieldAndValue(const ModelClass& objectClass, const std::string& fieldName,
                                                const platform::Value& value, bool shouldFill,
                                                HandledObjects* handled);
  std::vector<std::shared_ptr<DbObject>> loadAndFill(const std::string& sql, const platform::Array& arguments,
                                                     bool shouldFill, const ModelClass& objectClass);
  std::vector<std::shared_ptr<DbObject>> loadAndFill(const std::string& sql, const ModelClass& objectClass,
                                                     const platform::Array& arguments, bool shouldFill,
                                                     HandledObjects* handled);

  // The plain loading family: records made from whole table rows by each property's type.
  enum class PlainKind { String, Integer, Double, Decimal, Boolean, Date, Float, Relation };
  std::vector<std::shared_ptr<DbObject>> loadAllFromClass(const ModelClass& objectClass,
                                                          const std::optional<std::string>& orderByField,
                                                          bool isAscending);
  std::shared_ptr<DbObject> loadByFieldAndValue(const ModelClass& objectClass, const std::string& fieldName,
                                                const platform::Value& value);
  std::shared_ptr<DbObject> loadFirst(const std::string& sql, const ModelClass& objectClass);
  std::vector<std::shared_ptr<DbObject>> loadAndFill(const std::string& sql, const ModelClass& objectClass);
  std::vector<platform::Dictionary> loadAndFillDict(const std::string& sql, const std::vector<std::string>& fields,
                                                    const ModelClass& objectClass);
  void fill(const std::shared_ptr<DbObject>& record, SqlResultSet& resultSet);
  platform::Value valueForField(SqlResultSet& resultSet, const std::string& name, const std::string& type);
  PlainKind plainTypeForField(const std::string& name, const std::string& type);

 private:
  std::string path_;
  std::shared_ptr<SqlDatabase> theDb_;
  bool isOpen_ = false;
  bool isAvailable_ = true;
  std::optional<std::string> key_;
  mutable std::recursive_mutex lock_;
};

// Hands a borrowed handle back to the pool when it goes out of scope.
class DbLease {
 public:
  explicit DbLease(std::shared_ptr<Db> db) : db_(std::move(db)) {}
  ~DbLease() { if (db_) db_->setIsAvailable(true); }
  DbLease(const DbLease&) = delete;
  DbLease& operator=(const DbLease&) = delete;
  Db& operator*() const { return *db_; }
  Db* operator->() const { return db_.get(); }
  const std::shared_ptr<Db>& get() const { return db_; }

 private:
  std::shared_ptr<Db> db_;
};
