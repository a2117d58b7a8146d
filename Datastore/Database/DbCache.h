#pragma once

#include "Datastore/Database/ValueCache.h"

// Process-wide cache the model layer keeps per-class property lists in (keyed by table name).
class DbCache : public ValueCache {
 public:
  static DbCache& currentDbCache();

  using ValueCache::setPropertyCache;

 private:
  DbCache() = default;
};
