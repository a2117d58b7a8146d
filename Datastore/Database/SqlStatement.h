#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct sqlite3_stmt;

// One prepared statement, kept by a connection's cache under its SQL text or by a cursor.
// Owns the handle: finalized by close() and on destruction.
class SqlStatement {
 public:
  SqlStatement() = default;
  explicit SqlStatement(sqlite3_stmt* statement) : statement_(statement) {}
  ~SqlStatement();
  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;

  void close();  // finalize the handle, if any, and forget it
  void reset();  // reset the handle, if any

  // A cached statement runs for one caller at a time: a cursor still stepping it would lose its
  // place if the same text were bound and run again meanwhile.
  bool inUse() const { return inUse_.load(std::memory_order_acquire); }
  bool checkOut();  // marks the statement in use; false when it already was
  // Resets the handle, drops its bound values and marks the statement free again; answers the
  // reset's SQLite result (the error of a failed run).
  int checkIn();

  sqlite3_stmt* statement() const { return statement_; }
  // Another handle: what was worked out from the old one's columns is dropped.
  void setStatement(sqlite3_stmt* statement);
  const std::string& query() const { return query_; }
  void setQuery(const std::string& query) { query_ = query; }
  std::int64_t useCount() const { return useCount_; }
  void setUseCount(std::int64_t count) { useCount_ = count; }

  // "<SqlStatement 0x...> N hit(s) for query SQL"
  std::string description() const;

  // The statement's column names, lower-cased: each with its index (a later duplicate replaces
  // an earlier one) and the distinct names in first-seen order. Made once and kept for every
  // run of the statement until a schema change recompiles it.
  struct ColumnNames {
    std::unordered_map<std::string, int> indexes;
    std::vector<std::string> inOrder;
  };
  std::shared_ptr<const ColumnNames> columnNames();
  // What a caller works out from the columns (such as where the columns of a class are), kept
  // under the caller's key for every run until a recompile; nullptr when there is none.
  void* columnState(const void* key);
  void setColumnState(const void* key, std::shared_ptr<void> state);

 private:
  sqlite3_stmt* statement_ = nullptr;
  std::string query_;
  std::int64_t useCount_ = 0;
  std::atomic<bool> inUse_{false};

  int recompiles() const;  // how often SQLite has recompiled the statement
  std::shared_ptr<const ColumnNames> columnNames_;
  int namesRecompiles_ = -1;
  std::vector<std::pair<const void*, std::shared_ptr<void>>> columnStates_;
  int statesRecompiles_ = -1;
};
