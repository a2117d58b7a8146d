#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/JsonBody.h"
#include "service/QueryLanguage.h"

struct sqlite3;
struct sqlite3_stmt;

namespace service {

struct Statement;

// The memory the idle prepared statements of one database connection may hold. A statement of the
// app's reads holds some 10 to 20 KB; what reads of every shape leave beyond them is seldom read
// again, and 2 MB a connection kept 18 MB of it on a service of 9 connections.
inline constexpr std::size_t kStatementCacheBytes = 512 * 1024;

// The terms a read's conditions may hold, each condition and each member of an [in] or [nin] list
// counting one; a query with more is refused (400). SQLite's planning of an OR grows faster than
// its terms: bounded, every accepted query costs about what as many plain terms cost.
inline constexpr std::size_t kMaxQueryTerms = 1024;

// A refusal the HTTP layer turns into a response: the status and a JSON body.
class ServiceError : public std::runtime_error {
 public:
  ServiceError(int status, std::string code, const std::string& description);
  ServiceError(int status, Json body);
  int status() const { return status_; }
  const Json& body() const { return body_; }
  // Headers the answer carries (e.g. "Retry-After").
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  ServiceError& withHeader(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
  }

 private:
  int status_;
  Json body_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

enum class ColumnType { Text, Integer, Real, Boolean, Json };

struct ColumnSpec {
  std::string name;
  ColumnType type = ColumnType::Text;
  // Resource whose records this column refers to (one key, or for Json columns an array of
  // keys); "$expand" replaces the keys with the records.
  std::string expand;
};

struct ResourceSpec {
  std::string name;        // lower case; the first path step
  std::string key = "id";  // key column
  std::vector<ColumnSpec> columns;
  bool publicRead = false;         // GET without a token allowed
  bool credentialQuery = false;    // queries must carry username, password and the access key
  std::vector<std::string> users;  // user names allowed; empty = every signed-in user
  // Per-user records: the column naming each record's owner ("" = records belong to nobody in
  // particular). Only the owner changes or deletes a record; a new record gets its creator.
  std::string ownerColumn;
  std::string ownerClaim = "username";  // what the owner column holds: "username" or "user_id"

  const ColumnSpec* column(const std::string& name) const;
  const ColumnSpec& keyColumn() const;
};

struct UserRecord {
  std::string username;
  std::string passwordHash;
  Json userId;   // as the seed gives it (number or text)
  Json profile;  // further members for the identity token
};

struct AccessTokenRecord {
  std::string digest;     // SHA-256 of the access token
  std::string tokenType;  // "MAC" or "Bearer"
  std::string kid;
  std::string macKey;
  std::string macAlgorithm;
  std::string username;  // empty for a client-credentials token
  std::string clientId;
  std::string session;  // session cookie value issued with responses
  std::string refreshDigest;
  double expiresAt = 0;
  bool revoked = false;
};

struct RefreshTokenRecord {
  std::string digest;
  std::string username;
  std::string clientId;
  std::string session;
  double expiresAt = 0;
  bool used = false;
  bool revoked = false;
};

// The signed-in caller a write is made for: the owner value of its new records and the one its
// changes must match on per-user resources.
struct Writer {
  std::string username;
  Json userId;
  Json ownerValue(const ResourceSpec& spec) const;
};

struct QueryResult {
  Json records = Json::array();
  long long total = 0;
  long long offset = 0;
  // The records as the answer's JSON text, written straight from the rows, when the query asked
  // for text and nothing needed them as values first (no expansion, no selection); `records`
  // is empty then, and `textRecords` counts them.
  std::optional<std::string> text;
  long long textRecords = 0;
};

struct SyncAnswer {
  Json deleted = Json::array();
  Json createOrUpdate = Json::array();
};

// The service's data: users, tokens, sessions and the generic resources, in one SQLite
// database (a file or memory). Every value reaches SQL through a bound parameter; table and
// column names come only from the resource definitions, checked when they are loaded.
// All members are thread-safe. Writes go through one connection behind one mutex; a file in
// write-ahead mode is read through a pool of read-only connections at the same time (in memory
// reads share the writer's connection and mutex). Users, live tokens and sessions are kept in
// memory once read; every change of their state goes through the writer, which updates them.
class ServiceStore {
 public:
  // path "" = in memory. A new database is seeded from the fixture; an existing one keeps its
  // data and reads its resource definitions from itself.
  ServiceStore(const std::string& path, const Json& seed);
  ~ServiceStore();
  ServiceStore(const ServiceStore&) = delete;
  ServiceStore& operator=(const ServiceStore&) = delete;

  // Resources.
  // nullptr when unknown; definitions do not change while the store lives.
  const ResourceSpec* resource(const std::string& name) const;
  std::vector<std::string> resourceNames() const;
  // Expansion reads its records in batches and lets other requests in between; at most
  // maxExpanded references are expanded per request (400 beyond).
  // `reader` is the caller a read is made for: on per-user resources (the resource read and
  // those an expansion reaches) only its own records are found. nullptr = no such limit.
  // asText: the answer may come as its JSON text (QueryResult::text).
  // rawQuery: the query as the request wrote it; a whole list asked for as text is then kept
  // under it for keptList while nothing is committed.
  QueryResult query(const ResourceSpec& spec, const ResourceQuery& query, const Writer* reader = nullptr,
                    bool asText = false, std::optional<std::string_view> rawQuery = std::nullopt);
  // The answer query() gave as text to the same raw query of the same reader, when nothing was
  // committed to the database since (by this process or any other); nullopt otherwise. Only
  // a data file keeps answers.
  std::optional<QueryResult> keptList(const ResourceSpec& spec, std::string_view rawQuery, const Writer* reader);
  std::optional<Json> read(const ResourceSpec& spec, const std::string& id, const std::vector<std::string>& expand = {},
                           const Writer* reader = nullptr);
  // Writes. `writer` is the caller; on per-user resources a record of another owner is
  // refused with 401 "... is not authorized ...". The owner column is the service's to set.
  // Inserts a record; 409 when the key exists. Returns the stored record.
  Json create(const ResourceSpec& spec, const Json& body, const Writer* writer = nullptr);
  // Changes the members given ("field[inc]" adds to a number); 404 when missing.
  // notModifiedSince: 412 when the record changed after that time.
  Json update(const ResourceSpec& spec, const std::string& id, const Json& body,
              std::optional<double> notModifiedSince = std::nullopt, const Writer* writer = nullptr);
  // Creates or replaces a record under the id (element synchronisation).
  Json upsert(const ResourceSpec& spec, const std::string& id, const Json& body,
              std::optional<double> notModifiedSince = std::nullopt, const Writer* writer = nullptr);
  // Deletes; 404 when missing. Returns the deleted record.
  Json remove(const ResourceSpec& spec, const std::string& id, std::optional<double> notModifiedSince = std::nullopt,
              const Writer* writer = nullptr);
  // Two-way synchronisation of a change set {"createOrUpdate": [...], "delete": [...]}:
  // answers the changes since `since` (filtered by the query's conditions) made by others,
  // then applies the change set; 409 with the conflicting server state and nothing applied
  // when a sent record changed on the service after `since`.
  SyncAnswer synchronize(const ResourceSpec& spec, const Json& changeSet, std::optional<double> since,
                         const ResourceQuery& filter, const Writer* writer = nullptr);

  // Likes: one (resource_id, username) pair per user who likes a resource; the service answers
  // aggregates {"resource_id", "liked" (the caller's), "like_count"}.
  // Adds (add) or removes the caller's own like and answers the resource's aggregate after it;
  // *changed tells whether the pair was added or removed (liking twice counts once).
  Json setLike(const std::string& resourceId, const std::string& username, bool add, bool* changed = nullptr);
  // The aggregate of one resource (like_count 0 when nobody likes it); "liked" is false for an
  // empty caller.
  Json likeSummary(const std::string& resourceId, const std::string& caller);
  // The query language over the aggregates of the resources somebody likes.
  QueryResult queryLikes(const ResourceSpec& spec, const ResourceQuery& query, const std::string& caller);

  // Test hook: stores opened after watchLogIndexes(false) learn of commits from each reader's
  // data version rather than from the write-ahead log's index.
  static void watchLogIndexes(bool watch);

  static constexpr std::size_t kMaxExpanded = 100000;
  // Test hook: SQLite's plan of the statement query() reads the records with (EXPLAIN QUERY PLAN,
  // its steps joined by "; ").
  std::string queryPlan(const ResourceSpec& spec, const ResourceQuery& query, const Writer* reader = nullptr);
  // Test hook: the memory the prepared statements of the connection that holds most keep, as
  // SQLite reports it.
  std::size_t largestStatementMemory() const;
  // Test hook: the work of the statements the store has run, as SQLite counts it for each
  // (sqlite3_stmt_status), summed over the process: the steps of its virtual machine, those of
  // them that stepped a full scan forward, its sorts and the indexes it made for a read.
  struct StatementWork {
    long long steps = 0;
    long long fullScanSteps = 0;
    long long sorts = 0;
    long long autoIndexes = 0;
  };
  static StatementWork statementWork();
  // Test hook: the sets of list members bound to statements in the process (each freed once its
  // statement is given back, bound anew or finalized).
  static long long liveMemberSets();
  // Test hook: runs before each batch of expanded records is read, outside the store's lock.
  void setExpansionHook(std::function<void()> hook);
  // The service's address ("http://host:port"): stored text beginning "{origin}" is answered
  // with it in its place. Set before requests are served.
  void setOrigin(std::string origin);

  // Users.
  std::optional<UserRecord> user(const std::string& username) const;
  // The user's "user_id" as the seed gave it; null for an unknown user or one without.
  Json userId(const std::string& username) const;
  void setPasswordHash(const std::string& username, const std::string& hash);

  // Tokens and sessions.
  void insertAccessToken(const AccessTokenRecord& token);
  // The token as stored (shared with the store's cache of live tokens); nullptr when unknown.
  std::shared_ptr<const AccessTokenRecord> accessTokenByDigest(std::string_view digest) const;
  std::shared_ptr<const AccessTokenRecord> accessTokenByKid(std::string_view kid) const;
  void insertRefreshToken(const RefreshTokenRecord& token);
  std::optional<RefreshTokenRecord> refreshTokenByDigest(const std::string& digest) const;
  // Marks a refresh token used; false when it was used or revoked already (rotation).
  bool consumeRefreshToken(const std::string& digest);
  // Revokes an access or refresh token (by digest) with every token of its login session
  // (the tokens refreshed from it and those it was refreshed from). false when unknown.
  bool revokeToken(const std::string& digest);
  // The client an access or refresh token (by digest) was issued to; nullopt when unknown.
  std::optional<std::string> tokenClientId(const std::string& digest) const;
  // Revokes every token of a user (a changed password).
  void revokeUserTokens(const std::string& username);
  // Access tokens stored (tests).
  long long accessTokenCount() const;
  // What the store holds of logins (tests): the rows of tokens and sessions, and those kept in memory.
  struct Held {
    long long accessTokens = 0;
    long long refreshTokens = 0;
    long long sessions = 0;
    std::size_t cachedTokens = 0;  // by digest and by kid
    std::size_t cachedSessions = 0;
    std::size_t cachedStatements = 0;  // idle prepared statements of every connection
    std::size_t cachedStatementBytes = 0;
    std::size_t largestStatementCache = 0;  // the bytes of the connection that holds most
    std::size_t connections = 0;            // the writer's and the readers'
  };
  Held held() const;
  void expireAllAccessTokens(double now);
  void revokeAllRefreshTokens();
  // Ends the session: it and its tokens are dropped.
  void endSession(const std::string& session);
  bool sessionActive(const std::string& session) const;

 private:
  class Lease;  // a connection to read through
  void exec(const char* sql);
  void openReaders(const std::string& path);
  QueryResult queryFrom(const ResourceSpec& spec, const ResourceQuery& query, const Writer* reader,
                        const std::string& source, const std::vector<Json>& sourceBinds, bool asText = false,
                        const std::string* keepKey = nullptr);
  // Notes a commit not seen yet, which ends every kept answer; answers the generation of kept
  // answers that reads starting now belong to, or -1 when it cannot tell. Asks the log's index
  // when it is mapped, else the leased reader's data version (`reader` must be one then).
  long long keptGeneration(sqlite3* reader) const;
  void watchLogIndex(const std::string& path);
  // The log index's header into `out`, when its two copies agree (no commit is writing it).
  static constexpr std::size_t kLogHeaderBytes = 48;
  bool logHeader(std::array<unsigned char, kLogHeaderBytes>& out) const;
  static Json likeSummaryIn(sqlite3* db, const std::string& resourceId, const std::string& caller);
  void createSchema();
  void seed(const Json& seed);
  void loadResources();
  void indexResources();
  void storeResource(const ResourceSpec& spec, const Json& definition);
  Json rowsToRecords(const ResourceSpec& spec, Statement& statement);
  // The rows as the JSON text dumpJson makes of rowsToRecords' answer; `count` of them.
  std::string rowsToText(const ResourceSpec& spec, Statement& statement, long long& count);
  std::optional<Json> readLocked(const ResourceSpec& spec, const std::string& id) { return readIn(db_, spec, id); }
  std::optional<Json> readIn(sqlite3* db, const ResourceSpec& spec, const std::string& id);
  std::optional<double> modifiedAtLocked(const ResourceSpec& spec, const std::string& id);
  void expand(const ResourceSpec& spec, const std::vector<Json*>& records, const std::vector<std::string>& paths,
              int depth, std::size_t& budget, const Writer* reader);
  // A login that ended (logout, revocation, a replayed refresh token) is not kept: its tokens and
  // its session go, from the table and from memory.
  void dropSessionLocked(const std::string& session);
  // Drops the logins whose every token has expired, and the expired tokens of no login.
  void dropExpiredLocked(double at);
  // Files of earlier versions kept ended logins and knew no session's expiry.
  void dropEndedLogins();
  // True when the record exists and belongs to another than the writer (per-user resources).
  bool heldByOtherLocked(const ResourceSpec& spec, const std::string& id, const Writer* writer);
  Json createLocked(const ResourceSpec& spec, const Json& body, double now, const Writer* writer = nullptr);
  Json updateLocked(const ResourceSpec& spec, const std::string& id, const Json& body, double now);
  void removeLocked(const ResourceSpec& spec, const std::string& id, double now);
  // A read's conditions, limited to the reader's own records on a per-user resource.
  std::string whereClause(const ResourceSpec& spec, const ResourceQuery& query, std::vector<Json>& binds,
                          const Writer* reader) const;

  // Live access tokens by digest and by kid, kept as issued or read once from the table; every
  // change of a token's state empties them, so a revocation counts from the next request on.
  // Filled and emptied only under mutex_ (so no read from before a change is kept after it),
  // read under cacheMutex_ alone.
  void forgetCachedTokensLocked() const {
    std::unique_lock lock(cacheMutex_);
    tokenCache_.clear();
    kidCache_.clear();
  }

  mutable std::recursive_mutex mutex_;
  sqlite3* db_ = nullptr;
  std::vector<sqlite3*> readers_;
  mutable std::mutex readersMutex_;
  mutable std::condition_variable readerFree_;
  mutable std::vector<sqlite3*> idleReaders_;
  // Per reader: its "PRAGMA data_version", prepared when it opens, and the version it saw last.
  // Touched only by the holder of the reader's lease; the map is made with the readers.
  struct ReaderVersion {
    sqlite3_stmt* statement = nullptr;
    long long seen = -1;
  };
  mutable std::unordered_map<sqlite3*, ReaderVersion> readerVersions_;
  // Whole list answers (text and record count) by the resource, the reader's owner value and
  // the raw query, shared by the readers. The first look after any commit starts a new
  // generation, which empties the map, so an answer kept is never older than a commit seen.
  // Commits are seen in the header of the write-ahead log's index ("<file>-shm"), mapped
  // read-only: every commit of any connection, in this process or another, rewrites it before
  // it ends, so a changed header tells of a commit without a read transaction (whose locks every
  // reader shares). Where it is not mapped (the file not in that mode, an index of a form not
  // known here) each reader's data version, which any other connection's commit changes, tells.
  const unsigned char* logIndex_ = nullptr;
  mutable std::array<unsigned char, kLogHeaderBytes> logSeen_{};  // under keptMutex_
  mutable std::shared_mutex keptMutex_;
  mutable long long keptGeneration_ = 0;
  mutable std::unordered_map<std::string, std::pair<std::string, long long>> kept_;
  mutable std::size_t keptBytes_ = 0;
  mutable std::shared_mutex cacheMutex_;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using TokenMap = std::unordered_map<std::string, std::shared_ptr<const AccessTokenRecord>, TextHash, std::equal_to<>>;
  mutable TokenMap tokenCache_;  // by digest
  mutable TokenMap kidCache_;    // by kid
  mutable std::unordered_map<std::string, UserRecord> userCache_;
  mutable std::unordered_map<std::string, bool> sessionCache_;  // session -> active
  std::vector<ResourceSpec> resources_;
  std::function<void()> expansionHook_;
  static constexpr std::string_view kOriginMarker = "{origin}";
  std::string origin_;
};

// The resource whose records are per-user like pairs (ServiceStore::setLike, likeSummaries).
inline constexpr const char* kLikesResource = "likes";

// The key of a record as path text (numbers in decimal, text unchanged).
std::string keyText(const Json& value);

}  // namespace service
