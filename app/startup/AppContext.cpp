/*
 * Keeps one process-wide application context behind a mutex and hands out its two stores under a
 * per-instance lock, so each caller gets its own shared_ptr that stays valid even if another
 * thread replaces the store. A process reset empties the shared slot. The articles-per-page
 * setting lives in the user defaults, not in the instance.
 */
#include "app/startup/AppContext.h"

#include "Datastore/Store/RestStore.h"
#include "Datastore/Store/SQLiteStore.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"

namespace {

// Function-local statics are built on first use, so the reset hook below can reach them whatever
// the order of static initialisation.
std::mutex& sharedLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<AppContext>& sharedSlot() {
  static std::shared_ptr<AppContext> slot;
  return slot;
}

const bool registered = [] {
  platform::registerProcessReset([] {
    std::lock_guard lock(sharedLock());
    sharedSlot().reset();
  });
  return true;
}();

}  // namespace

std::shared_ptr<AppContext> AppContext::shared() {
  std::lock_guard lock(sharedLock());
  return sharedSlot();
}

void AppContext::setShared(std::shared_ptr<AppContext> context) {
  std::lock_guard lock(sharedLock());
  sharedSlot() = std::move(context);
}

std::shared_ptr<SQLiteStore> AppContext::sqliteStore() const {
  std::lock_guard lock(storesLock_);
  return sqliteStore_;
}

void AppContext::setSqliteStore(std::shared_ptr<SQLiteStore> store) {
  std::lock_guard lock(storesLock_);
  sqliteStore_ = std::move(store);
}

std::shared_ptr<RestStore> AppContext::restStore() const {
  std::lock_guard lock(storesLock_);
  return restStore_;
}

void AppContext::setRestStore(std::shared_ptr<RestStore> store) {
  std::lock_guard lock(storesLock_);
  restStore_ = std::move(store);
}

void AppContext::setArticleNumber(const std::string& value, const std::string& user) {
  auto& defaults = platform::UserDefaults::standardUserDefaults();
  defaults.setObject(platform::Value(value), kArticleNumberInListKey + user);
  defaults.synchronize();
}

std::string AppContext::getArticleNumberWithUser(const std::string& user) {
  auto stored = platform::UserDefaults::standardUserDefaults().stringForKey(kArticleNumberInListKey + user);
  // Example: with nothing stored for user "42", the key "articleNumberInList42" is missing and the
  // answer is "1".
  return stored ? *stored : "1";
}
