#pragma once

#include <memory>
#include <vector>

#include "Libraries/DownloadManager/Download.h"

class DownloadManager;

// Told of every download's end and of an emptied list. Every operation is optional.
class DownloadManagerDelegate {
 public:
  virtual ~DownloadManagerDelegate() = default;
  virtual void downloadManagerDownloadDidFinishLoading(const std::shared_ptr<DownloadManager>& manager,
                                                       const std::shared_ptr<Download>& download) {
    (void)manager;
    (void)download;
  }
  virtual void downloadManagerDownloadDidFail(const std::shared_ptr<DownloadManager>& manager,
                                              const std::shared_ptr<Download>& download) {
    (void)manager;
    (void)download;
  }
  virtual void downloadManagerDownloadDidReceiveData(const std::shared_ptr<DownloadManager>& manager,
                                                     const std::shared_ptr<Download>& download) {
    (void)manager;
    (void)download;
  }
  virtual void didFinishLoadingAllForManager(const std::shared_ptr<DownloadManager>& manager) { (void)manager; }
};

// An ordered list of downloads, at most maxConcurrentDownloads (4) running at once; the next
// ones start as earlier ones end. Runs on the thread that adds the downloads. The manager holds
// its downloads; they hold it weakly, so a released manager stops reporting.
class DownloadManager : public DownloadDelegate, public std::enable_shared_from_this<DownloadManager> {
 public:
  static constexpr long long kDefaultMaxConcurrentDownloads = 4;
  static std::shared_ptr<DownloadManager> create(std::weak_ptr<DownloadManagerDelegate> delegate = {});

  const std::vector<std::shared_ptr<Download>>& downloads() const { return downloads_; }
  long long maxConcurrentDownloads() const { return maxConcurrentDownloads_; }
  void setMaxConcurrentDownloads(long long max) { maxConcurrentDownloads_ = max; }
  std::shared_ptr<DownloadManagerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<DownloadManagerDelegate> delegate) { delegate_ = std::move(delegate); }
  bool cancelAllInProgress() const { return cancelAllInProgress_; }
  // Given to every download added from now on (0: no limit).
  long long maximumContentLength() const { return maximumContentLength_; }
  void setMaximumContentLength(long long bytes) { maximumContentLength_ = bytes; }

  // Appends a download to `filename` and starts what the limit allows.
  void addDownloadWithFilename(const std::string& filename, const platform::Url& url);
  void start();
  // Cancels every download (each reports a failure), starting none meanwhile, then tells the
  // delegate once that all are done.
  void cancelAll();
  void tryDownloading();
  long long countActiveDownloads() const;
  long long countUnstartedDownloads() const;
  void informDelegateThatDownloadsAreDone();

  void downloadDidFinishLoading(const std::shared_ptr<Download>& download) override;
  void downloadDidFail(const std::shared_ptr<Download>& download) override;
  void downloadDidReceiveData(const std::shared_ptr<Download>& download) override;

 protected:
  DownloadManager() = default;

 private:
  void remove(const std::shared_ptr<Download>& download);

  std::vector<std::shared_ptr<Download>> downloads_;
  long long maxConcurrentDownloads_ = kDefaultMaxConcurrentDownloads;
  std::weak_ptr<DownloadManagerDelegate> delegate_;
  bool cancelAllInProgress_ = false;
  long long maximumContentLength_ = 0;
};
