/*
 * Keeps an ordered list of downloads and starts them in list order, with no more than
 * maxConcurrentDownloads_ running at once. Adding a download or calling start runs tryDownloading.
 * Each finish or failure report removes that download, forwards the event to the delegate if it is
 * still alive, and runs tryDownloading again, so the queue refills itself. Failures reported while
 * cancelAll runs start nothing, and cancelAll tells the delegate once at its end that all are
 * done.
 */
#include "Libraries/DownloadManager/DownloadManager.h"

#include <algorithm>

namespace {
// The constructor is protected, so std::make_shared cannot call it directly; this local subclass
// has a public implicit constructor that can, letting create keep the single make_shared
// allocation.
struct MakeShared : DownloadManager {};
}  // namespace

std::shared_ptr<DownloadManager> DownloadManager::create(std::weak_ptr<DownloadManagerDelegate> delegate) {
  std::shared_ptr<DownloadManager> manager = std::make_shared<MakeShared>();
  manager->delegate_ = std::move(delegate);
  return manager;
}

void DownloadManager::addDownloadWithFilename(const std::string& filename, const platform::Url& url) {
  auto download = Download::create(filename, url, weak_from_this());
  // The length limit is copied when the download is added, so a later setMaximumContentLength
  // reaches only downloads added after it.
  download->setMaximumContentLength(maximumContentLength_);
  downloads_.push_back(std::move(download));
  start();
}

void DownloadManager::start() { tryDownloading(); }

long long DownloadManager::countActiveDownloads() const {
  return std::count_if(downloads_.begin(), downloads_.end(), [](const auto& d) { return d->isDownloading(); });
}

long long DownloadManager::countUnstartedDownloads() const {
  return static_cast<long long>(downloads_.size()) - countActiveDownloads();
}

void DownloadManager::tryDownloading() {
  // Holds the manager alive while delegate callbacks, or reports re-entered from Download::start,
  // drop the last outside reference.
  auto self = shared_from_this();
  if (downloads_.empty()) {
    informDelegateThatDownloadsAreDone();
    return;
  }
  if (countUnstartedDownloads() < 1) return;
  while (countUnstartedDownloads() > 0) {
    // Example: with six queued and a limit of 4, the first four that are not downloading start,
    // then the active count reaches 4 and the loop returns; later reports start the other two.
    if (countActiveDownloads() >= maxConcurrentDownloads_) return;
    auto next = std::find_if(downloads_.begin(), downloads_.end(), [](const auto& d) { return !d->isDownloading(); });
    if (next == downloads_.end()) return;
    std::shared_ptr<Download> download = *next;
    download->start();  // may end at once and report (and so re-enter) before it returns
    if (!download->isDownloading() && std::find(downloads_.begin(), downloads_.end(), download) != downloads_.end())
      remove(download);  // ended without reporting to this manager: never start it again
  }
}

void DownloadManager::cancelAll() {
  auto self = shared_from_this();
  // While this is set, downloadDidFail removes and reports but does not call tryDownloading, so
  // cancelling one download never starts the next.
  cancelAllInProgress_ = true;
  while (!downloads_.empty()) {
    std::shared_ptr<Download> first = downloads_.front();
    first->cancel();
    remove(first);  // already gone when it reported to this manager
  }
  cancelAllInProgress_ = false;
  informDelegateThatDownloadsAreDone();
}

void DownloadManager::informDelegateThatDownloadsAreDone() {
  if (auto d = delegate_.lock()) d->didFinishLoadingAllForManager(shared_from_this());
}

void DownloadManager::remove(const std::shared_ptr<Download>& download) {
  downloads_.erase(std::remove(downloads_.begin(), downloads_.end(), download), downloads_.end());
}

void DownloadManager::downloadDidFinishLoading(const std::shared_ptr<Download>& download) {
  auto self = shared_from_this();
  remove(download);
  if (auto d = delegate_.lock()) d->downloadManagerDownloadDidFinishLoading(self, download);
  tryDownloading();
}

void DownloadManager::downloadDidFail(const std::shared_ptr<Download>& download) {
  auto self = shared_from_this();
  remove(download);
  if (auto d = delegate_.lock()) d->downloadManagerDownloadDidFail(self, download);
  if (!cancelAllInProgress_) tryDownloading();
}

void DownloadManager::downloadDidReceiveData(const std::shared_ptr<Download>& download) {
  if (auto d = delegate_.lock()) d->downloadManagerDownloadDidReceiveData(shared_from_this(), download);
}
