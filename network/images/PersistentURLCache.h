#pragma once

// A URL cache that keeps HTTP responses on disk across launches: one keyed-archive file per
// URL in a folder of its own, an index "cacheInfo.plist" (binary property list) of sizes and
// last accesses, freshness decided from the response headers (responses that would expire
// within minCacheInterval() are not written), and a trim of the least recently used
// responses down to the disk capacity, run by a 5-second maintenance timer. The base cache
// stays the memory level and is asked first. URL fragments never take part in caching.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Operation.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Url.h"
#include "platform/foundation/Value.h"
#include "platform/net/HTTPHeaderFields.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLRequest.h"

// The record written for each stored response: body, response, user info and storage policy.
class PersistentCachedURLResponse : public platform::Coding {
 public:
  explicit PersistentCachedURLResponse(std::shared_ptr<platform::CachedURLResponse> response);
  static std::shared_ptr<PersistentCachedURLResponse> cachedURLResponseWithNSCachedURLResponse(
      std::shared_ptr<platform::CachedURLResponse> response);

  const std::shared_ptr<platform::CachedURLResponse>& response() const { return response_; }
  void setResponse(std::shared_ptr<platform::CachedURLResponse> response) { response_ = std::move(response); }
  // A new record over a copy of the response.
  std::shared_ptr<PersistentCachedURLResponse> copy() const;

  std::string archiveClassName() const override { return "PersistentCachedURLResponse"; }
  // "data" (the body), "response", "userInfo" (when not empty), "storagePolicy".
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  // nullptr when the archive holds no response.
  static std::shared_ptr<PersistentCachedURLResponse> decodeWithCoder(platform::KeyedUnarchiver& coder);

 private:
  std::shared_ptr<platform::CachedURLResponse> response_;
};

class PersistentURLCache : public platform::URLCache, public std::enable_shared_from_this<PersistentURLCache> {
 public:
  // Disabled (the base cache alone) on systems of major version 5 and later (the device's
  // system version, UIDevice).
  static std::shared_ptr<PersistentURLCache> create(std::uint64_t memoryCapacity, std::uint64_t diskCapacity,
                                                    std::string diskPath);
  // With enableForIOS5AndUp the disk level also works on systems of major version 5 and later.
  static std::shared_ptr<PersistentURLCache> create(std::uint64_t memoryCapacity, std::uint64_t diskCapacity,
                                                    std::string diskPath, bool enableForIOS5AndUp);
  PersistentURLCache(std::uint64_t memoryCapacity, std::uint64_t diskCapacity, std::string diskPath,
                     bool enableForIOS5AndUp = false);
  ~PersistentURLCache() override;

  // ---- class level ---------------------------------------------------------------------------
  // The request with its URL cut before the first "#", or the request itself.
  static platform::URLRequest canonicalRequestForRequest(const platform::URLRequest& request);
  // "V2_" and the 32 lower-case hex digits of the MD5 of the URL's absolute string.
  static std::string cacheKeyForURL(const platform::Url& url);
  // The three HTTP date forms (RFC 1123, asctime, RFC 850), in GMT; nullopt when none parses.
  static std::optional<platform::Date> dateFromHttpDateString(const std::string& string);
  // Until when the response may be served; nullopt when it is not to be cached.
  static std::optional<platform::Date> expirationDateFromHeaders(const platform::HTTPHeaderFields& headers,
                                                                 long statusCode);
  // Caches/PersistentURLCache.
  static std::string defaultCachePath();

  // ---- the URL cache ---------------------------------------------------------------------------
  void storeCachedResponse(const std::shared_ptr<platform::CachedURLResponse>& cachedResponse,
                           const platform::URLRequest& request) override;
  std::shared_ptr<platform::CachedURLResponse> cachedResponseForRequest(const platform::URLRequest& request) override;
  void removeCachedResponseForRequest(const platform::URLRequest& request) override;
  void removeAllCachedResponses() override;
  std::uint64_t currentDiskUsage() const override;
  bool storesResponses() const override { return !disabled_; }
  // In the base cache, or (unless disabled) a response file for the URL exists.
  bool isCached(const platform::Url& url);

  // ---- state -----------------------------------------------------------------------------------
  bool isDisabled() const { return disabled_; }
  const std::string& diskCachePath() const { return diskCachePath_; }
  void setDiskCachePath(std::string path);
  // Responses must stay fresh longer than this (seconds) to be written; 300 at creation.
  double minCacheInterval() const;
  void setMinCacheInterval(double seconds);
  // Whether memory-only responses are written too; true at creation.
  bool ignoreMemoryOnlyStoragePolicy() const;
  void setIgnoreMemoryOnlyStoragePolicy(bool value);
  // Runs disk writes and maintenance one at a time.
  const std::shared_ptr<platform::OperationQueue>& ioQueue() const { return ioQueue_; }
  std::shared_ptr<platform::Operation> periodicMaintenanceOperation() const;
  void setPeriodicMaintenanceOperation(std::shared_ptr<platform::Operation> operation);

  // ---- the steps of the disk level (they do nothing while the cache is disabled) -----------------
  // A copy of the index ("diskUsage", "accesses", "sizes"), loaded on first use; the first
  // load starts the maintenance timer on the main run loop (loads usually happen on ioQueue,
  // whose workers never run their loops).
  platform::Dictionary diskCacheInfo();
  void createDiskCachePath();
  // Writes the index atomically as a binary property list.
  void saveCacheInfo();
  void removeCachedResponseForCachedKeys(const std::vector<std::string>& keys);
  // Removes least recently used responses (by local calendar day of their last access) until
  // the usage is within the capacity.
  void balanceDiskUsage();
  void storeToDisk(const std::shared_ptr<platform::CachedURLResponse>& cachedResponse,
                   const platform::URLRequest& request);
  // Queues a trim when over capacity, else a save of a changed index.
  void periodicMaintenance();

 private:
  // The index and its lock (in place of locking the dictionary itself).
  struct Index {
    std::recursive_mutex mutex;
    platform::Dictionary info;
    bool dirty = false;
  };
  std::shared_ptr<Index> index();
  // With the index locked: drops the entries and files and takes their sizes off the usage.
  void removeKeysLocked(Index& index, const std::vector<std::string>& keys);
  std::string pathForKey(const std::string& key) const;
  std::string indexPath() const;

  bool enableForIOS5AndUp_;
  bool disabled_ = false;
  std::string diskCachePath_;
  mutable std::recursive_mutex mutex_;  // the cache object's lock
  std::shared_ptr<Index> index_;
  std::atomic<std::uint64_t> diskCacheUsage_{0};
  double minCacheInterval_ = 300;
  bool ignoreMemoryOnlyStoragePolicy_ = true;
  std::shared_ptr<platform::OperationQueue> ioQueue_;
  std::shared_ptr<platform::Timer> periodicMaintenanceTimer_;
  std::shared_ptr<platform::Operation> periodicMaintenanceOperation_;
};
