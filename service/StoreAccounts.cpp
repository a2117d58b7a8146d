#include "service/ServiceStore.h"

#include <mutex>
#include <shared_mutex>
#include <string>

#include "service/StoreInternals.h"

namespace service {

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

Json ServiceStore::userId(const std::string& username) const {
  {
    std::shared_lock cached(cacheMutex_);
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
    "digest, token_type, kid, mac_key, mac_algorithm, username, client_id, session, refresh_digest, expires_at, "
    "revoked";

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
  {
    // Its first signed request finds it kept, as it is stored.
    std::unique_lock cached(cacheMutex_);
    if (tokenCache_.size() < kMaxCachedTokens && kidCache_.size() < kMaxCachedTokens) {
      auto token = std::make_shared<const AccessTokenRecord>(t);
      tokenCache_.emplace(t.digest, token);
      if (!t.kid.empty()) kidCache_.emplace(t.kid, token);
    }
  }
  if (!t.session.empty()) {
    Statement s(db_, "INSERT OR IGNORE INTO _sessions(session) VALUES(?)");
    s.bind(1, t.session);
    s.step();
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
  static const std::string sql = std::string("SELECT ") + kAccessColumns + " FROM _access_tokens WHERE digest = ?";
  Statement st(db_, sql);
  st.bind(1, std::string(digest));
  if (!st.step()) return nullptr;
  auto token = std::make_shared<const AccessTokenRecord>(accessFromRow(st));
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
  if (tokenCache_.size() >= kMaxCachedTokens || kidCache_.size() >= kMaxCachedTokens) forgetCachedTokensLocked();
  std::unique_lock cached(cacheMutex_);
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
