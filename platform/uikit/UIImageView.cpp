#include "platform/uikit/UIImageView.h"

#include "platform/uikit/UINib.h"

namespace platform {

std::shared_ptr<UIImageView> UIImageView::create(const CGRect& frame) { return std::make_shared<UIImageView>(frame); }

std::shared_ptr<UIImageView> UIImageView::createWithImage(std::shared_ptr<UIImage> image) {
  CGSize size = image ? image->size() : CGSizeZero;
  auto view = std::make_shared<UIImageView>(CGRectMake(0, 0, size.width, size.height));
  view->setImage(std::move(image));
  return view;
}

UIImageView::UIImageView(const CGRect& frame) : UIView(frame) { setUserInteractionEnabled(false); }

void UIImageView::setAnimationImages(std::vector<std::shared_ptr<UIImage>> images) {
  animationImages_ = std::move(images);
  if (animationImages_.empty()) animating_ = false;
}

void UIImageView::startAnimating() {
  if (!animationImages_.empty()) animating_ = true;
}

std::shared_ptr<UIImage> UIImageView::displayedImage() const {
  if (highlighted_ && highlightedImage_) return highlightedImage_;
  return image_;
}

void UIImageView::drawRect(const CGRect&) {
  if (auto image = displayedImage()) image->drawInRect(UIContentModeRect(contentMode(), image->size(), bounds()));
}

CGSize UIImageView::sizeThatFits(CGSize) const {
  auto image = displayedImage();
  return image ? image->size() : CGSizeZero;
}

CGSize UIImageView::intrinsicContentSize() const {
  auto image = displayedImage();
  return image ? image->size() : CGSizeMake(UIViewNoIntrinsicMetric, UIViewNoIntrinsicMetric);
}

bool UIImageView::setLayoutValue(const std::string& key, const Value& value) {
  if (key == "image") setImage(layout::image(value));
  else if (key == "highlightedImage") setHighlightedImage(layout::image(value));
  else if (key == "highlighted") setHighlighted(layout::boolean(value).value_or(false));
  else return UIView::setLayoutValue(key, value);
  return true;
}

}  // namespace platform
