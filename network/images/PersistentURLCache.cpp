/*
 * Keeps HTTP responses on disk beneath the base URLCache, which stays the memory level and is
 * always asked first. storeCachedResponse drops responses that must not persist, stores the rest
 * in memory and, when the headers promise enough freshness, queues storeToDisk on the serial
 * ioQueue. storeToDisk archives a PersistentCachedURLResponse into a file named by cacheKeyForURL
 * and records its size and access time in the index. cachedResponseForRequest reads that file only
 * when the index lists the key, then puts the result back into memory. index() loads the index
 * lazily under mutex_, its contents are guarded by the Index's own lock, and the first load starts
 * a timer that trims or saves it every 5 seconds.
 */
#include "network/images/PersistentURLCache.h"

#include <algorithm>
#include <filesystem>
#include <cctype>
#include <limits>

#include "app/util/NSDate+Additions.h"
#include "platform/crypto/Digest.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/TimeZone.h"
#include "platform/graphics/Device.h"
#include "platform/net/URLResponse.h"

using platform::CachedURLResponse;
using platform::Data;
using platform::Date;
using platform::Dictionary;
using platform::Url;
using platform::URLRequest;
using platform::Value;

namespace {

// Sits beside the response files; keys always begin with "V2_", so no key can name this file.
const char kCacheInfoFileName[] = "cacheInfo.plist";
// Sum in bytes of the sizes of all response files, kept in step with diskCacheUsage_.
const char kDiskUsageKey[] = "diskUsage";
// Maps each key to the Date it was last stored or read; balanceDiskUsage evicts from the oldest.
const char kAccessesKey[] = "accesses";
// Maps each key to the byte size of its archive file, taken off the usage on removal.
const char kSizesKey[] = "sizes";

// Runs at static initialisation so that unarchiving a response file can rebuild the record by
// name; the name must match archiveClassName().
struct Registration {
  Registration() {
    platform::registerCodingClass("PersistentCachedURLResponse", [](platform::KeyedUnarchiver& coder) {
      return std::static_pointer_cast<platform::Coding>(PersistentCachedURLResponse::decodeWithCoder(coder));
    });
  }
} g_registration;

// The index used when no readable file exists, and the only index of a disabled cache.
Dictionary newIndex() {
  Dictionary info;
  info.set(kDiskUsageKey, Value(static_cast<unsigned long long>(0)));
  info.set(kAccessesKey, Value(Dictionary{}));
  info.set(kSizesKey, Value(Dictionary{}));
  return info;
}

// Replaces a missing or non-dictionary value with an empty dictionary, so an index read from a
// damaged file still yields both maps.
Dictionary& subdictionary(Dictionary& info, const char* key) {
  Value* value = info.find(key);
  if (!value || !value->isDictionary()) {
    info.set(key, Value(Dictionary{}));
    value = info.find(key);
  }
  return *value->asDictionary();
}

std::string lowercased(std::string s) {
  // The cast to unsigned char keeps bytes above 127 valid input to std::tolower.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Cached answers are the user's own: the folder is closed to others and every file in it is
// readable by the user alone.
void restrictToOwner(const std::string& path, bool folder) {
  // Failures land in ec and are ignored: a file whose mode cannot be changed is still used.
  std::error_code ec;
  std::filesystem::permissions(path,
                               folder ? std::filesystem::perms::owner_all
                                      : (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write),
                               std::filesystem::perm_options::replace, ec);
}

// A plain substring search after lowercasing, so "No-Store" anywhere in the header counts; a
// missing header becomes an empty string and never matches.
bool cacheControlHas(const platform::HTTPHeaderFields& headers, const char* directive) {
  return lowercased(headers.value("Cache-Control").value_or("")).find(directive) != std::string::npos;
}

int systemMajorVersion() { return platform::systemMajorVersion(platform::UIDevice::currentDevice().systemVersion()); }

// Skips white space, then reads an optionally signed decimal integer (saturating); nullopt
// when no digit follows.
std::optional<long long> scanInteger(const std::string& s, std::size_t& pos) {
  while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
  // start is past the white space, so a lone sign such as "-x" is given back unread.
  std::size_t start = pos;
  bool negative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
  if (pos >= s.size() || !std::isdigit(static_cast<unsigned char>(s[pos]))) {
    pos = start;
    return std::nullopt;
  }
  long long value = 0;
  const long long limit = std::numeric_limits<long long>::max();
  while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
    int digit = s[pos++] - '0';
    // Clamps before overflow: once value exceeds (max - digit) / 10, value * 10 + digit would pass
    // the maximum, so "99999999999999999999" yields LLONG_MAX.
    value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
  }
  // A negative overflow saturates at -LLONG_MAX, not at the minimum.
  return negative ? -value : value;
}

}  // namespace

// ---- PersistentCachedURLResponse ----------------------------------------------------------------

PersistentCachedURLResponse::PersistentCachedURLResponse(std::shared_ptr<CachedURLResponse> response)
    : response_(std::move(response)) {}

std::shared_ptr<PersistentCachedURLResponse> PersistentCachedURLResponse::cachedURLResponseWithNSCachedURLResponse(
    std::shared_ptr<CachedURLResponse> response) {
  // The record shares the given CachedURLResponse rather than copying it.
  return std::make_shared<PersistentCachedURLResponse>(std::move(response));
}

std::shared_ptr<PersistentCachedURLResponse> PersistentCachedURLResponse::copy() const {
  // A null response stays null; otherwise the record gets its own copy through the copy
  // constructor.
  return std::make_shared<PersistentCachedURLResponse>(response_ ? std::make_shared<CachedURLResponse>(*response_)
                                                                 : nullptr);
}

void PersistentCachedURLResponse::encodeWithCoder(platform::KeyedArchiver& coder) const {
  // A record without a response writes nothing, and decoding such an archive yields nullptr.
  if (!response_) return;
  coder.encodeObject(Value(response_->data()), "data");
  if (response_->response()) coder.encodeObject(response_->response(), "response");
  if (!response_->userInfo().empty()) coder.encodeObject(Value(response_->userInfo()), "userInfo");
  coder.encodeInt(static_cast<int>(response_->storagePolicy()), "storagePolicy");
}

std::shared_ptr<PersistentCachedURLResponse> PersistentCachedURLResponse::decodeWithCoder(
    platform::KeyedUnarchiver& coder) {
  Value data = coder.decodeObject("data");
  auto response = std::dynamic_pointer_cast<platform::URLResponse>(coder.decodeCodingObject("response"));
  Value userInfo = coder.decodeObject("userInfo");
  int policy = coder.decodeInt("storagePolicy");
  // Without a decoded response there is nothing to rebuild, so a failed or partial archive is
  // dropped.
  if (coder.failed() || !response) return nullptr;
  // A stored policy outside 0 to 2, such as 7, becomes Allowed.
  auto storagePolicy = policy >= 0 && policy <= 2 ? static_cast<platform::URLCacheStoragePolicy>(policy)
                                                  : platform::URLCacheStoragePolicy::Allowed;
  return std::make_shared<PersistentCachedURLResponse>(
      CachedURLResponse::create(response, data.isData() ? *data.asData() : Data{},
                                userInfo.isDictionary() ? *userInfo.asDictionary() : Dictionary{}, storagePolicy));
}

// ---- creation -----------------------------------------------------------------------------------

std::shared_ptr<PersistentURLCache> PersistentURLCache::create(std::uint64_t memoryCapacity, std::uint64_t diskCapacity,
                                                               std::string diskPath) {
  // Leaves the disk level off on systems of major version 5 and later.
  return std::make_shared<PersistentURLCache>(memoryCapacity, diskCapacity, std::move(diskPath), false);
}

std::shared_ptr<PersistentURLCache> PersistentURLCache::create(std::uint64_t memoryCapacity, std::uint64_t diskCapacity,
                                                               std::string diskPath, bool enableForIOS5AndUp) {
  return std::make_shared<PersistentURLCache>(memoryCapacity, diskCapacity, std::move(diskPath), enableForIOS5AndUp);
}

namespace {

// The platform cache gets only the folder's name while the disk level is off.
std::string baseCachePath(const std::string& path, bool enableForIOS5AndUp) {
  // Example: "/a/Caches/PersistentURLCache" gives the base cache just "PersistentURLCache".
  if (systemMajorVersion() >= 5 && !enableForIOS5AndUp) {
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  return path;
}

}  // namespace

PersistentURLCache::PersistentURLCache(std::uint64_t memoryCapacity, std::uint64_t diskCapacity, std::string diskPath,
                                       bool enableForIOS5AndUp)
    : URLCache(memoryCapacity, diskCapacity, baseCachePath(diskPath, enableForIOS5AndUp)),
      enableForIOS5AndUp_(enableForIOS5AndUp) {
  // Disabled only on major version 5 and later without the flag; older systems always get the disk
  // level.
  disabled_ = systemMajorVersion() >= 5 ? !enableForIOS5AndUp_ : false;
  // A disabled cache keeps no path and no ioQueue_, so every disk step and every use of ioQueue_
  // first checks disabled_.
  if (!disabled_) {
    diskCachePath_ = std::move(diskPath);
    ioQueue_ = platform::OperationQueue::create();
    // One operation at a time: disk writes, trims and index saves never overlap.
    ioQueue_->setMaxConcurrentOperationCount(1);
  }
}

PersistentURLCache::~PersistentURLCache() {
  if (disabled_) return;
  // Stops the main run loop from firing; the callback holds only a weak pointer in any case.
  if (periodicMaintenanceTimer_) periodicMaintenanceTimer_->invalidate();
}

std::string PersistentURLCache::defaultCachePath() { return platform::Sandbox::caches() + "/PersistentURLCache"; }

// ---- class level --------------------------------------------------------------------------------

URLRequest PersistentURLCache::canonicalRequestForRequest(const URLRequest& request) {
  if (!request.URL()) return request;
  const std::string& absolute = request.URL()->absoluteString();
  std::size_t hash = absolute.find('#');
  if (hash == std::string::npos) return request;
  auto url = Url::URLWithString(absolute.substr(0, hash));
  if (!url) return request;
  URLRequest canonical = request;
  canonical.setURL(std::move(url));
  return canonical;
}

std::string PersistentURLCache::cacheKeyForURL(const Url& url) {
  // Hashing the absolute string of the canonical URL makes URLs that differ only by fragment share
  // one key.
  return "V2_" + platform::hexString(platform::md5(url.absoluteString()));
}

std::optional<Date> PersistentURLCache::dateFromHttpDateString(const std::string& string) {
  // The formatters are shared by all calls and built on first need; the lock covers both creation
  // and use.
  static std::mutex mutex;
  static std::unique_ptr<platform::DateFormatter> formatters[3];
  static const char* const kPatterns[3] = {"EEE, dd MMM yyyy HH:mm:ss z", "EEE MMM d HH:mm:ss yyyy",
                                           "EEEE, dd-MMM-yy HH:mm:ss z"};
  std::lock_guard<std::mutex> lock(mutex);
  // Patterns are tried in order and the first successful parse wins; the fixed en_US locale keeps
  // day and month names readable whatever the user's settings.
  for (int i = 0; i < 3; ++i) {
    if (!formatters[i]) {
      formatters[i] =
          std::make_unique<platform::DateFormatter>(kPatterns[i], platform::Locale("en_US"), platform::TimeZone::GMT());
    }
    if (auto date = formatters[i]->dateFromString(string)) return date;
  }
  return std::nullopt;
}

std::optional<Date> PersistentURLCache::expirationDateFromHeaders(const platform::HTTPHeaderFields& headers,
                                                                  long statusCode) {
  // Only these statuses get a freshness; any other status is never written unless it has an ETag.
  switch (statusCode) {
    case 200:
    case 203:
    case 300:
    case 301:
    case 302:
    case 307:
    case 410: break;
    default: return std::nullopt;
  }
  // An exact comparison: "no-cache" combined with other tokens, or in other case, does not stop
  // caching.
  if (headers.value("Pragma") == "no-cache") return std::nullopt;

  Date now = Date::now();
  // Without a Date header, freshness is measured from the local clock.
  Date base = now;
  if (auto dateHeader = headers.value("Date")) {
    // A "Date" that cannot be read leaves nothing to measure freshness from.
    auto parsed = dateFromHttpDateString(*dateHeader);
    if (!parsed) return std::nullopt;
    base = *parsed;
  }

  if (auto cacheControl = headers.value("Cache-Control")) {
    std::string text = lowercased(*cacheControl);
    if (text.find("no-store") != std::string::npos) return std::nullopt;
    std::size_t at = text.find("max-age");
    if (at != std::string::npos) {
      // Skips the seven letters of "max-age", optional white space and one "=": "Max-Age = 600"
      // reads 600.
      std::size_t pos = at + 7;
      while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
      if (pos < text.size() && text[pos] == '=') ++pos;
      if (auto seconds = scanInteger(text, pos)) {
        // max-age=0 or negative means no caching; a "max-age" with no digits falls through to
        // Expires.
        if (*seconds <= 0) return std::nullopt;
        // Measured from the server's Date: Date 12:00:00 and max-age 600 give 12:10:00 whatever
        // the local time.
        return base.dateByAddingTimeInterval(static_cast<double>(*seconds));
      }
    }
  }

  if (auto expiresHeader = headers.value("Expires")) {
    auto expires = dateFromHttpDateString(*expiresHeader);
    if (!expires || *expires <= base) return std::nullopt;
    // Uses the server-side lifetime added to the local clock: Date 10:00 and Expires 11:00 give
    // now plus one hour, which keeps a skewed server clock out of the result.
    return now.dateByAddingTimeInterval(expires->timeIntervalSinceDate(base));
  }

  // Temporary redirects reach here only without max-age or Expires, and are then not cached.
  if (statusCode == 302 || statusCode == 307) return std::nullopt;
  auto lastModifiedHeader = headers.value("Last-Modified");
  // No Last-Modified: fresh for one hour after the Date.
  if (!lastModifiedHeader) return base.dateByAddingTimeInterval(3600);
  auto lastModified = dateFromHttpDateString(*lastModifiedHeader);
  // A Last-Modified that cannot be read, or is not older than the Date, ends caching.
  if (!lastModified || base <= *lastModified) return std::nullopt;
  // A tenth of the document's age, the factor taken in single precision.
  return now.dateByAddingTimeInterval(static_cast<double>(0.1f) * base.timeIntervalSinceDate(*lastModified));
}

// ---- state --------------------------------------------------------------------------------------

void PersistentURLCache::setDiskCachePath(std::string path) {
  // These setters and getters take mutex_, the same recursive lock index() uses, so the main
  // thread and ioQueue see whole values.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  diskCachePath_ = std::move(path);
}

double PersistentURLCache::minCacheInterval() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return minCacheInterval_;
}

void PersistentURLCache::setMinCacheInterval(double seconds) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  minCacheInterval_ = seconds;
}

bool PersistentURLCache::ignoreMemoryOnlyStoragePolicy() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return ignoreMemoryOnlyStoragePolicy_;
}

void PersistentURLCache::setIgnoreMemoryOnlyStoragePolicy(bool value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ignoreMemoryOnlyStoragePolicy_ = value;
}

std::shared_ptr<platform::Operation> PersistentURLCache::periodicMaintenanceOperation() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return periodicMaintenanceOperation_;
}

void PersistentURLCache::setPeriodicMaintenanceOperation(std::shared_ptr<platform::Operation> operation) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  periodicMaintenanceOperation_ = std::move(operation);
}

// Each response is a single file directly in the cache folder, named by its key.
std::string PersistentURLCache::pathForKey(const std::string& key) const { return diskCachePath() + "/" + key; }

std::string PersistentURLCache::indexPath() const { return diskCachePath() + "/" + kCacheInfoFileName; }

// ---- the index ----------------------------------------------------------------------------------

std::shared_ptr<PersistentURLCache::Index> PersistentURLCache::index() {
  // mutex_ guards only whether index_ exists; callers lock the Index's own mutex afterwards to
  // touch its contents.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (disabled_) {
    // No disk level: an empty index that is never read from or written to a folder.
    if (!index_) {
      index_ = std::make_shared<Index>();
      index_->info = newIndex();
    }
    return index_;
  }
  if (!index_) {
    auto loaded = std::make_shared<Index>();
    auto stored = platform::readPropertyListFile(indexPath());
    if (stored && stored->isDictionary()) {
      loaded->info = *stored->asDictionary();
      // Adds either map if the stored file lacks it, so later lookups need no checks.
      subdictionary(loaded->info, kAccessesKey);
      subdictionary(loaded->info, kSizesKey);
    } else {
      loaded->info = newIndex();
    }
    // Just loaded, the index matches the file, so there is nothing for maintenance to save.
    loaded->dirty = false;
    // The atomic usage is seeded from the stored total; all later changes update both together.
    diskCacheUsage_ = loaded->info.get(kDiskUsageKey).unsignedLongLongValue();
    index_ = loaded;
    // Created once per object: after removeAllCachedResponses drops index_, a reload finds the
    // timer already running.
    if (!periodicMaintenanceTimer_) {
      std::weak_ptr<PersistentURLCache> weak = weak_from_this();
      // The index is usually loaded first by a disk write on ioQueue, whose worker never runs
      // its run loop: the timer goes to the main run loop, which always runs.
      periodicMaintenanceTimer_ = platform::Timer::create(5, true, [weak](platform::Timer&) {
        if (auto self = weak.lock()) self->periodicMaintenance();
      });
      platform::RunLoop::main()->addTimer(periodicMaintenanceTimer_, platform::kDefaultRunLoopMode);
    }
  }
  return index_;
}

Dictionary PersistentURLCache::diskCacheInfo() {
  auto idx = index();
  // The copy is taken under the index lock, so the caller gets a consistent snapshot that later
  // changes do not affect.
  std::lock_guard<std::recursive_mutex> lock(idx->mutex);
  return idx->info;
}

void PersistentURLCache::createDiskCachePath() {
  if (disabled_) return;
  auto& files = platform::FileManager::defaultManager();
  std::string path = diskCachePath();
  // Creates missing parent folders too; the owner-only mode is reapplied on every call.
  if (!files.fileExistsAtPath(path)) files.createDirectoryAtPath(path, true);
  restrictToOwner(path, true);
}

void PersistentURLCache::saveCacheInfo() {
  if (disabled_) return;
  // The folder may have been deleted by removeAllCachedResponses, so it is recreated before each
  // save.
  createDiskCachePath();
  auto idx = index();
  std::lock_guard<std::recursive_mutex> lock(idx->mutex);
  auto data =
      platform::PropertyListSerialization::dataWithPropertyList(Value(idx->info), platform::PropertyListFormat::Binary);
  // The file is written atomically, so a reader never sees half an index.
  if (data && platform::FileManager::defaultManager().writeDataToFile(*data, indexPath(), true)) {
    restrictToOwner(indexPath(), false);
  }
  // Cleared whether or not serialization and the write succeeded.
  idx->dirty = false;
}

void PersistentURLCache::removeCachedResponseForCachedKeys(const std::vector<std::string>& keys) {
  if (disabled_) return;
  auto idx = index();
  std::lock_guard<std::recursive_mutex> lock(idx->mutex);
  // Does not save the index; callers such as removeCachedResponseForRequest and balanceDiskUsage
  // save afterwards.
  removeKeysLocked(*idx, keys);
}

void PersistentURLCache::removeKeysLocked(Index& idx, const std::vector<std::string>& keys) {
  auto& accesses = subdictionary(idx.info, kAccessesKey);
  auto& sizes = subdictionary(idx.info, kSizesKey);
  auto& files = platform::FileManager::defaultManager();
  for (const auto& key : keys) {
    std::uint64_t size = sizes.get(key).unsignedLongLongValue();
    accesses.remove(key);
    sizes.remove(key);
    files.removeItemAtPath(pathForKey(key));
    std::uint64_t usage = diskCacheUsage_.load();
    // Clamps at zero so the unsigned usage cannot wrap: usage 100 and size 150 leave 0.
    usage = usage > size ? usage - size : 0;
    diskCacheUsage_ = usage;
    // The index total is rewritten after each key so it never differs from the atomic counter.
    idx.info.set(kDiskUsageKey, Value(static_cast<unsigned long long>(usage)));
  }
}

void PersistentURLCache::balanceDiskUsage() {
  if (disabled_) return;
  // A lock-free early exit; at exactly the capacity the work below finds no excess and removes
  // nothing.
  if (diskCacheUsage_.load() < diskCapacity()) return;
  auto idx = index();
  {
    std::lock_guard<std::recursive_mutex> lock(idx->mutex);
    // Signed so the loop can run the excess below zero: usage 12 MB against a 10 MB capacity gives
    // 2 MB.
    long long excess = static_cast<long long>(diskCacheUsage_.load()) - static_cast<long long>(diskCapacity());
    const auto& accesses = subdictionary(idx->info, kAccessesKey);
    const auto& sizes = subdictionary(idx->info, kSizesKey);
    std::vector<std::pair<std::string, Date>> byAccess;
    // An access value that is not a date sorts as a default-constructed Date.
    for (const auto& [key, value] : accesses) byAccess.emplace_back(key, value.asDate().value_or(Date{}));
    // Oldest first, ordered by local calendar day; entries of one day keep the index's order.
    std::stable_sort(byAccess.begin(), byAccess.end(),
                     [](const auto& a, const auto& b) { return dateCompareByLocalDay(a.second, b.second) < 0; });
    std::vector<std::string> keys;
    // Takes the oldest entries until their sizes cover the excess: with 2 MB to free and oldest
    // sizes 1.5 MB and 1 MB, both go and usage ends 0.5 MB under capacity.
    for (std::size_t i = 0; excess > 0 && i < byAccess.size(); ++i) {
      keys.push_back(byAccess[i].first);
      excess -= static_cast<long long>(sizes.get(byAccess[i].first).unsignedLongLongValue());
    }
    removeKeysLocked(*idx, keys);
  }
  // Saved after the index lock is released; saveCacheInfo takes it again.
  saveCacheInfo();
}

// ---- writing and reading ------------------------------------------------------------------------

void PersistentURLCache::storeToDisk(const std::shared_ptr<CachedURLResponse>& cachedResponse,
                                     const URLRequest& request) {
  // Runs on ioQueue, queued by storeCachedResponse with the canonical request.
  if (disabled_ || !request.URL()) return;
  auto record = PersistentCachedURLResponse::cachedURLResponseWithNSCachedURLResponse(cachedResponse);
  createDiskCachePath();
  std::string key = cacheKeyForURL(*request.URL());
  std::string path = pathForKey(key);
  auto archive = platform::KeyedArchiver::archivedDataWithRootObject(record);
  auto& files = platform::FileManager::defaultManager();
  // A failed archive or write returns before the index changes, so the key keeps whatever entry it
  // had.
  if (!archive || !files.writeDataToFile(*archive, path, true)) return;
  restrictToOwner(path, false);
  auto attributes = files.attributesOfItemAtPath(path);
  // The recorded size is the archive file's size, not the body's; 0 when the attributes cannot be
  // read.
  std::uint64_t size = attributes ? attributes->size : 0;
  {
    auto idx = index();
    std::lock_guard<std::recursive_mutex> lock(idx->mutex);
    auto& sizes = subdictionary(idx->info, kSizesKey);
    // A response stored again replaces the old file: its old size no longer counts.
    std::uint64_t usage = diskCacheUsage_.load();
    std::uint64_t previous = sizes.get(key).unsignedLongLongValue();
    // Example: usage 1000, old size 300 and new size 400 give 1100.
    usage = (usage > previous ? usage - previous : 0) + size;
    diskCacheUsage_ = usage;
    idx->info.set(kDiskUsageKey, Value(static_cast<unsigned long long>(usage)));
    subdictionary(idx->info, kAccessesKey).set(key, Value(Date::now()));
    sizes.set(key, Value(static_cast<unsigned long long>(size)));
  }
  // Saved at once, which also clears dirty.
  saveCacheInfo();
}

void PersistentURLCache::storeCachedResponse(const std::shared_ptr<CachedURLResponse>& cachedResponse,
                                             const URLRequest& request) {
  if (disabled_) {
    URLCache::storeCachedResponse(cachedResponse, request);
    return;
  }
  // A null response is ignored rather than handed to the base cache.
  if (!cachedResponse) return;
  // Signed answers, answers to password-bearing URLs and session cookies never reach a disk, and
  // "no-store" is honoured whatever other field the response has (an ETag included).
  auto answered = platform::asHTTPResponse(cachedResponse->response());
  if (URLCache::requestCarriesCredentials(request) || cacheControlHas(request.allHTTPHeaderFields(), "no-store") ||
      (answered && (cacheControlHas(answered->allHeaderFields(), "no-store") ||
                    answered->allHeaderFields().contains("Set-Cookie")))) {
    return;
  }
  // Fragments are cut so every variant of a URL shares one memory and disk entry.
  URLRequest canonical = canonicalRequestForRequest(request);
  auto policy = canonical.cachePolicy();
  if (policy == platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData ||
      policy == platform::URLRequestCachePolicy::ReloadIgnoringLocalAndRemoteCacheData) {
    // These policies skip storing altogether, in memory as well as on disk.
    return;
  }
  // The memory level gets every response that passed the checks above, even one that is never
  // written to disk.
  URLCache::storeCachedResponse(cachedResponse, canonical);

  auto storage = cachedResponse->storagePolicy();
  // NotAllowed never reaches the disk; memory-only responses do while the flag holds, which it
  // does at creation.
  bool toDisk = storage == platform::URLCacheStoragePolicy::Allowed ||
                (storage == platform::URLCacheStoragePolicy::AllowedInMemoryOnly && ignoreMemoryOnlyStoragePolicy());
  if (!toDisk) return;
  auto http = platform::asHTTPResponse(cachedResponse->response());
  // Only HTTP responses are written, and a body at least as large as the whole disk capacity is
  // skipped.
  if (!http || cachedResponse->data().size() >= diskCapacity()) return;
  // With an ETag the freshness check is bypassed and the response is written whatever its headers
  // say about expiry.
  if (!http->allHeaderFields().contains("Etag")) {
    auto expiration = expirationDateFromHeaders(http->allHeaderFields(), http->statusCode());
    // Example: with minCacheInterval 300, a response expiring in 200 seconds stays in memory only.
    if (!expiration || expiration->timeIntervalSinceNow() <= minCacheInterval()) return;
  }
  std::weak_ptr<PersistentURLCache> weak = weak_from_this();
  // The response and request are captured by value; once the cache is gone, the queued write does
  // nothing.
  ioQueue_->addOperationWithBlock([weak, cachedResponse, canonical] {
    if (auto self = weak.lock()) self->storeToDisk(cachedResponse, canonical);
  });
}

std::shared_ptr<CachedURLResponse> PersistentURLCache::cachedResponseForRequest(const URLRequest& request) {
  if (disabled_) return URLCache::cachedResponseForRequest(request);
  URLRequest canonical = canonicalRequestForRequest(request);
  // The memory level answers first; the disk is read only on a miss there.
  if (auto memory = URLCache::cachedResponseForRequest(canonical)) return memory;
  if (!canonical.URL()) return nullptr;
  std::string key = cacheKeyForURL(*canonical.URL());
  auto idx = index();
  std::lock_guard<std::recursive_mutex> lock(idx->mutex);
  auto& accesses = subdictionary(idx->info, kAccessesKey);
  // The index decides: a file whose key the index lacks is never read.
  if (!accesses.contains(key)) return nullptr;
  // The file is read while the index lock is held, so a concurrent storeToDisk waits to update the
  // index.
  auto data = platform::FileManager::defaultManager().readDataFromFile(pathForKey(key));
  if (!data) return nullptr;
  auto record = std::dynamic_pointer_cast<PersistentCachedURLResponse>(
      platform::KeyedUnarchiver::unarchiveCodingObjectWithData(*data));
  if (!record || !record->response()) return nullptr;
  accesses.set(key, Value(Date::now()));
  // The new access time is not saved now; the next maintenance tick writes the dirty index.
  idx->dirty = true;
  // Promoted into memory so the next lookup skips the disk.
  URLCache::storeCachedResponse(record->response(), canonical);
  return record->response();
}

void PersistentURLCache::removeCachedResponseForRequest(const URLRequest& request) {
  if (disabled_) {
    URLCache::removeCachedResponseForRequest(request);
    return;
  }
  URLRequest canonical = canonicalRequestForRequest(request);
  URLCache::removeCachedResponseForRequest(canonical);
  // Drops the file and the index entry; the index is saved even when the request has no URL.
  if (canonical.URL()) removeCachedResponseForCachedKeys({cacheKeyForURL(*canonical.URL())});
  saveCacheInfo();
}

void PersistentURLCache::removeAllCachedResponses() {
  URLCache::removeAllCachedResponses();
  if (disabled_) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Deletes the whole folder, index file included.
  platform::FileManager::defaultManager().removeItemAtPath(diskCachePath_);
  // The next index() call finds no file, starts a fresh index and resets diskCacheUsage_ to 0.
  index_.reset();
}

std::uint64_t PersistentURLCache::currentDiskUsage() const {
  if (disabled_) return URLCache::currentDiskUsage();
  // Called for its side effect: the first load seeds diskCacheUsage_ from the stored index.
  const_cast<PersistentURLCache*>(this)->index();
  return diskCacheUsage_.load();
}

bool PersistentURLCache::isCached(const Url& url) {
  URLRequest canonical = canonicalRequestForRequest(URLRequest(url));
  if (URLCache::cachedResponseForRequest(canonical)) return true;
  if (disabled_ || !canonical.URL()) return false;
  // Checks only that the file exists, not whether the index lists it or it is still fresh.
  return platform::FileManager::defaultManager().fileExistsAtPath(pathForKey(cacheKeyForURL(*canonical.URL())));
}

// ---- maintenance --------------------------------------------------------------------------------

void PersistentURLCache::periodicMaintenance() {
  if (disabled_) return;
  // Called by the timer on the main run loop; cancelling the previous operation keeps ticks from
  // piling work onto ioQueue.
  if (auto last = periodicMaintenanceOperation()) last->cancel();
  setPeriodicMaintenanceOperation(nullptr);
  std::weak_ptr<PersistentURLCache> weak = weak_from_this();
  std::shared_ptr<platform::Operation> operation;
  // Over capacity a trim is queued, which also saves the index; otherwise only a changed index is
  // saved.
  if (diskCacheUsage_.load() > diskCapacity()) {
    operation = platform::BlockOperation::create([weak] {
      if (auto self = weak.lock()) self->balanceDiskUsage();
    });
  } else {
    std::shared_ptr<Index> loaded;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      // Reads index_ directly instead of calling index(), so a tick never loads the index by
      // itself.
      loaded = index_;
    }
    bool dirty = false;
    if (loaded) {
      std::lock_guard<std::recursive_mutex> lock(loaded->mutex);
      dirty = loaded->dirty;
    }
    if (dirty) {
      operation = platform::BlockOperation::create([weak] {
        if (auto self = weak.lock()) self->saveCacheInfo();
      });
    }
  }
  if (!operation) return;
  // Remembered so that the next tick can cancel it if it has not run.
  setPeriodicMaintenanceOperation(operation);
  ioQueue_->addOperation(operation);
}
