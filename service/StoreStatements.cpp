#include "service/ServiceStore.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "service/StoreInternals.h"

namespace service {

namespace {

// Idle statements by their SQL, the least recently given back last. What a cache keeps is bounded
// by the memory its statements hold, as SQLite reports it, not by their number: a query's text is
// shaped by its request, and one statement can hold a hundred times another's memory.
struct StatementCache {
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
    std::size_t bytes;
  };
  std::mutex mutex;
  std::list<Entry> recent;                                                     // most recently given back first
  std::unordered_multimap<std::string_view, std::list<Entry>::iterator> idle;  // views of Entry::sql
  std::size_t bytes = 0;

  void drop(std::list<Entry>::iterator entry) {
    auto [first, last] = idle.equal_range(entry->sql);
    for (auto it = first; it != last; ++it)
      if (it->second == entry) {
        idle.erase(it);
        break;
      }
    bytes -= entry->bytes;
    recent.erase(entry);
  }
};
std::shared_mutex g_cachesMutex;
std::unordered_map<sqlite3*, std::unique_ptr<StatementCache>> g_caches;

StatementCache* cacheOf(sqlite3* db) {
  std::shared_lock lock(g_cachesMutex);
  auto it = g_caches.find(db);
  return it == g_caches.end() ? nullptr : it->second.get();
}

std::atomic<long long> g_steps{0};
std::atomic<long long> g_fullScanSteps{0};
std::atomic<long long> g_sorts{0};
std::atomic<long long> g_autoIndexes{0};

// Adds what the statement counted since it was last given back, and starts its counts again.
void countWork(sqlite3_stmt* stmt) {
  g_steps.fetch_add(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1), std::memory_order_relaxed);
  g_fullScanSteps.fetch_add(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1), std::memory_order_relaxed);
  g_sorts.fetch_add(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_SORT, 1), std::memory_order_relaxed);
  g_autoIndexes.fetch_add(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_AUTOINDEX, 1), std::memory_order_relaxed);
}

}  // namespace

ServiceStore::StatementWork ServiceStore::statementWork() {
  return {g_steps.load(std::memory_order_relaxed), g_fullScanSteps.load(std::memory_order_relaxed),
          g_sorts.load(std::memory_order_relaxed), g_autoIndexes.load(std::memory_order_relaxed)};
}

sqlite3_stmt* takeCached(sqlite3* db, const std::string& sql, std::size_t& bytes) {
  StatementCache* cache = cacheOf(db);
  if (!cache) return nullptr;
  std::lock_guard lock(cache->mutex);
  auto it = cache->idle.find(sql);
  if (it == cache->idle.end()) return nullptr;
  sqlite3_stmt* stmt = it->second->stmt;
  bytes = it->second->bytes;
  cache->drop(it->second);
  return stmt;
}

// Back into the cache (reset, bindings cleared), or finalised when the connection keeps none or
// it alone is over the bound; the least recently used are finalised to make room. A statement's
// memory is measured the first time it is given back (after its first run: what it keeps once
// reset) and carried with it from then on, so a request pays for no measure.
void giveBack(sqlite3* db, const std::string& sql, sqlite3_stmt* stmt, std::size_t bytes) {
  countWork(stmt);
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (StatementCache* cache = cacheOf(db)) {
    if (bytes == 0) bytes = static_cast<std::size_t>(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_MEMUSED, 0));
    if (bytes <= kStatementCacheBytes) {
      std::lock_guard lock(cache->mutex);
      // Finalising one of the connection's own statements here is safe: it is used by this thread.
      while (!cache->recent.empty() && cache->bytes + bytes > kStatementCacheBytes) {
        sqlite3_finalize(cache->recent.back().stmt);
        cache->drop(std::prev(cache->recent.end()));
      }
      cache->recent.push_front({sql, stmt, bytes});
      cache->idle.emplace(cache->recent.front().sql, cache->recent.begin());
      cache->bytes += bytes;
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
  for (auto& entry : cache->second->recent) sqlite3_finalize(entry.stmt);
  g_caches.erase(cache);
}

CachedStatements cachedStatements(sqlite3* db) {
  StatementCache* cache = cacheOf(db);
  if (!cache) return {};
  std::lock_guard lock(cache->mutex);
  return {cache->recent.size(), cache->bytes};
}

}  // namespace service
