#pragma once

// Views, parts of views and images rendered into new images at the main screen's scale,
// through the one compositor (what the user sees is what the page turn shows).

#include <memory>

#include "platform/graphics/Geometry.h"

namespace platform {
class UIView;
class UIImage;
class UIColor;
}  // namespace platform

class LFAnimation {
 public:
  static std::shared_ptr<platform::UIImage> renderImageFromView(const std::shared_ptr<platform::UIView>& view);
  // The part rect of the view (in its bounds space), opaque.
  static std::shared_ptr<platform::UIImage> renderImageFromView(const std::shared_ptr<platform::UIView>& view,
                                                                const platform::CGRect& rect);
  // The part rect inside a transparent border of the insets; opaque only without insets.
  static std::shared_ptr<platform::UIImage> renderImageFromView(const std::shared_ptr<platform::UIView>& view,
                                                                const platform::CGRect& rect,
                                                                const platform::UIEdgeInsets& insets);
  // The image inside a transparent border (1 point by default), for smooth edges when drawn
  // transformed.
  static std::shared_ptr<platform::UIImage> renderImageForAntialiasing(const std::shared_ptr<platform::UIImage>& image);
  static std::shared_ptr<platform::UIImage> renderImageForAntialiasing(const std::shared_ptr<platform::UIImage>& image,
                                                                       const platform::UIEdgeInsets& insets);
  // Whether bitmaps for later view snapshots are still being made off the calling thread (tests).
  static bool isMakingSpareBitmaps();
  // The image in a coloured frame of width margin, inside a transparent edge of 1 point.
  static std::shared_ptr<platform::UIImage> renderImage(const std::shared_ptr<platform::UIImage>& image,
                                                        platform::CGFloat margin,
                                                        const std::shared_ptr<platform::UIColor>& color);
};
