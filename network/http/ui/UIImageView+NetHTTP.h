#pragma once

// Loading an image view's picture through the HTTP layer: one image request operation per view
// at a time, run on a shared operation queue, with a shared memory cache of decoded images
// keyed by URL. Main thread only.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "network/http/NetImageRequestOperation.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/graphics/UIImage.h"
#include "platform/net/URLRequest.h"
#include "platform/uikit/UIImageView.h"

// Decoded images keyed by the absolute string of their request's URL. Emptied when the
// application receives a memory warning. Thread-safe.
class NetImageCache {
 public:
  NetImageCache();
  ~NetImageCache();
  NetImageCache(const NetImageCache&) = delete;
  NetImageCache& operator=(const NetImageCache&) = delete;

  // nullptr for requests whose cache policy ignores local data, and on a miss.
  std::shared_ptr<platform::UIImage> cachedImageForRequest(const platform::URLRequest& request);
  // Nothing without an image or a request URL.
  void cacheImage(const std::shared_ptr<platform::UIImage>& image, const platform::URLRequest& request);
  void removeAllObjects();

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<platform::UIImage>> images_;
  platform::NotificationToken memoryWarning_;
};

using NetImageViewSuccessBlock = std::function<void(const std::optional<platform::URLRequest>& request,
                                                    const std::shared_ptr<platform::HTTPURLResponse>& response,
                                                    const std::shared_ptr<platform::UIImage>& image)>;
using NetImageViewFailureBlock =
    std::function<void(const platform::URLRequest& request, const std::shared_ptr<platform::HTTPURLResponse>& response,
                       const platform::Error& error)>;

// Cancels the view's running load, then serves the request from the shared cache (before
// returning: the success block with no request and no response, or else the view's image) or
// shows the placeholder and runs an image operation. Its result reaches the view (or the
// success block) only while the view still waits for an equal request; a downloaded image is
// cached in any case. Failures keep the placeholder.
void setImageWithURLRequest(const std::shared_ptr<platform::UIImageView>& imageView,
                            const platform::URLRequest& urlRequest, std::shared_ptr<platform::UIImage> placeholderImage,
                            NetImageViewSuccessBlock success, NetImageViewFailureBlock failure);
// Cancels the view's running operation, if any, and forgets it.
void cancelImageRequestOperation(const platform::UIImageView& imageView);

// The view's running operation (nullptr when idle).
std::shared_ptr<NetImageRequestOperation> af_imageRequestOperation(const platform::UIImageView& imageView);
void af_setImageRequestOperation(const platform::UIImageView& imageView,
                                 std::shared_ptr<NetImageRequestOperation> operation);

// Shared by every image view, made on first use.
std::shared_ptr<platform::OperationQueue> af_sharedImageRequestOperationQueue();
std::shared_ptr<NetImageCache> af_sharedImageCache();
