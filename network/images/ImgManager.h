#pragma once

// The one entry point for a remote image by URL: memory cache, then disk cache, then a download;
// downloaded images are (optionally) transformed by the delegate, stored in both cache levels
// and handed to the caller on the main thread. URLs whose download failed are refused
// afterwards unless the caller asks to retry.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network/images/ImgCache.h"
#include "network/images/ImgDownloader.h"
#include "network/images/ImgOperation.h"
#include "platform/dispatch/Operation.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Url.h"
#include "platform/foundation/Value.h"
#include "platform/graphics/UIImage.h"

using ImgLoadOptions = unsigned;
// A URL in the failed list is requested anyway.
inline constexpr ImgLoadOptions ImgRetryFailed = 1u << 0;
inline constexpr ImgLoadOptions ImgLowPriority = 1u << 1;
// Downloaded images go to the memory cache only.
inline constexpr ImgLoadOptions ImgCacheMemoryOnly = 1u << 2;
// Partial images reach the completed block with finished false.
inline constexpr ImgLoadOptions ImgProgressiveDownload = 1u << 3;
// Downloaded even when cached (the cached image is delivered first).
inline constexpr ImgLoadOptions ImgRefreshCached = 1u << 4;
inline constexpr ImgLoadOptions ImgContinueInBackground = 1u << 5;
inline constexpr ImgLoadOptions ImgHandleCookies = 1u << 6;
// Turns TLS certificate verification off for this request.
inline constexpr ImgLoadOptions ImgAllowInvalidSSLCertificates = 1u << 7;
inline constexpr ImgLoadOptions ImgHighPriority = 1u << 8;
// Read by the image-view loading: the placeholder is shown only if the load fails.
inline constexpr ImgLoadOptions ImgDelayPlaceholder = 1u << 9;

// (image, error, where it came from, finished, the image URL)
using ImgCompletionWithFinishedBlock =
    std::function<void(const std::shared_ptr<platform::UIImage>& image, const std::optional<platform::Error>& error,
                       ImgCacheLocation cacheType, bool finished, const std::optional<platform::Url>& imageURL)>;
// The older shape without the URL.
using ImgCompletedWithFinishedBlock =
    std::function<void(const std::shared_ptr<platform::UIImage>& image, const std::optional<platform::Error>& error,
                       ImgCacheLocation cacheType, bool finished)>;
// A transform of one download's image, run off the main thread before the image is cached and
// delivered; nullptr drops the image. Given per download, it replaces the delegate's transform
// for that download only.
using ImgTransformBlock = std::function<std::shared_ptr<platform::UIImage>(
    const std::shared_ptr<platform::UIImage>& image, const std::optional<platform::Url>& imageURL)>;
using ImgCacheKeyFilterBlock = std::function<std::optional<std::string>(const std::optional<platform::Url>& url)>;
using ImgCheckCacheCompletionBlock = std::function<void(bool isInCache)>;

class ImgManager;

enum class ImgManagerDelegateMethod { ShouldDownloadImageForURL, TransformDownloadedImage };

// Optional veto and transform of downloads. A method is used only when implements() says so.
class ImgManagerDelegate {
 public:
  virtual ~ImgManagerDelegate() = default;
  virtual bool implements(ImgManagerDelegateMethod method) const {
    (void)method;
    return false;
  }
  // Asked before a download; false forbids it.
  virtual bool imageManagerShouldDownloadImageForURL(ImgManager& manager, const std::optional<platform::Url>& url);
  // Replaces a freshly downloaded still image before it is cached and delivered (called off the
  // main thread). nullptr drops the image.
  virtual std::shared_ptr<platform::UIImage> imageManagerTransformDownloadedImage(
      ImgManager& manager, const std::shared_ptr<platform::UIImage>& image, const std::optional<platform::Url>& url);
};

// The handle of one request: cancels the cache lookup and the caller's share of the download.
class ImgCombinedOperation : public ImgOperation {
 public:
  void cancel() override;
  bool isCancelled() const;
  // Stored for later; called at once instead when the request is already cancelled.
  void setCancelBlock(std::function<void()> block);
  std::shared_ptr<platform::Operation> cacheOperation() const;
  void setCacheOperation(std::shared_ptr<platform::Operation> operation);

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::function<void()> cancelBlock_;
  std::shared_ptr<platform::Operation> cacheOperation_;
};

class ImgManager : public std::enable_shared_from_this<ImgManager> {
 public:
  // The process-wide manager; a fresh one after a process reset.
  static std::shared_ptr<ImgManager> sharedManager();
  // With the shared cache and the shared downloader.
  static std::shared_ptr<ImgManager> create();
  virtual ~ImgManager() = default;

  // The cache the manager is made with (the shared one).
  virtual std::shared_ptr<ImgCache> createCache();

  // The cache filter's key, else the URL's absolute string.
  std::optional<std::string> cacheKeyForURL(const std::optional<platform::Url>& url) const;

  // Loads the image. The completed block is required and always called on the main thread: at
  // once (before this returns) for a memory hit, a missing URL or a URL that failed before
  // (code -1100, unless ImgRetryFailed); later otherwise, once, or several times with
  // finished false first for a progressive download. Never nullptr.
  std::shared_ptr<ImgOperation> downloadImageWithURL(const std::optional<platform::Url>& url, ImgLoadOptions options,
                                                     ImgDownloaderProgressBlock progress,
                                                     ImgCompletionWithFinishedBlock completed);
  // The same with a transform of its own for this download (see ImgTransformBlock).
  std::shared_ptr<ImgOperation> downloadImageWithURL(const std::optional<platform::Url>& url, ImgLoadOptions options,
                                                     ImgDownloaderProgressBlock progress,
                                                     ImgCompletionWithFinishedBlock completed,
                                                     ImgTransformBlock transform);
  // A URL string is converted first; a value that is no URL counts as missing.
  std::shared_ptr<ImgOperation> downloadImageWithURL(const platform::Value& url, ImgLoadOptions options,
                                                     ImgDownloaderProgressBlock progress,
                                                     ImgCompletionWithFinishedBlock completed);
  // The older completion shape.
  std::shared_ptr<ImgOperation> downloadWithURL(const std::optional<platform::Url>& url, ImgLoadOptions options,
                                                ImgDownloaderProgressBlock progress,
                                                ImgCompletedWithFinishedBlock completed);

  // Memory, else the synchronous file test.
  bool cachedImageExistsForURL(const std::optional<platform::Url>& url);
  bool diskImageExistsForURL(const std::optional<platform::Url>& url);
  // Answers on the main queue.
  void cachedImageExistsForURL(const std::optional<platform::Url>& url, ImgCheckCacheCompletionBlock completion);
  void diskImageExistsForURL(const std::optional<platform::Url>& url, ImgCheckCacheCompletionBlock completion);

  // Stores the image under the URL's key in memory and on disk (encoded from the image).
  void saveImageToCache(const std::shared_ptr<platform::UIImage>& image, const std::optional<platform::Url>& url);

  void cancelAll();
  bool isRunning() const;

  std::shared_ptr<ImgManagerDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<ImgManagerDelegate>& delegate);  // held weakly
  const std::shared_ptr<ImgCache>& imageCache() const { return imageCache_; }
  const std::shared_ptr<ImgDownloader>& imageDownloader() const { return imageDownloader_; }
  ImgCacheKeyFilterBlock cacheKeyFilter() const;
  void setCacheKeyFilter(ImgCacheKeyFilterBlock filter);
  std::vector<platform::Url> failedURLs() const;
  std::vector<std::shared_ptr<ImgCombinedOperation>> runningOperations() const;

 protected:
  ImgManager() = default;
  void setUp();

 private:
  void cacheResult(const std::shared_ptr<ImgCombinedOperation>& operation, const std::optional<platform::Url>& url,
                   ImgLoadOptions options, const ImgDownloaderProgressBlock& progress,
                   const ImgCompletionWithFinishedBlock& completed, const ImgTransformBlock& transform,
                   const std::shared_ptr<platform::UIImage>& image, ImgCacheLocation cacheType);
  void downloadResult(const std::shared_ptr<ImgCombinedOperation>& operation, const std::optional<platform::Url>& url,
                      ImgLoadOptions options, const ImgCompletionWithFinishedBlock& completed,
                      const ImgTransformBlock& transform, bool hadCachedImage,
                      const std::shared_ptr<platform::UIImage>& downloaded, const std::optional<platform::Data>& data,
                      const std::optional<platform::Error>& error, bool finished);
  void removeRunning(const std::shared_ptr<ImgCombinedOperation>& operation);

  std::shared_ptr<ImgCache> imageCache_;
  std::shared_ptr<ImgDownloader> imageDownloader_;
  mutable std::mutex settingsMutex_;
  std::weak_ptr<ImgManagerDelegate> delegate_;
  ImgCacheKeyFilterBlock cacheKeyFilter_;
  mutable std::recursive_mutex failedMutex_;
  std::vector<platform::Url> failedURLs_;
  mutable std::recursive_mutex runningMutex_;
  std::vector<std::shared_ptr<ImgCombinedOperation>> runningOperations_;
};
