/*
 * Keeps one process-wide key/value dictionary behind a mutex. currentDbCache creates it on first
 * use and registers a process-reset hook that empties it. Every accessor holds the lock while it
 * touches the dictionary.
 */
#include "Datastore/PropertyCache.h"

#include "platform/foundation/Sandbox.h"

PropertyCache& PropertyCache::currentDbCache() {
  // The lambda runs once per process as a function-local static initializer, and the instance it
  // creates is never deleted.
  static PropertyCache* cache = [] {
    auto* c = new PropertyCache();
    platform::registerProcessReset([c] { c->clear(); });
    return c;
  }();
  return *cache;
}

platform::Value PropertyCache::value(const std::string& key) const {
  std::lock_guard<std::mutex> guard(lock_);
  return propertyCache_.get(key);
}

void PropertyCache::save(const std::string& key, platform::Value value) {
  std::lock_guard<std::mutex> guard(lock_);
  propertyCache_.set(key, std::move(value));
}

void PropertyCache::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  propertyCache_.clear();
}

platform::Dictionary PropertyCache::propertyCache() const {
  std::lock_guard<std::mutex> guard(lock_);
  return propertyCache_;
}
