#include "Datastore/Database/MetadataCache.h"
#include "Datastore/Model/ModelClass.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyList.h"

// The annotation file "<ClassName>.plist" of the main bundle, cached under the table name (so
// classes sharing a table share the first-loaded annotations). A missing or unreadable file
// is not cached: the next call reads the bundle again.
platform::Value ModelClass::metadata() const {
  auto meta = sharedMetadata();
  return meta ? *meta : platform::Value();
}

std::shared_ptr<const platform::Value> ModelClass::sharedMetadata() const {
  MetadataCache& cache = MetadataCache::sharedInstance();
  // Taken before the cache is read: a change meanwhile makes the kept entry look stale.
  const std::uint64_t generation = cache.generation();
  {
    std::lock_guard<std::mutex> guard(sharedLock_);
    if (metadata_ && metadataGeneration_ == generation) return metadata_;
  }
  const std::string key = tableName();
  if (auto cached = cache.sharedValue(key); cached && cached->isDictionary()) {
    std::lock_guard<std::mutex> guard(sharedLock_);
    metadata_ = cached;
    metadataGeneration_ = generation;
    return cached;
  }
  auto path = platform::Bundle::mainBundle().pathForResource(name_, "plist");
  if (!path) return nullptr;
  auto contents = platform::readPropertyListFile(*path);
  if (!contents || !contents->isDictionary()) return nullptr;
  auto shared = std::make_shared<const platform::Value>(std::move(*contents));
  if (!key.empty()) cache.save(key, *shared);
  return shared;
}
