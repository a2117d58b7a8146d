#pragma once

#include <mutex>
#include <string>

#include "platform/foundation/Value.h"

// A process-wide key/value cache of the same shape as MetadataCache (property lists are kept
// in DbCache instead).
class PropertyCache {
 public:
  static PropertyCache& currentDbCache();
  platform::Value value(const std::string& key) const;
  void save(const std::string& key, platform::Value value);
  void clear();
  platform::Dictionary propertyCache() const;

 private:
  PropertyCache() = default;
  mutable std::mutex lock_;
  platform::Dictionary propertyCache_;
};
