#pragma once

// Fetches remote images over HTTP: at most two downloads at once (by default), one download per
// URL however many callers ask for it, the result fanned out to every caller in the order they
// arrived.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "network/images/ImgDownloaderOperation.h"
#include "network/images/ImgOperation.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/foundation/Url.h"
#include "platform/foundation/Value.h"

// Order in which queued downloads start.
enum class ImgDownloadOrder : long { FIFO = 0, LIFO = 1 };

// (URL, copy of the default headers) -> the headers to send.
using ImgDownloaderHeadersFilterBlock =
    std::function<platform::Dictionary(const platform::Url& url, const platform::Dictionary& headers)>;

// One waiting caller of a URL: the blocks it gave (either may be empty).
struct ImgDownloaderCallbacks {
  ImgDownloaderProgressBlock progress;
  ImgDownloaderCompletedBlock completed;
};

class ImgDownloader : public std::enable_shared_from_this<ImgDownloader> {
 public:
  // The process-wide downloader; a fresh one after a process reset.
  static std::shared_ptr<ImgDownloader> sharedDownloader();
  static std::shared_ptr<ImgDownloader> create();
  // Cancels every queued download.
  ~ImgDownloader();
  ImgDownloader(const ImgDownloader&) = delete;
  ImgDownloader& operator=(const ImgDownloader&) = delete;

  // Starts the download of the URL, or joins the one under way. Answers the new operation, or
  // nullptr when the URL was already being downloaded (the caller then gets that download's
  // progress and result) or is missing (completed(nullptr, nullopt, nullopt, false) at once).
  //
  // `callerHandle`, when given, receives a handle whose cancel() drops only this caller's
  // blocks; the download itself is cancelled only when no other caller is left waiting for it.
  std::shared_ptr<ImgOperation> downloadImageWithURL(const std::optional<platform::Url>& url,
                                                     ImgDownloadOptions options, ImgDownloaderProgressBlock progress,
                                                     ImgDownloaderCompletedBlock completed,
                                                     std::shared_ptr<ImgOperation>* callerHandle = nullptr);

  // Registers a caller of the URL and runs `createCallback` only for the first one (inside the
  // registration). A missing URL answers the completed block at once and registers nothing.
  void addProgressCallback(ImgDownloaderProgressBlock progress, ImgDownloaderCompletedBlock completed,
                           const std::optional<platform::Url>& url, const std::function<void()>& createCallback);

  // Snapshot of the URL's waiting callers in arrival order; nullopt when none are registered.
  std::optional<std::vector<ImgDownloaderCallbacks>> callbacksForURL(const platform::Url& url) const;
  // Forgets every caller of the URL (asynchronously).
  void removeCallbacksForURL(const platform::Url& url);

  // Default request headers; at first only "Accept" = "image/webp,image/*;q=0.8". nullopt removes.
  void setValue(const std::optional<std::string>& value, const std::string& field);
  std::optional<std::string> valueForHTTPHeaderField(const std::string& field) const;

  void setMaxConcurrentDownloads(long count);
  long maxConcurrentDownloads() const;
  std::size_t currentDownloadCount() const;
  void setSuspended(bool suspended);

  // Seconds; 0 means 15.
  double downloadTimeout() const;
  void setDownloadTimeout(double seconds);
  ImgDownloadOrder executionOrder() const;
  void setExecutionOrder(ImgDownloadOrder order);
  // HTTP credential for every download (kept in memory only); used when both are set.
  std::optional<std::string> username() const;
  void setUsername(std::optional<std::string> username);
  std::optional<std::string> password() const;
  void setPassword(std::optional<std::string> password);
  ImgDownloaderHeadersFilterBlock headersFilter() const;
  void setHeadersFilter(ImgDownloaderHeadersFilterBlock filter);

  const std::shared_ptr<platform::OperationQueue>& downloadQueue() const { return downloadQueue_; }

 private:
  ImgDownloader();

  struct Entry {
    std::uint64_t id = 0;
    ImgDownloaderCallbacks callbacks;
  };
  // The callers of one download of a URL.
  struct Registration {
    std::vector<Entry> entries;
    std::weak_ptr<ImgDownloaderOperation> operation;
  };
  class CallerHandle;

  // Returns the caller's entry id (0 for a missing URL); `create` runs for the first caller.
  std::uint64_t registerCaller(ImgDownloaderProgressBlock progress, ImgDownloaderCompletedBlock completed,
                               const std::optional<platform::Url>& url,
                               const std::function<void(const std::shared_ptr<Registration>&)>& create,
                               std::shared_ptr<Registration>* registrationOut);
  std::shared_ptr<ImgDownloaderOperation> makeOperation(const platform::Url& url, ImgDownloadOptions options,
                                                        const std::shared_ptr<Registration>& registration);
  std::vector<Entry> entriesOf(const std::shared_ptr<Registration>& registration) const;
  std::vector<Entry> takeEntriesOf(const platform::Url& url, const std::shared_ptr<Registration>& registration);
  void forget(const platform::Url& url, const std::shared_ptr<Registration>& registration);
  void dropCaller(const platform::Url& url, const std::shared_ptr<Registration>& registration, std::uint64_t id);

  std::shared_ptr<platform::OperationQueue> downloadQueue_;
  platform::DispatchQueue barrierQueue_;
  // Touched only on barrierQueue_.
  std::unordered_map<platform::Url, std::shared_ptr<Registration>> URLCallbacks_;
  std::uint64_t nextEntryId_ = 1;

  mutable std::mutex mutex_;  // the settings below
  platform::Dictionary HTTPHeaders_;
  double downloadTimeout_ = 15.0;
  ImgDownloadOrder executionOrder_ = ImgDownloadOrder::FIFO;
  std::weak_ptr<ImgDownloaderOperation> lastAddedOperation_;
  std::optional<std::string> username_;
  std::optional<std::string> password_;
  ImgDownloaderHeadersFilterBlock headersFilter_;
};
