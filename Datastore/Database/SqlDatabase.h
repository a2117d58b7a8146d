#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace platform {
struct Error;
}

struct sqlite3;
struct sqlite3_stmt;
class SqlResultSet;
class SqlStatement;

// One SQLite connection to one file. Runs SQL with positional (or named) parameters and waits
// out busy/locked answers. Failures are answered by return values (nullptr, false, 0) and by
// the connection's last SQLite error; nothing here throws.
//
// Not safe for simultaneous use: the inUse flag only turns a second caller away while an
// operation runs. Each thread needs its own connection (the pool lends them out).
class SqlDatabase : public std::enable_shared_from_this<SqlDatabase> {
 public:
  // nullopt opens the in-memory database ":memory:".
  static std::shared_ptr<SqlDatabase> databaseWithPath(std::optional<std::string> path);
  explicit SqlDatabase(std::optional<std::string> path);
  ~SqlDatabase();
  SqlDatabase(const SqlDatabase&) = delete;
  SqlDatabase& operator=(const SqlDatabase&) = delete;

  static std::string sqliteLibVersion();

  const std::optional<std::string>& databasePath() const { return databasePath_; }
  sqlite3* sqliteHandle() const { return db_; }

  bool open();  // keeps an existing handle; tries again after a failed open
  // For files that come from outside: SQLite's defensive mode (SQL cannot write the schema or
  // the file's pages directly) and untrusted schema (views and triggers of the file cannot call
  // functions with side effects). False when the connection is not open or SQLite refuses.
  bool setUntrustedFileProtection();
  bool openWithFlags(int flags);  // always opens anew
  bool close();
  void clearCachedStatements();
  std::shared_ptr<SqlStatement> cachedStatementForQuery(const std::string& query) const;
  void setCachedStatement(const std::shared_ptr<SqlStatement>& statement, const std::string& query);
  bool goodConnection();

  std::string lastErrorMessage() const;
  int lastErrorCode() const;
  bool hadError() const;                 // last error code in 1..99
  std::int64_t lastInsertRowId() const;  // 0 while inUse
  int changes() const;                   // 0 while inUse

  // Arguments are bound by position, parameter i taking arguments[i-1].
  std::shared_ptr<SqlResultSet> executeQuery(const std::string& sql, const platform::Array& arguments = {});
  bool executeUpdate(const std::string& sql, const platform::Array& arguments = {});
  // On a failed prepare the error receives domain = SQLite's message, code = SQLite's result code.
  bool executeUpdate(const std::string& sql, platform::Error* error, const platform::Array& arguments);
  // Named parameters: each key (with its prefix, ":limit") is bound where the statement names it.
  bool executeUpdate(const std::string& sql, platform::Error* error, const platform::Dictionary& parameters);

  bool beginTransaction();          // BEGIN EXCLUSIVE
  bool beginDeferredTransaction();  // BEGIN DEFERRED
  bool commit();
  bool rollback();

  bool inUse() const { return inUse_ || inTransaction_; }
  void setInUse(bool value) { inUse_ = value; }
  bool inTransaction() const { return inTransaction_; }
  void setInTransaction(bool value) { inTransaction_ = value; }
  bool logsErrors() const { return logsErrors_; }
  void setLogsErrors(bool value) { logsErrors_ = value; }
  bool crashOnErrors() const { return crashOnErrors_; }
  void setCrashOnErrors(bool value) { crashOnErrors_ = value; }
  bool traceExecution() const { return traceExecution_; }
  void setTraceExecution(bool value) { traceExecution_ = value; }
  bool checkedOut() const { return checkedOut_; }
  void setCheckedOut(bool value) { checkedOut_ = value; }
  // A count of retries, not a time: 0 retries without limit.
  int busyRetryTimeout() const { return busyRetryTimeout_; }
  void setBusyRetryTimeout(int value) { busyRetryTimeout_ = value; }
  bool shouldCacheStatements() const { return shouldCacheStatements_; }
  void setShouldCacheStatements(bool value);
  const std::map<std::string, std::shared_ptr<SqlStatement>>* cachedStatements() const {
    return cachedStatements_ ? &*cachedStatements_ : nullptr;
  }

  // No cipher support in this SQLite build: always false.
  bool setKey(const std::string& key);
  bool rekey(const std::string& key);

  void compainAboutInUse() {}
  static void bindObject(const platform::Value& value, int column, sqlite3_stmt* statement);

  // Observer of every busy/locked retry, called after the pause and before the next attempt
  // (diagnostics; tests use it to see and end a lock).
  void setBusyRetryObserver(std::function<void()> observer) { busyRetryObserver_ = std::move(observer); }

  // The busy rule shared with cursors: pause, then decide whether to try again. `retries`
  // counts the retries made so far.
  static bool shouldRetryBusy(int busyRetryTimeout, int& retries);
  void notifyBusyRetry() const;

  // --- SqlDatabaseAdditions: column 0 of the first row; empty/0 when there is no row ---
  std::optional<std::string> stringForQuery(const std::string& sql, const platform::Array& arguments = {});
  int intForQuery(const std::string& sql, const platform::Array& arguments = {});
  std::int64_t longForQuery(const std::string& sql, const platform::Array& arguments = {});
  bool boolForQuery(const std::string& sql, const platform::Array& arguments = {});
  double doubleForQuery(const std::string& sql, const platform::Array& arguments = {});
  std::optional<platform::Data> dataForQuery(const std::string& sql, const platform::Array& arguments = {});
  std::optional<platform::Date> dateForQuery(const std::string& sql, const platform::Array& arguments = {});
  bool tableExists(const std::string& tableName);
  std::shared_ptr<SqlResultSet> getSchema();
  std::shared_ptr<SqlResultSet> getTableSchema(const std::string& tableName);
  bool columnExists(const std::string& tableName, const std::string& columnName);

  // --- JA: whole-file encryption (no cipher extension here: the export fails, NO) ---
  static bool encryptDBWithPath(const std::string& path, const std::string& key);
  static bool decryptDbWithPath(const std::string& path, const std::string& key);
  static bool changeKeyOfEncryptedDbWithPath(const std::string& path, const std::string& currentKey,
                                             const std::string& newKey);

 private:
  static constexpr std::size_t kMaxCachedStatements = 64;

  sqlite3_stmt* prepare(const std::string& sql, int* failedCode);
  void clearLastError();
  // The cached statement of the text, marked in use; nullptr when there is none or a cursor
  // still steps it.
  std::shared_ptr<SqlStatement> checkOutCachedStatement(const std::string& query);
  // Caches a newly prepared statement unless one for the text is cached already.
  void keepInCache(const std::shared_ptr<SqlStatement>& statement, const std::string& query);
  template <typename Opener>
  bool openHandle(Opener opener);
  template <typename Binder>
  bool runUpdate(const std::string& sql, platform::Error* error, Binder bind);

  sqlite3* db_ = nullptr;
  bool openFailed_ = false;  // db_ is only the failed open's handle, kept for its error
  std::optional<std::string> databasePath_;
  bool logsErrors_ = false;
  bool crashOnErrors_ = false;
  std::atomic<bool> inUse_{false};
  std::atomic<bool> inTransaction_{false};
  bool traceExecution_ = false;
  bool checkedOut_ = false;
  int busyRetryTimeout_ = 0;
  bool shouldCacheStatements_ = false;
  std::optional<std::map<std::string, std::shared_ptr<SqlStatement>>> cachedStatements_;
  std::function<void()> busyRetryObserver_;
};
