#pragma once

#include "Datastore/Database/ValueCache.h"

// The loaded annotation files, by table name.
class MetadataCache : public ValueCache {
 public:
  static MetadataCache& sharedInstance();

 private:
  MetadataCache() = default;
};
