/*
 * Gives the single process-wide PropertyCache, created on first use and emptied whenever the
 * process is reset.
 */
#include "Datastore/Database/PropertyCache.h"

#include "platform/foundation/Sandbox.h"

PropertyCache& PropertyCache::currentDbCache() {
  static PropertyCache* cache = [] {
    auto* c = new PropertyCache();
    platform::registerProcessReset([c] { c->clear(); });
    return c;
  }();
  return *cache;
}
