/*
 * Keeps decoded images in a list ordered by use, most recent first, with a hash index from key to
 * list node, so lookup, move-to-front and removal need no search. Every public method takes the
 * one mutex, and evictLocked runs under the caller's lock, trimming from the tail.
 */
#include "network/images/ImgMemoryCache.h"

using platform::UIImage;

ImgMemoryCache::ImgMemoryCache(std::string name) : name_(std::move(name)) {}

std::string ImgMemoryCache::name() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return name_;
}

void ImgMemoryCache::setName(std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = std::move(name);
}

std::shared_ptr<UIImage> ImgMemoryCache::objectForKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // splice moves the node to the front without invalidating the iterator held in index_, so the
  // map needs no update.
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->image;
}

void ImgMemoryCache::setObject(std::shared_ptr<UIImage> image, const std::string& key, std::size_t cost) {
  if (!image) {
    removeObjectForKey(key);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // An existing key is removed first, so its old cost leaves the total and the key keeps a single
  // node.
  if (auto it = index_.find(key); it != index_.end()) {
    totalCost_ -= it->second->cost;
    entries_.erase(it->second);
    index_.erase(it);
  }
  entries_.push_front(Entry{key, std::move(image), cost});
  index_[key] = entries_.begin();
  totalCost_ += cost;
  // With a limit of 100, an entry of cost 60 and a new one of 50 make 110, so the older 60 is
  // evicted and 50 remains.
  evictLocked();
}

void ImgMemoryCache::removeObjectForKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return;
  totalCost_ -= it->second->cost;
  entries_.erase(it->second);
  index_.erase(it);
}

void ImgMemoryCache::removeAllObjects() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  index_.clear();
  totalCost_ = 0;
}

std::size_t ImgMemoryCache::totalCostLimit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return costLimit_;
}

void ImgMemoryCache::setTotalCostLimit(std::size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  costLimit_ = limit;
  evictLocked();
}

std::size_t ImgMemoryCache::totalCost() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return totalCost_;
}

std::size_t ImgMemoryCache::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void ImgMemoryCache::evictLocked() {
  // A zero limit turns eviction off, so the total only grows with inserts.
  if (costLimit_ == 0) return;
  while (totalCost_ > costLimit_ && !entries_.empty()) {
    Entry& last = entries_.back();
    totalCost_ -= last.cost;
    // The key is erased from index_ before pop_back, while last still refers to a live entry.
    index_.erase(last.key);
    entries_.pop_back();
  }
}
