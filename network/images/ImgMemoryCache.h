#pragma once

// The memory level of the image cache: key -> decoded image, each entry with a cost. Safe to
// use from any thread. With a total cost limit the least recently used entries are evicted
// until the total fits again.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/graphics/UIImage.h"

class ImgMemoryCache {
 public:
  explicit ImgMemoryCache(std::string name = {});

  std::string name() const;
  void setName(std::string name);

  // nullptr when absent. A hit counts as a use.
  std::shared_ptr<platform::UIImage> objectForKey(const std::string& key);
  // Replaces an existing entry; a null image removes the key.
  void setObject(std::shared_ptr<platform::UIImage> image, const std::string& key, std::size_t cost = 0);
  void removeObjectForKey(const std::string& key);
  void removeAllObjects();

  // 0 means no limit.
  std::size_t totalCostLimit() const;
  void setTotalCostLimit(std::size_t limit);
  std::size_t totalCost() const;
  std::size_t count() const;

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<platform::UIImage> image;
    std::size_t cost = 0;
  };
  void evictLocked();

  mutable std::mutex mutex_;
  std::string name_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::size_t totalCost_ = 0;
  std::size_t costLimit_ = 0;
};
