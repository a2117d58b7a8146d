/*
 * Gives the single process-wide DbCache, created on first use and emptied on every process reset.
 */
#include "Datastore/Database/DbCache.h"

#include "platform/foundation/Sandbox.h"

DbCache& DbCache::currentDbCache() {
  static DbCache* cache = [] {
    auto* c = new DbCache();
    platform::registerProcessReset([c] { c->clear(); });
    return c;
  }();
  return *cache;
}
