#pragma once

// What the data and session services take from the application delegate: the two stores, read
// at every call so that a store the delegate has replaced takes effect at the next call, and the
// per-user articles-per-page choice. The application delegate derives from this class and
// registers itself with setShared() at launch.

#include <memory>
#include <mutex>
#include <string>

class RestStore;
class SQLiteStore;

class AppContext {
 public:
  AppContext() = default;
  virtual ~AppContext() = default;
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // The application delegate in force (nullptr before launch). A process reset clears it.
  static std::shared_ptr<AppContext> shared();
  static void setShared(std::shared_ptr<AppContext> context);

  // The store over the current content database; nullptr while none is open.
  std::shared_ptr<SQLiteStore> sqliteStore() const;
  void setSqliteStore(std::shared_ptr<SQLiteStore> store);
  // The store over the REST service; nullptr before the first set-up.
  std::shared_ptr<RestStore> restStore() const;
  void setRestStore(std::shared_ptr<RestStore> store);

  // The user's articles-per-page choice: stored under "articleNumberInList" followed directly
  // by the staff number; "1" when nothing is stored.
  static void setArticleNumber(const std::string& value, const std::string& user);
  static std::string getArticleNumberWithUser(const std::string& user);

 private:
  mutable std::mutex storesLock_;
  std::shared_ptr<SQLiteStore> sqliteStore_;
  std::shared_ptr<RestStore> restStore_;
};

inline constexpr char kArticleNumberInListKey[] = "articleNumberInList";
