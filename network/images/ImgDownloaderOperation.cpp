/*
 * Runs one image download as a concurrent operation. start opens a URL connection whose delegate
 * callbacks run on the starting thread, then spins that thread's run loop until a finish, a
 * failure or a cancel stops it. The response and data callbacks fill imageData_ and report
 * progress. With progressive download, each chunk is decoded again into a partial image that goes
 * to the completion block on the main thread. Finish or failure tears the connection down under
 * mutex_, calls the completion block outside the lock, and ends in done, which drops every block.
 */
#include "network/images/ImgDownloaderOperation.h"

#include <algorithm>

#include "network/images/ImgCache.h"
#include "network/images/ImgConstants.h"
#include "network/images/ImgManager.h"
#include "network/images/UIImage+ForceDecode.h"
#include "network/images/UIImage+MultiFormat.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/MainThread.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/graphics/CGContext.h"
#include "platform/graphics/ImageSource.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLError.h"

using namespace platform;

namespace {

// The body buffer is sized from the announced length, but a header is no reason to reserve
// more than this up front.
constexpr long long kMaxInitialCapacity = 8 * 1024 * 1024;

}  // namespace

// The operation must be owned by a shared_ptr, because start, cancel and postNotification call
// sharedFromThis.
std::shared_ptr<ImgDownloaderOperation> ImgDownloaderOperation::create(URLRequest request, ImgDownloadOptions options,
                                                                       ImgDownloaderProgressBlock progress,
                                                                       ImgDownloaderCompletedBlock completed,
                                                                       ImgDownloaderCancelBlock cancelled) {
  return std::make_shared<ImgDownloaderOperation>(std::move(request), options, std::move(progress),
                                                  std::move(completed), std::move(cancelled));
}

ImgDownloaderOperation::ImgDownloaderOperation(URLRequest request, ImgDownloadOptions options,
                                               ImgDownloaderProgressBlock progress,
                                               ImgDownloaderCompletedBlock completed,
                                               ImgDownloaderCancelBlock cancelled)
    : request_(std::move(request)),
      options_(options),
      progressBlock_(std::move(progress)),
      completedBlock_(std::move(completed)),
      cancelBlock_(std::move(cancelled)) {}

ImgDownloaderOperation::~ImgDownloaderOperation() = default;

// Each accessor reads or writes its field under mutex_, because the delegate callbacks and cancel
// can run on threads other than the caller's.
bool ImgDownloaderOperation::shouldUseCredentialStorage() const {
  std::lock_guard lock(mutex_);
  return shouldUseCredentialStorage_;
}
void ImgDownloaderOperation::setShouldUseCredentialStorage(bool value) {
  std::lock_guard lock(mutex_);
  shouldUseCredentialStorage_ = value;
}
std::optional<URLCredential> ImgDownloaderOperation::credential() const {
  std::lock_guard lock(mutex_);
  return credential_;
}
void ImgDownloaderOperation::setCredential(std::optional<URLCredential> credential) {
  std::lock_guard lock(mutex_);
  credential_ = std::move(credential);
}
long long ImgDownloaderOperation::expectedSize() const {
  std::lock_guard lock(mutex_);
  return expectedSize_;
}
std::shared_ptr<Thread> ImgDownloaderOperation::thread() const {
  std::lock_guard lock(mutex_);
  return thread_;
}
UIBackgroundTaskIdentifier ImgDownloaderOperation::backgroundTaskId() const {
  std::lock_guard lock(mutex_);
  return backgroundTaskId_;
}

ImgDownloaderProgressBlock ImgDownloaderOperation::progressBlock() const {
  std::lock_guard lock(mutex_);
  return progressBlock_;
}

ImgDownloaderCompletedBlock ImgDownloaderOperation::completedBlock() const {
  std::lock_guard lock(mutex_);
  return completedBlock_;
}

// Reads without the lock, since options_ is const after construction.
bool ImgDownloaderOperation::shouldContinueWhenAppEntersBackground() const {
  return (options_ & ImgDownloaderContinueInBackground) != 0;
}

void ImgDownloaderOperation::postNotification(const std::string& name, bool withSelf) {
  // With withSelf, the notification carries the operation itself as its object; otherwise it is
  // posted with an empty Value.
  NotificationCenter::defaultCenter().post(name, withSelf ? Value(sharedFromThis<ImgDownloaderOperation>()) : Value());
}

// ---------------------------------------------------------------------------------------------
// Running

void ImgDownloaderOperation::start() {
  // self keeps the operation alive for the whole run, including while the run loop below blocks.
  auto self = sharedFromThis<ImgDownloaderOperation>();
  std::shared_ptr<URLConnection> connection;
  {
    std::lock_guard lock(mutex_);
    // A cancel that came before the queue started the operation only marked it, so it finishes
    // here without any network traffic. reset takes mutex_ again, which the recursive mutex
    // allows.
    if (isCancelled()) {
      setFinished(true);
      reset();
      return;
    }
    if (shouldContinueWhenAppEntersBackground()) {
      // The expiration handler holds only a weak pointer, so it does nothing once the operation is
      // gone. It cancels first, then ends the task and marks the id invalid, so the end of start
      // does not end it a second time.
      std::weak_ptr<ImgDownloaderOperation> weak = self;
      backgroundTaskId_ = UIApplication::sharedApplication()->beginBackgroundTaskWithExpirationHandler([weak] {
        auto strong = weak.lock();
        if (!strong) return;
        strong->cancel();
        std::lock_guard lock(strong->mutex_);
        UIApplication::sharedApplication()->endBackgroundTask(strong->backgroundTaskId_);
        strong->backgroundTaskId_ = UIBackgroundTaskInvalid;
      });
    }
    setExecuting(true);
    connection_ = URLConnection::create(request_, self, false);
    connection = connection_;
    // Recording the thread lets a cancel from another thread reach the run loop that drives this
    // connection.
    thread_ = Thread::current();
  }

  if (connection) {
    connection->start();
    // A size of -1 tells the progress block that the size is still unknown, before any response
    // has arrived.
    if (auto progress = progressBlock()) progress(0, -1);
    postNotification(ImgDownloadStartNotification, true);
    // Blocks this thread while the connection callbacks run here, until a finish, a failure or a
    // cancel stops the loop. If the loop returns while the operation is still unfinished, the
    // connection is cancelled and reported as a timeout through the normal failure path.
    RunLoop::current()->runUntilStopped(kDefaultRunLoopMode);
    if (!isFinished()) {
      connection->cancel();
      connectionDidFailWithError(connection, makeURLError(kURLErrorTimedOut, request_.URL()));
    }
  } else {
    // No connection was created, so the caller gets an error in the URL error domain with code 0,
    // and the operation ends.
    if (auto completed = completedBlock()) {
      Error error(kURLErrorDomain, 0);
      error.userInfo.set(kLocalizedDescriptionKey, "Connection can't be initialized");
      completed(nullptr, std::nullopt, error, true);
    }
    done();
  }

  // Ends the background task unless the expiration handler already did; every path after the task
  // was begun reaches this point.
  std::lock_guard lock(mutex_);
  if (backgroundTaskId_ != UIBackgroundTaskInvalid) {
    UIApplication::sharedApplication()->endBackgroundTask(backgroundTaskId_);
    backgroundTaskId_ = UIBackgroundTaskInvalid;
  }
}

void ImgDownloaderOperation::connectionDidReceiveResponse(const std::shared_ptr<URLConnection>& connection,
                                                          const std::shared_ptr<URLResponse>& response) {
  auto http = asHTTPResponse(response);
  // Any status of 400 or more ends the download at once. For example, a 404 reaches the completion
  // block as an error in the URL error domain with code 404, and the run loop is stopped so that
  // start returns.
  if (http && http->statusCode() > 399) {
    connection->cancel();
    postNotification(ImgDownloadStopNotification, false);
    if (auto completed = completedBlock())
      completed(nullptr, std::nullopt, Error(kURLErrorDomain, http->statusCode()), true);
    RunLoop::current()->stop();
    done();
    return;
  }
  // An unknown or non-positive length, such as -1, is stored as 0, which also turns off partial
  // images in the data callback.
  const long long expected = response && response->expectedContentLength() > 0 ? response->expectedContentLength() : 0;
  {
    std::lock_guard lock(mutex_);
    expectedSize_ = expected;
    imageData_ = Data();
    // The buffer restarts for each response and reserves up to the announced size, capped: a 20 MB
    // announcement reserves 8 MiB, and 0 reserves nothing.
    imageData_.reserve(static_cast<std::size_t>(std::min(expected, kMaxInitialCapacity)));
  }
  if (auto progress = progressBlock()) progress(0, expected);
}

void ImgDownloaderOperation::connectionDidReceiveData(const std::shared_ptr<URLConnection>&, const Data& data) {
  long long received = 0;
  long long expected = 0;
  bool progressive = false;
  {
    std::lock_guard lock(mutex_);
    // Appends under the lock and copies the sizes out, so that the progress block runs without
    // holding mutex_.
    imageData_.insert(imageData_.end(), data.begin(), data.end());
    received = static_cast<long long>(imageData_.size());
    expected = expectedSize_;
    // Partial images need the option, a known size and a completion block that is still attached;
    // after reset the block is null and partial decoding stops.
    progressive = (options_ & ImgDownloaderProgressiveDownload) && expectedSize_ > 0 && completedBlock_;
  }
  if (progressive) deliverPartialImage();
  if (auto progress = progressBlock()) progress(received, expected);
}

void ImgDownloaderOperation::deliverPartialImage() {
  Data snapshot;
  long long expected = 0;
  {
    std::lock_guard lock(mutex_);
    // The whole body received so far is copied into a fresh incremental source each time, so every
    // chunk is parsed again from the first byte.
    snapshot = imageData_;
    expected = expectedSize_;
  }
  const long long total = static_cast<long long>(snapshot.size());
  auto source = ImageSource::createIncremental();
  // The source is told that the data is complete only when the copy has exactly the announced
  // length.
  source->updateData(std::move(snapshot), total == expected);

  // Width, height and orientation are read once, from the first chunk whose header yields
  // properties, and kept for later chunks; a missing orientation counts as 1.
  if (width_ + height_ == 0) {
    if (auto properties = source->propertiesAtIndex(0)) {
      height_ = properties->pixelHeight;
      width_ = properties->pixelWidth;
      orientation_ = orientationFromPropertyValue(properties->orientation ? *properties->orientation : 1);
    }
  }
  // No partial image is made before the size is known, nor once all bytes are in; the finished
  // image comes from connectionDidFinishLoading instead.
  if (width_ + height_ == 0 || total >= expected) return;

  auto partial = source->createImageAtIndex(0);
  if (!partial) return;
  // Makes a full-size canvas with 8 bits per component, 4 bytes per pixel and alpha premultiplied
  // first, so each row is width_ * 4 bytes; for example, 300 pixels wide gives rows of 1200 bytes.
  auto context = CGContext::createBitmap(width_, height_, 8, width_ * 4, CGColorSpace::deviceRGB(),
                                         kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrderDefault);
  if (!context) return;
  // The partial image is drawn at its own height, which may be fewer rows than the full image.
  context->drawImage(CGRectMake(0, 0, static_cast<CGFloat>(width_), static_cast<CGFloat>(partial->height())), *partial);
  auto bitmap = context->makeImage();
  if (!bitmap) return;

  auto image = UIImage::imageWithCGImage(std::move(bitmap), 1, orientation_);
  // The image is scaled for the URL's cache key and force-decoded before it leaves this thread.
  image = scaledImageForKey(ImgManager::sharedManager()->cacheKeyForURL(request_.URL()), image);
  image = decodedImageWithImage(image);
  // The worker waits while the main thread hands the image over; finished is false for every
  // partial image.
  runOnMainAndWait([this, image] {
    if (auto completed = completedBlock()) completed(image, std::nullopt, std::nullopt, false);
  });
}

void ImgDownloaderOperation::connectionDidFinishLoading(const std::shared_ptr<URLConnection>&) {
  // The block is copied before the teardown, so it is still called after reset clears
  // completedBlock_.
  ImgDownloaderCompletedBlock completed = completedBlock();
  Data body;
  bool fromCache = true;
  {
    std::lock_guard lock(mutex_);
    // Stopping the run loop lets start return once this callback ends, and clearing thread_ means
    // a later cancel no longer posts to this thread.
    RunLoop::current()->stop();
    thread_.reset();
    connection_.reset();
    postNotification(ImgDownloadStopNotification, false);
    // responseFromCached_ starts true; connectionWillCacheResponse clears it, and so does this
    // line when the URL cache holds no entry for the request.
    if (!URLCache::sharedURLCache()->cachedResponseForRequest(request_)) responseFromCached_ = false;
    fromCache = responseFromCached_;
    body = imageData_;
  }

  if (completed) {
    // With IgnoreCachedResponse, an answer from the URL cache completes with no image, no data and
    // no error, and nothing is decoded.
    if ((options_ & ImgDownloaderIgnoreCachedResponse) && fromCache) {
      completed(nullptr, std::nullopt, std::nullopt, true);
    } else {
      auto image = img_imageWithData(body);
      image = scaledImageForKey(ImgManager::sharedManager()->cacheKeyForURL(request_.URL()), image);
      // Only single-frame images are force-decoded; an image with frames is passed on as it came.
      if (image && image->images().empty()) image = decodedImageWithImage(image);
      // A body that does not decode, or that decodes to a zero size, ends with an error in
      // ImgErrorDomain with code 0 instead of an image.
      if (!image || CGSizeEqualToSize(image->size(), CGSizeZero)) {
        Error error(ImgErrorDomain, 0);
        error.userInfo.set(kLocalizedDescriptionKey, "Downloaded image has 0 pixels");
        completed(nullptr, std::nullopt, error, true);
      } else {
        // The raw body goes along with the decoded image.
        completed(image, body, std::nullopt, true);
      }
    }
  }
  // done runs whether or not a block was attached, marking the operation finished and releasing
  // its state.
  done();
}

void ImgDownloaderOperation::connectionDidFailWithError(const std::shared_ptr<URLConnection>&, const Error& error) {
  {
    std::lock_guard lock(mutex_);
    // Uses the same teardown as a finish, and also carries the timeout that start reports; the
    // error is passed through unchanged.
    RunLoop::current()->stop();
    thread_.reset();
    connection_.reset();
    postNotification(ImgDownloadStopNotification, false);
  }
  if (auto completed = completedBlock()) completed(nullptr, std::nullopt, error, true);
  done();
}

std::shared_ptr<CachedURLResponse> ImgDownloaderOperation::connectionWillCacheResponse(
    const std::shared_ptr<URLConnection>&, const std::shared_ptr<CachedURLResponse>& cachedResponse) {
  std::lock_guard lock(mutex_);
  // Being asked to store a response clears responseFromCached_. Returning null for
  // ReloadIgnoringLocalCacheData means nothing is stored.
  responseFromCached_ = false;
  if (request_.cachePolicy() == URLRequestCachePolicy::ReloadIgnoringLocalCacheData) return nullptr;
  return cachedResponse;
}

bool ImgDownloaderOperation::connectionShouldUseCredentialStorage(const std::shared_ptr<URLConnection>&) {
  return shouldUseCredentialStorage();
}

void ImgDownloaderOperation::connectionWillSendRequestForAuthenticationChallenge(
    const std::shared_ptr<URLConnection>&, const URLAuthenticationChallenge& challenge) {
  const auto& sender = challenge.sender();
  // Without a sender the challenge cannot be answered, so it is left alone.
  if (!sender) return;
  // Server trust stays with the connection: certificates are checked unless the request
  // allows invalid ones.
  if (challenge.protectionSpace().authenticationMethod() == kURLAuthenticationMethodServerTrust) {
    sender->performDefaultHandlingForAuthenticationChallenge(challenge);
    return;
  }
  auto stored = credential();
  // A stored credential is offered only on the first attempt. Once it has failed (count 1 or
  // more), the request goes on without one rather than sending the same credential again.
  if (challenge.previousFailureCount() == 0 && stored) sender->useCredential(*stored, challenge);
  else sender->continueWithoutCredentialForAuthenticationChallenge(challenge);
}

bool ImgDownloaderOperation::implements(URLConnectionDelegateMethod method) const {
  // Returns true only for the cache, credential-storage and challenge callbacks; every other
  // method asked about gets false.
  switch (method) {
    case URLConnectionDelegateMethod::WillCacheResponse:
    case URLConnectionDelegateMethod::ShouldUseCredentialStorage:
    case URLConnectionDelegateMethod::WillSendRequestForAuthenticationChallenge: return true;
    default: return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Cancelling and ending

void ImgDownloaderOperation::cancel() {
  std::lock_guard lock(mutex_);
  // A running download is cancelled on its own thread, where its connection callbacks run; one
  // without a thread is cancelled here and now.
  if (thread_) {
    auto self = sharedFromThis<ImgDownloaderOperation>();
    performOnThread(
        thread_, [self] { self->cancelInternalAndStop(); }, false);
  } else {
    cancelInternal();
  }
}

void ImgDownloaderOperation::cancelInternalAndStop() {
  // Does nothing if the download ended before this message arrived; stopping the run loop lets
  // start return.
  if (isFinished()) return;
  cancelInternal();
  RunLoop::current()->stop();
}

void ImgDownloaderOperation::cancelInternal() {
  ImgDownloaderCancelBlock cancelled;
  std::shared_ptr<URLConnection> connection;
  {
    std::lock_guard lock(mutex_);
    // reset at the end clears cancelBlock_, so the cancel block runs at most once, and a finished
    // operation is not cancelled at all.
    if (isFinished()) return;
    Operation::cancel();
    cancelled = cancelBlock_;
    connection = connection_;
  }
  if (cancelled) cancelled();
  // Only a started operation has a connection, and it is marked finished here; one not yet started
  // stays unfinished until start sees the cancel flag.
  if (connection) {
    connection->cancel();
    postNotification(ImgDownloadStopNotification, true);
    if (isExecuting()) setExecuting(false);
    if (!isFinished()) setFinished(true);
  }
  reset();
}

// Marks the operation finished before clearing executing, then releases the blocks, the buffer,
// the connection and the thread.
void ImgDownloaderOperation::done() {
  setFinished(true);
  setExecuting(false);
  reset();
}

// Callbacks that copy their block after this point find none to call.
void ImgDownloaderOperation::reset() {
  std::lock_guard lock(mutex_);
  progressBlock_ = nullptr;
  completedBlock_ = nullptr;
  cancelBlock_ = nullptr;
  connection_.reset();
  imageData_ = Data();
  thread_.reset();
}

// ---------------------------------------------------------------------------------------------

UIImageOrientation ImgDownloaderOperation::orientationFromPropertyValue(long value) {
  // Image-file orientation values run from 1 to 8; anything else, such as 0 or 9, becomes Up.
  if (value < 1 || value > 8) return UIImageOrientation::Up;
  return img_exifOrientationToiOSOrientation(static_cast<std::int32_t>(value));
}

std::shared_ptr<UIImage> ImgDownloaderOperation::scaledImageForKey(const std::optional<std::string>& key,
                                                                   const std::shared_ptr<UIImage>& image) const {
  return scaledImageForCacheKey(key, image);
}
