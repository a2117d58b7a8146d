#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

class SqlDatabase;
class SqlResultSet;

// One named handle on one SQLite database file. Opens its connection on first use, sets the
// connection's pragmas and raises DBError when SQLite reports an error. Lent out by the pool
// (availableDb); the borrower hands it back with setIsAvailable(true).
//
// Saving and loading mapped records through a handle belong to the mapping layer above
// (Datastore/Model/Db+JA.h, Datastore/Model/Db+Loading.h): this class knows SQL, not records.
class Db : public std::enable_shared_from_this<Db> {
 public:
  Db();  // path "", closed, available
  explicit Db(std::string path);
  Db(std::string path, std::optional<std::string> key);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // --- class operations ---
  static bool dbIsSet();                   // the pool has "default"
  static std::shared_ptr<Db> currentDb();  // "default", or a new clone when it is busy
  static std::shared_ptr<Db> currentDb(const std::string& name);
  static std::shared_ptr<Db> availableDb();                     // a free handle, marked busy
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
  ~DbLease() {
    if (db_) db_->setIsAvailable(true);
  }
  DbLease(const DbLease&) = delete;
  DbLease& operator=(const DbLease&) = delete;
  Db& operator*() const { return *db_; }
  Db* operator->() const { return db_.get(); }
  const std::shared_ptr<Db>& get() const { return db_; }

 private:
  std::shared_ptr<Db> db_;
};
