#include "service/ServiceStore.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/StoreInternals.h"

namespace service {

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

}  // namespace

sqlite3_stmt* takeCached(sqlite3* db, const std::string& sql) {
  StatementCache* cache = cacheOf(db);
  if (!cache) return nullptr;
  std::lock_guard lock(cache->mutex);
  auto it = cache->idle.find(sql);
  if (it == cache->idle.end() || it->second.empty()) return nullptr;
  sqlite3_stmt* stmt = it->second.back();
  it->second.pop_back();
  // No text keeps an entry once its statements are out: a query's text is shaped by its request,
  // and those given back to a full cache are finalised, not kept.
  if (it->second.empty()) cache->idle.erase(it);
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

}  // namespace service
