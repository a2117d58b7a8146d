#include "Datastore/Database/DbCache.h"

#include "platform/foundation/Sandbox.h"

DbCache& DbCache::currentDbCache() {
  static DbCache* cache = [] {
    auto* c = new DbCache();
    platform::registerProcessReset([c] { c->clear(); });
    return c;
  }();
  return *cache;
}

platform::Value DbCache::value(const std::string& key) const {
  std::lock_guard<std::mutex> guard(lock_);
  return propertyCache_.get(key);
}

void DbCache::save(const std::string& key, platform::Value value) {
  std::lock_guard<std::mutex> guard(lock_);
  propertyCache_.set(key, std::move(value));
}

void DbCache::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  propertyCache_.clear();
}

platform::Dictionary DbCache::propertyCache() const {
  std::lock_guard<std::mutex> guard(lock_);
  return propertyCache_;
}

void DbCache::setPropertyCache(platform::Dictionary cache) {
  std::lock_guard<std::mutex> guard(lock_);
  propertyCache_ = std::move(cache);
}
