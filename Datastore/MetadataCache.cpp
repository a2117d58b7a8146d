/*
 * Holds a process-wide key-to-value cache behind one mutex, kept twice: as a Dictionary copy and
 * as shared immutable values per key. Each save writes both and each clear empties both, and both
 * bump generation_. The instance is created on first use, never deleted, and its clear is
 * registered with platform::registerProcessReset.
 */
#include "Datastore/MetadataCache.h"

#include "platform/foundation/Sandbox.h"

MetadataCache& MetadataCache::sharedInstance() {
  static MetadataCache* cache = [] {
    auto* c = new MetadataCache();
    platform::registerProcessReset([c] { c->clear(); });
    return c;
  }();
  return *cache;
}

platform::Value MetadataCache::value(const std::string& key) const {
  std::lock_guard<std::mutex> guard(lock_);
  // Returns a copy of the stored value, so the caller keeps nothing that a later save or clear
  // changes.
  return propertyCache_.get(key);
}

std::shared_ptr<const platform::Value> MetadataCache::sharedValue(const std::string& key) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = shared_.find(key);
  return it == shared_.end() ? nullptr : it->second;
}

void MetadataCache::save(const std::string& key, platform::Value value) {
  std::lock_guard<std::mutex> guard(lock_);
  // A new shared_ptr replaces the old one, so a pointer handed out earlier by sharedValue keeps
  // the previous value.
  shared_[key] = std::make_shared<const platform::Value>(value);
  propertyCache_.set(key, std::move(value));
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

void MetadataCache::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  propertyCache_.clear();
  shared_.clear();
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

platform::Dictionary MetadataCache::propertyCache() const {
  std::lock_guard<std::mutex> guard(lock_);
  return propertyCache_;
}
