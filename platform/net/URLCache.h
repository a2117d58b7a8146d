#pragma once

// Cached responses and the URL cache. The base URL cache stores nothing and every lookup
// misses: there is no implicit HTTP cache. A subclass installed with setSharedURLCache() is
// consulted by connections (lookups on the transfer thread) for GET requests:
//   - UseProtocolCachePolicy: a cached response that is still fresh (Cache-Control max-age,
//     Expires, or a tenth of the age its Last-Modified gives, counted from its Date) is served
//     without the network; a stale one with a validator (ETag, Last-Modified) is revalidated
//     with If-None-Match / If-Modified-Since, and a 304 serves the cached body (the cache gets
//     the response with the new headers); anything else loads from the network;
//   - ReloadRevalidatingCacheData: always revalidated; ReloadIgnoring...: never looked up;
//   - ReturnCacheDataElseLoad / ReturnCacheDataDontLoad: any cached response, fresh or not (the
//     latter fails with kURLErrorResourceUnavailable on a miss);
//   - store, for GET responses received from the network, with what the delegate's
//     willCacheResponse answered (the proposed response when it does not implement it), on the
//     delegate's run loop before didFinishLoading. Not proposed: bodies larger than the cache's
//     larger capacity, responses with "Cache-Control: no-store" or a "Set-Cookie" field, and
//     answers to requests that carry credentials (requestCarriesCredentials) or ask "no-store".
//     Requests that carry credentials are never answered from the cache either.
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
  static std::shared_ptr<CachedURLResponse> create(
      std::shared_ptr<URLResponse> response, Data data, Dictionary userInfo = {},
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
  virtual void storeCachedResponse(const std::shared_ptr<CachedURLResponse>& cachedResponse, const URLRequest& request);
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

  // Whether the request carries credentials whose answer must never be kept: an
  // "Authorization", "Proxy-Authorization" or "Cookie" field, a user or password in the URL, or
  // a query parameter named like a secret (password, access_token, refresh_token, id_token,
  // client_secret, mac_key, token; case ignored).
  static bool requestCarriesCredentials(const URLRequest& request);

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
