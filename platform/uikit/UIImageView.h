#pragma once

#include <memory>
#include <vector>

#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIView.h"

namespace platform {

// A view that shows an image (or its highlighted image while highlighted), or cycles through
// animation images while animating.
class UIImageView : public UIView {
 public:
  static std::shared_ptr<UIImageView> create(const CGRect& frame = CGRectZero);
  // Sized to the image (its size in points), at the origin.
  static std::shared_ptr<UIImageView> createWithImage(std::shared_ptr<UIImage> image);
  explicit UIImageView(const CGRect& frame = CGRectZero);

  const std::shared_ptr<UIImage>& image() const { return image_; }
  void setImage(std::shared_ptr<UIImage> image) {
    image_ = std::move(image);
    setNeedsDisplay();
    invalidateIntrinsicContentSize();
  }
  const std::shared_ptr<UIImage>& highlightedImage() const { return highlightedImage_; }
  void setHighlightedImage(std::shared_ptr<UIImage> image) {
    highlightedImage_ = std::move(image);
    setNeedsDisplay();
  }
  bool isHighlighted() const { return highlighted_; }
  void setHighlighted(bool highlighted) {
    highlighted_ = highlighted;
    setNeedsDisplay();
  }

  const std::vector<std::shared_ptr<UIImage>>& animationImages() const { return animationImages_; }
  // Setting no images stops a running animation.
  void setAnimationImages(std::vector<std::shared_ptr<UIImage>> images);
  // Seconds for one cycle; 0 means 1/30 s per image.
  double animationDuration() const { return animationDuration_; }
  void setAnimationDuration(double seconds) { animationDuration_ = seconds; }
  // 0 repeats for ever.
  long animationRepeatCount() const { return animationRepeatCount_; }
  void setAnimationRepeatCount(long count) { animationRepeatCount_ = count; }
  // Starts only when there are animation images.
  void startAnimating();
  void stopAnimating() { animating_ = false; }
  bool isAnimating() const { return animating_; }

  // The image the view shows now: the highlighted one while highlighted (when set), else
  // the image (the first frame of an animated one).
  std::shared_ptr<UIImage> displayedImage() const;
  // Draws displayedImage() placed by the content mode.
  void drawRect(const CGRect& rect) override;
  // An image that covers the bounds pixel for pixel is shown as the layer's contents, without a
  // bitmap drawn for it; anything else is drawn.
  bool displayLayer(CALayer& layer) override;
  // The image's size.
  CGSize sizeThatFits(CGSize size) const override;
  // The image's size in points (none without an image).
  CGSize intrinsicContentSize() const override;
  bool setLayoutValue(const std::string& key, const Value& value) override;

  std::string className() const override { return "UIImageView"; }

 private:
  std::shared_ptr<UIImage> image_;
  std::shared_ptr<UIImage> highlightedImage_;
  bool highlighted_ = false;
  std::vector<std::shared_ptr<UIImage>> animationImages_;
  double animationDuration_ = 0;
  long animationRepeatCount_ = 0;
  bool animating_ = false;
};

}  // namespace platform
