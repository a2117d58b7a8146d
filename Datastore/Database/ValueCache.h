#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/foundation/Value.h"

// A thread-safe key/value cache: the shape both process-wide caches of the model layer share.
class ValueCache {
 public:
  ValueCache(const ValueCache&) = delete;
  ValueCache& operator=(const ValueCache&) = delete;

  platform::Value value(const std::string& key) const;  // null when absent
  // The stored value itself, without a copy (nullptr when absent).
  std::shared_ptr<const platform::Value> sharedValue(const std::string& key) const;
  void save(const std::string& key, platform::Value value);
  void clear();
  platform::Dictionary propertyCache() const;
  // Moves on with every change, so that what was derived from the cache can tell it is stale.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 protected:
  ValueCache() = default;
  ~ValueCache() = default;
  void setPropertyCache(platform::Dictionary cache);

 private:
  mutable std::mutex lock_;
  platform::Dictionary propertyCache_;
  std::unordered_map<std::string, std::shared_ptr<const platform::Value>> shared_;
  std::atomic<std::uint64_t> generation_{0};
};
