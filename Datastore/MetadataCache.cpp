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
  return propertyCache_.get(key);
}

void MetadataCache::save(const std::string& key, platform::Value value) {
  std::lock_guard<std::mutex> guard(lock_);
  propertyCache_.set(key, std::move(value));
}

void MetadataCache::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  propertyCache_.clear();
}

platform::Dictionary MetadataCache::propertyCache() const {
  std::lock_guard<std::mutex> guard(lock_);
  return propertyCache_;
}
