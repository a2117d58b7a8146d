/*
 * Caches images at two levels: a cost-limited memory cache keyed by the caller's key, and a folder
 * under the caches directory whose file names are MD5 hex digests of the key, with read-only
 * folders searched after it. Writes, removals and clean-ups run on the serial ioQueue_ with the
 * cache's own FileManager, so they take effect in queued order and post their completions to the
 * main queue, while the synchronous lookups read files with the default manager on the caller's
 * thread. Memory warnings empty the memory cache, termination cleans the disk, and entering the
 * background cleans it inside a background task. Limits and custom paths sit behind mutex_ because
 * ioQueue_ tasks read them.
 */
#include "network/images/ImgCache.h"

#include <algorithm>
#include <cstring>

#include "app/util/NSDate+Additions.h"
#include "network/images/ImgConstants.h"
#include "network/images/ImgSharedInstance.h"
#include "network/images/UIImage+ForceDecode.h"
#include "network/images/UIImage+MultiFormat.h"
#include "platform/crypto/Digest.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Strings.h"
#include "platform/graphics/Screen.h"
#include "platform/quartz/BitmapMemory.h"
#include "platform/uikit/UIApplication.h"

using namespace platform;

namespace {

// As img_shared::registerReset, and the disk writes still queued finish before the reset returns:
// the sandbox they write into may go right after it.
const bool kResetRegistered = [] {
  platform::registerProcessReset([] {
    std::shared_ptr<ImgCache> old;
    {
      std::lock_guard<std::mutex> lock(img_shared::Slot<ImgCache>::mutex());
      old.swap(img_shared::Slot<ImgCache>::instance());
    }
    // ioQueue_ is serial, so an empty synchronous block returns only after every task queued
    // before it has run.
    if (old) old->ioQueue().sync([] {});
  });
  return true;
}();

// Whether "@2x." begins within the five UTF-16 units that start eight before the end.
CGFloat scaleForKey(const std::string& key) {
  const std::u16string units = toUTF16(key);
  if (units.size() < 8) return 1.0;
  const std::u16string window = units.substr(units.size() - 8, 5);
  return window.find(u"@2x.") != std::u16string::npos ? 2.0 : 1.0;
}

}  // namespace

const Data& ImgPNGSignature() {
  static const Data signature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  return signature;
}

bool imageDataHasPNGSignature(const Data& data) {
  const Data& signature = ImgPNGSignature();
  // Data shorter than the signature never matches; otherwise only its leading bytes are compared.
  return data.size() >= signature.size() && std::equal(signature.begin(), signature.end(), data.begin());
}

std::shared_ptr<UIImage> scaledImageForCacheKey(const std::optional<std::string>& key,
                                                const std::shared_ptr<UIImage>& image) {
  if (!image) return nullptr;
  // Animated images are rebuilt frame by frame, each with the key's scale, keeping the original
  // duration.
  if (!image->images().empty()) {
    std::vector<std::shared_ptr<UIImage>> frames;
    frames.reserve(image->images().size());
    for (const auto& frame : image->images()) frames.push_back(scaledImageForCacheKey(key, frame));
    return UIImage::animatedImageWithImages(std::move(frames), image->duration());
  }
  // A missing key gives scale 1.0; the bitmap and orientation are reused and only the scale
  // changes.
  const CGFloat scale = key ? scaleForKey(*key) : 1.0;
  return UIImage::imageWithCGImage(image->CGImage(), scale, image->imageOrientation());
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<ImgCache> ImgCache::sharedImageCache() {
  // Made on first use; the reset hook above swaps it out, so the next call makes a fresh one.
  return img_shared::instance<ImgCache>([] { return create(); });
}

std::shared_ptr<ImgCache> ImgCache::create() { return createWithNamespace("default"); }

std::shared_ptr<ImgCache> ImgCache::createWithNamespace(const std::string& ns) {
  std::shared_ptr<ImgCache> cache(new ImgCache(ns));
  // Subscribed after the shared_ptr exists, because weak_from_this() is empty inside the
  // constructor.
  cache->observeApplication();
  return cache;
}

ImgCache::ImgCache(const std::string& ns)
    : fullNamespace_(ImgReverseDomainPrefix + ".ImgCache." + ns),
      memCache_(fullNamespace_),
      diskCachePath_(Sandbox::caches() + "/" + fullNamespace_),
      ioQueue_(ImgReverseDomainPrefix + ".ImgCache", DispatchQueue::Attribute::Serial) {
  // Runs synchronously, so the file manager exists before any task queued later can use it.
  ioQueue_.sync([this] { fileManager_ = std::make_unique<FileManager>(); });
  memCache_.setTotalCostLimit(kDefaultMaxMemoryCost);
}

ImgCache::~ImgCache() {
  for (const auto& token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
}

void ImgCache::observeApplication() {
  std::weak_ptr<ImgCache> weak = weak_from_this();
  auto& center = NotificationCenter::defaultCenter();
  // Each handler holds the cache weakly, and the tokens are kept so the destructor can remove
  // every subscription.
  observers_.push_back(center.addObserverForName(UIApplicationDidReceiveMemoryWarningNotification, Value(), {},
                                                 [weak](const Notification&) {
                                                   if (auto self = weak.lock()) self->clearMemory();
                                                   // The pictures' memory itself, not only the cache's hold.
                                                   BitmapMemory::releaseFreeMemory();
                                                 }));
  observers_.push_back(
      center.addObserverForName(UIApplicationWillTerminateNotification, Value(), {}, [weak](const Notification&) {
        if (auto self = weak.lock()) self->cleanDisk();
      }));
  observers_.push_back(
      center.addObserverForName(UIApplicationDidEnterBackgroundNotification, Value(), {}, [weak](const Notification&) {
        if (auto self = weak.lock()) self->backgroundCleanDisk();
      }));
}

void ImgCache::addReadOnlyCachePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The list is made on the first call; adding a path already present does nothing.
  if (!customPaths_) customPaths_.emplace();
  if (std::find(customPaths_->begin(), customPaths_->end(), path) == customPaths_->end()) customPaths_->push_back(path);
}

std::vector<std::string> ImgCache::customPaths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return customPaths_ ? *customPaths_ : std::vector<std::string>{};
}

std::string ImgCache::cachePathForKey(const std::optional<std::string>& key, const std::string& path) const {
  return path + "/" + cachedFileNameForKey(key);
}

std::string ImgCache::defaultCachePathForKey(const std::optional<std::string>& key) const {
  return cachePathForKey(key, diskCachePath_);
}

std::string ImgCache::cachedFileNameForKey(const std::optional<std::string>& key) const {
  // A missing key is hashed as if it were empty, so every missing key maps to one file name.
  return hexString(md5(std::string_view(key ? *key : std::string())));
}

std::size_t ImgCache::cacheCostForImage(const UIImage& image) {
  // What the decoded pixels hold: counting points times one factor of the scale put a cover at
  // an eighth of its bitmap, and a cost limit let eight times that much stay.
  auto bytesOf = [](const std::shared_ptr<CGImage>& bitmap) {
    return bitmap ? bitmap->bytesPerRow() * bitmap->height() : std::size_t(0);
  };
  // An animated image costs the sum of its frames' bitmaps; a frame or image without a bitmap adds
  // 0.
  if (image.images().empty()) return bytesOf(image.CGImage());
  std::size_t bytes = 0;
  for (const auto& frame : image.images())
    if (frame) bytes += bytesOf(frame->CGImage());
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// Storing

void ImgCache::storeImage(const std::shared_ptr<UIImage>& image, bool recalculateFromImage,
                          const std::optional<Data>& imageData, const std::optional<std::string>& key, bool toDisk) {
  // Without an image or a key nothing is stored, in memory or on disk.
  if (!image || !key) return;
  // The memory entry is set at once; only the disk write waits on ioQueue_.
  memCache_.setObject(image, *key, cacheCostForImage(*image));
  if (!toDisk) return;

  auto self = shared_from_this();
  // The task holds the cache strongly, so it stays alive until the write ends; the key is copied
  // in.
  ioQueue_.async([self, image, recalculateFromImage, imageData, key = *key] {
    std::optional<Data> bytes;
    if (recalculateFromImage || !imageData) {
      // Keep the format the data came in: JPEG data stays JPEG, PNG (or no data) becomes PNG.
      const bool png = !imageData || imageData->size() < 8 || imageDataHasPNGSignature(*imageData);
      bytes = png ? UIImagePNGRepresentation(*image) : UIImageJPEGRepresentation(*image, 1.0);
    } else {
      bytes = imageData;
    }
    // A failed encoding writes nothing.
    if (!bytes) return;
    // The cache's own folder only: a write that comes after its sandbox was removed (a download
    // finishing late) must not make the sandbox again.
    if (!self->fileManager_->fileExistsAtPath(self->diskCachePath_))
      self->fileManager_->createDirectoryAtPath(self->diskCachePath_, false);
    self->fileManager_->createFileAtPath(self->defaultCachePathForKey(key), *bytes);
  });
}

void ImgCache::storeImage(const std::shared_ptr<UIImage>& image, const std::optional<std::string>& key) {
  storeImage(image, true, std::nullopt, key, true);
}

void ImgCache::storeImage(const std::shared_ptr<UIImage>& image, const std::optional<std::string>& key, bool toDisk) {
  storeImage(image, true, std::nullopt, key, toDisk);
}

// ---------------------------------------------------------------------------------------------
// Lookups

bool ImgCache::diskImageExistsWithKey(const std::optional<std::string>& key) const {
  // Checks only the cache's own folder, not the read-only paths, and runs on the caller's thread,
  // so a write still queued on ioQueue_ is not yet seen.
  return FileManager::defaultManager().fileExistsAtPath(defaultCachePathForKey(key));
}

void ImgCache::diskImageExistsWithKey(const std::optional<std::string>& key, CheckCacheCompletionBlock completion) {
  auto self = shared_from_this();
  ioQueue_.async([self, key, completion = std::move(completion)] {
    // Runs after every task queued before it, so an earlier store or removal is already reflected.
    const bool exists = self->fileManager_->fileExistsAtPath(self->defaultCachePathForKey(key));
    if (completion) DispatchQueue::main().async([completion, exists] { completion(exists); });
  });
}

std::shared_ptr<UIImage> ImgCache::imageFromMemoryCacheForKey(const std::optional<std::string>& key) {
  if (!key) return nullptr;
  return memCache_.objectForKey(*key);
}

std::shared_ptr<UIImage> ImgCache::imageFromDiskCacheForKey(const std::optional<std::string>& key) {
  if (auto image = imageFromMemoryCacheForKey(key)) return image;
  // Searches the disk on the caller's thread and puts a found image into memory for the next
  // lookup.
  auto image = diskImageForKey(key);
  if (image && key) memCache_.setObject(image, *key, cacheCostForImage(*image));
  return image;
}

std::optional<Data> ImgCache::diskImageDataBySearchingAllPathsForKey(const std::optional<std::string>& key) const {
  const FileManager& files = FileManager::defaultManager();
  // The cache's own folder wins; read-only paths are tried in the order they were added, and the
  // first file found is used.
  if (auto data = files.contentsAtPath(defaultCachePathForKey(key))) return data;
  for (const auto& path : customPaths()) {
    if (auto data = files.contentsAtPath(cachePathForKey(key, path))) return data;
  }
  return std::nullopt;
}

std::shared_ptr<UIImage> ImgCache::diskImageForKey(const std::optional<std::string>& key) const {
  auto data = diskImageDataBySearchingAllPathsForKey(key);
  if (!data) return nullptr;
  auto image = img_imageWithData(std::move(*data));
  image = scaledImageForKey(key, image);
  // Decoded from the file data, rescaled by the key's "@2x." suffix, then force-decoded before it
  // is returned.
  return decodedImageWithImage(image);
}

std::shared_ptr<UIImage> ImgCache::scaledImageForKey(const std::optional<std::string>& key,
                                                     const std::shared_ptr<UIImage>& image) const {
  return scaledImageForCacheKey(key, image);
}

std::shared_ptr<Operation> ImgCache::queryDiskCacheForKey(const std::optional<std::string>& key,
                                                          QueryCompletedBlock done) {
  // Without a completion block nothing is looked up.
  if (!done) return nullptr;
  if (!key) {
    // A missing key or a memory hit answers synchronously and returns no operation to cancel.
    done(nullptr, ImgCacheLocation::None);
    return nullptr;
  }
  if (auto image = imageFromMemoryCacheForKey(key)) {
    done(std::move(image), ImgCacheLocation::Memory);
    return nullptr;
  }

  auto operation = std::make_shared<Operation>();
  auto self = shared_from_this();
  ioQueue_.async([self, operation, key = *key, done = std::move(done)] {
    // Cancellation is checked only before the disk read starts; a cancelled query never calls
    // done.
    if (operation->isCancelled()) return;
    auto image = self->diskImageForKey(key);
    if (image) self->memCache_.setObject(image, key, cacheCostForImage(*image));
    // A disk miss also reports Disk, with a null image.
    DispatchQueue::main().async([done, image] { done(image, ImgCacheLocation::Disk); });
  });
  return operation;
}

// ---------------------------------------------------------------------------------------------
// Removal

void ImgCache::removeImageForKey(const std::optional<std::string>& key) { removeImageForKey(key, true, nullptr); }

void ImgCache::removeImageForKeyWithCompletion(const std::optional<std::string>& key, NoParamsBlock completion) {
  removeImageForKey(key, true, std::move(completion));
}

void ImgCache::removeImageForKeyFromDisk(const std::optional<std::string>& key, bool fromDisk) {
  removeImageForKey(key, fromDisk, nullptr);
}

void ImgCache::removeImageForKey(const std::optional<std::string>& key, bool fromDisk, NoParamsBlock completion) {
  if (!key) return;
  // The memory entry goes at once; the disk file goes later on ioQueue_, and only from the cache's
  // own folder, since the read-only paths are never touched.
  memCache_.removeObjectForKey(*key);
  if (!fromDisk) {
    // Without the disk step the completion runs synchronously on the caller's thread, not on the
    // main queue.
    if (completion) completion();
    return;
  }
  auto self = shared_from_this();
  ioQueue_.async([self, key = *key, completion = std::move(completion)] {
    self->fileManager_->removeItemAtPath(self->defaultCachePathForKey(key));
    if (completion) DispatchQueue::main().async(completion);
  });
}

// ---------------------------------------------------------------------------------------------
// Limits, clearing and clean-up

void ImgCache::setMaxMemoryCost(std::size_t cost) { memCache_.setTotalCostLimit(cost); }
std::size_t ImgCache::maxMemoryCost() const { return memCache_.totalCostLimit(); }

long long ImgCache::maxCacheAge() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Under mutex_ because cleanDisk reads it from ioQueue_.
  return maxCacheAge_;
}
void ImgCache::setMaxCacheAge(long long seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  maxCacheAge_ = seconds;
}
std::uint64_t ImgCache::maxCacheSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return maxCacheSize_;
}
void ImgCache::setMaxCacheSize(std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  maxCacheSize_ = bytes;
}

void ImgCache::clearMemory() { memCache_.removeAllObjects(); }

void ImgCache::clearDisk() { clearDiskOnCompletion(nullptr); }

void ImgCache::clearDiskOnCompletion(NoParamsBlock completion) {
  auto self = shared_from_this();
  ioQueue_.async([self, completion = std::move(completion)] {
    // Deletes the whole folder and makes it again, so later writes still find it.
    self->fileManager_->removeItemAtPath(self->diskCachePath_);
    self->fileManager_->createDirectoryAtPath(self->diskCachePath_, true);
    if (completion) DispatchQueue::main().async(completion);
  });
}

void ImgCache::cleanDisk() { cleanDiskWithCompletionBlock(nullptr); }

void ImgCache::cleanDiskWithCompletionBlock(NoParamsBlock completion) {
  auto self = shared_from_this();
  ioQueue_.async([self, completion = std::move(completion)] {
    FileManager& files = *self->fileManager_;
    // With now at 1,000,000 s and maxCacheAge 604,800 s, expiration is 395,200 s.
    const double expiration = Clock::current()->now().timeIntervalSince1970 - static_cast<double>(self->maxCacheAge());

    std::vector<DirectoryEntry> kept;
    std::vector<std::string> expired;
    std::uint64_t currentSize = 0;
    // Hidden files are skipped, so they are neither expired nor counted toward the size.
    if (auto enumerator = files.enumeratorAtPath(self->diskCachePath_, kDirectoryEnumerationSkipsHiddenFiles)) {
      while (auto entry = enumerator->nextObject()) {
        if (entry->attributes.isDirectory()) continue;
        // A file exactly maxCacheAge old counts as expired.
        if (entry->attributes.modificationDate.timeIntervalSince1970 <= expiration) {
          expired.push_back(entry->path);
          continue;
        }
        // Size is measured in allocated bytes on disk, not in file length.
        currentSize += entry->attributes.allocatedSize;
        kept.push_back(std::move(*entry));
      }
    }
    for (const auto& path : expired) files.removeItemAtPath(path);

    const std::uint64_t maxSize = self->maxCacheSize();
    // A maximum size of 0 means no size limit; only expired files are removed.
    if (maxSize > 0 && currentSize > maxSize) {
      // Trim to half the limit so that the next few stores do not trigger another pass.
      const std::uint64_t desiredSize = maxSize / 2;
      // Oldest first, by local calendar day: files of the same day go in no particular order.
      std::stable_sort(kept.begin(), kept.end(), [](const DirectoryEntry& a, const DirectoryEntry& b) {
        return dateCompareByLocalDay(a.attributes.modificationDate, b.attributes.modificationDate) < 0;
      });
      for (const auto& entry : kept) {
        // Oldest first: with a 100 MB limit and 130 MB kept, files go until fewer than 50 MB
        // remain; a file that fails to be removed leaves the size unchanged and the loop goes on.
        if (files.removeItemAtPath(entry.path)) {
          currentSize -= entry.attributes.allocatedSize;
          if (currentSize < desiredSize) break;
        }
      }
    }
    if (completion) DispatchQueue::main().async(completion);
  });
}

void ImgCache::backgroundCleanDisk() {
  auto application = UIApplication::sharedApplication();
  // The identifier lives in shared storage because it is known only after begin returns, yet the
  // end block, built earlier, must read it.
  auto task = std::make_shared<UIBackgroundTaskIdentifier>(UIBackgroundTaskInvalid);
  auto end = [task] {
    UIApplication::sharedApplication()->endBackgroundTask(*task);
    *task = UIBackgroundTaskInvalid;
  };
  *task = application->beginBackgroundTaskWithExpirationHandler(end);
  // The same end block serves both as the expiration handler and as the clean-up's completion, and
  // it resets the identifier to invalid after ending the task.
  cleanDiskWithCompletionBlock(end);
}

// ---------------------------------------------------------------------------------------------
// Sizes

std::uint64_t ImgCache::getSize() {
  std::uint64_t size = 0;
  // Blocks the caller until every task queued before it has finished; hidden files and directory
  // entries both add to the size.
  ioQueue_.sync([&] {
    if (auto enumerator = fileManager_->enumeratorAtPath(diskCachePath_)) {
      while (auto entry = enumerator->nextObject()) size += entry->attributes.size;
    }
  });
  return size;
}

std::size_t ImgCache::getDiskCount() {
  std::size_t count = 0;
  ioQueue_.sync([&] {
    if (auto enumerator = fileManager_->enumeratorAtPath(diskCachePath_)) {
      while (enumerator->nextObject()) ++count;
    }
  });
  return count;
}

void ImgCache::calculateSizeWithCompletionBlock(CalculateSizeBlock completion) {
  auto self = shared_from_this();
  ioQueue_.async([self, completion = std::move(completion)] {
    std::uint64_t fileCount = 0;
    std::uint64_t totalSize = 0;
    if (auto enumerator =
            self->fileManager_->enumeratorAtPath(self->diskCachePath_, kDirectoryEnumerationSkipsHiddenFiles)) {
      while (auto entry = enumerator->nextObject()) {
        // Directory entries add to fileCount but not to totalSize; hidden files are skipped here,
        // unlike in getSize and getDiskCount.
        ++fileCount;
        if (!entry->attributes.isDirectory()) totalSize += entry->attributes.size;
      }
    }
    if (completion)
      DispatchQueue::main().async([completion, fileCount, totalSize] { completion(fileCount, totalSize); });
  });
}
