#include "Datastore/Database/SqlDatabase.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "Datastore/Database/SqlResultSet.h"
#include "Datastore/Database/SqlStatement.h"
#include "platform/foundation/Error.h"

using platform::Array;
using platform::Dictionary;
using platform::NumberKind;
using platform::Value;

namespace {

// Clears the connection's inUse flag on every way out of an operation.
class InUseScope {
 public:
  explicit InUseScope(SqlDatabase& db) : db_(db) { db_.setInUse(true); }
  ~InUseScope() { db_.setInUse(false); }

 private:
  SqlDatabase& db_;
};

bool isBusy(int rc) { return rc == SQLITE_BUSY || rc == SQLITE_LOCKED; }

}  // namespace

std::shared_ptr<SqlDatabase> SqlDatabase::databaseWithPath(std::optional<std::string> path) {
  return std::make_shared<SqlDatabase>(std::move(path));
}

SqlDatabase::SqlDatabase(std::optional<std::string> path) : databasePath_(std::move(path)) {}

SqlDatabase::~SqlDatabase() {
  close();
  cachedStatements_.reset();
}

std::string SqlDatabase::sqliteLibVersion() { return sqlite3_libversion(); }

bool SqlDatabase::shouldRetryBusy(int busyRetryTimeout, int& retries) {
  std::this_thread::sleep_for(std::chrono::microseconds(20));
  if (busyRetryTimeout == 0) return true;
  int before = retries++;
  return !(before > busyRetryTimeout);
}

void SqlDatabase::notifyBusyRetry() const {
  if (busyRetryObserver_) busyRetryObserver_();
}

bool SqlDatabase::open() {
  if (db_ && !openFailed_) return true;
  const std::string path = databasePath_ ? *databasePath_ : ":memory:";
  return openHandle([&](sqlite3** handle) { return sqlite3_open(path.c_str(), handle); });
}

bool SqlDatabase::setUntrustedFileProtection() {
  if (!db_ || openFailed_) return false;
  int defensive = -1, trusted = -1;
  if (sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, &defensive) != SQLITE_OK) return false;
  if (sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &trusted) != SQLITE_OK) return false;
  return defensive == 1 && trusted == 0;
}

bool SqlDatabase::openWithFlags(int flags) {
  const std::string path = databasePath_ ? *databasePath_ : ":memory:";
  return openHandle([&](sqlite3** handle) { return sqlite3_open_v2(path.c_str(), handle, flags, nullptr); });
}

template <typename Opener>
bool SqlDatabase::openHandle(Opener opener) {
  // A handle left by an earlier open (failed or not) is closed first: it is neither leaked
  // nor taken for an open connection.
  if (db_ && !close()) return false;
  sqlite3* handle = nullptr;
  const int rc = opener(&handle);
  db_ = handle;  // kept even on failure so that the last error can be read
  openFailed_ = rc != SQLITE_OK;
  return !openFailed_;
}

bool SqlDatabase::close() {
  clearCachedStatements();
  if (!db_) return true;
  int retries = 0;
  while (true) {
    // close_v2: statements still held by open cursors keep the connection alive until they
    // are finalized, instead of answering busy for ever.
    int rc = sqlite3_close_v2(db_);
    if (isBusy(rc)) {
      if (shouldRetryBusy(busyRetryTimeout_, retries)) {
        notifyBusyRetry();
        continue;
      }
      return false;
    }
    db_ = nullptr;
    openFailed_ = false;
    return true;
  }
}

void SqlDatabase::clearCachedStatements() {
  if (!cachedStatements_) return;
  // A statement that a cursor still steps is only dropped: the cursor finalizes it when it is
  // done, so its rows do not end early.
  for (auto& [query, statement] : *cachedStatements_) {
    if (!statement->inUse()) statement->close();
  }
  cachedStatements_->clear();
}

std::shared_ptr<SqlStatement> SqlDatabase::cachedStatementForQuery(const std::string& query) const {
  if (!cachedStatements_) return nullptr;
  auto it = cachedStatements_->find(query);
  return it == cachedStatements_->end() ? nullptr : it->second;
}

void SqlDatabase::setCachedStatement(const std::shared_ptr<SqlStatement>& statement, const std::string& query) {
  if (!cachedStatements_) return;
  // Texts that differ only in their number of placeholders would otherwise grow the cache
  // without end; dropped statements are finalized once no cursor holds them.
  if (cachedStatements_->size() >= kMaxCachedStatements && !cachedStatements_->count(query)) {
    cachedStatements_->clear();
  }
  statement->setQuery(query);
  (*cachedStatements_)[query] = statement;
}

std::shared_ptr<SqlStatement> SqlDatabase::checkOutCachedStatement(const std::string& query) {
  if (!shouldCacheStatements_ || !cachedStatements_) return nullptr;
  auto it = cachedStatements_->find(query);
  if (it == cachedStatements_->end()) return nullptr;
  std::shared_ptr<SqlStatement> statement = it->second;
  if (!statement->statement()) {
    cachedStatements_->erase(it);  // closed: a new one takes its place
    return nullptr;
  }
  // In use by an open cursor: the caller prepares a statement of its own.
  return statement->checkOut() ? statement : nullptr;
}

void SqlDatabase::keepInCache(const std::shared_ptr<SqlStatement>& statement, const std::string& query) {
  if (!shouldCacheStatements_ || !cachedStatements_) return;
  if (cachedStatements_->count(query)) return;  // the cached one is in use; this one is the caller's alone
  setCachedStatement(statement, query);
}

void SqlDatabase::setShouldCacheStatements(bool value) {
  shouldCacheStatements_ = value;
  if (value) {
    if (!cachedStatements_) cachedStatements_.emplace();
  } else {
    cachedStatements_.reset();
  }
}

bool SqlDatabase::goodConnection() {
  if (!db_) return false;
  auto rs = executeQuery("select name from sqlite_master where type='table'");
  if (rs) {
    rs->close();
    return true;
  }
  return false;
}

std::string SqlDatabase::lastErrorMessage() const { return sqlite3_errmsg(db_); }

int SqlDatabase::lastErrorCode() const { return db_ ? sqlite3_errcode(db_) : SQLITE_MISUSE; }

bool SqlDatabase::hadError() const {
  int code = lastErrorCode();
  return code > SQLITE_OK && code < SQLITE_ROW;
}

std::int64_t SqlDatabase::lastInsertRowId() const {
  if (inUse_ || !db_) return 0;
  return sqlite3_last_insert_rowid(db_);
}

int SqlDatabase::changes() const {
  if (inUse_ || !db_) return 0;
  return sqlite3_changes(db_);
}

bool SqlDatabase::setKey(const std::string&) { return false; }
bool SqlDatabase::rekey(const std::string&) { return false; }

void SqlDatabase::bindObject(const Value& value, int column, sqlite3_stmt* statement) {
  switch (value.type()) {
    case Value::Type::Null: sqlite3_bind_null(statement, column); return;
    case Value::Type::Data: {
      const auto* data = value.asData();
      static const unsigned char kEmpty = 0;
      sqlite3_bind_blob(statement, column, data->empty() ? &kEmpty : data->data(), static_cast<int>(data->size()),
                        SQLITE_TRANSIENT);
      return;
    }
    case Value::Type::Date: sqlite3_bind_double(statement, column, value.asDate()->timeIntervalSince1970); return;
    case Value::Type::Decimal:
      // A decimal number is a number of type "d".
      sqlite3_bind_double(statement, column, value.asDecimal()->doubleValue());
      return;
    case Value::Type::Number: {
      const auto* n = value.asNumber();
      switch (n->kind) {
        case NumberKind::Bool: sqlite3_bind_int(statement, column, n->asBool() ? 1 : 0); return;
        case NumberKind::Int32:
        case NumberKind::Int64: sqlite3_bind_int64(statement, column, n->asInt64()); return;
        case NumberKind::Float:
          sqlite3_bind_double(statement, column, static_cast<double>(static_cast<float>(n->asDouble())));
          return;
        case NumberKind::Double: sqlite3_bind_double(statement, column, n->asDouble()); return;
        default: break;  // other kinds go as their decimal text
      }
      std::string text = n->description();
      sqlite3_bind_text(statement, column, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      return;
    }
    case Value::Type::String: {
      const auto* s = value.asString();
      sqlite3_bind_text(statement, column, s->c_str(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      return;
    }
    default: {
      std::string text = value.description();
      sqlite3_bind_text(statement, column, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      return;
    }
  }
}

// Sets the connection's last error back to none, as a successful prepare does.
void SqlDatabase::clearLastError() {
  sqlite3_stmt* none = nullptr;
  sqlite3_prepare_v2(db_, "", 0, &none, nullptr);
  sqlite3_finalize(none);
}

// Prepares with busy retry. nullptr on failure; *failedCode is the SQLite answer (busy or
// locked after giving up), or SQLITE_OK for a text without a statement.
sqlite3_stmt* SqlDatabase::prepare(const std::string& sql, int* failedCode) {
  int retries = 0;
  while (true) {
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr);
    if (isBusy(rc)) {
      sqlite3_finalize(statement);
      if (shouldRetryBusy(busyRetryTimeout_, retries)) {
        notifyBusyRetry();
        continue;
      }
      *failedCode = rc;
      return nullptr;
    }
    if (rc != SQLITE_OK) {
      sqlite3_finalize(statement);
      *failedCode = rc;
      return nullptr;
    }
    *failedCode = SQLITE_OK;
    return statement;
  }
}

std::shared_ptr<SqlResultSet> SqlDatabase::executeQuery(const std::string& sql, const Array& arguments) {
  if (inUse_) {
    compainAboutInUse();
    return nullptr;
  }
  if (!db_) return nullptr;
  InUseScope scope(*this);

  std::shared_ptr<SqlStatement> statement = checkOutCachedStatement(sql);
  sqlite3_stmt* handle = statement ? statement->statement() : nullptr;
  const bool fromCache = handle != nullptr;
  if (!handle) {
    int failed = SQLITE_OK;
    handle = prepare(sql, &failed);
    if (!handle) return nullptr;
  }

  // A prepare would have cleared the last error; a cached statement must not leave an earlier
  // one standing for the caller to find.
  if (fromCache && sqlite3_errcode(db_) != SQLITE_OK) clearLastError();

  // Missing values leave their parameters unbound (NULL).
  int count = sqlite3_bind_parameter_count(handle);
  for (int index = 1; index <= count && static_cast<std::size_t>(index) <= arguments.size(); ++index) {
    bindObject(arguments[static_cast<std::size_t>(index - 1)], index, handle);
  }

  if (!statement) {
    statement = std::make_shared<SqlStatement>(handle);
    statement->checkOut();
    keepInCache(statement, sql);
  }
  auto resultSet = SqlResultSet::resultSetWithStatement(statement, shared_from_this());
  resultSet->setQuery(sql);
  statement->setUseCount(statement->useCount() + 1);
  return resultSet;
}

template <typename Binder>
bool SqlDatabase::runUpdate(const std::string& sql, platform::Error* error, Binder bind) {
  if (inUse_) {
    compainAboutInUse();
    return false;
  }
  if (!db_) return false;
  InUseScope scope(*this);

  std::shared_ptr<SqlStatement> cached = checkOutCachedStatement(sql);
  sqlite3_stmt* handle = cached ? cached->statement() : nullptr;
  if (!handle) {
    int failed = SQLITE_OK;
    handle = prepare(sql, &failed);
    if (!handle) {
      if (failed == SQLITE_OK) return true;  // nothing to run (blank text)
      if (!isBusy(failed) && error) *error = platform::Error(lastErrorMessage(), failed);
      return false;
    }
  }

  bind(handle);

  int rc;
  int retries = 0;
  while (true) {
    rc = sqlite3_step(handle);
    if (!isBusy(rc)) break;
    if (rc == SQLITE_LOCKED) rc = sqlite3_reset(handle);
    if (!shouldRetryBusy(busyRetryTimeout_, retries)) break;
    notifyBusyRetry();
  }
  // A statement that yields rows does not belong here: it fails.
  bool yieldedRow = rc == SQLITE_ROW;

  if (!cached && shouldCacheStatements_ && !cachedStatementForQuery(sql)) {
    cached = std::make_shared<SqlStatement>(handle);
    cached->checkOut();
    setCachedStatement(cached, sql);
  }
  int finalRc;
  if (!cached) {
    finalRc = sqlite3_finalize(handle);
  } else {
    cached->setUseCount(cached->useCount() + 1);
    finalRc = cached->checkIn();
  }
  return finalRc == SQLITE_OK && !yieldedRow;
}

bool SqlDatabase::executeUpdate(const std::string& sql, const Array& arguments) {
  return executeUpdate(sql, nullptr, arguments);
}

bool SqlDatabase::executeUpdate(const std::string& sql, platform::Error* error, const Array& arguments) {
  return runUpdate(sql, error, [&](sqlite3_stmt* handle) {
    int count = sqlite3_bind_parameter_count(handle);
    for (int index = 1; index <= count && static_cast<std::size_t>(index) <= arguments.size(); ++index) {
      bindObject(arguments[static_cast<std::size_t>(index - 1)], index, handle);
    }
  });
}

bool SqlDatabase::executeUpdate(const std::string& sql, platform::Error* error, const Dictionary& parameters) {
  return runUpdate(sql, error, [&](sqlite3_stmt* handle) {
    for (const auto& [key, value] : parameters) {
      int index = sqlite3_bind_parameter_index(handle, key.c_str());
      if (index >= 1) bindObject(value, index, handle);
    }
  });
}

bool SqlDatabase::beginTransaction() {
  bool ok = executeUpdate("BEGIN EXCLUSIVE TRANSACTION;");
  if (ok) inTransaction_ = true;
  return ok;
}

bool SqlDatabase::beginDeferredTransaction() {
  bool ok = executeUpdate("BEGIN DEFERRED TRANSACTION;");
  if (ok) inTransaction_ = true;
  return ok;
}

bool SqlDatabase::commit() {
  bool ok = executeUpdate("COMMIT TRANSACTION;");
  if (ok) inTransaction_ = false;
  return ok;
}

bool SqlDatabase::rollback() {
  bool ok = executeUpdate("ROLLBACK TRANSACTION;");
  if (ok) inTransaction_ = false;
  return ok;
}
