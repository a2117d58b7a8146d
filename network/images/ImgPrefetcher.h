#pragma once

// Loads a list of image URLs into the image cache ahead of need, a few at a time and at low
// priority, and reports progress and the end of the list. It works through an image manager of
// its own: the process-wide cache and downloader, but its own failed-URL list, running requests
// and delegate. Making a prefetcher sets the process-wide downloader's width to 3.
//
// Main thread only: results arrive there and the next request is started from the main queue.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "network/images/ImgManager.h"
#include "platform/foundation/Url.h"

class ImgPrefetcher;

enum class ImgPrefetcherDelegateMethod { DidPrefetchURL, DidFinishWithTotalCount };

// Both reports are optional: each is sent only when implements() says so.
class ImgPrefetcherDelegate {
 public:
  virtual ~ImgPrefetcherDelegate() = default;
  virtual bool implements(ImgPrefetcherDelegateMethod method) const {
    (void)method;
    return false;
  }
  // After each finished request (with or without an image).
  virtual void imagePrefetcherDidPrefetchURL(ImgPrefetcher& prefetcher, const platform::Url& url,
                                             std::size_t finishedCount, std::size_t totalCount) {
    (void)prefetcher, (void)url, (void)finishedCount, (void)totalCount;
  }
  // Once the list is done: the URLs that brought an image, and those that did not.
  virtual void imagePrefetcherDidFinishWithTotalCount(ImgPrefetcher& prefetcher, std::size_t totalCount,
                                                      std::size_t skippedCount) {
    (void)prefetcher, (void)totalCount, (void)skippedCount;
  }
};

class ImgPrefetcher : public std::enable_shared_from_this<ImgPrefetcher> {
 public:
  // (finished count, total count)
  using ProgressBlock = std::function<void(std::size_t finishedCount, std::size_t totalCount)>;
  // (finished count, skipped count)
  using CompletionBlock = std::function<void(std::size_t finishedCount, std::size_t skippedCount)>;

  // The process-wide prefetcher, made on first use; a fresh one after a process reset.
  static std::shared_ptr<ImgPrefetcher> sharedImagePrefetcher();
  // A new manager, low-priority options, and the shared downloader's width set to 3.
  static std::shared_ptr<ImgPrefetcher> create();

  void prefetchURLs(const std::vector<platform::Url>& urls);
  // Cancels the current list, then starts the first maxConcurrentDownloads() requests of this
  // one. An empty list starts nothing and calls neither block.
  void prefetchURLs(const std::vector<platform::Url>& urls, ProgressBlock progress, CompletionBlock completed);
  // Starts the request for one index of the list (nothing past its end).
  void startPrefetchingAtIndex(std::size_t index);
  // The end report to the delegate.
  void reportStatus();
  // Drops the list and cancels its requests: none of its blocks or reports runs afterwards.
  void cancelPrefetching();

  // The width of the process-wide downloader.
  long maxConcurrentDownloads() const;
  void setMaxConcurrentDownloads(long count);

  const std::shared_ptr<ImgManager>& manager() const { return manager_; }
  void setManager(std::shared_ptr<ImgManager> manager) { manager_ = std::move(manager); }
  ImgLoadOptions options() const { return options_; }
  void setOptions(ImgLoadOptions options) { options_ = options; }
  std::shared_ptr<ImgPrefetcherDelegate> delegate() const { return delegate_.lock(); }
  // Held weakly.
  void setDelegate(const std::shared_ptr<ImgPrefetcherDelegate>& delegate) { delegate_ = delegate; }
  // The list being prefetched; nullopt when none.
  const std::optional<std::vector<platform::Url>>& prefetchURLs() const { return prefetchURLs_; }
  std::size_t requestedCount() const { return requestedCount_; }
  std::size_t finishedCount() const { return finishedCount_; }
  std::size_t skippedCount() const { return skippedCount_; }
  // When the current list was started: seconds since 2001-01-01 00:00:00 UTC (the platform's
  // absolute time).
  double startedTime() const { return startedTime_; }
  const ProgressBlock& progressBlock() const { return progressBlock_; }
  void setProgressBlock(ProgressBlock block) { progressBlock_ = std::move(block); }
  const CompletionBlock& completionBlock() const { return completionBlock_; }
  void setCompletionBlock(CompletionBlock block) { completionBlock_ = std::move(block); }

  ImgPrefetcher();

 private:
  void requestFinished(std::uint64_t list, std::size_t index, bool gotImage);
  std::size_t listCount() const { return prefetchURLs_ ? prefetchURLs_->size() : 0; }

  std::shared_ptr<ImgManager> manager_;
  ImgLoadOptions options_ = ImgLowPriority;
  std::weak_ptr<ImgPrefetcherDelegate> delegate_;
  std::optional<std::vector<platform::Url>> prefetchURLs_;
  std::size_t requestedCount_ = 0;
  std::size_t finishedCount_ = 0;
  std::size_t skippedCount_ = 0;
  double startedTime_ = 0;
  ProgressBlock progressBlock_;
  CompletionBlock completionBlock_;
  // Tells the results of the current list from those of a list cancelled before them.
  std::uint64_t list_ = 0;
};
