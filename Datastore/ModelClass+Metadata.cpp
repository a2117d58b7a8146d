#include "Datastore/MetadataCache.h"
#include "Datastore/ModelClass.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyList.h"

// The annotation file "<ClassName>.plist" of the main bundle, cached under the table name (so
// classes sharing a table share the first-loaded annotations). A missing or unreadable file
// is not cached: the next call reads the bundle again.
platform::Value ModelClass::metadata() const {
  const std::string key = tableName();
  MetadataCache& cache = MetadataCache::sharedInstance();
  platform::Value cached = cache.value(key);
  if (cached.isDictionary()) return cached;
  auto path = platform::Bundle::mainBundle().pathForResource(name_, "plist");
  if (!path) return platform::Value();
  auto contents = platform::readPropertyListFile(*path);
  if (!contents || !contents->isDictionary()) return platform::Value();
  if (!key.empty()) cache.save(key, *contents);
  return *contents;
}
