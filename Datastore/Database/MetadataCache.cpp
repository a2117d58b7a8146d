/*
 * Gives the single process-wide MetadataCache, created on first use and emptied whenever the
 * process is reset.
 */
#include "Datastore/Database/MetadataCache.h"

#include "platform/foundation/Sandbox.h"

MetadataCache& MetadataCache::sharedInstance() {
  static MetadataCache* cache = [] {
    auto* c = new MetadataCache();
    platform::registerProcessReset([c] { c->clear(); });
    return c;
  }();
  return *cache;
}
