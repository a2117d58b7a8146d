/*
 * Loads pictures into image views through NetImageRequestOperation, keeping one operation per view
 * in a process-wide table keyed by the view's address, together with a lazily made shared queue
 * and NetImageCache, all guarded by one mutex. setImageWithURLRequest cancels the view's earlier
 * operation, answers from the cache when it can, and otherwise shows the placeholder, records the
 * new operation for the view and queues it. Its completion handlers look up the view's current
 * operation again, act only when that operation's request equals theirs, and clear the association
 * only when they are that operation. A process reset drops the queue, the cache and the table.
 */
#include "network/http/ui/UIImageView+NetHTTP.h"

#include <map>

#include "platform/foundation/Sandbox.h"
#include "platform/uikit/UIApplication.h"

using platform::Error;
using platform::UIImage;
using platform::UIImageView;
using platform::URLRequest;

// ---- NetImageCache ------------------------------------------------------------------------------

NetImageCache::NetImageCache() {
  // The block captures this, so the destructor must remove the observation before the cache's
  // memory goes away.
  memoryWarning_ = platform::NotificationCenter::defaultCenter().addObserverForName(
      platform::UIApplicationDidReceiveMemoryWarningNotification, platform::Value(), nullptr,
      [this](const platform::Notification&) { removeAllObjects(); });
}

NetImageCache::~NetImageCache() { platform::NotificationCenter::defaultCenter().removeObserver(memoryWarning_); }

std::shared_ptr<UIImage> NetImageCache::cachedImageForRequest(const URLRequest& request) {
  // Reload policies bypass the cache entirely; every other policy looks the request up by its
  // URL's absolute string.
  switch (request.cachePolicy()) {
    case platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData:
    case platform::URLRequestCachePolicy::ReloadIgnoringLocalAndRemoteCacheData: return nullptr;
    default: break;
  }
  if (!request.URL()) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = images_.find(request.URL()->absoluteString());
  return it == images_.end() ? nullptr : it->second;
}

void NetImageCache::cacheImage(const std::shared_ptr<UIImage>& image, const URLRequest& request) {
  if (!image || !request.URL()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces any image already stored for the same URL; entries stay until a memory warning or
  // removeAllObjects, and nothing here bounds their number.
  images_[request.URL()->absoluteString()] = image;
}

void NetImageCache::removeAllObjects() {
  std::lock_guard<std::mutex> lock(mutex_);
  images_.clear();
}

// ---- shared state -------------------------------------------------------------------------------

namespace {

// In place of an object associated with the view: the view's operation, by the view's
// identity. Entries of views that are gone are dropped as the table is used.
struct Association {
  // Held weakly so the table does not keep the view alive; once it expires, the address key may
  // belong to a new view.
  std::weak_ptr<const platform::Object> view;
  std::shared_ptr<NetImageRequestOperation> operation;
};

struct Shared {
  std::mutex mutex;
  std::shared_ptr<platform::OperationQueue> queue;
  std::shared_ptr<NetImageCache> cache;
  // Keyed by address, so lookups must check that the stored view is still alive.
  std::map<const UIImageView*, Association> associations;
};

Shared& shared() {
  // Never deleted, so the state outlives static destruction.
  static auto* state = new Shared;
  return *state;
}

struct ImageViewResetHook {
  ImageViewResetHook() {
    platform::registerProcessReset([] {
      auto& s = shared();
      std::lock_guard<std::mutex> lock(s.mutex);
      s.queue.reset();
      s.cache.reset();
      s.associations.clear();
    });
  }
} g_imageViewResetHook;

// The caller must hold s.mutex; removes the entries of views that are gone so the table does not
// grow with dead views.
void pruneLocked(Shared& s) {
  for (auto it = s.associations.begin(); it != s.associations.end();) {
    if (it->second.view.expired()) {
      it = s.associations.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

std::shared_ptr<platform::OperationQueue> af_sharedImageRequestOperationQueue() {
  auto& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.queue) {
    s.queue = platform::OperationQueue::create();
    // Set once, on creation, to the queue's default concurrency.
    s.queue->setMaxConcurrentOperationCount(platform::kOperationQueueDefaultMaxConcurrentOperationCount);
  }
  return s.queue;
}

std::shared_ptr<NetImageCache> af_sharedImageCache() {
  auto& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.cache) s.cache = std::make_shared<NetImageCache>();
  return s.cache;
}

std::shared_ptr<NetImageRequestOperation> af_imageRequestOperation(const UIImageView& imageView) {
  auto& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.associations.find(&imageView);
  // An expired entry may sit under the address of a newly made view, so it counts as no operation.
  if (it == s.associations.end() || it->second.view.expired()) return nullptr;
  return it->second.operation;
}

void af_setImageRequestOperation(const UIImageView& imageView, std::shared_ptr<NetImageRequestOperation> operation) {
  auto& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  pruneLocked(s);
  if (!operation) {
    s.associations.erase(&imageView);
    return;
  }
  // Overwrites any earlier entry for this address, including one left by a dead view.
  s.associations[&imageView] = Association{imageView.weak_from_this(), std::move(operation)};
}

void cancelImageRequestOperation(const UIImageView& imageView) {
  // Cancels before forgetting; the cancelled operation's failure handler then returns early on
  // isCancelled().
  if (auto operation = af_imageRequestOperation(imageView)) operation->cancel();
  af_setImageRequestOperation(imageView, nullptr);
}

void setImageWithURLRequest(const std::shared_ptr<UIImageView>& imageView, const URLRequest& urlRequest,
                            std::shared_ptr<UIImage> placeholderImage, NetImageViewSuccessBlock success,
                            NetImageViewFailureBlock failure) {
  // A null view gets nothing: no image and no callbacks.
  if (!imageView) return;
  cancelImageRequestOperation(*imageView);

  if (auto cached = af_sharedImageCache()->cachedImageForRequest(urlRequest)) {
    if (success) {
      // On a cache hit with a success block, the view's image is not set; the block must do that
      // itself.
      success(std::nullopt, nullptr, cached);
    } else {
      imageView->setImage(cached);
    }
    af_setImageRequestOperation(*imageView, nullptr);
    return;
  }

  // The placeholder is shown before the download is queued, and it stays if the load fails.
  imageView->setImage(std::move(placeholderImage));
  auto operation = NetImageRequestOperation::create(urlRequest);
  // Weak, so a pending download does not keep the view alive.
  std::weak_ptr<UIImageView> weakView = imageView;
  operation->setCompletionBlockWithSuccess(
      [weakView, urlRequest, success](const std::shared_ptr<NetHTTPRequestOperation>& finished,
                                      const platform::Value& object) {
        auto image = object.asObject<UIImage>();
        if (auto view = weakView.lock()) {
          auto current = af_imageRequestOperation(*view);
          // Matches by equal request, not by operation: if the view asked for A twice, the first
          // operation's success still delivers to it, but leaves the association alone because the
          // current operation is the second.
          if (current && urlRequest == current->request()) {
            if (success) {
              success(finished->request(), finished->HTTPResponse(), image);
            } else {
              view->setImage(image);
            }
            if (current == finished) af_setImageRequestOperation(*view, nullptr);
          }
        }
        // Cached even if the view is gone or moved on to another request; cacheImage ignores a
        // null image.
        af_sharedImageCache()->cacheImage(image, urlRequest);
      },
      [weakView, urlRequest, failure](const std::shared_ptr<NetHTTPRequestOperation>& finished, const Error& error) {
        // A load that was cancelled (superseded or given up) says nothing, even to a later
        // load of an equal request.
        if (finished->isCancelled()) return;
        auto view = weakView.lock();
        if (!view) return;
        auto current = af_imageRequestOperation(*view);
        if (current && urlRequest == current->request()) {
          // The failure block is optional; without it a failure only clears the association.
          if (failure) failure(finished->request(), finished->HTTPResponse(), error);
          if (current == finished) af_setImageRequestOperation(*view, nullptr);
        }
      });
  // Recorded before queueing, so a completion that runs at once finds this operation as the view's
  // current one.
  af_setImageRequestOperation(*imageView, operation);
  af_sharedImageRequestOperationQueue()->addOperation(operation);
}
