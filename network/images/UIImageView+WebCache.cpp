/*
 * Connects image views to the shared image manager for three independent slots: the main image,
 * the highlighted image and the animation frames. Each setter cancels its slot's earlier operation
 * by key and starts downloads whose callbacks hold the view weakly. Those callbacks write into the
 * view on the main thread while the worker waits. The setter then files the operation under the
 * slot's key. Only the main image records its URL in the view's association storage.
 */
#include "network/images/UIImageView+WebCache.h"

#include "network/images/ImgMainThread.h"
#include "network/images/ImgViewAssociations.h"
#include "network/images/UIView+WebCacheOperation.h"

using namespace platform;

void img_setImageWithURL(const std::shared_ptr<UIImageView>& view, const std::optional<Url>& url,
                         std::shared_ptr<UIImage> placeholder, ImgLoadOptions options,
                         ImgDownloaderProgressBlock progress, ImgSetImageCompletionBlock completed) {
  // Stops only the earlier main-image load; highlighted and animation loads keep running.
  img_cancelCurrentImageLoad(*view);
  // Stored even when empty, so img_imageURL reports nullopt after a nil-URL call.
  imgAssociationFor(*view).imageURL = url;
  // With ImgDelayPlaceholder the current image stays on screen, and the placeholder appears only
  // when a callback brings no image.
  if (!(options & ImgDelayPlaceholder)) view->setImage(placeholder);

  if (!url) {
    // Same nil-URL answer as the button setters: no image, imgNilURLError(), location None and no
    // URL, on the main thread.
    platform::runOnMain([completed] {
      if (completed) completed(nullptr, imgNilURLError(), ImgCacheLocation::None, std::nullopt);
    });
    return;
  }

  std::weak_ptr<UIImageView> weakView = view;
  // The placeholder is captured by value, so the held-back placeholder lives as long as the
  // callback.
  auto operation = ImgManager::sharedManager()->downloadImageWithURL(
      url, options, std::move(progress),
      [weakView, placeholder, options, completed, url](const std::shared_ptr<UIImage>& image,
                                                       const std::optional<Error>& error, ImgCacheLocation cacheType,
                                                       bool finished, const std::optional<Url>&) {
        // A freed view ends the callback. The by-reference capture below is valid because
        // runOnMainAndWait blocks until the block has run.
        if (weakView.expired()) return;
        platform::runOnMainAndWait([&] {
          auto strongView = weakView.lock();
          if (!strongView) return;
          // Every callback carrying an image replaces the view's image, finished or not, and
          // setNeedsLayout asks the view for a new layout pass.
          if (image) {
            strongView->setImage(image);
            strongView->setNeedsLayout();
          } else if (options & ImgDelayPlaceholder) {
            strongView->setImage(placeholder);
            strongView->setNeedsLayout();
          }
          // The completion receives the requested URL, not the callback's last argument.
          if (finished && completed) completed(image, error, cacheType, url);
        });
      });
  // Filed under ImgImageViewImageLoadKey, the key that img_cancelCurrentImageLoad cancels.
  img_setImageLoadOperation(*view, operation, ImgImageViewImageLoadKey);
}

void img_setImageWithURL(const std::shared_ptr<UIImageView>& view, const std::optional<Url>& url,
                         ImgSetImageCompletionBlock completed) {
  img_setImageWithURL(view, url, nullptr, 0, nullptr, std::move(completed));
}

void img_setImageWithURL(const std::shared_ptr<UIImageView>& view, const std::optional<Url>& url,
                         std::shared_ptr<UIImage> placeholder, ImgSetImageCompletionBlock completed) {
  img_setImageWithURL(view, url, std::move(placeholder), 0, nullptr, std::move(completed));
}

void img_setImageWithURL(const std::shared_ptr<UIImageView>& view, const std::optional<Url>& url,
                         std::shared_ptr<UIImage> placeholder, ImgLoadOptions options,
                         ImgSetImageCompletionBlock completed) {
  img_setImageWithURL(view, url, std::move(placeholder), options, nullptr, std::move(completed));
}

void img_setImageWithPreviousCachedImageWithURL(const std::shared_ptr<UIImageView>& view, const std::optional<Url>& url,
                                                std::shared_ptr<UIImage> placeholder, ImgLoadOptions options,
                                                ImgDownloaderProgressBlock progress,
                                                ImgSetImageCompletionBlock completed) {
  auto manager = ImgManager::sharedManager();
  // Synchronous disk-cache lookup under the manager's key for the URL. A hit takes the
  // placeholder's place, so the view keeps showing the cached picture while the load runs; with
  // ImgDelayPlaceholder even that image is held back.
  auto cached = manager->imageCache()->imageFromDiskCacheForKey(manager->cacheKeyForURL(url));
  img_setImageWithURL(view, url, cached ? cached : std::move(placeholder), options, std::move(progress),
                      std::move(completed));
}

std::optional<Url> img_imageURL(UIImageView& view) { return imgAssociationFor(view).imageURL; }

void img_setAnimationImagesWithURLs(const std::shared_ptr<UIImageView>& view, const std::vector<Url>& urls) {
  // One key covers every frame download of an earlier call, so a single cancel stops them all.
  img_cancelCurrentAnimationImagesLoad(*view);
  std::weak_ptr<UIImageView> weakView = view;
  // One operation per URL, all filed together under ImgImageViewAnimationImagesKey; an empty urls
  // vector files an empty list.
  ImgOperationList operations;
  for (const auto& url : urls) {
    operations.push_back(ImgManager::sharedManager()->downloadImageWithURL(
        url, 0, nullptr,
        [weakView](const std::shared_ptr<UIImage>& image, const std::optional<Error>&, ImgCacheLocation, bool,
                   const std::optional<Url>&) {
          if (weakView.expired()) return;
          platform::runOnMainAndWait([&] {
            auto strongView = weakView.lock();
            if (!strongView) return;
            // Animation is stopped, the frame list extended and animation restarted. Frames are
            // therefore appended in the order their callbacks arrive, which need not match the
            // order of urls.
            strongView->stopAnimating();
            if (image) {
              auto frames = strongView->animationImages();
              frames.push_back(image);
              strongView->setAnimationImages(std::move(frames));
              strongView->setNeedsLayout();
            }
            // Restarted even when the callback brought no image, so a failed frame does not leave
            // the view stopped.
            strongView->startAnimating();
          });
        }));
  }
  img_setImageLoadOperation(*view, std::move(operations), ImgImageViewAnimationImagesKey);
}

void img_cancelCurrentImageLoad(UIImageView& view) {
  img_cancelImageLoadOperationWithKey(view, ImgImageViewImageLoadKey);
}

void img_cancelCurrentAnimationImagesLoad(UIImageView& view) {
  img_cancelImageLoadOperationWithKey(view, ImgImageViewAnimationImagesKey);
}

void img_setHighlightedImageWithURL(const std::shared_ptr<UIImageView>& view, const std::optional<Url>& url,
                                    ImgLoadOptions options, ImgDownloaderProgressBlock progress,
                                    ImgSetImageCompletionBlock completed) {
  // Cancels only the highlighted slot. Unlike the main image, no placeholder is shown and no URL
  // is stored.
  img_cancelCurrentHighlightedImageLoad(*view);
  if (!url) {
    platform::runOnMain([completed] {
      if (completed) completed(nullptr, imgNilURLError(), ImgCacheLocation::None, std::nullopt);
    });
    return;
  }
  std::weak_ptr<UIImageView> weakView = view;
  auto operation = ImgManager::sharedManager()->downloadImageWithURL(
      url, options, std::move(progress),
      [weakView, completed, url](const std::shared_ptr<UIImage>& image, const std::optional<Error>& error,
                                 ImgCacheLocation cacheType, bool finished, const std::optional<Url>&) {
        if (weakView.expired()) return;
        platform::runOnMainAndWait([&] {
          auto strongView = weakView.lock();
          if (!strongView) return;
          // Only a callback carrying an image touches the view; without one, the highlighted image
          // stays as it was.
          if (image) {
            strongView->setHighlightedImage(image);
            strongView->setNeedsLayout();
          }
          if (finished && completed) completed(image, error, cacheType, url);
        });
      });
  // Filed under ImgImageViewHighlightedImageKey, the key that
  // img_cancelCurrentHighlightedImageLoad cancels.
  img_setImageLoadOperation(*view, operation, ImgImageViewHighlightedImageKey);
}

void img_setHighlightedImageWithURL(const std::shared_ptr<UIImageView>& view, const std::optional<Url>& url,
                                    ImgSetImageCompletionBlock completed) {
  img_setHighlightedImageWithURL(view, url, 0, nullptr, std::move(completed));
}

void img_setHighlightedImageWithURL(const std::shared_ptr<UIImageView>& view, const std::optional<Url>& url,
                                    ImgLoadOptions options, ImgSetImageCompletionBlock completed) {
  img_setHighlightedImageWithURL(view, url, options, nullptr, std::move(completed));
}

void img_cancelCurrentHighlightedImageLoad(UIImageView& view) {
  img_cancelImageLoadOperationWithKey(view, ImgImageViewHighlightedImageKey);
}

// ---------------------------------------------------------------------------------------------
// Older names

std::optional<Url> imageURL(UIImageView& view) { return img_imageURL(view); }

// No completion block, so a missing URL goes unreported.
void setImageWithURL(const std::shared_ptr<UIImageView>& view, const std::optional<Url>& url,
                     std::shared_ptr<UIImage> placeholder, ImgLoadOptions options) {
  img_setImageWithURL(view, url, std::move(placeholder), options, nullptr, nullptr);
}

void setImageWithURL(const std::shared_ptr<UIImageView>& view, const std::optional<Url>& url,
                     ImgSetImageCompletedBlock completed) {
  // imgWrapOlderCompletion adapts the older completion type so these forms share the main
  // implementation.
  img_setImageWithURL(view, url, nullptr, 0, nullptr, imgWrapOlderCompletion(std::move(completed)));
}

void setImageWithURL(const std::shared_ptr<UIImageView>& view, const std::optional<Url>& url,
                     std::shared_ptr<UIImage> placeholder, ImgSetImageCompletedBlock completed) {
  img_setImageWithURL(view, url, std::move(placeholder), 0, nullptr, imgWrapOlderCompletion(std::move(completed)));
}

void setImageWithURL(const std::shared_ptr<UIImageView>& view, const std::optional<Url>& url,
                     std::shared_ptr<UIImage> placeholder, ImgLoadOptions options,
                     ImgSetImageCompletedBlock completed) {
  img_setImageWithURL(view, url, std::move(placeholder), options, nullptr,
                      imgWrapOlderCompletion(std::move(completed)));
}

void setImageWithURL(const std::shared_ptr<UIImageView>& view, const std::optional<Url>& url,
                     std::shared_ptr<UIImage> placeholder, ImgLoadOptions options, ImgDownloaderProgressBlock progress,
                     ImgSetImageCompletedBlock completed) {
  img_setImageWithURL(view, url, std::move(placeholder), options, std::move(progress),
                      imgWrapOlderCompletion(std::move(completed)));
}

void cancelCurrentImageLoad(UIImageView& view) { img_cancelCurrentImageLoad(view); }
// Older name for cancelling the animation-frame downloads.
void cancelCurrentArrayLoad(UIImageView& view) { img_cancelCurrentAnimationImagesLoad(view); }

void setAnimationImagesWithURLs(const std::shared_ptr<UIImageView>& view, const std::vector<Url>& urls) {
  img_setAnimationImagesWithURLs(view, urls);
}

void setHighlightedImageWithURL(const std::shared_ptr<UIImageView>& view, const std::optional<Url>& url,
                                ImgLoadOptions options) {
  img_setHighlightedImageWithURL(view, url, options, nullptr, nullptr);
}

void setHighlightedImageWithURL(const std::shared_ptr<UIImageView>& view, const std::optional<Url>& url,
                                ImgSetImageCompletedBlock completed) {
  img_setHighlightedImageWithURL(view, url, 0, nullptr, imgWrapOlderCompletion(std::move(completed)));
}

void setHighlightedImageWithURL(const std::shared_ptr<UIImageView>& view, const std::optional<Url>& url,
                                ImgLoadOptions options, ImgSetImageCompletedBlock completed) {
  img_setHighlightedImageWithURL(view, url, options, nullptr, imgWrapOlderCompletion(std::move(completed)));
}

void setHighlightedImageWithURL(const std::shared_ptr<UIImageView>& view, const std::optional<Url>& url,
                                ImgLoadOptions options, ImgDownloaderProgressBlock progress,
                                ImgSetImageCompletedBlock completed) {
  img_setHighlightedImageWithURL(view, url, options, std::move(progress), imgWrapOlderCompletion(std::move(completed)));
}

void cancelCurrentHighlightedImageLoad(UIImageView& view) { img_cancelCurrentHighlightedImageLoad(view); }
