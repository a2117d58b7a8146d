/*
 * Opens the service's SQLite database (a file, or memory for an empty path), creates and migrates
 * its schema, seeds a new database from JSON in one transaction, then loads the resource
 * definitions and builds their indexes. The constructor's order matters: freshness is checked
 * before createSchema makes `_meta`, and resources load only after seeding. For a file, it opens a
 * pool of read-only connections and maps the write-ahead log's index, whose header shows commits
 * made by any connection. ServiceError carries the HTTP status and JSON body of a refusal, and
 * keyText turns a JSON key into path text.
 */
#include "service/ServiceStore.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/foundation/Strings.h"
#include "service/ServiceCrypto.h"
#include "service/StoreInternals.h"

namespace service {

// The body pairs the code with the description, and what() gives the description alone.
ServiceError::ServiceError(int status, std::string code, const std::string& description)
    : std::runtime_error(description), status_(status) {
  body_ = Json{{"error", std::move(code)}, {"error_description", description}};
}

// what() takes the body's "error_description", or "error" when the body has none.
ServiceError::ServiceError(int status, Json body)
    : std::runtime_error(body.value("error_description", std::string("error"))),
      status_(status),
      body_(std::move(body)) {}

// A linear search by exact name; nullptr when no column has that name.
const ColumnSpec* ResourceSpec::column(const std::string& name) const {
  for (const ColumnSpec& c : columns)
    if (c.name == name) return &c;
  return nullptr;
}

// Dereferences what column() finds, so the spec's key must name one of its columns.
const ColumnSpec& ResourceSpec::keyColumn() const { return *column(key); }

// Strings stay as they are and integers take their JSON text. Whole floats are written as integers
// (42.0 gives "42", 1.5 gives "1.5"), booleans give "1" or "0", and null, arrays and objects give
// "".
std::string keyText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  if (value.is_number_float()) {
    double d = value.get<double>();
    // The bound keeps d below 2^53, where a double holds every integer exactly, so the cast loses
    // nothing.
    if (std::floor(d) == d && std::fabs(d) < 9e15) return std::to_string(static_cast<long long>(d));
    return value.dump();
  }
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  return "";
}

ServiceStore::ServiceStore(const std::string& path, const Json& seedJson) {
  std::string target = path.empty() ? ":memory:" : path;
  // FULLMUTEX makes SQLite serialize calls on the writer connection as well.
  if (sqlite3_open_v2(target.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // A failed open can still leave a handle that carries the error message; a null handle means
    // SQLite could not allocate one.
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open " + target + ": " + message);
  }
  // Waits up to 5000 ms for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(db_, 5000);
  keepStatements(db_);
  addFunctions(db_);
  exec("PRAGMA foreign_keys = ON");
  // A file is written ahead, so that readers go on while a write commits.
  if (!path.empty()) exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL");
  bool fresh;
  {
    // Must run before createSchema, which creates `_meta`: a missing table is what marks a
    // database that has never been seeded.
    Statement st(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '_meta'");
    st.step();
    fresh = st.int64(0) == 0;
  }
  createSchema();
  // A throwing constructor never runs the destructor, so a failed seed rolls back and closes the
  // connection itself before rethrowing.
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
  // Runs for fresh and existing files alike, so the definitions always come from `_resources`, not
  // from the seed.
  loadResources();
  dropEndedLogins();
  // Rebuilt from the pairs at every open, so the counts start equal to `_likes`; from then on the
  // triggers keep them in step.
  exec(
      "DELETE FROM _like_counts;"
      "INSERT INTO _like_counts(resource_id, like_count) SELECT resource_id, count(*) FROM _likes GROUP BY "
      "resource_id;");
  // Readers exist only for a file, because an in-memory database belongs to the one connection
  // that opened it.
  if (!path.empty()) openReaders(path);
}

void ServiceStore::openReaders(const std::string& path) {
  // Hardware threads, clamped to 2 to 16: an unknown count (0) gives 2, and 32 threads give 16.
  const unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
  for (unsigned i = 0; i < count; ++i) {
    sqlite3* reader = nullptr;
    // NOMUTEX: a reader is used only by the holder of its lease, one at a time.
    if (sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      sqlite3_close(reader);
      break;  // fewer readers; without any, reads share the writer
    }
    sqlite3_busy_timeout(reader, 5000);
    // The schema is read now rather than by the first request each reader serves.
    sqlite3_exec(reader, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
    keepStatements(reader);
    addFunctions(reader);
    sqlite3_stmt* version = nullptr;
    if (sqlite3_prepare_v2(reader, "PRAGMA data_version", -1, &version, nullptr) != SQLITE_OK) {
      sqlite3_finalize(version);
      version = nullptr;
    }
    // The entry is made even when the prepare fails; its statement is then null.
    ReaderVersion& state = readerVersions_[reader];
    state.statement = version;
    // What it sees now is where its first read starts from.
    if (version && sqlite3_step(version) == SQLITE_ROW) state.seen = sqlite3_column_int64(version, 0);
    // Reset so the same statement can be stepped again later.
    if (version) sqlite3_reset(version);
    readers_.push_back(reader);
  }
  // Every reader starts idle.
  idleReaders_ = readers_;
  if (!readers_.empty()) watchLogIndex(path);
}

namespace {
// The write-ahead log's index: two copies of its header, each written in turn by a commit (the
// second first), then the checkpoint's; the header starts with the index's format version and
// has its "initialised" flag at byte 12.
constexpr std::size_t kLogIndexMapped = 136;
constexpr std::uint32_t kLogIndexVersion = 3007000;
// Read when a store is opened, so changing it affects only stores opened afterwards.
std::atomic<bool> g_watchLogIndexes{true};
}  // namespace

void ServiceStore::watchLogIndexes(bool watch) { g_watchLogIndexes = watch; }

// Maps the first kLogIndexMapped bytes of "<path>-shm" shared and read-only, so commits by other
// connections show in the mapping. The mapping is kept only when the header's copies agree, its
// version is kLogIndexVersion and its initialised byte is 1; otherwise keptGeneration falls back
// to each reader's data version.
void ServiceStore::watchLogIndex(const std::string& path) {
  if (!g_watchLogIndexes) return;
  const int fd = ::open((path + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  void* map = MAP_FAILED;
  // A file shorter than the mapped size is not mapped at all.
  if (::fstat(fd, &info) == 0 && info.st_size >= static_cast<off_t>(kLogIndexMapped))
    map = ::mmap(nullptr, kLogIndexMapped, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return;
  logIndex_ = static_cast<const unsigned char*>(map);
  std::array<unsigned char, kLogHeaderBytes> header{};
  std::uint32_t version = 0;
  // When the two copies differ because a commit is writing them, version stays 0 and the mapping
  // is dropped too.
  if (logHeader(header)) std::memcpy(&version, header.data(), sizeof version);
  if (version != kLogIndexVersion || header[12] != 1) {
    ::munmap(map, kLogIndexMapped);
    logIndex_ = nullptr;
    return;
  }
  std::unique_lock lock(keptMutex_);
  // The header seen now is what later reads compare against to notice the next commit.
  logSeen_ = header;
}

// The 48 bytes are read as 6 words through a volatile pointer, so each read reaches the shared
// mapping: first the copy at offset 0, then the one at 48. The fences keep the second copy from
// being read before the first. `out` gets the first copy even when the copies differ, and the
// answer is true only when they match.
bool ServiceStore::logHeader(std::array<unsigned char, kLogHeaderBytes>& out) const {
  // Read as SQLite's readers read it: the first copy, then the second, and only a match counts.
  constexpr std::size_t kWords = kLogHeaderBytes / 8;
  const volatile auto* words = reinterpret_cast<const volatile std::uint64_t*>(logIndex_);
  std::uint64_t first[kWords], second[kWords];
  for (std::size_t i = 0; i < kWords; ++i) first[i] = words[i];
  std::atomic_thread_fence(std::memory_order_acquire);
  for (std::size_t i = 0; i < kWords; ++i) second[i] = words[kWords + i];
  std::atomic_thread_fence(std::memory_order_acquire);
  std::memcpy(out.data(), first, kLogHeaderBytes);
  return std::memcmp(first, second, kLogHeaderBytes) == 0;
}

// A new generation and an empty map, because kept list texts were written with the old origin in
// place of "{origin}".
void ServiceStore::setOrigin(std::string origin) {
  std::unique_lock lock(keptMutex_);
  origin_ = std::move(origin);
  ++keptGeneration_;
  kept_.clear();
  keptBytes_ = 0;
}

// Takes the largest current statement memory over the readers and the writer; the high-water mark
// is ignored and not reset.
std::size_t ServiceStore::largestStatementMemory() const {
  std::vector<sqlite3*> connections = readers_;
  connections.push_back(db_);
  std::size_t largest = 0;
  for (sqlite3* db : connections) {
    int used = 0;
    int highwater = 0;
    sqlite3_db_status(db, SQLITE_DBSTATUS_STMT_USED, &used, &highwater, 0);
    largest = std::max(largest, static_cast<std::size_t>(used));
  }
  return largest;
}

// Each reader's data-version statement is finalized before its other statements are released and
// the connection is closed.
ServiceStore::~ServiceStore() {
  if (logIndex_) ::munmap(const_cast<unsigned char*>(logIndex_), kLogIndexMapped);
  for (sqlite3* reader : readers_) {
    sqlite3_finalize(readerVersions_[reader].statement);
    releaseStatements(reader);
    sqlite3_close(reader);
  }
  if (!db_) return;
  releaseStatements(db_);
  sqlite3_close(db_);
}

// sqlite3_exec may run several semicolon-separated statements. Its error text is copied before
// sqlite3_free, then thrown as a 500 "server_error".
void ServiceStore::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "unknown";
    sqlite3_free(message);
    throw ServiceError(500, "server_error", "database: " + text);
  }
}

// Every CREATE uses IF NOT EXISTS, so this runs on each open. The later steps bring older files up
// to date: they add the session expiry, add the deletion owner, and rebuild `_deleted` keyed by
// owner.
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
      "CREATE TABLE IF NOT EXISTS _sessions(session TEXT PRIMARY KEY, ended INTEGER NOT NULL DEFAULT 0,"
      " expires_at REAL);"
      "CREATE TABLE IF NOT EXISTS _deleted(resource TEXT NOT NULL, id TEXT NOT NULL, at REAL NOT NULL,"
      " owner TEXT NOT NULL DEFAULT '', PRIMARY KEY(resource, id, owner));");
  // A session's expiry (that of its last token) was not kept before: its column is added, filled in
  // at open (dropEndedLogins).
  bool hasExpiry = false;
  {
    Statement st(db_, "SELECT count(*) FROM pragma_table_info('_sessions') WHERE name = 'expires_at'");
    hasExpiry = st.step() && st.int64(0) > 0;
  }
  if (!hasExpiry) exec("ALTER TABLE _sessions ADD COLUMN expires_at REAL");
  exec(
      "CREATE INDEX IF NOT EXISTS _sessions_expiry ON _sessions(expires_at);"
      "CREATE INDEX IF NOT EXISTS _access_tokens_expiry ON _access_tokens(expires_at);");
  // Files from before deletions kept their owner: the column is added, and their deletions of
  // per-user records, whose owner is gone with them, are found by nobody.
  bool hasOwner = false;
  {
    Statement st(db_, "SELECT count(*) FROM pragma_table_info('_deleted') WHERE name = 'owner'");
    hasOwner = st.step() && st.int64(0) > 0;
  }
  if (!hasOwner) exec("ALTER TABLE _deleted ADD COLUMN owner TEXT");
  // One deletion per id and owner: an id another owner takes up again does not replace the first
  // owner's deletion. Files that kept one per id are rebuilt so (nobody's deletions keep "").
  bool ownerKeyed = false;
  {
    // The pk value is nonzero only for a column in the primary key. A table created above gives 3
    // for owner and returns here; an owner column added by ALTER gives 0, which leads to the
    // rebuild.
    Statement st(db_, "SELECT pk FROM pragma_table_info('_deleted') WHERE name = 'owner'");
    ownerKeyed = st.step() && st.int64(0) > 0;
  }
  if (ownerKeyed) return;
  // A savepoint also works inside an open transaction. On failure the rebuild is undone and
  // released, leaving the old table in place.
  exec("SAVEPOINT deleted_by_owner");
  try {
    exec(
        "CREATE TABLE _deleted_by_owner(resource TEXT NOT NULL, id TEXT NOT NULL, at REAL NOT NULL,"
        " owner TEXT NOT NULL DEFAULT '', PRIMARY KEY(resource, id, owner));"
        "INSERT OR REPLACE INTO _deleted_by_owner(resource, id, at, owner)"
        " SELECT resource, id, at, coalesce(owner, '') FROM _deleted;"
        "DROP TABLE _deleted;"
        "ALTER TABLE _deleted_by_owner RENAME TO _deleted;");
  } catch (...) {
    exec("ROLLBACK TO deleted_by_owner; RELEASE deleted_by_owner");
    throw;
  }
  exec("RELEASE deleted_by_owner");
}

// Runs inside the constructor's transaction, so any throw here rolls back every insert.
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
      // user_id is stored as its JSON text (7 becomes "7", "a" becomes "\"a\""), or as NULL when
      // absent.
      st.bind(3, u.contains("user_id") ? Json(u["user_id"].dump()) : Json(nullptr));
      st.bind(4, profile.dump());
      st.step();
    }
  }
  if (seedJson.contains("resources")) {
    // One timestamp for every seeded row.
    double stamp = now();
    for (const auto& [name, definition] : seedJson["resources"].items()) {
      ResourceSpec spec = parseResourceDefinition(name, definition);
      Json stored = definition;
      // The definition is stored without its rows; only the rows become table data.
      stored.erase("rows");
      storeResource(spec, stored);
      if (!definition.contains("rows")) continue;
      // The likes resource keeps its rows as pairs in `_likes`; repeated pairs are ignored, and
      // the triggers count the rest.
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

// Makes the resource's table with its key column as PRIMARY KEY and a `_modified` REAL column,
// plus an index on `_modified`. The plain CREATE TABLE fails on a name already taken, and that
// throw rolls back the seed.
void ServiceStore::storeResource(const ResourceSpec& spec, const Json& definition) {
  std::string ddl = "CREATE TABLE " + tableName(spec) + "(";
  for (const ColumnSpec& c : spec.columns) {
    ddl += quoted(c.name) + " " + sqlType(c.type);
    if (c.name == spec.key) ddl += " PRIMARY KEY";
    ddl += ", ";
  }
  ddl += "\"_modified\" REAL NOT NULL)";
  exec(ddl.c_str());
  exec(("CREATE INDEX " + quoted("r_" + spec.name + "_modified") + " ON " + tableName(spec) + "(\"_modified\")")
           .c_str());
  Statement st(db_,
               "INSERT INTO _resources(name, position, definition) VALUES(?, (SELECT count(*) FROM _resources), ?)");
  st.bind(1, spec.name);
  st.bind(2, definition.dump());
  st.step();
  resources_.push_back(spec);
}

void ServiceStore::loadResources() {
  // Replaces the list with the stored definitions in position order, then makes any indexes still
  // missing.
  resources_.clear();
  Statement st(db_, "SELECT name, definition FROM _resources ORDER BY position");
  while (st.step()) resources_.push_back(parseResourceDefinition(st.text(0), Json::parse(st.text(1))));
  indexResources();
}

// Lists read a caller's own records in the order asked for: with an index per column (after the
// owner, before the key that breaks ties) SQLite walks the index instead of scanning and sorting.
// Made when missing, so files from before them get them too.
void ServiceStore::indexResources() {
  std::string ddl;
  for (const ResourceSpec& spec : resources_) {
    // On per-user resources every index leads with the owner column, matching whereClause's limit
    // to the reader's own records.
    const std::string owner = spec.ownerColumn.empty() ? "" : quoted(spec.ownerColumn) + ", ";
    auto index = [&](const std::string& suffix, const std::string& columns) {
      ddl += "CREATE INDEX IF NOT EXISTS " + quoted("r_" + spec.name + "." + suffix) + " ON " + tableName(spec) + "(" +
             columns + ");";
    };
    if (!owner.empty()) index("owner", owner + quoted(spec.key));
    // Each column other than the key, the owner and Json columns gets (owner, column, key): for
    // "notes" owned by "user", the column "title" gets "r_notes.by.title" on user, title, id.
    for (const ColumnSpec& c : spec.columns)
      if (c.name != spec.key && c.name != spec.ownerColumn && c.type != ColumnType::Json)
        index("by." + c.name, owner + quoted(c.name) + ", " + quoted(spec.key));
  }
  // No resources means no statements to run.
  if (ddl.empty()) return;
  exec("BEGIN");
  try {
    // COMMIT is appended to the same exec, so all the indexes are made in one transaction, or none
    // when one fails.
    exec((ddl + "COMMIT;").c_str());
  } catch (...) {
    exec("ROLLBACK");
    throw;
  }
}

// Names are stored in lower case, so lookup ignores case: "Notes" finds "notes". Names with
// non-ASCII bytes go through platform::lowercase.
const ResourceSpec* ServiceStore::resource(const std::string& name) const {
  // Names are nearly always ASCII: lowered without ICU then (the same letters it gives).
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lower = ascii ? name : platform::lowercase(name);
  if (ascii)
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const ResourceSpec& spec : resources_)
    if (spec.name == lower) return &spec;
  return nullptr;
}

std::vector<std::string> ServiceStore::resourceNames() const {
  std::vector<std::string> names;
  // In position order, as loadResources and storeResource fill the list.
  for (const ResourceSpec& spec : resources_) names.push_back(spec.name);
  return names;
}

}  // namespace service
