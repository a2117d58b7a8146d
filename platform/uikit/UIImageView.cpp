/*
 * Shows one image in a view, either by drawing it or by handing its bitmap straight to the layer.
 * drawRect places displayedImage() by the content mode. displayLayer first tries to set that
 * image's bitmap as the layer's contents, with a contents rectangle, and falls back to drawing
 * through UIView when it can't. Drawing, sizeThatFits and intrinsicContentSize all go through
 * displayedImage(), so a set highlighted image wins in each of them while highlighted. Animation
 * here only stores frames and a flag, and the flag stays false whenever the frame list is empty.
 */
#include "platform/uikit/UIImageView.h"

#include <cmath>
#include <optional>
#include <typeinfo>

#include "platform/uikit/UIGeometry.h"
#include "platform/uikit/UINib.h"

namespace platform {

std::shared_ptr<UIImageView> UIImageView::create(const CGRect& frame) { return std::make_shared<UIImageView>(frame); }

std::shared_ptr<UIImageView> UIImageView::createWithImage(std::shared_ptr<UIImage> image) {
  // A null image gives a zero-size view at the origin, and setImage still runs with the null.
  CGSize size = image ? image->size() : CGSizeZero;
  auto view = std::make_shared<UIImageView>(CGRectMake(0, 0, size.width, size.height));
  view->setImage(std::move(image));
  return view;
}

// Image views take no touches unless this is turned back on.
UIImageView::UIImageView(const CGRect& frame) : UIView(frame) { setUserInteractionEnabled(false); }

void UIImageView::setAnimationImages(std::vector<std::shared_ptr<UIImage>> images) {
  animationImages_ = std::move(images);
  // Clearing the frames also stops the animation, so isAnimating never reports true with nothing
  // to show.
  if (animationImages_.empty()) animating_ = false;
}

void UIImageView::startAnimating() {
  if (!animationImages_.empty()) animating_ = true;
}

std::shared_ptr<UIImage> UIImageView::displayedImage() const {
  // Highlighted with no highlighted image falls back to the plain image.
  if (highlighted_ && highlightedImage_) return highlightedImage_;
  return image_;
}

void UIImageView::drawRect(const CGRect&) {
  if (auto image = displayedImage()) image->drawInRect(UIContentModeRect(contentMode(), image->size(), bounds()));
}

bool UIImageView::displayLayer(CALayer& layer) {
  // In contents-rect space the unit rectangle means the whole bitmap.
  const CGRect whole = CGRectMake(0, 0, 1, 1);
  // Yields the contents rectangle for direct display, or nullopt when the view must be drawn.
  auto shown = [&]() -> std::optional<CGRect> {
    // Subclasses may draw more than the image.
    if (typeid(*this) != typeid(UIImageView)) return std::nullopt;
    // A pattern background has to be painted under the image, which only drawing does.
    if (backgroundColor() && backgroundColor()->patternImage()) return std::nullopt;
    auto image = displayedImage();
    // With no image the layer gets no bitmap (null at the call below) over the whole rectangle.
    if (!image) return whole;
    const auto& bitmap = image->CGImage();
    // Rotated or flipped orientations and stretchable cap insets need drawing, and an image
    // without a bitmap has nothing to hand over.
    if (!bitmap || image->imageOrientation() != UIImageOrientation::Up || !(image->capInsets() == UIEdgeInsets{}))
      return std::nullopt;
    // An opaque layer's bitmap has no alpha: a transparent image would show black there.
    if (layer.isOpaque() && bitmap->hasAlpha()) return std::nullopt;
    const CGRect b = bounds();
    const CGRect r = UIContentModeRect(contentMode(), image->size(), b);
    // The layer's scale turns points into bitmap pixels.
    const double scale = layer.contentsScale();
    // True when v is within 1e-6 of a whole number.
    auto onPixel = [](double v) { return std::fabs(v - std::round(v)) < 1e-6; };
    // The image at its own pixel size, on whole pixels, over all of the bounds.
    if (!(r.size.width > 0) || !(r.size.height > 0) || !(b.size.width > 0) || !(b.size.height > 0) ||
        std::fabs(r.size.width * scale - double(bitmap->width())) > 1e-6 ||
        std::fabs(r.size.height * scale - double(bitmap->height())) > 1e-6 ||
        !onPixel((b.origin.x - r.origin.x) * scale) || !onPixel((b.origin.y - r.origin.y) * scale) ||
        !onPixel(b.size.width * scale) || !onPixel(b.size.height * scale) || r.origin.x > b.origin.x + 1e-9 ||
        r.origin.y > b.origin.y + 1e-9 || CGRectGetMaxX(r) < CGRectGetMaxX(b) - 1e-9 ||
        CGRectGetMaxY(r) < CGRectGetMaxY(b) - 1e-9)
      return std::nullopt;
    // Example: bounds (0,0,100,50), image placed at (-50,0,200,50), scale 2, bitmap 400×100. This
    // passes every check and gives (50/200, 0, 100/200, 50/50) = (0.25, 0, 0.5, 1), the middle
    // half of the bitmap.
    return CGRectMake((b.origin.x - r.origin.x) / r.size.width, (b.origin.y - r.origin.y) / r.size.height,
                      b.size.width / r.size.width, b.size.height / r.size.height);
  }();
  if (shown) {
    auto image = displayedImage();
    // The image is fetched again here, and it is null only in the no-image case.
    layer.setDisplayedContents(image ? image->CGImage() : nullptr, *shown);
    return true;
  }
  // Drawn: the whole bitmap over the bounds.
  if (!(layer.contentsRect() == whole)) layer.setDisplayedContents(layer.contents(), whole);
  return UIView::displayLayer(layer);
}

// The proposed size is ignored.
CGSize UIImageView::sizeThatFits(CGSize) const {
  auto image = displayedImage();
  return image ? image->size() : CGSizeZero;
}

CGSize UIImageView::intrinsicContentSize() const {
  auto image = displayedImage();
  // Without an image neither axis has an intrinsic metric.
  return image ? image->size() : CGSizeMake(UIViewNoIntrinsicMetric, UIViewNoIntrinsicMetric);
}

bool UIImageView::setLayoutValue(const std::string& key, const Value& value) {
  // For "highlighted", a value that doesn't read as a boolean turns highlighting off. These three
  // keys return true, and any other key is UIView's.
  if (key == "image") setImage(layout::image(value));
  else if (key == "highlightedImage") setHighlightedImage(layout::image(value));
  else if (key == "highlighted") setHighlighted(layout::boolean(value).value_or(false));
  else return UIView::setLayoutValue(key, value);
  return true;
}

}  // namespace platform
