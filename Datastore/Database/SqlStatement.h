#pragma once

#include <atomic>
#include <cstdint>
#include <string>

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
  void setStatement(sqlite3_stmt* statement) { statement_ = statement; }
  const std::string& query() const { return query_; }
  void setQuery(const std::string& query) { query_ = query; }
  std::int64_t useCount() const { return useCount_; }
  void setUseCount(std::int64_t count) { useCount_ = count; }

  // "<SqlStatement 0x...> N hit(s) for query SQL"
  std::string description() const;

 private:
  sqlite3_stmt* statement_ = nullptr;
  std::string query_;
  std::int64_t useCount_ = 0;
  std::atomic<bool> inUse_{false};
};
