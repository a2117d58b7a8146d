#include "platform/uikit/UIColor.h"

#include <algorithm>
#include <cstdio>

namespace platform {

std::shared_ptr<UIColor> UIColor::colorWithRed(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha) {
  auto c = [](CGFloat v) { return std::clamp(v, 0.0, 1.0); };
  return std::make_shared<UIColor>(platform::CGColor{c(red), c(green), c(blue), c(alpha)});
}

std::shared_ptr<UIColor> UIColor::colorWithWhite(CGFloat white, CGFloat alpha) {
  return colorWithRed(white, white, white, alpha);
}

std::shared_ptr<UIColor> UIColor::clearColor() { return colorWithWhite(0, 0); }
std::shared_ptr<UIColor> UIColor::blackColor() { return colorWithWhite(0, 1); }
std::shared_ptr<UIColor> UIColor::whiteColor() { return colorWithWhite(1, 1); }

std::string UIColor::description() const {
  char buf[96];
  std::snprintf(buf, sizeof buf, "UIDeviceRGBColorSpace %g %g %g %g", color_.red, color_.green, color_.blue,
                color_.alpha);
  return buf;
}

bool UIColor::isEqual(const Object& other) const {
  const auto* o = dynamic_cast<const UIColor*>(&other);
  return o != nullptr && o->color_ == color_;
}

}  // namespace platform
