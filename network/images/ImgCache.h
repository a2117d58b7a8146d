#pragma once

// The two-level image cache: decoded images in memory, encoded image files on disk, both by a
// string key (the image manager uses the image URL). One shared instance serves the system.
//
// Disk layout: one flat folder per namespace under Caches, one file per key named by the 32
// lower-case hexadecimal digits of the MD5 of the key, holding the encoded image. Age is the
// file's modification date; the clean-up removes files a week old (maxCacheAge) and trims the
// folder to half of maxCacheSize when it is over. Every asynchronous disk operation runs on
// one serial io queue, in the order queued; completion blocks run on the main queue.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network/images/ImgMemoryCache.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Operation.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Value.h"
#include "platform/graphics/UIImage.h"

// Where an image handed to a completion block came from.
enum class ImgCacheLocation : long { None = 0, Disk = 1, Memory = 2 };

// The 8-byte PNG file signature.
const platform::Data& ImgPNGSignature();

// Whether the data begins with the PNG signature.
bool imageDataHasPNGSignature(const platform::Data& data);

// The image with the scale its key implies: 2 when "@2x." stands just before a three- or
// four-letter extension at the end of the key, else 1. Animated images are rebuilt frame by
// frame; nullptr stays nullptr.
std::shared_ptr<platform::UIImage> scaledImageForCacheKey(const std::optional<std::string>& key,
                                                          const std::shared_ptr<platform::UIImage>& image);

class ImgCache : public std::enable_shared_from_this<ImgCache> {
 public:
  // (image or nullptr, where it came from)
  using QueryCompletedBlock = std::function<void(std::shared_ptr<platform::UIImage> image, ImgCacheLocation cacheType)>;
  using CheckCacheCompletionBlock = std::function<void(bool isInCache)>;
  using CalculateSizeBlock = std::function<void(std::uint64_t fileCount, std::uint64_t totalSize)>;
  using NoParamsBlock = std::function<void()>;

  // The process-wide cache (namespace "default"); a fresh one after a process reset.
  static std::shared_ptr<ImgCache> sharedImageCache();
  // A cache with the namespace "default".
  static std::shared_ptr<ImgCache> create();
  static std::shared_ptr<ImgCache> createWithNamespace(const std::string& ns);
  ~ImgCache();
  ImgCache(const ImgCache&) = delete;
  ImgCache& operator=(const ImgCache&) = delete;

  // Further folders searched (read-only) after the cache's own, in the order added.
  void addReadOnlyCachePath(const std::string& path);

  std::string cachePathForKey(const std::optional<std::string>& key, const std::string& path) const;
  std::string defaultCachePathForKey(const std::optional<std::string>& key) const;
  // MD5 of the key's UTF-8 bytes as 32 lower-case hex digits (a missing key digests as "").
  std::string cachedFileNameForKey(const std::optional<std::string>& key) const;

  // Puts the image in memory at once and, with toDisk, queues the file write. With
  // recalculate or without data the image is encoded (PNG when the data is PNG or absent,
  // else JPEG at quality 1); otherwise the data is written unchanged. A null image or key
  // stores nothing.
  void storeImage(const std::shared_ptr<platform::UIImage>& image, bool recalculateFromImage,
                  const std::optional<platform::Data>& imageData, const std::optional<std::string>& key, bool toDisk);
  void storeImage(const std::shared_ptr<platform::UIImage>& image, const std::optional<std::string>& key);
  void storeImage(const std::shared_ptr<platform::UIImage>& image, const std::optional<std::string>& key, bool toDisk);

  // Whether the key's file exists in the cache's own folder (on the caller's thread).
  bool diskImageExistsWithKey(const std::optional<std::string>& key) const;
  // The same test on the io queue, answered on the main queue.
  void diskImageExistsWithKey(const std::optional<std::string>& key, CheckCacheCompletionBlock completion);

  std::shared_ptr<platform::UIImage> imageFromMemoryCacheForKey(const std::optional<std::string>& key);
  // Memory, else the disk read on the caller's thread (a found image joins the memory cache).
  std::shared_ptr<platform::UIImage> imageFromDiskCacheForKey(const std::optional<std::string>& key);
  std::optional<platform::Data> diskImageDataBySearchingAllPathsForKey(const std::optional<std::string>& key) const;
  // Read, decode, scale by key and force-decode; nullptr when no file or no image.
  std::shared_ptr<platform::UIImage> diskImageForKey(const std::optional<std::string>& key) const;
  std::shared_ptr<platform::UIImage> scaledImageForKey(const std::optional<std::string>& key,
                                                       const std::shared_ptr<platform::UIImage>& image) const;

  // Missing key: done(nullptr, None) at once. Memory hit: done(image, Memory) at once. Otherwise
  // the disk is read on the io queue and done(image or nullptr, Disk) runs on the main queue;
  // the returned operation cancels that (until its turn on the queue). No done block: nothing.
  std::shared_ptr<platform::Operation> queryDiskCacheForKey(const std::optional<std::string>& key,
                                                            QueryCompletedBlock done);

  void removeImageForKey(const std::optional<std::string>& key);
  void removeImageForKeyWithCompletion(const std::optional<std::string>& key, NoParamsBlock completion);
  void removeImageForKeyFromDisk(const std::optional<std::string>& key, bool fromDisk);
  // Memory at once; the file (with fromDisk) on the io queue, then completion on the main
  // queue. Without fromDisk the completion runs at once. A missing key does nothing at all.
  void removeImageForKey(const std::optional<std::string>& key, bool fromDisk, NoParamsBlock completion);

  // The memory level's limit of a new cache: a screenful of covers and the pages around it
  // (a cover of 640 x 368 pixels decodes to 0.9 MB).
  static constexpr std::size_t kDefaultMaxMemoryCost = std::size_t(8) << 20;
  // Total cost limit of the memory level (kDefaultMaxMemoryCost at first); 0 means none.
  void setMaxMemoryCost(std::size_t cost);
  std::size_t maxMemoryCost() const;

  void clearMemory();
  void clearDisk();
  void clearDiskOnCompletion(NoParamsBlock completion);
  // Removes expired files, then trims the folder below half of maxCacheSize (oldest first).
  void cleanDisk();
  void cleanDiskWithCompletionBlock(NoParamsBlock completion);
  // cleanDisk inside an application background task.
  void backgroundCleanDisk();

  // Both wait for their turn on the io queue.
  std::uint64_t getSize();
  std::size_t getDiskCount();
  // (entries, bytes of the files) on the main queue.
  void calculateSizeWithCompletionBlock(CalculateSizeBlock completion);

  long long maxCacheAge() const;
  void setMaxCacheAge(long long seconds);
  std::uint64_t maxCacheSize() const;
  void setMaxCacheSize(std::uint64_t bytes);
  ImgMemoryCache& memCache() { return memCache_; }
  const std::string& diskCachePath() const { return diskCachePath_; }
  std::vector<std::string> customPaths() const;
  const platform::DispatchQueue& ioQueue() const { return ioQueue_; }

  // Memory cost of an image: the bytes of its decoded bitmap (of every frame of an animated one).
  static std::size_t cacheCostForImage(const platform::UIImage& image);

 private:
  explicit ImgCache(const std::string& ns);
  void observeApplication();

  std::string fullNamespace_;
  ImgMemoryCache memCache_;
  std::string diskCachePath_;
  mutable std::mutex mutex_;  // customPaths_, maxCacheAge_, maxCacheSize_
  std::optional<std::vector<std::string>> customPaths_;
  long long maxCacheAge_ = 60 * 60 * 24 * 7;
  std::uint64_t maxCacheSize_ = 0;
  platform::DispatchQueue ioQueue_;
  std::unique_ptr<platform::FileManager> fileManager_;  // touched only on ioQueue_
  std::vector<platform::NotificationToken> observers_;
};
