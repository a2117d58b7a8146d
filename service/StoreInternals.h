#pragma once

// Shared by the store's source files only: prepared statements, the read lease, and the helpers
// that turn request values into stored ones and back.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/ServiceStore.h"

namespace service {

// Prepared statements kept per connection by their SQL and handed out again once reset: the
// same few statements serve every request. A statement in use is not handed out twice (a
// nested use of the same SQL prepares another). A connection is used by one thread at a time,
// so its cache's own mutex is never contended; the map of caches changes only when a
// connection opens or closes. The idle statements of a connection hold at most
// kStatementCacheBytes; the least recently used go first.
// A statement's memory (`bytes`) is measured once, when it is first given back, and kept with it.
sqlite3_stmt* takeCached(sqlite3* db, const std::string& sql, std::size_t& bytes);
void giveBack(sqlite3* db, const std::string& sql, sqlite3_stmt* stmt, std::size_t bytes);
// A connection's cache is made when it opens and emptied (its statements finalised) before it closes.
void keepStatements(sqlite3* db);
void releaseStatements(sqlite3* db);
struct CachedStatements {
  std::size_t count = 0;
  std::size_t bytes = 0;
};
CachedStatements cachedStatements(sqlite3* db);

// Binds a list's members (an array of values of its column's type) as the set tv_member(column, ?)
// finds a value in: a hash set the statement frees when the parameter is bound again or cleared.
int bindMembers(sqlite3_stmt* stmt, int index, const Json& members);
// Makes tv_member known to a connection: when it opens, before any statement uses it.
void addFunctions(sqlite3* db);

struct Statement {
  Statement(sqlite3* db, const std::string& sql) : db(db), sql(sql) {
    stmt = takeCached(db, sql, bytes);
    if (stmt) return;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
      std::string message = sqlite3_errmsg(db);
      sqlite3_finalize(stmt);
      stmt = nullptr;
      throw ServiceError(500, "server_error", "database: " + message);
    }
  }
  ~Statement() {
    if (stmt) giveBack(db, sql, stmt, bytes);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, const Json& v) {
    int rc;
    if (v.is_null()) rc = sqlite3_bind_null(stmt, index);
    else if (v.is_boolean()) rc = sqlite3_bind_int64(stmt, index, v.get<bool>() ? 1 : 0);
    else if (v.is_number_integer()) rc = sqlite3_bind_int64(stmt, index, v.get<std::int64_t>());
    else if (v.is_number_unsigned())
      rc = sqlite3_bind_int64(stmt, index, static_cast<std::int64_t>(v.get<std::uint64_t>()));
    else if (v.is_number_float()) rc = sqlite3_bind_double(stmt, index, v.get<double>());
    else if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      rc = sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    } else if (v.is_array()) {
      rc = bindMembers(stmt, index, v);
    } else {
      std::string s = v.dump();
      rc = sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) throw ServiceError(500, "server_error", std::string("database: ") + sqlite3_errmsg(db));
  }
  void bindAll(const std::vector<Json>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
  }
  // true for a row, false when done.
  bool step() {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    if ((rc & 0xff) == SQLITE_CONSTRAINT) throw ServiceError(409, "conflict", sqlite3_errmsg(db));
    throw ServiceError(500, "server_error", std::string("database: ") + sqlite3_errmsg(db));
  }
  bool isNull(int i) const { return sqlite3_column_type(stmt, i) == SQLITE_NULL; }
  std::string text(int i) const {
    const unsigned char* t = sqlite3_column_text(stmt, i);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)))
             : std::string();
  }
  std::int64_t int64(int i) const { return sqlite3_column_int64(stmt, i); }
  double real(int i) const { return sqlite3_column_double(stmt, i); }

  sqlite3* db;
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  std::size_t bytes = 0;  // what the statement holds once reset; 0 until measured
};

// A connection for one read: an idle reader of the pool (waiting for one when all are busy), or
// the writer's connection under the store's lock when there is no pool. Each statement on a
// reader sees the last committed state.
class ServiceStore::Lease {
 public:
  explicit Lease(const ServiceStore& store) : store_(store) {
    if (store.readers_.empty()) {
      lock_ = std::unique_lock(store.mutex_);
      db_ = store.db_;
      return;
    }
    std::unique_lock lock(store.readersMutex_);
    store.readerFree_.wait(lock, [&] { return !store.idleReaders_.empty(); });
    db_ = store.idleReaders_.back();
    store.idleReaders_.pop_back();
  }
  ~Lease() {
    if (lock_.owns_lock()) return;
    {
      std::lock_guard lock(store_.readersMutex_);
      store_.idleReaders_.push_back(db_);
    }
    store_.readerFree_.notify_one();
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  sqlite3* db() const { return db_; }
  // A reader of the pool (not the writer's connection, whose own commits its data version misses).
  bool pooled() const { return !lock_.owns_lock(); }

 private:
  const ServiceStore& store_;
  sqlite3* db_ = nullptr;
  std::unique_lock<std::recursive_mutex> lock_;
};

// Terms `appendTerm(out, i)`, i < count, joined by `op` ("AND", "OR") in nested parenthesised
// groups of at most 16: SQLite parses a chain of n terms as an expression n deep (and refuses
// one deeper than 1,000), a grouped one stays some 16 deep a level.
void appendJoined(std::string& out, std::size_t count, std::string_view op,
                  const std::function<void(std::string&, std::size_t)>& appendTerm);

// `column keyword (members)` ("IN" or "NOT IN"): a one-member list is a comparison; a longer one
// takes one of these forms, none naming the column in a member, so an index serves each wherever
// plain terms would use one:
// - Table, `column IN (?, ...)`: SQLite fills a table of its own with the members (some 100 KB)
//   and searches the index for each; cheap to plan at any length.
// - Search, `(column IS ? OR ...)`: an index search per member and no table, as plain terms in an
//   OR. (With =, SQLite turns a short list into an IN and so a table of its own.) With `beside`
//   (the owner's equality), each member is `(beside AND column IS ?)`, so that each search is one
//   of (owner, column).
// - Filter, `tv_member(column, ?)`: the members bound as one hashed set (bindMembers), a lookup
//   per row whatever their number, no table, and nothing for the planner to weigh.
// NOT IN, which no index serves, is `NOT tv_member(column, ?)` in any form.
// Table and Search lists are padded up to the next power of two by repeating a member, so lists
// make only a few statement shapes; a Filter's text does not depend on its length. The members
// are never NULL, so every form answers alike, NOT IN leaving out the records without a value.
enum class ListForm { Table, Search, Filter };
struct BesideTerm {
  std::string text;  // `"column" = ?`
  Json value;
};
std::string listCondition(const std::string& column, const char* keyword, Json members, std::vector<Json>& binds,
                          ListForm form, const BesideTerm* beside = nullptr);

// "+" where the conditions join with OR, to write before each ORDER BY column: the records of an
// OR come from an index search per term and are sorted anyway, and without it SQLite weighs an
// index's order for each term (planning that grows with the square of the terms).
std::string orderPrefix(const ResourceQuery& query);

bool isIdentifier(const std::string& name);
std::string quoted(const std::string& identifier);
std::string tableName(const ResourceSpec& spec);
double now();
std::optional<ColumnType> columnTypeNamed(const std::string& name);
const char* sqlType(ColumnType type);
ServiceError badValue(const ColumnSpec& column);
std::optional<std::int64_t> parseInteger(const std::string& text);
std::optional<double> parseReal(const std::string& text);
// A value from a request body in the form stored for the column.
Json storable(const ColumnSpec& column, const Json& v);
// A value written in a query string or a path, in the form stored for the column.
Json fromText(const ColumnSpec& column, const std::string& text);
Json columnValue(const ColumnSpec& column, const Statement& st, int i);
std::string selectColumns(const ResourceSpec& spec);
// The condition that limits a read of a per-user resource to the reader's own records ("" when
// the resource has no owner or nobody is named); a reader without an owner value finds nothing.
std::string ownerCondition(const ResourceSpec& spec, const Writer* reader, std::vector<Json>& binds);
// The same limit on the deletions kept of a per-user resource (" AND ..." or ""): the owner is
// kept there as text; a deletion whose owner is unknown is nobody's.
std::string deletionOwnerCondition(const ResourceSpec& spec, const Writer* reader, std::vector<Json>& binds);
std::string joinConditions(const std::string& where, const std::string& owner);
ResourceSpec parseResourceDefinition(const std::string& name, const Json& definition);
// A key kept as text (tombstones) in the key column's own JSON form.
Json keyValue(const ResourceSpec& spec, const std::string& id);
// True when a record stamped `modified` changed after the whole-second date `since`.
bool changedAfter(double modified, double since);
ServiceError preconditionFailed(const std::string& what, const Json& current);
ServiceError notOwner(const ResourceSpec& spec, const Writer& writer, const std::string& what);
// A change's owner member must name the writer (or be absent): records are not given away.
void checkOwnerMember(const ResourceSpec& spec, const Json& body, const Writer* writer);

}  // namespace service
