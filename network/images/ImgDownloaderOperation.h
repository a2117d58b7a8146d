#pragma once

// One image download, run as a concurrent operation on the downloader's queue. It drives a URL
// connection on the run loop of the worker thread that started it, reports progress, can hand
// over partially decoded images while the data arrives, and decodes the finished body.
//
// Progress and final completion are called on the worker thread; partial images on the main
// thread (the worker waits for it).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "network/images/ImgOperation.h"
#include "platform/dispatch/Operation.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/graphics/UIImage.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"
#include "platform/uikit/UIApplication.h"

// Bit set handed to the downloader with every request.
using ImgDownloadOptions = unsigned;
inline constexpr ImgDownloadOptions ImgDownloaderLowPriority = 1u << 0;
inline constexpr ImgDownloadOptions ImgDownloaderProgressiveDownload = 1u << 1;
// Follow the protocol's caching rules; without it the request reloads and nothing is cached.
inline constexpr ImgDownloadOptions ImgDownloaderUseURLCache = 1u << 2;
// A response served from the platform URL cache completes with no image and no error.
inline constexpr ImgDownloadOptions ImgDownloaderIgnoreCachedResponse = 1u << 3;
inline constexpr ImgDownloadOptions ImgDownloaderContinueInBackground = 1u << 4;
inline constexpr ImgDownloadOptions ImgDownloaderHandleCookies = 1u << 5;
// The only way to turn TLS certificate verification off for an image request.
inline constexpr ImgDownloadOptions ImgDownloaderAllowInvalidSSLCertificates = 1u << 6;
inline constexpr ImgDownloadOptions ImgDownloaderHighPriority = 1u << 7;

// (received bytes, expected bytes or -1 while unknown)
using ImgDownloaderProgressBlock = std::function<void(long long receivedSize, long long expectedSize)>;
// (image, body, error, finished): finished is false only for partial images of a progressive
// download (and for the immediate answer to a missing URL).
using ImgDownloaderCompletedBlock =
    std::function<void(const std::shared_ptr<platform::UIImage>& image, const std::optional<platform::Data>& data,
                       const std::optional<platform::Error>& error, bool finished)>;
using ImgDownloaderCancelBlock = std::function<void()>;

class ImgDownloaderOperation : public platform::Operation, public platform::URLConnectionDelegate, public ImgOperation {
 public:
  static std::shared_ptr<ImgDownloaderOperation> create(platform::URLRequest request, ImgDownloadOptions options,
                                                        ImgDownloaderProgressBlock progress,
                                                        ImgDownloaderCompletedBlock completed,
                                                        ImgDownloaderCancelBlock cancelled);
  ImgDownloaderOperation(platform::URLRequest request, ImgDownloadOptions options, ImgDownloaderProgressBlock progress,
                         ImgDownloaderCompletedBlock completed, ImgDownloaderCancelBlock cancelled);
  ~ImgDownloaderOperation() override;

  const platform::URLRequest& request() const { return request_; }
  ImgDownloadOptions options() const { return options_; }

  void start() override;
  // From any thread. A running download is stopped on its own thread; one not started yet is
  // marked and finishes (without network traffic) when its queue starts it.
  void cancel() override;
  bool isConcurrent() const override { return true; }

  bool shouldUseCredentialStorage() const;
  void setShouldUseCredentialStorage(bool value);
  std::optional<platform::URLCredential> credential() const;
  void setCredential(std::optional<platform::URLCredential> credential);
  long long expectedSize() const;
  // The thread whose run loop drives the connection; null when none.
  std::shared_ptr<platform::Thread> thread() const;
  platform::UIBackgroundTaskIdentifier backgroundTaskId() const;

  // Image-file orientation value to the platform's orientation (up for unknown values).
  static platform::UIImageOrientation orientationFromPropertyValue(long value);
  std::shared_ptr<platform::UIImage> scaledImageForKey(const std::optional<std::string>& key,
                                                       const std::shared_ptr<platform::UIImage>& image) const;

  // Connection delegate.
  bool implements(platform::URLConnectionDelegateMethod method) const override;
  void connectionDidReceiveResponse(const std::shared_ptr<platform::URLConnection>& connection,
                                    const std::shared_ptr<platform::URLResponse>& response) override;
  void connectionDidReceiveData(const std::shared_ptr<platform::URLConnection>& connection,
                                const platform::Data& data) override;
  void connectionDidFinishLoading(const std::shared_ptr<platform::URLConnection>& connection) override;
  void connectionDidFailWithError(const std::shared_ptr<platform::URLConnection>& connection,
                                  const platform::Error& error) override;
  std::shared_ptr<platform::CachedURLResponse> connectionWillCacheResponse(
      const std::shared_ptr<platform::URLConnection>& connection,
      const std::shared_ptr<platform::CachedURLResponse>& cachedResponse) override;
  bool connectionShouldUseCredentialStorage(const std::shared_ptr<platform::URLConnection>& connection) override;
  void connectionWillSendRequestForAuthenticationChallenge(
      const std::shared_ptr<platform::URLConnection>& connection,
      const platform::URLAuthenticationChallenge& challenge) override;

  std::string className() const override { return "ImgDownloaderOperation"; }

 private:
  void cancelInternal();
  void cancelInternalAndStop();
  void done();
  void reset();
  bool shouldContinueWhenAppEntersBackground() const;
  void postNotification(const std::string& name, bool withSelf);
  void deliverPartialImage();
  ImgDownloaderProgressBlock progressBlock() const;
  ImgDownloaderCompletedBlock completedBlock() const;

  const platform::URLRequest request_;
  const ImgDownloadOptions options_;

  // start, cancel and the first half of the finish run under this lock; blocks are copied out
  // under it and called outside it (a block may wait for the main thread).
  mutable std::recursive_mutex mutex_;
  ImgDownloaderProgressBlock progressBlock_;
  ImgDownloaderCompletedBlock completedBlock_;
  ImgDownloaderCancelBlock cancelBlock_;
  bool shouldUseCredentialStorage_ = true;
  std::optional<platform::URLCredential> credential_;
  long long expectedSize_ = 0;
  platform::Data imageData_;
  std::shared_ptr<platform::URLConnection> connection_;
  std::shared_ptr<platform::Thread> thread_;
  platform::UIBackgroundTaskIdentifier backgroundTaskId_ = platform::UIBackgroundTaskInvalid;
  std::size_t width_ = 0;
  std::size_t height_ = 0;
  platform::UIImageOrientation orientation_ = platform::UIImageOrientation::Up;
  bool responseFromCached_ = true;
};
