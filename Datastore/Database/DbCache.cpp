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

std::shared_ptr<const platform::Value> DbCache::sharedValue(const std::string& key) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = shared_.find(key);
  return it == shared_.end() ? nullptr : it->second;
}

void DbCache::save(const std::string& key, platform::Value value) {
  std::lock_guard<std::mutex> guard(lock_);
  shared_[key] = std::make_shared<const platform::Value>(value);
  propertyCache_.set(key, std::move(value));
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

void DbCache::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  propertyCache_.clear();
  shared_.clear();
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

platform::Dictionary DbCache::propertyCache() const {
  std::lock_guard<std::mutex> guard(lock_);
  return propertyCache_;
}

void DbCache::setPropertyCache(platform::Dictionary cache) {
  std::lock_guard<std::mutex> guard(lock_);
  shared_.clear();
  for (const auto& [key, value] : cache) shared_[key] = std::make_shared<const platform::Value>(value);
  propertyCache_ = std::move(cache);
  generation_.fetch_add(1, std::memory_order_acq_rel);
}
