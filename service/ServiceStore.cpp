#include "service/ServiceStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "platform/crypto/Random.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Strings.h"
#include "service/ServiceCrypto.h"

namespace service {

ServiceError::ServiceError(int status, std::string code, const std::string& description)
    : std::runtime_error(description), status_(status) {
  body_ = Json{{"error", std::move(code)}, {"error_description", description}};
}

ServiceError::ServiceError(int status, Json body)
    : std::runtime_error(body.value("error_description", std::string("error"))), status_(status), body_(std::move(body)) {}

const ColumnSpec* ResourceSpec::column(const std::string& name) const {
  for (const ColumnSpec& c : columns)
    if (c.name == name) return &c;
  return nullptr;
}

const ColumnSpec& ResourceSpec::keyColumn() const { return *column(key); }

std::string keyText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::floor(d) == d && std::fabs(d) < 9e15) return std::to_string(static_cast<long long>(d));
    return value.dump();
  }
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  return "";
}

// ---------------------------------------------------------------------------------------------
// SQLite statement

// Prepared statements kept per connection by their SQL and handed out again once reset: the
// same few statements serve every request. A statement in use is not handed out twice (a
// nested use of the same SQL prepares another). A connection is used by one thread at a time,
// so its cache's own mutex is never contended; the map of caches changes only when a
// connection opens or closes.
namespace {

struct StatementCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle;
  std::size_t count = 0;
};
constexpr std::size_t kMaxCachedStatements = 512;
std::shared_mutex g_cachesMutex;
std::unordered_map<sqlite3*, std::unique_ptr<StatementCache>> g_caches;

StatementCache* cacheOf(sqlite3* db) {
  std::shared_lock lock(g_cachesMutex);
  auto it = g_caches.find(db);
  return it == g_caches.end() ? nullptr : it->second.get();
}

sqlite3_stmt* takeCached(sqlite3* db, const std::string& sql) {
  StatementCache* cache = cacheOf(db);
  if (!cache) return nullptr;
  std::lock_guard lock(cache->mutex);
  auto it = cache->idle.find(sql);
  if (it == cache->idle.end() || it->second.empty()) return nullptr;
  sqlite3_stmt* stmt = it->second.back();
  it->second.pop_back();
  --cache->count;
  return stmt;
}

// Back into the cache (reset, bindings cleared), or finalised when the connection keeps none.
void giveBack(sqlite3* db, const std::string& sql, sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (StatementCache* cache = cacheOf(db)) {
    std::lock_guard lock(cache->mutex);
    if (cache->count < kMaxCachedStatements) {
      cache->idle[sql].push_back(stmt);
      ++cache->count;
      return;
    }
  }
  sqlite3_finalize(stmt);
}

void keepStatements(sqlite3* db) {
  std::unique_lock lock(g_cachesMutex);
  g_caches[db] = std::make_unique<StatementCache>();
}

// Finalises what the connection's cache holds: before it closes.
void releaseStatements(sqlite3* db) {
  std::unique_lock lock(g_cachesMutex);
  auto cache = g_caches.find(db);
  if (cache == g_caches.end()) return;
  for (auto& [sql, list] : cache->second->idle)
    for (sqlite3_stmt* stmt : list) sqlite3_finalize(stmt);
  g_caches.erase(cache);
}

}  // namespace

struct Statement {
  Statement(sqlite3* db, const std::string& sql) : db(db), sql(sql) {
    stmt = takeCached(db, sql);
    if (stmt) return;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
      std::string message = sqlite3_errmsg(db);
      sqlite3_finalize(stmt);
      stmt = nullptr;
      throw ServiceError(500, "server_error", "database: " + message);
    }
  }
  ~Statement() {
    if (stmt) giveBack(db, sql, stmt);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, const Json& v) {
    int rc;
    if (v.is_null()) rc = sqlite3_bind_null(stmt, index);
    else if (v.is_boolean()) rc = sqlite3_bind_int64(stmt, index, v.get<bool>() ? 1 : 0);
    else if (v.is_number_integer()) rc = sqlite3_bind_int64(stmt, index, v.get<std::int64_t>());
    else if (v.is_number_unsigned()) rc = sqlite3_bind_int64(stmt, index, static_cast<std::int64_t>(v.get<std::uint64_t>()));
    else if (v.is_number_float()) rc = sqlite3_bind_double(stmt, index, v.get<double>());
    else if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      rc = sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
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
};

namespace {

const std::regex kIdentifier("[A-Za-z_][A-Za-z0-9_]*");

bool isIdentifier(const std::string& name) { return name.size() <= 64 && std::regex_match(name, kIdentifier); }

std::string quoted(const std::string& identifier) { return "\"" + identifier + "\""; }
std::string tableName(const ResourceSpec& spec) { return quoted("r_" + spec.name); }

double now() { return platform::Clock::current()->now().timeIntervalSince1970; }

std::optional<ColumnType> columnTypeNamed(const std::string& name) {
  if (name == "text") return ColumnType::Text;
  if (name == "integer") return ColumnType::Integer;
  if (name == "real") return ColumnType::Real;
  if (name == "boolean") return ColumnType::Boolean;
  if (name == "json") return ColumnType::Json;
  return std::nullopt;
}

const char* sqlType(ColumnType type) {
  switch (type) {
    case ColumnType::Integer:
    case ColumnType::Boolean: return "INTEGER";
    case ColumnType::Real: return "REAL";
    default: return "TEXT";
  }
}

ServiceError badValue(const ColumnSpec& column) {
  return ServiceError(400, "invalid_request", "Invalid value for field '" + column.name + "'");
}

std::optional<std::int64_t> parseInteger(const std::string& text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::optional<double> parseReal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A value from a request body in the form stored for the column.
Json storable(const ColumnSpec& column, const Json& v) {
  if (v.is_null()) return nullptr;
  switch (column.type) {
    case ColumnType::Text:
      if (v.is_string()) {
        if (!platform::isValidUTF8(v.get_ref<const std::string&>())) throw badValue(column);
        return v;
      }
      if (v.is_number() || v.is_boolean()) return keyText(v);
      throw badValue(column);
    case ColumnType::Integer:
      if (v.is_number_unsigned()) {
        // A value above the column's range would wrap to a negative number.
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          throw badValue(column);
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
      }
      if (v.is_number_integer()) return v.get<std::int64_t>();
      if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
      if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::floor(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
        throw badValue(column);
      }
      if (v.is_string())
        if (auto i = parseInteger(v.get<std::string>())) return *i;
      throw badValue(column);
    case ColumnType::Real:
      if (v.is_number()) return v.get<double>();
      if (v.is_string())
        if (auto d = parseReal(v.get<std::string>())) return *d;
      throw badValue(column);
    case ColumnType::Boolean:
      if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
      if (v.is_number()) return v.get<double>() != 0 ? 1 : 0;
      if (v.is_string()) {
        std::string s = platform::lowercase(v.get<std::string>());
        if (s == "true" || s == "1" || s == "yes") return 1;
        if (s == "false" || s == "0" || s == "no") return 0;
      }
      throw badValue(column);
    case ColumnType::Json: return v.dump();
  }
  throw badValue(column);
}

// A value written in a query string or a path, in the form stored for the column.
Json fromText(const ColumnSpec& column, const std::string& text) {
  switch (column.type) {
    case ColumnType::Text:
      if (!platform::isValidUTF8(text)) throw badValue(column);
      return text;
    case ColumnType::Integer:
      if (auto i = parseInteger(text)) return *i;
      throw badValue(column);
    case ColumnType::Real:
      if (auto d = parseReal(text)) return *d;
      throw badValue(column);
    case ColumnType::Boolean: return storable(column, Json(text));
    case ColumnType::Json:
      throw ServiceError(400, "invalid_request", "Field '" + column.name + "' cannot be used in a condition");
  }
  throw badValue(column);
}

Json columnValue(const ColumnSpec& column, const Statement& st, int i) {
  if (st.isNull(i)) return nullptr;
  switch (column.type) {
    case ColumnType::Text: return st.text(i);
    case ColumnType::Integer: return st.int64(i);
    case ColumnType::Real: return st.real(i);
    case ColumnType::Boolean: return st.int64(i) != 0;
    case ColumnType::Json: {
      // Stored text is read under the same bounds as request bodies, so no stored value can
      // exhaust the stack or the time of a read; text outside them is answered as it is.
      static const JsonLimits stored{512, 100000, 10000000};
      std::string text = st.text(i);
      auto parsed = parseJson(text, stored);
      return parsed ? std::move(*parsed) : Json(std::move(text));
    }
  }
  return nullptr;
}

std::string selectColumns(const ResourceSpec& spec) {
  std::string sql;
  for (const ColumnSpec& c : spec.columns) sql += (sql.empty() ? "" : ", ") + quoted(c.name);
  return sql;
}

// The condition that limits a read of a per-user resource to the reader's own records ("" when
// the resource has no owner or nobody is named); a reader without an owner value finds nothing.
std::string ownerCondition(const ResourceSpec& spec, const Writer* reader, std::vector<Json>& binds) {
  if (spec.ownerColumn.empty() || !reader) return "";
  const ColumnSpec* column = spec.column(spec.ownerColumn);
  Json value;
  try {
    value = column ? storable(*column, reader->ownerValue(spec)) : Json(nullptr);
  } catch (const ServiceError&) {
    value = nullptr;
  }
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) return "0";
  binds.push_back(value);
  return quoted(spec.ownerColumn) + " = ?";
}

// The same limit on the deletions kept of a per-user resource (" AND ..." or ""): the owner is
// kept there as text; a deletion whose owner is unknown is nobody's.
std::string deletionOwnerCondition(const ResourceSpec& spec, const Writer* reader, std::vector<Json>& binds) {
  if (spec.ownerColumn.empty() || !reader) return "";
  std::string mine = keyText(reader->ownerValue(spec));
  if (mine.empty()) return " AND 0";
  binds.push_back(mine);
  return " AND owner = ?";
}

std::string joinConditions(const std::string& where, const std::string& owner) {
  if (owner.empty()) return where;
  if (where.empty()) return owner;
  return "(" + where + ") AND " + owner;
}

ResourceSpec parseResourceDefinition(const std::string& name, const Json& definition) {
  ResourceSpec spec;
  spec.name = platform::lowercase(name);
  if (!isIdentifier(spec.name)) throw std::invalid_argument("bad resource name: " + name);
  if (!definition.is_object() || !definition.contains("columns") || !definition["columns"].is_object())
    throw std::invalid_argument("resource " + name + " needs a columns object");
  for (const auto& [columnName, type] : definition["columns"].items()) {
    if (!isIdentifier(columnName) || columnName[0] == '_')
      throw std::invalid_argument("bad column name " + columnName + " in " + name);
    ColumnSpec column;
    column.name = columnName;
    std::string typeName = type.is_string() ? type.get<std::string>() : type.value("type", std::string());
    auto t = columnTypeNamed(typeName);
    if (!t) throw std::invalid_argument("bad type of " + columnName + " in " + name);
    column.type = *t;
    if (type.is_object()) column.expand = platform::lowercase(type.value("expand", std::string()));
    spec.columns.push_back(std::move(column));
  }
  spec.key = definition.value("key", std::string("id"));
  const ColumnSpec* key = spec.column(spec.key);
  if (!key || key->type == ColumnType::Json || key->type == ColumnType::Boolean)
    throw std::invalid_argument("resource " + name + " needs a text, integer or real key column");
  if (definition.contains("owner")) {
    const Json& owner = definition["owner"];
    spec.ownerColumn = owner.is_string() ? owner.get<std::string>() : owner.value("column", std::string());
    if (owner.is_object()) spec.ownerClaim = owner.value("claim", std::string("username"));
    const ColumnSpec* column = spec.column(spec.ownerColumn);
    if (!column || column->type == ColumnType::Json || column->type == ColumnType::Boolean ||
        spec.ownerColumn == spec.key || (spec.ownerClaim != "username" && spec.ownerClaim != "user_id"))
      throw std::invalid_argument("resource " + name + " has a bad owner");
  }
  spec.publicRead = definition.value("publicRead", false);
  spec.credentialQuery = definition.value("credentialQuery", false);
  if (definition.contains("users"))
    for (const Json& u : definition["users"]) spec.users.push_back(u.get<std::string>());
  return spec;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

ServiceStore::ServiceStore(const std::string& path, const Json& seedJson) {
  std::string target = path.empty() ? ":memory:" : path;
  if (sqlite3_open_v2(target.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open " + target + ": " + message);
  }
  sqlite3_busy_timeout(db_, 5000);
  keepStatements(db_);
  exec("PRAGMA foreign_keys = ON");
  // A file is written ahead, so that readers go on while a write commits.
  if (!path.empty()) exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL");
  bool fresh;
  {
    Statement st(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '_meta'");
    st.step();
    fresh = st.int64(0) == 0;
  }
  createSchema();
  if (fresh) {
    exec("BEGIN");
    try {
      seed(seedJson);
      exec("COMMIT");
    } catch (...) {
      exec("ROLLBACK");
      releaseStatements(db_);
      sqlite3_close(db_);
      db_ = nullptr;
      throw;
    }
  }
  loadResources();
  exec("DELETE FROM _like_counts;"
       "INSERT INTO _like_counts(resource_id, like_count) SELECT resource_id, count(*) FROM _likes GROUP BY resource_id;");
  if (!path.empty()) openReaders(path);
}

void ServiceStore::openReaders(const std::string& path) {
  const unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
  for (unsigned i = 0; i < count; ++i) {
    sqlite3* reader = nullptr;
    if (sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      sqlite3_close(reader);
      break;  // fewer readers; without any, reads share the writer
    }
    sqlite3_busy_timeout(reader, 5000);
    keepStatements(reader);
    readers_.push_back(reader);
  }
  idleReaders_ = readers_;
}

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

 private:
  const ServiceStore& store_;
  sqlite3* db_ = nullptr;
  std::unique_lock<std::recursive_mutex> lock_;
};

ServiceStore::~ServiceStore() {
  for (sqlite3* reader : readers_) {
    releaseStatements(reader);
    sqlite3_close(reader);
  }
  if (!db_) return;
  releaseStatements(db_);
  sqlite3_close(db_);
}

void ServiceStore::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "unknown";
    sqlite3_free(message);
    throw ServiceError(500, "server_error", "database: " + text);
  }
}

void ServiceStore::createSchema() {
  exec(
      "CREATE TABLE IF NOT EXISTS _meta(key TEXT PRIMARY KEY, value TEXT);"
      "CREATE TABLE IF NOT EXISTS _resources(name TEXT PRIMARY KEY, position INTEGER, definition TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS _users(username TEXT PRIMARY KEY, password_hash TEXT NOT NULL, user_id TEXT,"
      " profile TEXT);"
      "CREATE TABLE IF NOT EXISTS _access_tokens(digest TEXT PRIMARY KEY, token_type TEXT NOT NULL, kid TEXT UNIQUE,"
      " mac_key TEXT, mac_algorithm TEXT, username TEXT, client_id TEXT, session TEXT, refresh_digest TEXT,"
      " expires_at REAL NOT NULL, revoked INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE IF NOT EXISTS _refresh_tokens(digest TEXT PRIMARY KEY, username TEXT, client_id TEXT,"
      " session TEXT, expires_at REAL NOT NULL, used INTEGER NOT NULL DEFAULT 0, revoked INTEGER NOT NULL DEFAULT 0);"
      "CREATE INDEX IF NOT EXISTS _access_tokens_session ON _access_tokens(session);"
      "CREATE INDEX IF NOT EXISTS _access_tokens_username ON _access_tokens(username);"
      "CREATE INDEX IF NOT EXISTS _refresh_tokens_session ON _refresh_tokens(session);"
      "CREATE TABLE IF NOT EXISTS _likes(resource_id TEXT NOT NULL, username TEXT NOT NULL,"
      " UNIQUE(resource_id, username));"
      // The number of likes per resource kept as data, by the pairs' own triggers.
      "CREATE TABLE IF NOT EXISTS _like_counts(resource_id TEXT PRIMARY KEY, like_count INTEGER NOT NULL);"
      "CREATE TRIGGER IF NOT EXISTS _likes_added AFTER INSERT ON _likes BEGIN"
      " INSERT INTO _like_counts(resource_id, like_count) VALUES(new.resource_id, 1)"
      " ON CONFLICT(resource_id) DO UPDATE SET like_count = like_count + 1; END;"
      "CREATE TRIGGER IF NOT EXISTS _likes_removed AFTER DELETE ON _likes BEGIN"
      " UPDATE _like_counts SET like_count = like_count - 1 WHERE resource_id = old.resource_id;"
      " DELETE FROM _like_counts WHERE resource_id = old.resource_id AND like_count <= 0; END;"
      "CREATE TABLE IF NOT EXISTS _sessions(session TEXT PRIMARY KEY, ended INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE IF NOT EXISTS _deleted(resource TEXT NOT NULL, id TEXT NOT NULL, at REAL NOT NULL,"
      " owner TEXT, PRIMARY KEY(resource, id));");
  // Files from before deletions kept their owner: the column is added, and their deletions of
  // per-user records, whose owner is gone with them, are found by nobody.
  bool hasOwner = false;
  {
    Statement st(db_, "SELECT count(*) FROM pragma_table_info('_deleted') WHERE name = 'owner'");
    hasOwner = st.step() && st.int64(0) > 0;
  }
  if (!hasOwner) exec("ALTER TABLE _deleted ADD COLUMN owner TEXT");
}

void ServiceStore::seed(const Json& seedJson) {
  {
    Statement st(db_, "INSERT INTO _meta(key, value) VALUES('seeded', ?)");
    st.bind(1, now());
    st.step();
  }
  if (seedJson.contains("users")) {
    for (const Json& u : seedJson["users"]) {
      std::string username = u.at("username").get<std::string>();
      std::string hash = u.contains("passwordHash") ? u["passwordHash"].get<std::string>()
                                                    : hashPassword(u.at("password").get<std::string>());
      Json profile = Json::object();
      for (const auto& [k, v] : u.items())
        if (k != "password" && k != "passwordHash" && k != "username" && k != "user_id") profile[k] = v;
      Statement st(db_, "INSERT INTO _users(username, password_hash, user_id, profile) VALUES(?, ?, ?, ?)");
      st.bind(1, username);
      st.bind(2, hash);
      st.bind(3, u.contains("user_id") ? Json(u["user_id"].dump()) : Json(nullptr));
      st.bind(4, profile.dump());
      st.step();
    }
  }
  if (seedJson.contains("resources")) {
    double stamp = now();
    for (const auto& [name, definition] : seedJson["resources"].items()) {
      ResourceSpec spec = parseResourceDefinition(name, definition);
      Json stored = definition;
      stored.erase("rows");
      storeResource(spec, stored);
      if (!definition.contains("rows")) continue;
      if (spec.name == kLikesResource) {
        // Like rows are the pairs: {"resource_id", "username"}.
        for (const Json& row : definition["rows"]) {
          Statement st(db_, "INSERT OR IGNORE INTO _likes(resource_id, username) VALUES(?, ?)");
          st.bind(1, row.at("resource_id").get<std::string>());
          st.bind(2, row.at("username").get<std::string>());
          st.step();
        }
        continue;
      }
      for (const Json& row : definition["rows"]) createLocked(spec, row, stamp);
    }
  }
}

Json ServiceStore::likeSummaryIn(sqlite3* db, const std::string& resourceId, const std::string& caller) {
  Statement st(db, "SELECT coalesce((SELECT like_count FROM _like_counts WHERE resource_id = ?1), 0),"
                   " EXISTS(SELECT 1 FROM _likes WHERE resource_id = ?1 AND username = ?2)");
  st.bind(1, resourceId);
  st.bind(2, caller);
  st.step();
  return Json{{"resource_id", resourceId}, {"liked", !caller.empty() && st.int64(1) != 0}, {"like_count", st.int64(0)}};
}

Json ServiceStore::setLike(const std::string& resourceId, const std::string& username, bool add, bool* changed) {
  std::lock_guard lock(mutex_);
  Statement st(db_, add ? "INSERT OR IGNORE INTO _likes(resource_id, username) VALUES(?, ?)"
                        : "DELETE FROM _likes WHERE resource_id = ? AND username = ?");
  st.bind(1, resourceId);
  st.bind(2, username);
  st.step();
  if (changed) *changed = sqlite3_changes(db_) > 0;
  return likeSummaryIn(db_, resourceId, username);
}

Json ServiceStore::likeSummary(const std::string& resourceId, const std::string& caller) {
  Lease lease(*this);
  return likeSummaryIn(lease.db(), resourceId, caller);
}

QueryResult ServiceStore::queryLikes(const ResourceSpec& spec, const ResourceQuery& likesQuery,
                                     const std::string& caller) {
  // One aggregate row per liked resource from the kept counts; "liked" is the caller's.
  static const std::string kAggregates =
      "(SELECT c.resource_id AS resource_id, EXISTS(SELECT 1 FROM _likes l WHERE l.resource_id = c.resource_id"
      " AND l.username = ?) AS liked, c.like_count AS like_count FROM _like_counts c) AS " + tableName(spec);
  return queryFrom(spec, likesQuery, nullptr, kAggregates, {caller.empty() ? Json(nullptr) : Json(caller)});
}

void ServiceStore::storeResource(const ResourceSpec& spec, const Json& definition) {
  std::string ddl = "CREATE TABLE " + tableName(spec) + "(";
  for (const ColumnSpec& c : spec.columns) {
    ddl += quoted(c.name) + " " + sqlType(c.type);
    if (c.name == spec.key) ddl += " PRIMARY KEY";
    ddl += ", ";
  }
  ddl += "\"_modified\" REAL NOT NULL)";
  exec(ddl.c_str());
  exec(("CREATE INDEX " + quoted("r_" + spec.name + "_modified") + " ON " + tableName(spec) + "(\"_modified\")").c_str());
  Statement st(db_, "INSERT INTO _resources(name, position, definition) VALUES(?, (SELECT count(*) FROM _resources), ?)");
  st.bind(1, spec.name);
  st.bind(2, definition.dump());
  st.step();
  resources_.push_back(spec);
}

void ServiceStore::loadResources() {
  resources_.clear();
  Statement st(db_, "SELECT name, definition FROM _resources ORDER BY position");
  while (st.step()) resources_.push_back(parseResourceDefinition(st.text(0), Json::parse(st.text(1))));
}

const ResourceSpec* ServiceStore::resource(const std::string& name) const {
  std::string lower = platform::lowercase(name);
  for (const ResourceSpec& spec : resources_)
    if (spec.name == lower) return &spec;
  return nullptr;
}

std::vector<std::string> ServiceStore::resourceNames() const {
  std::vector<std::string> names;
  for (const ResourceSpec& spec : resources_) names.push_back(spec.name);
  return names;
}

// ---------------------------------------------------------------------------------------------
// Records

Json ServiceStore::rowsToRecords(const ResourceSpec& spec, Statement& st) {
  Json records = Json::array();
  while (st.step()) {
    Json record = Json::object();
    for (std::size_t i = 0; i < spec.columns.size(); ++i)
      record[spec.columns[i].name] = columnValue(spec.columns[i], st, static_cast<int>(i));
    records.push_back(std::move(record));
  }
  return records;
}

std::string ServiceStore::whereClause(const ResourceSpec& spec, const ResourceQuery& query,
                                      std::vector<Json>& binds) const {
  std::string sql;
  for (const QueryCondition& condition : query.conditions) {
    const ColumnSpec* column = spec.column(condition.field);
    if (!column)
      throw ServiceError(400, "invalid_request", "Unknown field '" + condition.field + "' in " + spec.name);
    if (!sql.empty()) sql += condition.orWithPrevious ? " OR " : " AND ";
    std::string c = quoted(column->name);
    auto list = [&](const char* keyword, const char* emptyResult) {
      const std::vector<std::string>& members = condition.values;
      if (members.empty()) return std::string(emptyResult);
      std::string text = c + " " + keyword + " (";
      for (std::size_t i = 0; i < members.size(); ++i) {
        text += i ? ", ?" : "?";
        binds.push_back(fromText(*column, members[i]));
      }
      return text + ")";
    };
    auto compare = [&](const char* op) {
      binds.push_back(fromText(*column, condition.value));
      return c + " " + op + " ?";
    };
    switch (condition.op) {
      case QueryOperator::Equal: sql += compare("="); break;
      case QueryOperator::Less: sql += compare("<"); break;
      case QueryOperator::Greater: sql += compare(">"); break;
      case QueryOperator::LessOrEqual: sql += compare("<="); break;
      case QueryOperator::GreaterOrEqual: sql += compare(">="); break;
      case QueryOperator::NotEqual: sql += compare("!="); break;
      case QueryOperator::In: sql += list("IN", "0"); break;
      case QueryOperator::NotIn: sql += list("NOT IN", "1"); break;
      case QueryOperator::Null: sql += c + (condition.value == "true" ? " IS NULL" : " IS NOT NULL"); break;
      case QueryOperator::Between: {
        const std::vector<std::string>& bounds = condition.values;
        binds.push_back(fromText(*column, bounds.at(0)));
        binds.push_back(fromText(*column, bounds.at(1)));
        sql += c + " BETWEEN ? AND ?";
        break;
      }
      case QueryOperator::Like:
        binds.push_back(condition.value);
        sql += c + " LIKE ?";
        break;
    }
  }
  return sql;
}

QueryResult ServiceStore::query(const ResourceSpec& spec, const ResourceQuery& query, const Writer* reader) {
  return queryFrom(spec, query, reader, tableName(spec), {});
}

// `source` is what the rows are read from (the resource's table, or a query of its own whose
// parameters are `sourceBinds`).
QueryResult ServiceStore::queryFrom(const ResourceSpec& spec, const ResourceQuery& query, const Writer* reader,
                                    const std::string& source, const std::vector<Json>& sourceBinds) {
  std::vector<std::string> selected;
  for (const std::string& path : query.select) {
    std::string top = path.substr(0, path.find('/'));
    if (!spec.column(top)) throw ServiceError(400, "invalid_request", "Unknown field '" + top + "' in $select");
    selected.push_back(top);
  }
  for (const std::string& path : query.expand) {
    std::string top = path.substr(0, path.find('/'));
    const ColumnSpec* column = spec.column(top);
    if (!column || column->expand.empty())
      throw ServiceError(400, "invalid_request", "Field '" + top + "' cannot be expanded");
  }

  QueryResult result;
  {
    Lease lease(*this);
    std::vector<Json> binds = sourceBinds;
    std::string where = whereClause(spec, query, binds);
    where = joinConditions(where, ownerCondition(spec, reader, binds));
    std::string whereSql = where.empty() ? "" : " WHERE " + where;

    std::string order;
    for (const QueryOrder& o : query.orderBy) {
      if (!spec.column(o.field))
        throw ServiceError(400, "invalid_request", "Unknown field '" + o.field + "' in $orderby");
      order += (order.empty() ? " ORDER BY " : ", ") + quoted(o.field) + (o.ascending ? " ASC" : " DESC");
    }
    order += (order.empty() ? " ORDER BY " : ", ") + quoted(spec.key) + " ASC";
    {
      Statement st(lease.db(), "SELECT count(*) FROM " + source + whereSql);
      st.bindAll(binds);
      st.step();
      result.total = st.int64(0);
    }
    std::string sql = "SELECT " + selectColumns(spec) + " FROM " + source + whereSql + order;
    std::vector<Json> pageBinds = binds;
    if (query.limit || query.offset) {
      sql += " LIMIT ? OFFSET ?";
      pageBinds.push_back(query.limit ? *query.limit : -1);
      pageBinds.push_back(query.offset ? *query.offset : 0);
    }
    result.offset = query.offset.value_or(0);
    Statement st(lease.db(), sql);
    st.bindAll(pageBinds);
    result.records = rowsToRecords(spec, st);
  }
  // Expansion outside the lock: a large one must not stop unrelated requests.
  if (!query.expand.empty()) {
    std::vector<Json*> records;
    for (Json& record : result.records) records.push_back(&record);
    std::size_t budget = kMaxExpanded;
    expand(spec, records, query.expand, 0, budget, reader);
  }
  if (!selected.empty()) {
    for (Json& record : result.records) {
      Json trimmed = Json::object();
      for (auto& [k, v] : record.items())
        if (std::find(selected.begin(), selected.end(), k) != selected.end()) trimmed[k] = std::move(v);
      record = std::move(trimmed);
    }
  }
  return result;
}

void ServiceStore::setExpansionHook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  expansionHook_ = std::move(hook);
}

// Replaces the keys at each path with the records they name, level by level: the keys of all
// records are gathered, read in batches (the lock is taken per batch), and put in place.
void ServiceStore::expand(const ResourceSpec& spec, const std::vector<Json*>& records,
                          const std::vector<std::string>& paths, int depth, std::size_t& budget,
                          const Writer* reader) {
  if (depth > 8 || records.empty()) return;
  constexpr std::size_t kBatch = 500;
  for (const std::string& path : paths) {
    std::size_t slash = path.find('/');
    std::string top = path.substr(0, slash);
    std::string rest = slash == std::string::npos ? "" : path.substr(slash + 1);
    const ColumnSpec* column = spec.column(top);
    if (!column || column->expand.empty()) continue;
    const ResourceSpec* target = resource(column->expand);
    if (!target) throw ServiceError(500, "server_error", "Resource '" + column->expand + "' is not defined");

    std::vector<Json*> slots;       // key values to replace
    std::vector<Json*> expanded;    // records expanded by an earlier path: only go deeper
    std::vector<std::string> keys;  // distinct keys, in first-seen order
    std::map<std::string, std::size_t> keyIndex;
    auto collect = [&](Json& value) {
      if (value.is_object()) {
        expanded.push_back(&value);
        return;
      }
      if (value.is_null() || value.is_array()) return;
      if (budget == 0) throw ServiceError(400, "invalid_request", "The expansion is too large");
      --budget;
      slots.push_back(&value);
      std::string key = keyText(value);
      if (keyIndex.emplace(key, keys.size()).second) keys.push_back(key);
    };
    for (Json* record : records) {
      if (!record->is_object() || !record->contains(top)) continue;
      Json& value = (*record)[top];
      if (value.is_array()) {
        for (Json& member : value) collect(member);
      } else {
        collect(value);
      }
    }

    std::vector<std::optional<Json>> found(keys.size());
    const ColumnSpec& keyColumn = target->keyColumn();
    for (std::size_t start = 0; start < keys.size(); start += kBatch) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex_);
        hook = expansionHook_;
      }
      if (hook) hook();
      std::size_t end = std::min(keys.size(), start + kBatch);
      std::vector<Json> binds;
      std::string placeholders;
      for (std::size_t i = start; i < end; ++i) {
        try {
          binds.push_back(fromText(keyColumn, keys[i]));
        } catch (const ServiceError&) {
          continue;  // a key of the wrong form names no record
        }
        placeholders += placeholders.empty() ? "?" : ", ?";
      }
      if (binds.empty()) continue;
      std::string owner = ownerCondition(*target, reader, binds);
      Lease lease(*this);
      Statement st(lease.db(), "SELECT " + selectColumns(*target) + " FROM " + tableName(*target) + " WHERE " +
                            quoted(keyColumn.name) + " IN (" + placeholders + ")" + (owner.empty() ? "" : " AND " + owner));
      st.bindAll(binds);
      for (Json& row : rowsToRecords(*target, st)) {
        auto it = keyIndex.find(keyText(row[target->key]));
        if (it != keyIndex.end()) found[it->second] = std::move(row);
      }
    }
    for (Json* slot : slots) {
      const auto& record = found[keyIndex.at(keyText(*slot))];
      *slot = record ? *record : Json(nullptr);
      if (slot->is_object()) expanded.push_back(slot);
    }
    if (!rest.empty()) expand(*target, expanded, {rest}, depth + 1, budget, reader);
  }
}

std::optional<Json> ServiceStore::readIn(sqlite3* db, const ResourceSpec& spec, const std::string& id) {
  Json key;
  try {
    key = fromText(spec.keyColumn(), id);
  } catch (const ServiceError&) {
    return std::nullopt;  // a key of the wrong form names no record
  }
  Statement st(db, "SELECT " + selectColumns(spec) + " FROM " + tableName(spec) + " WHERE " + quoted(spec.key) + " = ?");
  st.bind(1, key);
  Json records = rowsToRecords(spec, st);
  if (records.empty()) return std::nullopt;
  return std::move(records[0]);
}

std::optional<Json> ServiceStore::read(const ResourceSpec& spec, const std::string& id,
                                       const std::vector<std::string>& paths, const Writer* reader) {
  std::optional<Json> record;
  {
    Lease lease(*this);
    record = readIn(lease.db(), spec, id);
  }
  // Another's record is not found, as if it did not exist.
  if (record && !spec.ownerColumn.empty() && reader) {
    std::vector<Json> owner;
    if (ownerCondition(spec, reader, owner) == "0" || !record->contains(spec.ownerColumn) ||
        keyText((*record)[spec.ownerColumn]) != keyText(owner.front()))
      record.reset();
  }
  if (record && !paths.empty()) {
    std::size_t budget = kMaxExpanded;
    expand(spec, {&*record}, paths, 0, budget, reader);
  }
  return record;
}
std::optional<double> ServiceStore::modifiedAtLocked(const ResourceSpec& spec, const std::string& id) {
  Json key;
  try {
    key = fromText(spec.keyColumn(), id);
  } catch (const ServiceError&) {
    return std::nullopt;
  }
  Statement st(db_, "SELECT \"_modified\" FROM " + tableName(spec) + " WHERE " + quoted(spec.key) + " = ?");
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return st.real(0);
}

namespace {

// A key kept as text (tombstones) in the key column's own JSON form.
Json keyValue(const ResourceSpec& spec, const std::string& id) {
  try {
    return fromText(spec.keyColumn(), id);
  } catch (const ServiceError&) {
    return id;
  }
}

// True when a record stamped `modified` changed after the whole-second date `since`.
bool changedAfter(double modified, double since) { return std::floor(modified) > since; }

ServiceError preconditionFailed(const std::string& what, const Json& current) {
  return ServiceError(412, Json{{"error", "precondition_failed"},
                                {"error_description", what + " was modified after the given date"},
                                {"current", current}});
}

ServiceError notOwner(const ResourceSpec& spec, const Writer& writer, const std::string& what) {
  return ServiceError(401, "access_denied",
                      "User " + writer.username + " is not authorized to access " + spec.name + " " + what);
}

}  // namespace

Json Writer::ownerValue(const ResourceSpec& spec) const {
  return spec.ownerClaim == "user_id" ? userId : Json(username);
}

void ServiceStore::checkOwnerLocked(const ResourceSpec& spec, const std::string& id, const Writer* writer) {
  if (spec.ownerColumn.empty() || !writer) return;
  Json key;
  try {
    key = fromText(spec.keyColumn(), id);
  } catch (const ServiceError&) {
    return;
  }
  Statement st(db_, "SELECT " + quoted(spec.ownerColumn) + " FROM " + tableName(spec) + " WHERE " + quoted(spec.key) +
                        " = ?");
  st.bind(1, key);
  if (!st.step()) return;
  std::string owner = st.isNull(0) ? std::string() : st.text(0);
  std::string mine = keyText(writer->ownerValue(spec));
  if (owner.empty() || mine.empty() || owner != mine) throw notOwner(spec, *writer, id);
}

namespace {

// A change's owner member must name the writer (or be absent): records are not given away.
void checkOwnerMember(const ResourceSpec& spec, const Json& body, const Writer* writer) {
  if (spec.ownerColumn.empty() || !writer || !body.contains(spec.ownerColumn)) return;
  const Json& given = body[spec.ownerColumn];
  if (given.is_null() || keyText(given) != keyText(writer->ownerValue(spec)))
    throw notOwner(spec, *writer, "records of others");
}

}  // namespace

Json ServiceStore::createLocked(const ResourceSpec& spec, const Json& body, double stamp, const Writer* writer) {
  if (!body.is_object()) throw ServiceError(400, "invalid_request", "The body must be a JSON object");
  // A new record is filed under its writer, whatever owner the body names.
  const bool ownedByWriter = !spec.ownerColumn.empty() && writer;
  std::string columns;
  std::string placeholders;
  std::vector<Json> binds;
  Json key = body.contains(spec.key) ? storable(spec.keyColumn(), body[spec.key]) : Json(nullptr);
  if (key.is_null() && spec.keyColumn().type == ColumnType::Text) key = platform::makeUUIDString();
  for (const ColumnSpec& c : spec.columns) {
    if (c.name == spec.key) {
      if (key.is_null()) continue;  // an integer key is assigned by SQLite
      columns += quoted(c.name) + ", ";
      placeholders += "?, ";
      binds.push_back(key);
      continue;
    }
    if (ownedByWriter && c.name == spec.ownerColumn) {
      columns += quoted(c.name) + ", ";
      placeholders += "?, ";
      binds.push_back(storable(c, writer->ownerValue(spec)));
      continue;
    }
    if (!body.contains(c.name)) continue;
    columns += quoted(c.name) + ", ";
    placeholders += "?, ";
    binds.push_back(storable(c, body[c.name]));
  }
  columns += "\"_modified\"";
  placeholders += "?";
  binds.push_back(stamp);
  if (!key.is_null() && modifiedAtLocked(spec, keyText(key)))
    throw ServiceError(409, "conflict", spec.name + " " + keyText(key) + " exists already");
  {
    Statement st(db_, "INSERT INTO " + tableName(spec) + "(" + columns + ") VALUES(" + placeholders + ")");
    st.bindAll(binds);
    st.step();
  }
  std::string id = key.is_null() ? std::to_string(sqlite3_last_insert_rowid(db_)) : keyText(key);
  {
    Statement st(db_, "DELETE FROM _deleted WHERE resource = ? AND id = ?");
    st.bind(1, spec.name);
    st.bind(2, id);
    st.step();
  }
  return *readLocked(spec, id);
}

Json ServiceStore::create(const ResourceSpec& spec, const Json& body, const Writer* writer) {
  std::lock_guard lock(mutex_);
  return createLocked(spec, body, now(), writer);
}

Json ServiceStore::updateLocked(const ResourceSpec& spec, const std::string& id, const Json& body, double stamp) {
  if (!body.is_object()) throw ServiceError(400, "invalid_request", "The body must be a JSON object");
  std::string assignments;
  std::vector<Json> binds;
  for (const auto& [member, value] : body.items()) {
    static const std::string inc = "[inc]";
    bool increment = member.size() > inc.size() && member.compare(member.size() - inc.size(), inc.size(), inc) == 0;
    std::string name = increment ? member.substr(0, member.size() - inc.size()) : member;
    const ColumnSpec* c = spec.column(name);
    if (!c || c->name == spec.key) continue;  // the key stays; unknown members are not stored
    if (increment) {
      if (c->type != ColumnType::Integer && c->type != ColumnType::Real)
        throw ServiceError(400, "invalid_request", "Field '" + name + "' is not a number");
      Json amount = storable(*c, value);
      if (amount.is_null()) throw badValue(*c);
      assignments += quoted(c->name) + " = coalesce(" + quoted(c->name) + ", 0) + ?, ";
      binds.push_back(amount);
    } else {
      assignments += quoted(c->name) + " = ?, ";
      binds.push_back(storable(*c, value));
    }
  }
  assignments += "\"_modified\" = ?";
  binds.push_back(stamp);
  binds.push_back(fromText(spec.keyColumn(), id));
  Statement st(db_, "UPDATE " + tableName(spec) + " SET " + assignments + " WHERE " + quoted(spec.key) + " = ?");
  st.bindAll(binds);
  st.step();
  return *readLocked(spec, id);
}

Json ServiceStore::update(const ResourceSpec& spec, const std::string& id, const Json& body,
                          std::optional<double> notModifiedSince, const Writer* writer) {
  std::lock_guard lock(mutex_);
  auto modified = modifiedAtLocked(spec, id);
  if (!modified) throw ServiceError(404, "not_found", spec.name + " " + id + " does not exist");
  checkOwnerLocked(spec, id, writer);
  if (body.is_object()) checkOwnerMember(spec, body, writer);
  if (notModifiedSince && changedAfter(*modified, *notModifiedSince))
    throw preconditionFailed(spec.name + " " + id, *readLocked(spec, id));
  return updateLocked(spec, id, body, now());
}

Json ServiceStore::upsert(const ResourceSpec& spec, const std::string& id, const Json& body,
                          std::optional<double> notModifiedSince, const Writer* writer) {
  std::lock_guard lock(mutex_);
  if (!body.is_object()) throw ServiceError(400, "invalid_request", "The body must be a JSON object");
  auto modified = modifiedAtLocked(spec, id);
  if (modified) {
    checkOwnerLocked(spec, id, writer);
    checkOwnerMember(spec, body, writer);
    if (notModifiedSince && changedAfter(*modified, *notModifiedSince))
      throw preconditionFailed(spec.name + " " + id, *readLocked(spec, id));
    return updateLocked(spec, id, body, now());
  }
  Json withKey = body;
  withKey[spec.key] = fromText(spec.keyColumn(), id);
  return createLocked(spec, withKey, now(), writer);
}

void ServiceStore::removeLocked(const ResourceSpec& spec, const std::string& id, double stamp) {
  // The deletion keeps the record's owner: only the owner learns of it.
  Json owner = nullptr;
  if (!spec.ownerColumn.empty()) {
    Statement st(db_, "SELECT " + quoted(spec.ownerColumn) + " FROM " + tableName(spec) + " WHERE " +
                          quoted(spec.key) + " = ?");
    st.bind(1, fromText(spec.keyColumn(), id));
    if (st.step() && !st.isNull(0)) owner = st.text(0);
  }
  {
    Statement st(db_, "DELETE FROM " + tableName(spec) + " WHERE " + quoted(spec.key) + " = ?");
    st.bind(1, fromText(spec.keyColumn(), id));
    st.step();
  }
  Statement st(db_, "INSERT OR REPLACE INTO _deleted(resource, id, at, owner) VALUES(?, ?, ?, ?)");
  st.bindAll({spec.name, id, stamp, owner});
  st.step();
}

Json ServiceStore::remove(const ResourceSpec& spec, const std::string& id, std::optional<double> notModifiedSince,
                          const Writer* writer) {
  std::lock_guard lock(mutex_);
  auto record = readLocked(spec, id);
  if (!record) throw ServiceError(404, "not_found", spec.name + " " + id + " does not exist");
  checkOwnerLocked(spec, id, writer);
  if (notModifiedSince && changedAfter(*modifiedAtLocked(spec, id), *notModifiedSince))
    throw preconditionFailed(spec.name + " " + id, *record);
  removeLocked(spec, id, now());
  return *record;
}

SyncAnswer ServiceStore::synchronize(const ResourceSpec& spec, const Json& changeSet, std::optional<double> since,
                                     const ResourceQuery& filter, const Writer* writer) {
  std::lock_guard lock(mutex_);
  if (!changeSet.is_object()) throw ServiceError(400, "invalid_request", "The change set must be a JSON object");
  Json updates = changeSet.value("createOrUpdate", Json::array());
  Json deletes = changeSet.value("delete", Json::array());
  if (!updates.is_array() || !deletes.is_array())
    throw ServiceError(400, "invalid_request", "\"createOrUpdate\" and \"delete\" must be arrays");

  // The keys the client sends, as text.
  std::vector<std::pair<std::string, const Json*>> sentRecords;
  for (const Json& record : updates) {
    if (!record.is_object()) throw ServiceError(400, "invalid_request", "\"createOrUpdate\" holds objects only");
    sentRecords.emplace_back(record.contains(spec.key) ? keyText(record[spec.key]) : std::string(), &record);
  }
  std::vector<std::string> sentDeletes;
  for (const Json& entry : deletes) {
    std::string id = entry.is_object() ? keyText(entry.value(spec.key, Json(nullptr))) : keyText(entry);
    if (id.empty()) throw ServiceError(400, "invalid_request", "A \"delete\" entry names no key");
    sentDeletes.push_back(id);
  }
  std::set<std::string> sentKeys(sentDeletes.begin(), sentDeletes.end());
  for (const auto& [id, record] : sentRecords)
    if (!id.empty()) sentKeys.insert(id);
  // On per-user resources the whole set is refused when it touches a record of another owner.
  for (const std::string& id : sentKeys) checkOwnerLocked(spec, id, writer);
  for (const auto& [id, record] : sentRecords)
    if (!id.empty() && modifiedAtLocked(spec, id)) checkOwnerMember(spec, *record, writer);

  // Conflicts: what the client changes was changed here after its last synchronisation.
  if (since) {
    Json conflicting = Json::array();
    Json conflictingDeletes = Json::array();
    for (const std::string& id : sentKeys) {
      if (auto modified = modifiedAtLocked(spec, id)) {
        if (changedAfter(*modified, *since)) conflicting.push_back(*readLocked(spec, id));
      } else {
        std::vector<Json> binds{spec.name, id};
        std::string owner = deletionOwnerCondition(spec, writer, binds);
        Statement st(db_, "SELECT at FROM _deleted WHERE resource = ? AND id = ?" + owner);
        st.bindAll(binds);
        if (st.step() && changedAfter(st.real(0), *since)) conflictingDeletes.push_back(keyValue(spec, id));
      }
    }
    if (!conflicting.empty() || !conflictingDeletes.empty())
      throw ServiceError(409, Json{{"error", "conflict"},
                                   {"error_description", "Records were changed on the service since the last synchronisation"},
                                   {"createOrUpdate", conflicting},
                                   {"delete", conflictingDeletes}});
  }

  // The service's own changes since then, before the client's are applied. The client asks
  // for them as "lastmoddate" conditions, read here as the service's own change stamp of
  // records and deletions alike (a "lastmoddate" column the client writes says nothing of
  // changes made on the service).
  SyncAnswer answer;
  {
    ResourceQuery rest = filter;
    std::string stampError;
    auto taken = takeStampConditions(rest, "lastmoddate", &stampError);
    if (!taken) throw ServiceError(400, "invalid_request", stampError);
    const std::vector<StampCondition> stamps = std::move(*taken);
    std::vector<Json> stampBinds;
    if (since) stampBinds.push_back(*since);
    for (const StampCondition& stamp : stamps) stampBinds.push_back(stamp.seconds);
    // Records carry their change stamp in "_modified", deletions in "at".
    auto stampSql = [&](const std::string& column) {
      std::string text = since ? " AND " + column + " >= ?" : "";
      for (const StampCondition& stamp : stamps) text += " AND " + column + " " + stamp.sqlOperator + " ?";
      return text;
    };
    std::vector<Json> binds;
    std::string where = whereClause(spec, rest, binds);
    // The changes of others' records are not the caller's to see.
    std::string owner = ownerCondition(spec, writer, binds);
    std::string sql = "SELECT " + selectColumns(spec) + " FROM " + tableName(spec) + " WHERE 1" +
                      stampSql("\"_modified\"");
    if (!where.empty()) sql += " AND (" + where + ")";
    if (!owner.empty()) sql += " AND " + owner;
    binds.insert(binds.begin(), stampBinds.begin(), stampBinds.end());
    sql += " ORDER BY " + quoted(spec.key);
    Statement st(db_, sql);
    st.bindAll(binds);
    for (Json& record : rowsToRecords(spec, st))
      if (!sentKeys.count(keyText(record[spec.key]))) answer.createOrUpdate.push_back(std::move(record));
    // Deletions of others' records are not the caller's to see either.
    std::vector<Json> deletedBinds{spec.name};
    deletedBinds.insert(deletedBinds.end(), stampBinds.begin(), stampBinds.end());
    std::string deletedOwner = deletionOwnerCondition(spec, writer, deletedBinds);
    Statement del(db_, "SELECT id FROM _deleted WHERE resource = ?" + stampSql("at") + deletedOwner + " ORDER BY at");
    del.bindAll(deletedBinds);
    while (del.step()) {
      std::string id = del.text(0);
      if (sentKeys.count(id)) continue;
      answer.deleted.push_back(keyValue(spec, id));
    }
  }

  exec("SAVEPOINT sync");
  try {
    double stamp = now();
    for (const auto& [id, record] : sentRecords) {
      if (!id.empty() && modifiedAtLocked(spec, id)) updateLocked(spec, id, *record, stamp);
      else createLocked(spec, *record, stamp, writer);
    }
    for (const std::string& id : sentDeletes)
      if (modifiedAtLocked(spec, id)) removeLocked(spec, id, stamp);
    exec("RELEASE sync");
  } catch (...) {
    exec("ROLLBACK TO sync");
    exec("RELEASE sync");
    throw;
  }
  return answer;
}

// ---------------------------------------------------------------------------------------------
// Users

std::optional<UserRecord> ServiceStore::user(const std::string& username) const {
  {
    std::shared_lock cached(cacheMutex_);
    if (auto it = userCache_.find(username); it != userCache_.end()) return it->second;
  }
  std::lock_guard lock(mutex_);
  Statement st(db_, "SELECT username, password_hash, user_id, profile FROM _users WHERE username = ?");
  st.bind(1, username);
  if (!st.step()) return std::nullopt;
  UserRecord u;
  u.username = st.text(0);
  u.passwordHash = st.text(1);
  u.userId = st.isNull(2) ? Json(nullptr) : Json::parse(st.text(2), nullptr, false);
  u.profile = st.isNull(3) ? Json::object() : Json::parse(st.text(3), nullptr, false);
  std::unique_lock cached(cacheMutex_);
  userCache_[username] = u;
  return u;
}

void ServiceStore::setPasswordHash(const std::string& username, const std::string& hash) {
  std::lock_guard lock(mutex_);
  Statement st(db_, "UPDATE _users SET password_hash = ? WHERE username = ?");
  st.bind(1, hash);
  st.bind(2, username);
  st.step();
  std::unique_lock cached(cacheMutex_);
  userCache_.erase(username);
}

// ---------------------------------------------------------------------------------------------
// Tokens

namespace {
Json orNull(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

constexpr std::size_t kMaxCachedTokens = 100000;

constexpr const char* kAccessColumns =
    "digest, token_type, kid, mac_key, mac_algorithm, username, client_id, session, refresh_digest, expires_at, revoked";

AccessTokenRecord accessFromRow(const Statement& st) {
  AccessTokenRecord t;
  t.digest = st.text(0);
  t.tokenType = st.text(1);
  t.kid = st.text(2);
  t.macKey = st.text(3);
  t.macAlgorithm = st.text(4);
  t.username = st.text(5);
  t.clientId = st.text(6);
  t.session = st.text(7);
  t.refreshDigest = st.text(8);
  t.expiresAt = st.real(9);
  t.revoked = st.int64(10) != 0;
  return t;
}
}  // namespace

void ServiceStore::insertAccessToken(const AccessTokenRecord& t) {
  std::lock_guard lock(mutex_);
  Statement st(db_, std::string("INSERT INTO _access_tokens(") + kAccessColumns + ") VALUES(?,?,?,?,?,?,?,?,?,?,?)");
  st.bindAll({t.digest, t.tokenType, orNull(t.kid), orNull(t.macKey), orNull(t.macAlgorithm), orNull(t.username),
              orNull(t.clientId), orNull(t.session), orNull(t.refreshDigest), t.expiresAt, t.revoked ? 1 : 0});
  st.step();
  if (!t.session.empty()) {
    Statement s(db_, "INSERT OR IGNORE INTO _sessions(session) VALUES(?)");
    s.bind(1, t.session);
    s.step();
    std::unique_lock cached(cacheMutex_);
    sessionCache_.erase(t.session);
  }
}

std::optional<AccessTokenRecord> ServiceStore::accessTokenByDigest(const std::string& digest) const {
  {
    std::shared_lock cached(cacheMutex_);
    if (auto it = tokenCache_.find(digest); it != tokenCache_.end()) return it->second;
  }
  std::lock_guard lock(mutex_);
  Statement st(db_, std::string("SELECT ") + kAccessColumns + " FROM _access_tokens WHERE digest = ?");
  st.bind(1, digest);
  if (!st.step()) return std::nullopt;
  AccessTokenRecord token = accessFromRow(st);
  if (tokenCache_.size() >= kMaxCachedTokens) forgetCachedTokensLocked();
  std::unique_lock cached(cacheMutex_);
  tokenCache_.emplace(digest, token);
  return token;
}

std::optional<AccessTokenRecord> ServiceStore::accessTokenByKid(const std::string& kid) const {
  {
    std::shared_lock cached(cacheMutex_);
    if (auto it = kidCache_.find(kid); it != kidCache_.end())
      if (auto token = tokenCache_.find(it->second); token != tokenCache_.end()) return token->second;
  }
  std::lock_guard lock(mutex_);
  Statement st(db_, std::string("SELECT ") + kAccessColumns + " FROM _access_tokens WHERE kid = ?");
  st.bind(1, kid);
  if (!st.step()) return std::nullopt;
  AccessTokenRecord token = accessFromRow(st);
  if (tokenCache_.size() >= kMaxCachedTokens || kidCache_.size() >= kMaxCachedTokens) forgetCachedTokensLocked();
  std::unique_lock cached(cacheMutex_);
  tokenCache_.emplace(token.digest, token);
  kidCache_.emplace(kid, token.digest);
  return token;
}

void ServiceStore::insertRefreshToken(const RefreshTokenRecord& t) {
  std::lock_guard lock(mutex_);
  Statement st(db_,
               "INSERT INTO _refresh_tokens(digest, username, client_id, session, expires_at, used, revoked)"
               " VALUES(?,?,?,?,?,?,?)");
  st.bindAll({t.digest, orNull(t.username), orNull(t.clientId), orNull(t.session), t.expiresAt, t.used ? 1 : 0,
              t.revoked ? 1 : 0});
  st.step();
}

std::optional<RefreshTokenRecord> ServiceStore::refreshTokenByDigest(const std::string& digest) const {
  std::lock_guard lock(mutex_);
  Statement st(db_,
               "SELECT digest, username, client_id, session, expires_at, used, revoked FROM _refresh_tokens"
               " WHERE digest = ?");
  st.bind(1, digest);
  if (!st.step()) return std::nullopt;
  RefreshTokenRecord t;
  t.digest = st.text(0);
  t.username = st.text(1);
  t.clientId = st.text(2);
  t.session = st.text(3);
  t.expiresAt = st.real(4);
  t.used = st.int64(5) != 0;
  t.revoked = st.int64(6) != 0;
  return t;
}

bool ServiceStore::consumeRefreshToken(const std::string& digest) {
  std::lock_guard lock(mutex_);
  Statement st(db_, "UPDATE _refresh_tokens SET used = 1 WHERE digest = ? AND used = 0 AND revoked = 0");
  st.bind(1, digest);
  st.step();
  return sqlite3_changes(db_) == 1;
}

bool ServiceStore::revokeToken(const std::string& digest) {
  std::lock_guard lock(mutex_);
  forgetCachedTokensLocked();
  bool known = false;
  std::string refresh;
  std::string session;
  {
    Statement st(db_, "SELECT refresh_digest, session FROM _access_tokens WHERE digest = ?");
    st.bind(1, digest);
    if (st.step()) {
      known = true;
      refresh = st.text(0);
      session = st.text(1);
    }
  }
  if (!known) {
    Statement st(db_, "SELECT digest, session FROM _refresh_tokens WHERE digest = ?");
    st.bind(1, digest);
    if (!st.step()) return false;
    refresh = digest;
    session = st.text(1);
  }
  if (!session.empty()) {
    // Every token of the login: those refreshed before are as good as this one.
    revokeSessionLocked(session);
    return true;
  }
  {
    Statement st(db_, "UPDATE _access_tokens SET revoked = 1 WHERE digest = ? OR (refresh_digest = ? AND ? != '')");
    st.bindAll({digest, refresh, refresh});
    st.step();
  }
  if (!refresh.empty()) {
    Statement st(db_, "UPDATE _refresh_tokens SET revoked = 1 WHERE digest = ?");
    st.bind(1, refresh);
    st.step();
  }
  return true;
}

std::optional<std::string> ServiceStore::tokenClientId(const std::string& digest) const {
  std::lock_guard lock(mutex_);
  for (const char* sql : {"SELECT client_id FROM _access_tokens WHERE digest = ?",
                          "SELECT client_id FROM _refresh_tokens WHERE digest = ?"}) {
    Statement st(db_, sql);
    st.bind(1, digest);
    if (st.step()) return st.text(0);
  }
  return std::nullopt;
}

void ServiceStore::expireAllAccessTokens(double at) {
  std::lock_guard lock(mutex_);
  forgetCachedTokensLocked();
  Statement st(db_, "UPDATE _access_tokens SET expires_at = ? WHERE expires_at > ?");
  st.bindAll({at, at});
  st.step();
}

void ServiceStore::revokeAllRefreshTokens() {
  std::lock_guard lock(mutex_);
  forgetCachedTokensLocked();
  exec("UPDATE _refresh_tokens SET revoked = 1");
}

void ServiceStore::revokeSessionLocked(const std::string& session) {
  forgetCachedTokensLocked();
  for (const char* sql : {"UPDATE _access_tokens SET revoked = 1 WHERE session = ?",
                          "UPDATE _refresh_tokens SET revoked = 1 WHERE session = ?"}) {
    Statement st(db_, sql);
    st.bind(1, session);
    st.step();
  }
}

void ServiceStore::endSession(const std::string& session) {
  std::lock_guard lock(mutex_);
  Statement st(db_, "UPDATE _sessions SET ended = 1 WHERE session = ?");
  st.bind(1, session);
  st.step();
  {
    std::unique_lock cached(cacheMutex_);
    sessionCache_.erase(session);
  }
  revokeSessionLocked(session);
}

void ServiceStore::revokeUserTokens(const std::string& username) {
  std::lock_guard lock(mutex_);
  forgetCachedTokensLocked();
  for (const char* sql : {"UPDATE _access_tokens SET revoked = 1 WHERE username = ?",
                          "UPDATE _refresh_tokens SET revoked = 1 WHERE username = ?"}) {
    Statement st(db_, sql);
    st.bind(1, username);
    st.step();
  }
}

long long ServiceStore::accessTokenCount() const {
  std::lock_guard lock(mutex_);
  Statement st(db_, "SELECT count(*) FROM _access_tokens");
  st.step();
  return st.int64(0);
}

bool ServiceStore::sessionActive(const std::string& session) const {
  {
    std::shared_lock cached(cacheMutex_);
    if (auto it = sessionCache_.find(session); it != sessionCache_.end()) return it->second;
  }
  std::lock_guard lock(mutex_);
  Statement st(db_, "SELECT ended FROM _sessions WHERE session = ?");
  st.bind(1, session);
  bool active = st.step() && st.int64(0) == 0;
  std::unique_lock cached(cacheMutex_);
  if (sessionCache_.size() >= kMaxCachedTokens) sessionCache_.clear();
  sessionCache_[session] = active;
  return active;
}

}  // namespace service
