/*
 * Wraps one SQLite prepared statement handle, tracks whether a caller is using it, and caches data
 * worked out from its columns. checkOut and checkIn bracket each run: checkOut claims the
 * statement atomically, and checkIn resets the handle, clears its bindings and frees it. The
 * column names and the callers' column states are each tagged with SQLite's reprepare count at the
 * moment they were built. When that count moves, they are rebuilt or treated as absent.
 * setStatement drops both caches and tags, because they describe the old handle.
 */
#include "Datastore/Database/SqlStatement.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

SqlStatement::~SqlStatement() { close(); }

void SqlStatement::close() {
  // The null check makes a second close, or a close on a default-constructed statement, do
  // nothing. Nulling the pointer keeps the destructor from finalizing the handle again.
  if (statement_) {
    sqlite3_finalize(statement_);
    statement_ = nullptr;
  }
}

void SqlStatement::reset() {
  if (statement_) sqlite3_reset(statement_);
}

void SqlStatement::setStatement(sqlite3_stmt* statement) {
  statement_ = statement;
  columnNames_.reset();
  columnStates_.clear();
  // Tags of -1 stop a new handle whose reprepare count is 0 from matching tags taken from the old
  // handle.
  namesRecompiles_ = statesRecompiles_ = -1;
}

bool SqlStatement::checkOut() {
  bool expected = false;
  // Only one caller can flip the flag from false to true, so exactly one concurrent checkOut
  // succeeds.
  return inUse_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

int SqlStatement::checkIn() {
  int rc = SQLITE_OK;
  if (statement_) {
    // sqlite3_reset returns the error of the last step, if any. Clearing the bindings sets every
    // parameter back to NULL, so the next user cannot inherit old values.
    rc = sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  // The flag is released after the reset, so whoever checks the statement out next finds it
  // already reset.
  inUse_.store(false, std::memory_order_release);
  return rc;
}

std::string SqlStatement::description() const {
  char address[64];
  std::snprintf(address, sizeof address, "<SqlStatement: %p>", static_cast<const void*>(this));
  return std::string(address) + " " + std::to_string(useCount_) + " hit(s) for query " + query_;
}

int SqlStatement::recompiles() const {
  // The last argument 0 reads the counter without resetting it. Without a handle the result is -1.
  return statement_ ? sqlite3_stmt_status(statement_, SQLITE_STMTSTATUS_REPREPARE, 0) : -1;
}

std::shared_ptr<const SqlStatement::ColumnNames> SqlStatement::columnNames() {
  const int now = recompiles();
  // Example: names built at count 0 are reused until a schema change makes SQLite reprepare the
  // statement. The count then reads 1, and the next call rebuilds the names.
  if (columnNames_ && namesRecompiles_ == now) return columnNames_;
  auto names = std::make_shared<ColumnNames>();
  if (statement_) {
    const int count = sqlite3_column_count(statement_);
    for (int i = 0; i < count; ++i) {
      const char* name = sqlite3_column_name(statement_, i);
      std::string key = name ? name : "";
      // Lower-casing goes through unsigned char so that bytes above 127 are valid input to
      // tolower. "UserID" and "userid" therefore share one key.
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      // Example: columns "id" and "ID" give indexes {"id": 1} and inOrder ["id"]. The later index
      // replaces the earlier one, but the name is listed only once.
      auto [it, added] = names->indexes.insert_or_assign(key, i);
      if (added) names->inOrder.push_back(it->first);
    }
  }
  columnNames_ = std::move(names);
  namesRecompiles_ = now;
  return columnNames_;
}

void* SqlStatement::columnState(const void* key) {
  // States from before a recompile are hidden here; they are only cleared by the next
  // setColumnState.
  if (statesRecompiles_ != recompiles()) return nullptr;
  for (const auto& [owner, state] : columnStates_) {
    if (owner == key) return state.get();
  }
  return nullptr;
}

void SqlStatement::setColumnState(const void* key, std::shared_ptr<void> state) {
  const int now = recompiles();
  // The first store after a recompile drops every caller's state, not just this key's.
  if (statesRecompiles_ != now) {
    columnStates_.clear();
    statesRecompiles_ = now;
  }
  // A linear scan keeps at most one entry per key; storing again under a key replaces that key's
  // state.
  for (auto& entry : columnStates_) {
    if (entry.first == key) {
      entry.second = std::move(state);
      return;
    }
  }
  columnStates_.emplace_back(key, std::move(state));
}
