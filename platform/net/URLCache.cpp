/*
 * Implements the base URL cache, which stores nothing and misses on every lookup, along with the
 * process-wide shared-cache slot and the check for requests that carry credentials. The slot and
 * its mutex are leaked statics. A process-reset hook empties the slot, and the next
 * sharedURLCache() call fills it with a fresh base cache at the default capacities. The capacity
 * setters only record the value under the instance mutex.
 */
#include "platform/net/URLCache.h"

#include "platform/foundation/Sandbox.h"
#include "platform/net/HTTPText.h"

namespace platform {

CachedURLResponse::CachedURLResponse(std::shared_ptr<URLResponse> response, Data data, Dictionary userInfo,
                                     URLCacheStoragePolicy storagePolicy)
    : response_(std::move(response)),
      data_(std::move(data)),
      userInfo_(std::move(userInfo)),
      storagePolicy_(storagePolicy) {}

URLCache::URLCache(std::uint64_t memoryCapacity, std::uint64_t diskCapacity, std::string diskPath)
    : memoryCapacity_(memoryCapacity), diskCapacity_(diskCapacity), diskPath_(std::move(diskPath)) {}

namespace {
// Never destroyed: transfers on worker threads may still ask for the shared cache while the
// process exits, after static destructors have run.
std::mutex& sharedMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<URLCache>& sharedSlot() {
  static auto* cache = new std::shared_ptr<URLCache>;
  return *cache;
}
// Initializing this namespace-scope constant registers the reset hook once per process, with no
// call needed from elsewhere. After a reset, any cache installed with setSharedURLCache is no
// longer returned.
const bool resetRegistered = [] {
  registerProcessReset([] {
    std::lock_guard<std::mutex> lock(sharedMutex());
    sharedSlot().reset();
  });
  return true;
}();
}  // namespace

std::shared_ptr<URLCache> URLCache::sharedURLCache() {
  std::lock_guard<std::mutex> lock(sharedMutex());
  auto& slot = sharedSlot();
  // The cache is created lazily under the lock, so concurrent first callers get the same instance.
  // It is given an empty disk path.
  if (!slot) slot = std::make_shared<URLCache>(kDefaultMemoryCapacity, kDefaultDiskCapacity, std::string());
  return slot;
}

void URLCache::setSharedURLCache(std::shared_ptr<URLCache> cache) {
  std::lock_guard<std::mutex> lock(sharedMutex());
  sharedSlot() = std::move(cache);
}

bool URLCache::requestCarriesCredentials(const URLRequest& request) {
  // The mere presence of any of these fields counts, whatever its value.
  for (const char* field : {"Authorization", "Proxy-Authorization", "Cookie"}) {
    if (request.valueForHTTPHeaderField(field)) return true;
  }
  if (!request.URL()) return false;
  const Url& url = *request.URL();
  if (url.user() || url.password()) return true;
  std::string query = url.query().value_or("");
  static const char* const kSecretNames[] = {"password",      "access_token", "refresh_token", "id_token",
                                             "client_secret", "mac_key",      "token"};
  std::size_t start = 0;
  // The query is walked one &-separated pair at a time. The <= lets the last pair, or an empty
  // query, be checked once, and an empty segment from a trailing & matches no secret name.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::size_t equals = query.find('=', start);
    // The name ends at '=' only when that '=' comes before this pair's '&'. A pair without '=' is
    // all name, so a bare "token" counts. Values are never inspected.
    std::string name = net_internal::asciiLowercase(query.substr(start, (equals < end ? equals : end) - start));
    // A nested name (user[password], escaped or not) counts by its last part.
    for (auto [escaped, plain] : {std::pair<const char*, char>{"%5b", '['}, {"%5d", ']'}}) {
      // Because the name is lowercased first, %5B and %5b both match. For example,
      // User%5BPassword%5D becomes user[password], and the bracket step below turns it into
      // password, which matches.
      for (std::size_t at = name.find(escaped); at != std::string::npos; at = name.find(escaped, at)) {
        name.replace(at, 3, 1, plain);
      }
    }
    std::size_t bracket = name.rfind('[');
    if (bracket != std::string::npos) {
      name = name.substr(bracket + 1);
      if (!name.empty() && name.back() == ']') name.pop_back();
    }
    for (const char* secret : kSecretNames) {
      if (name == secret) return true;
    }
    start = end + 1;
  }
  return false;
}

std::shared_ptr<CachedURLResponse> URLCache::cachedResponseForRequest(const URLRequest&) { return nullptr; }
void URLCache::storeCachedResponse(const std::shared_ptr<CachedURLResponse>&, const URLRequest&) {}
void URLCache::removeCachedResponseForRequest(const URLRequest&) {}
void URLCache::removeAllCachedResponses() {}

std::uint64_t URLCache::memoryCapacity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return memoryCapacity_;
}
void URLCache::setMemoryCapacity(std::uint64_t capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  memoryCapacity_ = capacity;
}
std::uint64_t URLCache::diskCapacity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return diskCapacity_;
}
void URLCache::setDiskCapacity(std::uint64_t capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  diskCapacity_ = capacity;
}
std::uint64_t URLCache::currentMemoryUsage() const { return 0; }
std::uint64_t URLCache::currentDiskUsage() const { return 0; }

}  // namespace platform
