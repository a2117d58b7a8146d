/*
 * Keeps two views of the same entries under one mutex: a dictionary whose values are returned as
 * copies, and a map of shared immutable values handed out without copying. save and
 * setPropertyCache write both views, and clear empties both. Every change bumps the generation
 * while the lock is held, so anything derived from the cache can compare generations to detect
 * staleness.
 */
#include "Datastore/Database/ValueCache.h"

platform::Value ValueCache::value(const std::string& key) const {
  std::lock_guard<std::mutex> guard(lock_);
  return propertyCache_.get(key);
}

std::shared_ptr<const platform::Value> ValueCache::sharedValue(const std::string& key) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = shared_.find(key);
  return it == shared_.end() ? nullptr : it->second;
}

void ValueCache::save(const std::string& key, platform::Value value) {
  std::lock_guard<std::mutex> guard(lock_);
  shared_[key] = std::make_shared<const platform::Value>(value);
  propertyCache_.set(key, std::move(value));
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

void ValueCache::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  propertyCache_.clear();
  shared_.clear();
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

platform::Dictionary ValueCache::propertyCache() const {
  std::lock_guard<std::mutex> guard(lock_);
  return propertyCache_;
}

void ValueCache::setPropertyCache(platform::Dictionary cache) {
  std::lock_guard<std::mutex> guard(lock_);
  shared_.clear();
  // The shared map is rebuilt from the whole new dictionary, so the two views hold the same keys.
  for (const auto& [key, value] : cache) shared_[key] = std::make_shared<const platform::Value>(value);
  propertyCache_ = std::move(cache);
  generation_.fetch_add(1, std::memory_order_acq_rel);
}
