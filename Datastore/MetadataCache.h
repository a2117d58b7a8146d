#pragma once

#include <mutex>
#include <string>

#include "platform/foundation/Value.h"

// The loaded annotation files, by table name.
class MetadataCache {
 public:
  static MetadataCache& sharedInstance();
  platform::Value value(const std::string& key) const;  // null when absent
  void save(const std::string& key, platform::Value value);
  void clear();
  platform::Dictionary propertyCache() const;

 private:
  MetadataCache() = default;
  mutable std::mutex lock_;
  platform::Dictionary propertyCache_;
};
