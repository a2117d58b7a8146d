#pragma once

#include <mutex>
#include <string>

#include "platform/foundation/Value.h"

// Process-wide cache the model layer keeps per-class property lists in (keyed by table name).
class DbCache {
 public:
  static DbCache& currentDbCache();

  platform::Value value(const std::string& key) const;  // null when absent
  void save(const std::string& key, platform::Value value);
  void clear();
  platform::Dictionary propertyCache() const;
  void setPropertyCache(platform::Dictionary cache);

 private:
  DbCache() = default;
  mutable std::mutex lock_;
  platform::Dictionary propertyCache_;
};
