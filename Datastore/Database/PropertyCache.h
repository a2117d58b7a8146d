#pragma once

#include "Datastore/Database/ValueCache.h"

// A process-wide key/value cache of the same shape as MetadataCache (property lists are kept
// in DbCache instead).
class PropertyCache : public ValueCache {
 public:
  static PropertyCache& currentDbCache();

 private:
  PropertyCache() = default;
};
