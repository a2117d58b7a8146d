#pragma once

// Cached responses and the URL cache. The base URL cache stores nothing and every lookup
// misses: there is no implicit HTTP cache. A subclass installed with setSharedURLCache() is
// consulted by connections:
//   - lookup (on the transfer thread) only for requests whose cache policy is
//     ReturnCacheDataElseLoad or ReturnCacheDataDontLoad (the latter fails with
//     kURLErrorResourceUnavailable on a miss);
//   - store, for GET responses received from the network, with what the delegate's
//     willCacheResponse answered (the proposed response when it does not implement it), on the
//     delegate's run loop before didFinishLoading. Bodies larger than the cache's larger
//     capacity are not proposed.
// Subclasses must be safe to call from several threads.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/Value.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

namespace platform {

enum class URLCacheStoragePolicy : unsigned { Allowed = 0, AllowedInMemoryOnly = 1, NotAllowed = 2 };

class CachedURLResponse {
 public:
  CachedURLResponse(std::shared_ptr<URLResponse> response, Data data, Dictionary userInfo = {},
                    URLCacheStoragePolicy storagePolicy = URLCacheStoragePolicy::Allowed);
  static std::shared_ptr<CachedURLResponse> create(std::shared_ptr<URLResponse> response, Data data,
                                                   Dictionary userInfo = {},
                                                   URLCacheStoragePolicy storagePolicy = URLCacheStoragePolicy::Allowed) {
    return std::make_shared<CachedURLResponse>(std::move(response), std::move(data), std::move(userInfo),
                                               storagePolicy);
  }

  const std::shared_ptr<URLResponse>& response() const { return response_; }
  const Data& data() const { return data_; }
  const Dictionary& userInfo() const { return userInfo_; }
  URLCacheStoragePolicy storagePolicy() const { return storagePolicy_; }

 private:
  std::shared_ptr<URLResponse> response_;
  Data data_;
  Dictionary userInfo_;
  URLCacheStoragePolicy storagePolicy_;
};

class URLCache {
 public:
  // The platform's defaults for the shared cache: 512 KB memory, 10 MB disk.
  static constexpr std::uint64_t kDefaultMemoryCapacity = 512 * 1024;
  static constexpr std::uint64_t kDefaultDiskCapacity = 10 * 1024 * 1024;

  URLCache(std::uint64_t memoryCapacity, std::uint64_t diskCapacity, std::string diskPath);
  virtual ~URLCache() = default;

  // The process-wide cache: a base URLCache with the default capacities until replaced; reset
  // to that on every process reset.
  static std::shared_ptr<URLCache> sharedURLCache();
  static void setSharedURLCache(std::shared_ptr<URLCache> cache);

  // The base class: nullptr (always a miss).
  virtual std::shared_ptr<CachedURLResponse> cachedResponseForRequest(const URLRequest& request);
  // The base class: stores nothing.
  virtual void storeCachedResponse(const std::shared_ptr<CachedURLResponse>& cachedResponse,
                                   const URLRequest& request);
  virtual void removeCachedResponseForRequest(const URLRequest& request);
  virtual void removeAllCachedResponses();

  std::uint64_t memoryCapacity() const;
  virtual void setMemoryCapacity(std::uint64_t capacity);
  std::uint64_t diskCapacity() const;
  virtual void setDiskCapacity(std::uint64_t capacity);
  const std::string& diskPath() const { return diskPath_; }
  // The base class: 0.
  virtual std::uint64_t currentMemoryUsage() const;
  virtual std::uint64_t currentDiskUsage() const;

  // Whether this cache can hold anything; false for the base class. Connections build the
  // proposed cached response only when this holds or the delegate implements willCacheResponse.
  virtual bool storesResponses() const { return false; }

 private:
  mutable std::mutex mutex_;
  std::uint64_t memoryCapacity_;
  std::uint64_t diskCapacity_;
  std::string diskPath_;
};

}  // namespace platform
