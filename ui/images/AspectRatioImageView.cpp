/*
 * Shows a remote image with a loading placeholder, swapping in an error picture if the load fails.
 * On success it sets a height constraint so the image keeps its aspect ratio at the view's width,
 * enables taps and tells the delegate. setImageWithUrl installs the tap recognizer and starts the
 * load, completeLoad applies the result, and tapGesture forwards taps to the delegate's selected
 * callback.
 */
#include "ui/images/AspectRatioImageView.h"

#include "network/images/ImgManager.h"
#include "network/images/UIImageView+WebCache.h"

using namespace platform;

namespace {
constexpr char kLoadingImage[] = "icon_loading_image.png";
constexpr char kErrorImage[] = "icon_loading_error.png";
}  // namespace

std::shared_ptr<AspectRatioImageView> AspectRatioImageView::create(const CGRect& frame) {
  return std::make_shared<AspectRatioImageView>(frame);
}

void AspectRatioImageView::setImageWithUrl(const std::optional<Url>& url) {
  // No tap counts before the image is in.
  setUserInteractionEnabled(false);
  // The view must already be owned by a shared_ptr, as create() gives, or shared_from_this fails.
  auto self = std::static_pointer_cast<AspectRatioImageView>(shared_from_this());
  std::weak_ptr<AspectRatioImageView> weak = self;
  auto tap = std::make_shared<UITapGestureRecognizer>();
  // Captured weakly so the recognizer does not keep the view alive.
  tap->addTarget(this, [weak](UIGestureRecognizer& r) {
    if (auto view = weak.lock()) view->tapGesture(r);
  });
  tap->setDelegate(std::static_pointer_cast<UIGestureRecognizerDelegate>(self));
  addGestureRecognizer(tap);

  // The pending load keeps the view until its completion has run.
  ImgSetImageCompletionBlock completed = [self](const std::shared_ptr<UIImage>& image, const std::optional<Error>&,
                                                ImgCacheLocation, const std::optional<Url>&) {
    self->completeLoad(image);
    self->loading_ = false;
  };
  auto placeholder = UIImage::imageNamed(kLoadingImage);
  // An image already in the cache loads through the cached path without retry options; only an
  // uncached load sets loading_.
  if (ImgManager::sharedManager()->cachedImageExistsForURL(url)) {
    img_setImageWithPreviousCachedImageWithURL(self, url, placeholder, 0, nullptr, completed);
  } else {
    loading_ = true;
    img_setImageWithURL(self, url, placeholder, ImgRetryFailed, completed);
  }
}

void AspectRatioImageView::completeLoad(const std::shared_ptr<UIImage>& image) {
  if (!image) {
    setImage(UIImage::imageNamed(kErrorImage));
    return;  // interaction stays off: the error picture cannot be tapped
  }
  CGSize size = image->size();
  // Width 0 would divide by zero. Example: bounds width 300 and image 600x400 give ratio 0.5 and a
  // height of 200.
  if (heightConstraint_ && size.width > 0) {
    const float ratio = static_cast<float>(bounds().size.width / size.width);
    heightConstraint_->setConstant(static_cast<float>(size.height * ratio));
  }
  setImage(image);
  setUserInteractionEnabled(true);
  if (auto d = delegate_.lock(); d && d->loadImageSuccess) d->loadImageSuccess(*this);
}

void AspectRatioImageView::tapGesture(UIGestureRecognizer& recognizer) {
  auto d = delegate_.lock();
  if (!d || !d->selected) return;
  if (auto view = std::dynamic_pointer_cast<AspectRatioImageView>(recognizer.view())) d->selected(*view);
}
