/*
 * Runs one list at a time through its own manager: prefetchURLs cancels the old list and starts
 * requests up to the downloader's width, and each finish starts the next index until all are
 * requested; the last finish reports to the delegate and the completion block. The generation
 * list_ is bumped on each cancel and captured by each request, so late results of an older list
 * are dropped. State has no lock and relies on main-thread use.
 */
#include "network/images/ImgPrefetcher.h"

#include <mutex>

#include "network/images/ImgSharedInstance.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/MainThread.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Sandbox.h"

using platform::Url;

namespace {

// Seconds from 1970 to the platform's reference date, 2001-01-01.
constexpr double kAbsoluteTimeOffset = 978307200;

// Runs img_shared::registerReset for this type once, during static initialisation.
const bool kSharedReset = img_shared::registerReset<ImgPrefetcher>();

}  // namespace

std::shared_ptr<ImgPrefetcher> ImgPrefetcher::sharedImagePrefetcher() {
  (void)kSharedReset;
  return img_shared::instance<ImgPrefetcher>([] { return create(); });
}

std::shared_ptr<ImgPrefetcher> ImgPrefetcher::create() { return std::make_shared<ImgPrefetcher>(); }

ImgPrefetcher::ImgPrefetcher() : manager_(ImgManager::create()) { setMaxConcurrentDownloads(3); }

long ImgPrefetcher::maxConcurrentDownloads() const {
  return manager_ && manager_->imageDownloader() ? manager_->imageDownloader()->maxConcurrentDownloads() : 0;
}

void ImgPrefetcher::setMaxConcurrentDownloads(long count) {
  if (manager_ && manager_->imageDownloader()) manager_->imageDownloader()->setMaxConcurrentDownloads(count);
}

void ImgPrefetcher::prefetchURLs(const std::vector<Url>& urls) { prefetchURLs(urls, nullptr, nullptr); }

void ImgPrefetcher::prefetchURLs(const std::vector<Url>& urls, ProgressBlock progress, CompletionBlock completed) {
  TOLLIVANCE_EXPECTS_MAIN_THREAD();
  cancelPrefetching();
  // A clock at 1,000,000,000 seconds since 1970 gives 1,000,000,000 − 978,307,200 = 21,692,800.
  startedTime_ = platform::Date::now().timeIntervalSince1970 - kAbsoluteTimeOffset;
  prefetchURLs_ = urls;
  progressBlock_ = std::move(progress);
  completionBlock_ = std::move(completed);
  const long width = maxConcurrentDownloads();
  // With width 3, a list of 5 starts indexes 0 to 2 here, and a list of 2 starts only 0 and 1.
  for (std::size_t index = 0; static_cast<long>(index) < width && requestedCount_ < listCount(); ++index)
    startPrefetchingAtIndex(index);
}

void ImgPrefetcher::startPrefetchingAtIndex(std::size_t index) {
  if (index >= listCount() || !manager_) return;
  ++requestedCount_;
  const std::uint64_t list = list_;
  // The completed block holds self strongly and captures the generation and index by value.
  auto self = shared_from_this();
  manager_->downloadImageWithURL(
      std::optional<Url>((*prefetchURLs_)[index]), options_, nullptr,
      [self, list, index](const std::shared_ptr<platform::UIImage>& image, const std::optional<platform::Error>&,
                          ImgCacheLocation, bool finished, const std::optional<Url>&) {
        // Progressive partial deliveries arrive with finished false and are ignored.
        if (finished) self->requestFinished(list, index, image != nullptr);
      });
}

void ImgPrefetcher::requestFinished(std::uint64_t list, std::size_t index, bool gotImage) {
  // A result of a list that was cancelled or replaced in the meantime.
  if (list != list_ || index >= listCount()) return;
  ++finishedCount_;
  if (progressBlock_) progressBlock_(finishedCount_, listCount());
  if (!gotImage) ++skippedCount_;
  auto delegate = delegate_.lock();
  if (delegate && delegate->implements(ImgPrefetcherDelegateMethod::DidPrefetchURL))
    delegate->imagePrefetcherDidPrefetchURL(*this, (*prefetchURLs_)[index], finishedCount_, listCount());
  // The next index equals requestedCount_; the weak reference and the generation check skip it if
  // the prefetcher is gone or the list was replaced.
  if (listCount() > requestedCount_) {
    std::weak_ptr<ImgPrefetcher> weak = weak_from_this();
    platform::DispatchQueue::main().async([weak, list] {
      auto self = weak.lock();
      if (self && self->list_ == list) self->startPrefetchingAtIndex(self->requestedCount_);
    });
  } else if (finishedCount_ == requestedCount_) {
    reportStatus();
    if (completionBlock_) {
      // Cleared before the call, so a block set by a prefetchURLs call made inside it survives.
      CompletionBlock completed = std::move(completionBlock_);
      completionBlock_ = nullptr;
      completed(finishedCount_, skippedCount_);
    }
  }
}

void ImgPrefetcher::reportStatus() {
  auto delegate = delegate_.lock();
  if (delegate && delegate->implements(ImgPrefetcherDelegateMethod::DidFinishWithTotalCount))
    delegate->imagePrefetcherDidFinishWithTotalCount(*this, listCount() - skippedCount_, skippedCount_);
}

void ImgPrefetcher::cancelPrefetching() {
  // Bumping the generation makes every result still in flight for the old list fail the check in
  // requestFinished.
  ++list_;
  prefetchURLs_.reset();
  requestedCount_ = 0;
  finishedCount_ = 0;
  skippedCount_ = 0;
  if (manager_) manager_->cancelAll();
}
