/*
 * Keeps the process-wide list of named Db handles with their file paths, and lends idle handles to
 * borrowers. addConn and cloneConn grow pool_ and paths_ together under lock_; cloneConn reuses a
 * recorded path under a new name. getAvailableConn scans the handles and, while all are busy,
 * waits on returned_, which handleReturned signals after it bumps returnCount_.
 */
#include "Datastore/Database/DbPool.h"

#include <chrono>

#include "Datastore/Database/DBError.h"
#include "Datastore/Database/Db.h"
#include "platform/foundation/Sandbox.h"

DbPool& DbPool::sharedInstance() {
  // Allocated once and never destroyed; a process reset empties the pool rather than replacing it.
  static DbPool* pool = [] {
    auto* p = new DbPool();
    platform::registerProcessReset([p] { p->clear(); });
    return p;
  }();
  return *pool;
}

std::shared_ptr<Db> DbPool::find(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const auto& [key, db] : pool_) {
    if (key == name) return db;
  }
  return nullptr;
}

std::shared_ptr<Db> DbPool::getConn() { return getConn("default"); }

std::shared_ptr<Db> DbPool::getConn(const std::string& name) {
  auto db = find(name);
  if (!db) DBError::raise("The database is not set in the pool of connections");
  return db;
}

bool DbPool::existConn(const std::string& name) const { return find(name) != nullptr; }

std::shared_ptr<Db> DbPool::addConn(const std::string& name, const std::string& path) {
  return addConn(name, path, std::nullopt);
}

std::shared_ptr<Db> DbPool::addConn(const std::string& name, const std::string& path, std::optional<std::string> key) {
  // lock_ is recursive, so the nested find can take it again.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (auto existing = find(name)) return existing;
  auto db = std::make_shared<Db>(path, std::move(key));
  pool_.emplace_back(name, db);
  paths_.emplace_back(name, path);
  return db;
}

std::shared_ptr<Db> DbPool::cloneConn(const std::string& name, const std::string& newName) {
  return cloneConn(name, newName, std::nullopt);
}

std::shared_ptr<Db> DbPool::cloneConn(const std::string& name, const std::string& newName,
                                      std::optional<std::string> key) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const std::string* path = nullptr;
  for (const auto& [key2, recorded] : paths_) {
    if (key2 == name) path = &recorded;
  }
  if (!path) DBError::raise("The database is not set globally");
  // The path is copied because addConn appends to paths_, which can move its elements and leave
  // the pointer dangling.
  std::string copy = *path;
  return addConn(newName, copy, std::move(key));
}

void DbPool::clear() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  pool_.clear();
  paths_.clear();
}

std::shared_ptr<Db> DbPool::getAvailableConn() {
  std::vector<std::string> names;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Names are copied under lock_ so the scan below holds only each handle's own lock.
    for (const auto& entry : pool_) names.push_back(entry.first);
  }
  // Nothing could ever be handed back to an empty pool.
  if (names.empty()) DBError::raise("The database is not set in the pool of connections");

  while (true) {
    unsigned long seen;
    {
      std::lock_guard<std::mutex> guard(waitMutex_);
      // Read before the scan: a handle handed back during the scan changes the count, so the wait
      // below ends at once instead of sleeping.
      seen = returnCount_;
    }
    for (const auto& name : names) {
      auto db = getConn(name);
      std::lock_guard<std::recursive_mutex> guard(db->lock());
      if (db->isIdle()) {
        // Marked busy while the handle's lock is still held, so no other borrower can take it
        // between the test and the mark.
        db->setIsAvailable(false);
        return db;
      }
    }
    std::unique_lock<std::mutex> lock(waitMutex_);
    // Wakes on a return or after 500 ms, then scans every handle again.
    returned_.wait_for(lock, std::chrono::milliseconds(500), [&] { return returnCount_ != seen; });
  }
}

void DbPool::handleReturned() {
  {
    std::lock_guard<std::mutex> guard(waitMutex_);
    ++returnCount_;
  }
  returned_.notify_all();
}

std::vector<std::pair<std::string, std::shared_ptr<Db>>> DbPool::pool() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return pool_;
}

std::vector<std::pair<std::string, std::string>> DbPool::paths() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return paths_;
}

std::size_t DbPool::size() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return pool_.size();
}

void DbPool::reset() { clear(); }
