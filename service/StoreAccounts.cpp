/*
 * Keeps user accounts, access and refresh tokens and login sessions in SQLite, with in-memory
 * caches in front of the most frequent reads. A read first looks in a cache under a shared lock on
 * cacheMutex_; on a miss it queries db_ under mutex_ and fills the cache. A write holds mutex_,
 * changes the tables, then erases or clears the affected cache entries so the next read goes back
 * to the database. Each session row records the latest expiry among its tokens, so dropping
 * expired data or ending a login removes the session together with its tokens. Deletions that span
 * several tables run inside a savepoint, which is rolled back and rethrown on failure.
 */
#include "service/ServiceStore.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "service/StoreInternals.h"

namespace service {

// ---------------------------------------------------------------------------------------------
// Users

std::optional<UserRecord> ServiceStore::user(const std::string& username) const {
  {
    std::shared_lock cached(cacheMutex_);
    // A hit returns a copy of the cached record and takes neither mutex_ nor the database.
    if (auto it = userCache_.find(username); it != userCache_.end()) return it->second;
  }
  std::lock_guard lock(mutex_);
  Statement st(db_, "SELECT username, password_hash, user_id, profile FROM _users WHERE username = ?");
  st.bind(1, username);
  // An unknown name returns nullopt and adds no cache entry, so every later lookup of it queries
  // again.
  if (!st.step()) return std::nullopt;
  UserRecord u;
  u.username = st.text(0);
  u.passwordHash = st.text(1);
  // A NULL user_id becomes JSON null and a NULL profile an empty object, so callers always get a
  // value of the expected kind.
  u.userId = st.isNull(2) ? Json(nullptr) : Json::parse(st.text(2), nullptr, false);
  u.profile = st.isNull(3) ? Json::object() : Json::parse(st.text(3), nullptr, false);
  std::unique_lock cached(cacheMutex_);
  userCache_[username] = u;
  return u;
}

Json ServiceStore::userId(const std::string& username) const {
  {
    std::shared_lock cached(cacheMutex_);
    // On a miss this defers to user(), which queries and fills the cache; an unknown user yields
    // JSON null.
    if (auto it = userCache_.find(username); it != userCache_.end()) return it->second.userId;
  }
  auto found = user(username);
  return found ? found->userId : Json(nullptr);
}

void ServiceStore::setPasswordHash(const std::string& username, const std::string& hash) {
  std::lock_guard lock(mutex_);
  Statement st(db_, "UPDATE _users SET password_hash = ? WHERE username = ?");
  st.bind(1, hash);
  st.bind(2, username);
  // The cache entry is erased only after the update, so the next user() call reads the new hash;
  // an unknown name updates no row.
  st.step();
  std::unique_lock cached(cacheMutex_);
  userCache_.erase(username);
}

// ---------------------------------------------------------------------------------------------
// Tokens

namespace {
// Empty strings are stored as SQL NULL, which later queries rely on: for example, `session IS
// NULL` marks a token that belongs to no login.
Json orNull(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

// A session lasts as long as its last token: the latest expiry of those issued to it.
void noteSessionExpiryLocked(sqlite3* db, const std::string& session, double expiresAt) {
  // The upsert keeps the larger expiry: with 100 stored and 50 given, expires_at stays 100, and a
  // NULL stored value counts as 0, so any given expiry replaces it.
  Statement st(db,
               "INSERT INTO _sessions(session, expires_at) VALUES(?, ?) ON CONFLICT(session) DO UPDATE SET"
               " expires_at = max(coalesce(expires_at, 0), excluded.expires_at)");
  st.bindAll({session, expiresAt});
  st.step();
}

// Cap for each token map and for the session map; at the cap, insertAccessToken skips caching and
// the lookups below empty the caches.
constexpr std::size_t kMaxCachedTokens = 100000;

constexpr const char* kAccessColumns =
    "digest, token_type, kid, mac_key, mac_algorithm, username, client_id, session, refresh_digest, expires_at, "
    "revoked";

// Indexes follow the column order of kAccessColumns; NULL text columns read back as empty strings
// through Statement::text.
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
  // Each grant drops the logins that expired since the last: nobody can use them again.
  dropExpiredLocked(now());
  Statement st(db_, std::string("INSERT INTO _access_tokens(") + kAccessColumns + ") VALUES(?,?,?,?,?,?,?,?,?,?,?)");
  st.bindAll({t.digest, t.tokenType, orNull(t.kid), orNull(t.macKey), orNull(t.macAlgorithm), orNull(t.username),
              orNull(t.clientId), orNull(t.session), orNull(t.refreshDigest), t.expiresAt, t.revoked ? 1 : 0});
  st.step();
  {
    // Its first signed request finds it kept, as it is stored.
    std::unique_lock cached(cacheMutex_);
    // When either map is full the new token is not cached, not evicted; a later database lookup
    // finds it instead.
    if (tokenCache_.size() < kMaxCachedTokens && kidCache_.size() < kMaxCachedTokens) {
      auto token = std::make_shared<const AccessTokenRecord>(t);
      tokenCache_.emplace(t.digest, token);
      // A token with a kid is reachable from both maps through the same shared record.
      if (!t.kid.empty()) kidCache_.emplace(t.kid, token);
    }
  }
  if (!t.session.empty()) {
    // Raises the session's expiry to cover this token and drops its cached active flag, so
    // sessionActive reads the table again.
    noteSessionExpiryLocked(db_, t.session, t.expiresAt);
    std::unique_lock cached(cacheMutex_);
    sessionCache_.erase(t.session);
  }
}

std::shared_ptr<const AccessTokenRecord> ServiceStore::accessTokenByDigest(std::string_view digest) const {
  {
    std::shared_lock cached(cacheMutex_);
    if (auto it = tokenCache_.find(digest); it != tokenCache_.end()) return it->second;
  }
  std::lock_guard lock(mutex_);
  // Built once per process; the prepared statement itself is reused through the per-connection
  // statement cache.
  static const std::string sql = std::string("SELECT ") + kAccessColumns + " FROM _access_tokens WHERE digest = ?";
  Statement st(db_, sql);
  st.bind(1, std::string(digest));
  if (!st.step()) return nullptr;
  auto token = std::make_shared<const AccessTokenRecord>(accessFromRow(st));
  // A full token map is emptied before this entry is added.
  if (tokenCache_.size() >= kMaxCachedTokens) forgetCachedTokensLocked();
  std::unique_lock cached(cacheMutex_);
  tokenCache_.emplace(std::string(digest), token);
  return token;
}

std::shared_ptr<const AccessTokenRecord> ServiceStore::accessTokenByKid(std::string_view kid) const {
  {
    std::shared_lock cached(cacheMutex_);
    if (auto it = kidCache_.find(kid); it != kidCache_.end()) return it->second;
  }
  std::lock_guard lock(mutex_);
  static const std::string sql = std::string("SELECT ") + kAccessColumns + " FROM _access_tokens WHERE kid = ?";
  Statement st(db_, sql);
  st.bind(1, std::string(kid));
  if (!st.step()) return nullptr;
  auto token = std::make_shared<const AccessTokenRecord>(accessFromRow(st));
  // Either map being full empties both, so a record is not left in one map without the other.
  if (tokenCache_.size() >= kMaxCachedTokens || kidCache_.size() >= kMaxCachedTokens) forgetCachedTokensLocked();
  std::unique_lock cached(cacheMutex_);
  // Filling both maps lets a later digest lookup of the same token hit the cache.
  tokenCache_.emplace(token->digest, token);
  kidCache_.emplace(std::string(kid), token);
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
  // Refresh tokens are not cached, so only the session's expiry needs updating.
  if (!t.session.empty()) noteSessionExpiryLocked(db_, t.session, t.expiresAt);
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
  // The WHERE clause makes each token usable once: of repeated or racing calls for one digest,
  // only the first changes a row and returns true. A used, revoked or unknown digest returns
  // false.
  Statement st(db_, "UPDATE _refresh_tokens SET used = 1 WHERE digest = ? AND used = 0 AND revoked = 0");
  st.bind(1, digest);
  st.step();
  return sqlite3_changes(db_) == 1;
}

bool ServiceStore::revokeToken(const std::string& digest) {
  std::lock_guard lock(mutex_);
  // Caches are emptied first so that no cached record outlives the deletions below.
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
  // Not an access token: look for a refresh token with this digest, which then also serves as the
  // refresh digest to delete.
  if (!known) {
    Statement st(db_, "SELECT digest, session FROM _refresh_tokens WHERE digest = ?");
    st.bind(1, digest);
    if (!st.step()) return false;
    refresh = digest;
    session = st.text(1);
  }
  if (!session.empty()) {
    // Every token of the login: those refreshed before are as good as this one.
    dropSessionLocked(session);
    return true;
  }
  {
    // The `? != ''` guard keeps an empty refresh digest from matching anything, so only the named
    // access token goes.
    Statement st(db_, "DELETE FROM _access_tokens WHERE digest = ? OR (refresh_digest = ? AND ? != '')");
    st.bindAll({digest, refresh, refresh});
    st.step();
  }
  if (!refresh.empty()) {
    Statement st(db_, "DELETE FROM _refresh_tokens WHERE digest = ?");
    st.bind(1, refresh);
    st.step();
  }
  // Any known digest returns true, whether it was removed with its session or on its own; an
  // unknown one already returned false.
  return true;
}

std::optional<std::string> ServiceStore::tokenClientId(const std::string& digest) const {
  std::lock_guard lock(mutex_);
  // The access table is checked first, so a digest present in both tables answers with the access
  // token's client.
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
  // Only tokens expiring after `at` are moved back to it; tokens that expire earlier keep their
  // time.
  Statement st(db_, "UPDATE _access_tokens SET expires_at = ? WHERE expires_at > ?");
  st.bindAll({at, at});
  st.step();
}

void ServiceStore::revokeAllRefreshTokens() {
  std::lock_guard lock(mutex_);
  forgetCachedTokensLocked();
  // Revoked rows stay in the table until dropEndedLogins deletes them.
  exec("UPDATE _refresh_tokens SET revoked = 1");
}

void ServiceStore::dropSessionLocked(const std::string& session) {
  forgetCachedTokensLocked();
  // The caller holds mutex_; the savepoint makes the three deletions take effect together or not
  // at all.
  exec("SAVEPOINT drop_session");
  try {
    for (const char* sql :
         {"DELETE FROM _access_tokens WHERE session = ?", "DELETE FROM _refresh_tokens WHERE session = ?",
          "DELETE FROM _sessions WHERE session = ?"}) {
      Statement st(db_, sql);
      st.bind(1, session);
      st.step();
    }
  } catch (...) {
    // On failure the savepoint is rolled back and released before rethrowing, so no savepoint
    // stays open on the writer.
    exec("ROLLBACK TO drop_session; RELEASE drop_session");
    throw;
  }
  exec("RELEASE drop_session");
  std::unique_lock cached(cacheMutex_);
  sessionCache_.erase(session);
}

void ServiceStore::dropExpiredLocked(double at) {
  long long dropped = 0;
  exec("SAVEPOINT drop_expired");
  try {
    // Tokens go before their session rows, because the subqueries find expired sessions in
    // _sessions. ?1 is one parameter, bound once, used by every statement.
    for (const char* sql :
         {"DELETE FROM _access_tokens WHERE session IN (SELECT session FROM _sessions WHERE expires_at <= ?1)",
          "DELETE FROM _refresh_tokens WHERE session IN (SELECT session FROM _sessions WHERE expires_at <= ?1)",
          "DELETE FROM _sessions WHERE expires_at <= ?1",
          // Tokens of no login (a client's) expire one by one.
          "DELETE FROM _access_tokens WHERE expires_at <= ?1 AND session IS NULL"}) {
      Statement st(db_, sql);
      st.bind(1, at);
      st.step();
      dropped += sqlite3_changes(db_);
    }
  } catch (...) {
    exec("ROLLBACK TO drop_expired; RELEASE drop_expired");
    throw;
  }
  exec("RELEASE drop_expired");
  // If nothing was removed, the caches are still accurate and are kept.
  if (dropped == 0) return;
  forgetCachedTokensLocked();
  std::unique_lock cached(cacheMutex_);
  sessionCache_.clear();
}

void ServiceStore::dropEndedLogins() {
  std::lock_guard lock(mutex_);
  exec("SAVEPOINT drop_ended");
  try {
    // Revoked tokens and ended sessions are removed first. A session left with a NULL expiry then
    // gets the latest expiry of its remaining tokens, or 0 if it has none, so the
    // dropExpiredLocked call below removes it.
    exec(
        "DELETE FROM _access_tokens WHERE revoked = 1 OR session IN (SELECT session FROM _sessions WHERE ended = 1);"
        "DELETE FROM _refresh_tokens WHERE revoked = 1 OR session IN (SELECT session FROM _sessions WHERE ended = 1);"
        "DELETE FROM _sessions WHERE ended = 1;"
        "UPDATE _sessions SET expires_at = coalesce((SELECT max(expires_at) FROM"
        " (SELECT expires_at FROM _access_tokens a WHERE a.session = _sessions.session UNION ALL"
        "  SELECT expires_at FROM _refresh_tokens r WHERE r.session = _sessions.session)), 0)"
        " WHERE expires_at IS NULL;");
  } catch (...) {
    exec("ROLLBACK TO drop_ended; RELEASE drop_ended");
    throw;
  }
  exec("RELEASE drop_ended");
  dropExpiredLocked(now());
}

void ServiceStore::endSession(const std::string& session) {
  std::lock_guard lock(mutex_);
  dropSessionLocked(session);
}

void ServiceStore::revokeUserTokens(const std::string& username) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> sessions;
  {
    // Only sessions named by the user's refresh tokens are dropped whole; the user's remaining
    // tokens are then deleted by username.
    Statement st(db_, "SELECT DISTINCT session FROM _refresh_tokens WHERE username = ? AND session IS NOT NULL");
    st.bind(1, username);
    while (st.step()) sessions.push_back(st.text(0));
  }
  for (const std::string& session : sessions) dropSessionLocked(session);
  // Needed even when there are no sessions, because the deletions below bypass dropSessionLocked.
  forgetCachedTokensLocked();
  for (const char* sql :
       {"DELETE FROM _access_tokens WHERE username = ?", "DELETE FROM _refresh_tokens WHERE username = ?"}) {
    Statement st(db_, sql);
    st.bind(1, username);
    st.step();
  }
}

long long ServiceStore::accessTokenCount() const {
  std::lock_guard lock(mutex_);
  Statement st(db_, "SELECT count(*) FROM _access_tokens");
  st.step();
  // count(*) always yields one row, so step() is not checked.
  return st.int64(0);
}

ServiceStore::Held ServiceStore::held() const {
  std::lock_guard lock(mutex_);
  Held held;
  Statement st(db_,
               "SELECT (SELECT count(*) FROM _access_tokens), (SELECT count(*) FROM _refresh_tokens),"
               " (SELECT count(*) FROM _sessions)");
  st.step();
  held.accessTokens = st.int64(0);
  held.refreshTokens = st.int64(1);
  held.sessions = st.int64(2);
  std::shared_lock cached(cacheMutex_);
  // A token cached under both digest and kid counts twice.
  held.cachedTokens = tokenCache_.size() + kidCache_.size();
  held.cachedSessions = sessionCache_.size();
  // The writer connection joins a copy of the reader list so that its statement cache is counted
  // too.
  std::vector<sqlite3*> connections = readers_;
  connections.push_back(db_);
  for (sqlite3* db : connections) {
    const CachedStatements cached = cachedStatements(db);
    held.cachedStatements += cached.count;
    held.cachedStatementBytes += cached.bytes;
    held.largestStatementCache = std::max(held.largestStatementCache, cached.bytes);
  }
  held.connections = connections.size();
  return held;
}

bool ServiceStore::sessionActive(const std::string& session) const {
  {
    std::shared_lock cached(cacheMutex_);
    if (auto it = sessionCache_.find(session); it != sessionCache_.end()) return it->second;
  }
  std::lock_guard lock(mutex_);
  Statement st(db_, "SELECT ended FROM _sessions WHERE session = ?");
  st.bind(1, session);
  // A session with no row, or with ended set, is inactive; the answer is cached either way.
  bool active = st.step() && st.int64(0) == 0;
  std::unique_lock cached(cacheMutex_);
  // The whole map is cleared at the cap instead of evicting single entries.
  if (sessionCache_.size() >= kMaxCachedTokens) sessionCache_.clear();
  sessionCache_[session] = active;
  return active;
}

}  // namespace service
