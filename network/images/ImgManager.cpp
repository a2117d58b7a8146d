/*
 * Turns a URL into an image for callers. A missing or known-bad URL is answered at once; otherwise
 * the disk cache is asked, and its answer decides whether to return the cached image, download
 * through the shared downloader, or do both. Each request gets an ImgCombinedOperation, which
 * holds the pending cache lookup and later a cancel block for the request's share of the download.
 * runningOperations_ keeps the request until a finished result or a cancel removes it, and lasting
 * download errors add the URL to failedURLs_, which later requests check first.
 */
#include "network/images/ImgManager.h"
#include "network/images/ImgSharedInstance.h"

#include <algorithm>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/MainThread.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/Sandbox.h"
#include "platform/net/URLError.h"

using namespace platform;

namespace {

// The value is kept only so that the registration call runs during static initialisation.
const bool kManagerResetRegistered = img_shared::registerReset<ImgManager>();

// Translates load options bit by bit, and load options with no line here, such as ImgRetryFailed
// or ImgCacheMemoryOnly, are dropped. For example, ImgLowPriority | ImgRefreshCached becomes
// ImgDownloaderLowPriority | ImgDownloaderUseURLCache.
ImgDownloadOptions downloaderOptionsFor(ImgLoadOptions options) {
  ImgDownloadOptions result = 0;
  if (options & ImgLowPriority) result |= ImgDownloaderLowPriority;
  if (options & ImgProgressiveDownload) result |= ImgDownloaderProgressiveDownload;
  if (options & ImgRefreshCached) result |= ImgDownloaderUseURLCache;
  if (options & ImgContinueInBackground) result |= ImgDownloaderContinueInBackground;
  if (options & ImgHandleCookies) result |= ImgDownloaderHandleCookies;
  if (options & ImgAllowInvalidSSLCertificates) result |= ImgDownloaderAllowInvalidSSLCertificates;
  if (options & ImgHighPriority) result |= ImgDownloaderHighPriority;
  return result;
}

// Failures worth trying again later are not remembered.
bool isTransient(const Error& error) {
  // Only the code is compared, not the domain, so an HTTP 404, which the downloader reports as
  // code 404, is remembered as lasting.
  return error.code == kURLErrorNotConnectedToInternet || error.code == kURLErrorCancelled ||
         error.code == kURLErrorTimedOut;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Delegate defaults

bool ImgManagerDelegate::imageManagerShouldDownloadImageForURL(ImgManager&, const std::optional<Url>&) { return true; }

std::shared_ptr<UIImage> ImgManagerDelegate::imageManagerTransformDownloadedImage(ImgManager&,
                                                                                  const std::shared_ptr<UIImage>& image,
                                                                                  const std::optional<Url>&) {
  // Returns the image unchanged.
  return image;
}

// ---------------------------------------------------------------------------------------------
// Combined operation

void ImgCombinedOperation::cancel() {
  std::shared_ptr<Operation> cacheOperation;
  std::function<void()> cancelBlock;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    // Both are swapped out under the lock and called outside it; a second cancel finds them empty,
    // so each one runs at most once.
    cacheOperation.swap(cacheOperation_);
    cancelBlock.swap(cancelBlock_);
  }
  if (cacheOperation) cacheOperation->cancel();
  if (cancelBlock) cancelBlock();
}

bool ImgCombinedOperation::isCancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

void ImgCombinedOperation::setCancelBlock(std::function<void()> block) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After a cancel, a new block is not stored but run at once, so a download that starts just
    // after the request was cancelled is still released.
    if (!cancelled_) {
      cancelBlock_ = std::move(block);
      return;
    }
  }
  if (block) block();
}

std::shared_ptr<Operation> ImgCombinedOperation::cacheOperation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cacheOperation_;
}

void ImgCombinedOperation::setCacheOperation(std::shared_ptr<Operation> operation) {
  std::lock_guard<std::mutex> lock(mutex_);
  cacheOperation_ = std::move(operation);
}

// ---------------------------------------------------------------------------------------------
// Manager

std::shared_ptr<ImgManager> ImgManager::sharedManager() {
  // The manager is created on first use through the shared-instance helper.
  return img_shared::instance<ImgManager>([] { return create(); });
}

std::shared_ptr<ImgManager> ImgManager::create() {
  // The manager is built through a shared_ptr because downloadImageWithURL and cacheResult call
  // shared_from_this; setUp then fetches the shared cache and downloader.
  std::shared_ptr<ImgManager> manager(new ImgManager());
  manager->setUp();
  return manager;
}

void ImgManager::setUp() {
  imageCache_ = createCache();
  imageDownloader_ = ImgDownloader::sharedDownloader();
}

std::shared_ptr<ImgCache> ImgManager::createCache() { return ImgCache::sharedImageCache(); }

std::optional<std::string> ImgManager::cacheKeyForURL(const std::optional<Url>& url) const {
  // A filter, when set, decides every key, even for a missing URL; without one, a URL's key is its
  // absolute string and a missing URL has no key.
  if (auto filter = cacheKeyFilter()) return filter(url);
  if (!url) return std::nullopt;
  return url->absoluteString();
}

std::shared_ptr<ImgOperation> ImgManager::downloadImageWithURL(const Value& url, ImgLoadOptions options,
                                                               ImgDownloaderProgressBlock progress,
                                                               ImgCompletionWithFinishedBlock completed) {
  std::optional<Url> parsed;
  // Any value that is not a string leaves the URL empty, which takes the missing-URL path.
  if (const std::string* text = url.asString()) parsed = Url::URLWithString(*text);
  return downloadImageWithURL(parsed, options, std::move(progress), std::move(completed));
}

std::shared_ptr<ImgOperation> ImgManager::downloadImageWithURL(const std::optional<Url>& url, ImgLoadOptions options,
                                                               ImgDownloaderProgressBlock progress,
                                                               ImgCompletionWithFinishedBlock completed) {
  return downloadImageWithURL(url, options, std::move(progress), std::move(completed), nullptr);
}

std::shared_ptr<ImgOperation> ImgManager::downloadImageWithURL(const std::optional<Url>& url, ImgLoadOptions options,
                                                               ImgDownloaderProgressBlock progress,
                                                               ImgCompletionWithFinishedBlock completed,
                                                               ImgTransformBlock transform) {
  auto operation = std::make_shared<ImgCombinedOperation>();

  bool isFailedURL = false;
  if (url) {
    std::lock_guard<std::recursive_mutex> lock(failedMutex_);
    isFailedURL = std::find(failedURLs_.begin(), failedURLs_.end(), *url) != failedURLs_.end();
  }
  // A missing URL, or one that failed before when ImgRetryFailed is not set, is answered at once
  // with kURLErrorFileDoesNotExist and finished true. The returned operation never joins the
  // running list and has nothing to cancel.
  if (!url || (isFailedURL && !(options & ImgRetryFailed))) {
    // The by-reference capture relies on this call waiting until the main thread has run the
    // block.
    runOnMainAndWait([&] {
      if (completed)
        completed(nullptr, Error(kURLErrorDomain, kURLErrorFileDoesNotExist), ImgCacheLocation::None, true, url);
    });
    return operation;
  }

  {
    std::lock_guard<std::recursive_mutex> lock(runningMutex_);
    // The request is listed before the cache lookup begins, so isRunning and cancelAll see it from
    // the start.
    runningOperations_.push_back(operation);
  }
  const std::optional<std::string> key = cacheKeyForURL(url);
  auto self = shared_from_this();
  // A request cancelled while the disk lookup is pending never hears from the cache again, so
  // its cancellation has to take it off the running list itself.
  std::weak_ptr<ImgManager> weakSelf = self;
  std::weak_ptr<ImgCombinedOperation> weakOperation = operation;
  // The block holds only weak pointers: the operation owns the block, so strong pointers back
  // would keep the operation and the manager alive.
  operation->setCancelBlock([weakSelf, weakOperation] {
    auto strongSelf = weakSelf.lock();
    auto strongOperation = weakOperation.lock();
    if (strongSelf && strongOperation) strongSelf->removeRunning(strongOperation);
  });
  // The lookup's callback holds the manager and the operation strongly until the cache answers;
  // the handle it returns is kept so that a cancel can stop the lookup.
  auto cacheOperation =
      imageCache_->queryDiskCacheForKey(key, [self, operation, url, options, progress, completed, transform](
                                                 std::shared_ptr<UIImage> image, ImgCacheLocation cacheType) {
        self->cacheResult(operation, url, options, progress, completed, transform, image, cacheType);
      });
  operation->setCacheOperation(std::move(cacheOperation));
  return operation;
}

void ImgManager::cacheResult(const std::shared_ptr<ImgCombinedOperation>& operation, const std::optional<Url>& url,
                             ImgLoadOptions options, const ImgDownloaderProgressBlock& progress,
                             const ImgCompletionWithFinishedBlock& completed, const ImgTransformBlock& transform,
                             const std::shared_ptr<UIImage>& image, ImgCacheLocation cacheType) {
  // A request cancelled while the lookup ran only leaves the running list, and its block is not
  // called.
  if (operation->isCancelled()) {
    removeRunning(operation);
    return;
  }

  // Downloads when nothing was cached or when a refresh was asked for, though a delegate that
  // implements the check may still say no.
  bool downloadAllowed = !image || (options & ImgRefreshCached);
  if (downloadAllowed) {
    auto currentDelegate = delegate();
    if (currentDelegate && currentDelegate->implements(ImgManagerDelegateMethod::ShouldDownloadImageForURL))
      downloadAllowed = currentDelegate->imageManagerShouldDownloadImageForURL(*this, url);
  }

  if (downloadAllowed) {
    const bool refreshingCachedImage = image && (options & ImgRefreshCached);
    // With a cached image and ImgRefreshCached, the caller first gets the cached image with
    // finished true, and gets a second call later only if the download brings something new.
    if (refreshingCachedImage) {
      runOnMainAndWait([&] {
        if (completed) completed(image, std::nullopt, cacheType, true, url);
      });
    }
    ImgDownloadOptions downloaderOptions = downloaderOptionsFor(options);
    if (refreshingCachedImage) {
      // The caller has the cached image: no partial images, and an answer from the URL cache
      // means nothing new.
      downloaderOptions &= ~ImgDownloaderProgressiveDownload;
      downloaderOptions |= ImgDownloaderIgnoreCachedResponse;
    }
    auto self = shared_from_this();
    std::shared_ptr<ImgOperation> callerHandle;
    // The downloader fills callerHandle with this request's own handle on the shared download.
    imageDownloader_->downloadImageWithURL(
        url, downloaderOptions, progress,
        [self, operation, url, options, completed, transform, refreshingCachedImage](
            const std::shared_ptr<UIImage>& downloaded, const std::optional<Data>& data,
            const std::optional<Error>& error, bool finished) {
          self->downloadResult(operation, url, options, completed, transform, refreshingCachedImage, downloaded, data,
                               error, finished);
        },
        &callerHandle);
    // Cancelling drops only this request's share of the download: other requests waiting for
    // the same URL still get the image.
    std::weak_ptr<ImgManager> weakSelf = self;
    std::weak_ptr<ImgCombinedOperation> weakOperation = operation;
    // This replaces the cancel block set at lookup time; if the request was cancelled in between,
    // setCancelBlock runs it at once.
    operation->setCancelBlock([weakSelf, weakOperation, callerHandle] {
      if (callerHandle) callerHandle->cancel();
      auto strongSelf = weakSelf.lock();
      auto strongOperation = weakOperation.lock();
      if (strongSelf && strongOperation) strongSelf->removeRunning(strongOperation);
    });
  } else if (image) {
    // The delegate refused the download but an image was cached, so that image is the result;
    // isCancelled is checked again on the main thread.
    runOnMainAndWait([&] {
      if (!operation->isCancelled() && completed) completed(image, std::nullopt, cacheType, true, url);
    });
    removeRunning(operation);
  } else {
    // Nothing was cached and no download is made, so the caller gets neither an image nor an
    // error.
    runOnMainAndWait([&] {
      if (!operation->isCancelled() && completed) completed(nullptr, std::nullopt, ImgCacheLocation::None, true, url);
    });
    removeRunning(operation);
  }
}

void ImgManager::downloadResult(const std::shared_ptr<ImgCombinedOperation>& operation, const std::optional<Url>& url,
                                ImgLoadOptions options, const ImgCompletionWithFinishedBlock& completed,
                                const ImgTransformBlock& transform, bool refreshingCachedImage,
                                const std::shared_ptr<UIImage>& downloaded, const std::optional<Data>& data,
                                const std::optional<Error>& error, bool finished) {
  if (operation->isCancelled()) {
    // Nothing for a cancelled request.
  } else if (error) {
    // Recorded before the block runs: a retry started from inside the block must see it.
    if (!isTransient(*error) && url) {
      std::lock_guard<std::recursive_mutex> lock(failedMutex_);
      if (std::find(failedURLs_.begin(), failedURLs_.end(), *url) == failedURLs_.end()) failedURLs_.push_back(*url);
    }
    runOnMainAndWait([&] {
      if (!operation->isCancelled() && completed) completed(nullptr, error, ImgCacheLocation::None, finished, url);
    });
  } else if (refreshingCachedImage && !downloaded) {
    // The URL cache answered: the caller already has the cached image.
  } else {
    // ImgCacheMemoryOnly keeps the image out of the disk cache.
    const bool toDisk = !(options & ImgCacheMemoryOnly);
    const std::optional<std::string> key = cacheKeyForURL(url);
    auto currentDelegate = delegate();
    const bool delegateTransforms =
        currentDelegate && currentDelegate->implements(ImgManagerDelegateMethod::TransformDownloadedImage);
    // Only a single-frame image goes through a transform, and only when the call passed one or the
    // delegate implements one; that work moves to a high-priority global queue.
    if (downloaded && downloaded->images().empty() && (transform || delegateTransforms)) {
      auto self = shared_from_this();
      DispatchQueue::global(DispatchQueue::Priority::High)
          .async([self, operation, url, completed, transform, downloaded, data, finished, toDisk, key] {
            // The download's own transform, else the delegate of this moment; a delegate that has
            // gone away leaves the image as is.
            std::shared_ptr<UIImage> transformed = downloaded;
            if (transform) transformed = transform(downloaded, url);
            else if (auto transformer = self->delegate())
              transformed = transformer->imageManagerTransformDownloadedImage(*self, downloaded, url);
            // Only a finished image is stored, never a partial one; the second argument tells the
            // cache whether the transform returned a different object from the download.
            if (transformed && finished)
              self->imageCache_->storeImage(transformed, transformed != downloaded, data, key, toDisk);
            runOnMainAndWait([&] {
              if (!operation->isCancelled() && completed)
                completed(transformed, std::nullopt, ImgCacheLocation::None, finished, url);
            });
          });
    } else {
      // Without a transform the same rule holds: partial images are reported but not stored, and
      // the image counts as unchanged.
      if (downloaded && finished) imageCache_->storeImage(downloaded, false, data, key, toDisk);
      runOnMainAndWait([&] {
        if (!operation->isCancelled() && completed)
          completed(downloaded, std::nullopt, ImgCacheLocation::None, finished, url);
      });
    }
  }
  // Partial images leave the request listed, while a finished result, with or without an error,
  // removes it.
  if (finished) removeRunning(operation);
}

void ImgManager::removeRunning(const std::shared_ptr<ImgCombinedOperation>& operation) {
  std::lock_guard<std::recursive_mutex> lock(runningMutex_);
  runningOperations_.erase(std::remove(runningOperations_.begin(), runningOperations_.end(), operation),
                           runningOperations_.end());
}

std::shared_ptr<ImgOperation> ImgManager::downloadWithURL(const std::optional<Url>& url, ImgLoadOptions options,
                                                          ImgDownloaderProgressBlock progress,
                                                          ImgCompletedWithFinishedBlock completed) {
  // Adapts the older four-argument completion by dropping the URL argument.
  return downloadImageWithURL(url, options, std::move(progress),
                              [completed](const std::shared_ptr<UIImage>& image, const std::optional<Error>& error,
                                          ImgCacheLocation cacheType, bool finished, const std::optional<Url>&) {
                                if (completed) completed(image, error, cacheType, finished);
                              });
}

// ---------------------------------------------------------------------------------------------
// Cache questions

bool ImgManager::cachedImageExistsForURL(const std::optional<Url>& url) {
  const auto key = cacheKeyForURL(url);
  // The memory cache is asked first; the disk is only asked on a miss.
  if (imageCache_->imageFromMemoryCacheForKey(key)) return true;
  return imageCache_->diskImageExistsWithKey(key);
}

bool ImgManager::diskImageExistsForURL(const std::optional<Url>& url) {
  return imageCache_->diskImageExistsWithKey(cacheKeyForURL(url));
}

void ImgManager::cachedImageExistsForURL(const std::optional<Url>& url, ImgCheckCacheCompletionBlock completion) {
  const auto key = cacheKeyForURL(url);
  if (imageCache_->imageFromMemoryCacheForKey(key)) {
    // A memory hit is still answered asynchronously on the main queue, never before this call
    // returns.
    if (completion) DispatchQueue::main().async([completion] { completion(true); });
    return;
  }
  imageCache_->diskImageExistsWithKey(key, [completion](bool exists) {
    if (completion) completion(exists);
  });
}

void ImgManager::diskImageExistsForURL(const std::optional<Url>& url, ImgCheckCacheCompletionBlock completion) {
  imageCache_->diskImageExistsWithKey(cacheKeyForURL(url), [completion](bool exists) {
    if (completion) completion(exists);
  });
}

void ImgManager::saveImageToCache(const std::shared_ptr<UIImage>& image, const std::optional<Url>& url) {
  // Nothing is stored without both an image and a URL.
  if (!image || !url) return;
  imageCache_->storeImage(image, cacheKeyForURL(url), true);
}

void ImgManager::cancelAll() {
  std::lock_guard<std::recursive_mutex> lock(runningMutex_);
  // Each cancel runs its block, which calls removeRunning and takes the recursive runningMutex_
  // again to erase from the list; walking a copy keeps that erase from disturbing the loop.
  const auto copy = runningOperations_;
  for (const auto& operation : copy) operation->cancel();
  runningOperations_.clear();
}

bool ImgManager::isRunning() const {
  std::lock_guard<std::recursive_mutex> lock(runningMutex_);
  return !runningOperations_.empty();
}

// ---------------------------------------------------------------------------------------------
// Accessors

std::shared_ptr<ImgManagerDelegate> ImgManager::delegate() const {
  // The delegate is held weakly, so once it is gone this returns null and the manager behaves as
  // if none were set.
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return delegate_.lock();
}

void ImgManager::setDelegate(const std::shared_ptr<ImgManagerDelegate>& delegate) {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  delegate_ = delegate;
}

ImgCacheKeyFilterBlock ImgManager::cacheKeyFilter() const {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return cacheKeyFilter_;
}

void ImgManager::setCacheKeyFilter(ImgCacheKeyFilterBlock filter) {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  cacheKeyFilter_ = std::move(filter);
}

std::vector<Url> ImgManager::failedURLs() const {
  std::lock_guard<std::recursive_mutex> lock(failedMutex_);
  // Returns a copy, so the caller's list does not change as later downloads fail.
  return failedURLs_;
}

std::vector<std::shared_ptr<ImgCombinedOperation>> ImgManager::runningOperations() const {
  std::lock_guard<std::recursive_mutex> lock(runningMutex_);
  return runningOperations_;
}
