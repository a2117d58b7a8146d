#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class Db;

// The process-wide pool of named handles on one database file ("default" and its clones
// "db1".."dbN"). Names keep the order in which they were added.
class DbPool {
 public:
  static DbPool& sharedInstance();

  std::shared_ptr<Db> getConn();                         // "default"
  std::shared_ptr<Db> getConn(const std::string& name);  // raises when absent
  bool existConn(const std::string& name) const;
  // An existing handle of that name is answered unchanged (its path and key are kept).
  std::shared_ptr<Db> addConn(const std::string& name, const std::string& path);
  std::shared_ptr<Db> addConn(const std::string& name, const std::string& path, std::optional<std::string> key);
  std::shared_ptr<Db> cloneConn(const std::string& name, const std::string& newName);
  std::shared_ptr<Db> cloneConn(const std::string& name, const std::string& newName, std::optional<std::string> key);
  void clear();

  // Lends the first idle handle (available, not running, not inside a transaction) and marks
  // it busy; while every handle is busy, waits (0.5 s passes, woken early when a handle is
  // handed back). An empty pool raises DBError instead of waiting for ever.
  std::shared_ptr<Db> getAvailableConn();

  std::vector<std::pair<std::string, std::shared_ptr<Db>>> pool() const;
  std::vector<std::pair<std::string, std::string>> paths() const;
  std::size_t size() const;

  // A handle was handed back: wake waiting borrowers.
  void handleReturned();

 private:
  DbPool() = default;
  std::shared_ptr<Db> find(const std::string& name) const;
  void reset();
  friend struct DbPoolAccess;

  mutable std::recursive_mutex lock_;
  std::vector<std::pair<std::string, std::shared_ptr<Db>>> pool_;
  std::vector<std::pair<std::string, std::string>> paths_;
  std::mutex waitMutex_;
  std::condition_variable returned_;
  unsigned long returnCount_ = 0;
};
