/*
 * Builds colours from RGB, white, HSV, a fixed name table or a pattern image, and every factory
 * except the name lookup passes through colorWithRed, which clamps the components to the 0 to 1
 * range. Accessors read the components back as RGB, a weighted grey or HSV. fillRect paints a
 * rectangle either with the solid colour or by tiling the pattern image on a grid anchored at the
 * context origin. Equality compares components and the pattern pointer.
 */
#include "platform/uikit/UIColor.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace platform {

std::shared_ptr<UIColor> UIColor::colorWithRed(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha) {
  // NaN becomes 0 and everything else clamps to [0, 1]: 1.4 gives 1, -0.2 gives 0, +inf gives 1.
  auto c = [](CGFloat v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); };
  return std::make_shared<UIColor>(platform::CGColor{c(red), c(green), c(blue), c(alpha)});
}

std::shared_ptr<UIColor> UIColor::colorWithWhite(CGFloat white, CGFloat alpha) {
  return colorWithRed(white, white, white, alpha);
}

std::shared_ptr<UIColor> UIColor::colorWithHue(CGFloat h, CGFloat s, CGFloat v, CGFloat alpha) {
  // The hue is clamped and mapped to six sectors; fmod sends h = 1 back to sector 0, so both ends
  // give red. For example h = 0.5 gives 3.0, sector 3, and with s = v = 1 that is p = 0, q = 1,
  // giving cyan.
  h = std::fmod(std::clamp(h, 0.0, 1.0) * 6, 6);
  s = std::clamp(s, 0.0, 1.0);
  v = std::clamp(v, 0.0, 1.0);
  int i = static_cast<int>(std::floor(h));
  CGFloat f = h - i, p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
  switch (i) {
    case 0: return colorWithRed(v, t, p, alpha);
    case 1: return colorWithRed(q, v, p, alpha);
    case 2: return colorWithRed(p, v, t, alpha);
    case 3: return colorWithRed(p, q, v, alpha);
    case 4: return colorWithRed(t, p, v, alpha);
    // Also covers sector 5, the last case left after the clamp and fmod.
    default: return colorWithRed(v, p, q, alpha);
  }
}

std::shared_ptr<UIColor> UIColor::colorWithPatternImage(std::shared_ptr<UIImage> image) {
  // Mid grey is what fillRect paints when the pattern image has no CGImage.
  auto c = colorWithWhite(0.5, 1);
  c->pattern_ = std::move(image);
  return c;
}

std::shared_ptr<UIColor> UIColor::colorNamed(const std::string& name) {
  // Built once. Lookup is an exact, case-sensitive match, and an unknown name gives nullptr rather
  // than a colour.
  static const std::map<std::string, platform::CGColor> names = {{"black", {0, 0, 0, 1}},
                                                                 {"darkGray", {1 / 3.0, 1 / 3.0, 1 / 3.0, 1}},
                                                                 {"lightGray", {2 / 3.0, 2 / 3.0, 2 / 3.0, 1}},
                                                                 {"white", {1, 1, 1, 1}},
                                                                 {"gray", {0.5, 0.5, 0.5, 1}},
                                                                 {"red", {1, 0, 0, 1}},
                                                                 {"green", {0, 1, 0, 1}},
                                                                 {"blue", {0, 0, 1, 1}},
                                                                 {"cyan", {0, 1, 1, 1}},
                                                                 {"yellow", {1, 1, 0, 1}},
                                                                 {"magenta", {1, 0, 1, 1}},
                                                                 {"orange", {1, 0.5, 0, 1}},
                                                                 {"purple", {0.5, 0, 0.5, 1}},
                                                                 {"brown", {0.6, 0.4, 0.2, 1}},
                                                                 {"clear", {0, 0, 0, 0}}};
  auto it = names.find(name);
  return it == names.end() ? nullptr : std::make_shared<UIColor>(it->second);
}

std::shared_ptr<UIColor> UIColor::clearColor() { return colorWithWhite(0, 0); }
std::shared_ptr<UIColor> UIColor::blackColor() { return colorWithWhite(0, 1); }
std::shared_ptr<UIColor> UIColor::whiteColor() { return colorWithWhite(1, 1); }
std::shared_ptr<UIColor> UIColor::grayColor() { return colorWithWhite(0.5, 1); }
std::shared_ptr<UIColor> UIColor::darkGrayColor() { return colorWithWhite(1 / 3.0, 1); }
std::shared_ptr<UIColor> UIColor::lightGrayColor() { return colorWithWhite(2 / 3.0, 1); }
std::shared_ptr<UIColor> UIColor::redColor() { return colorWithRed(1, 0, 0, 1); }
std::shared_ptr<UIColor> UIColor::greenColor() { return colorWithRed(0, 1, 0, 1); }
std::shared_ptr<UIColor> UIColor::blueColor() { return colorWithRed(0, 0, 1, 1); }

std::shared_ptr<UIColor> UIColor::colorWithAlphaComponent(CGFloat alpha) const {
  auto c = colorWithRed(color_.red, color_.green, color_.blue, alpha);
  // Keeps the pattern; only the alpha changes, clamped like any other component.
  c->pattern_ = pattern_;
  return c;
}

void UIColor::getRed(CGFloat* r, CGFloat* g, CGFloat* b, CGFloat* a) const {
  // Null out-pointers are skipped, so a caller asks only for the parts it needs.
  if (r) *r = color_.red;
  if (g) *g = color_.green;
  if (b) *b = color_.blue;
  if (a) *a = color_.alpha;
}

void UIColor::getWhite(CGFloat* w, CGFloat* a) const {
  // The weights sum to 1, so white gives 1 and pure red gives 0.299.
  if (w) *w = 0.299 * color_.red + 0.587 * color_.green + 0.114 * color_.blue;
  if (a) *a = color_.alpha;
}

void UIColor::getHue(CGFloat* h, CGFloat* s, CGFloat* v, CGFloat* a) const {
  CGFloat r = color_.red, g = color_.green, b = color_.blue;
  CGFloat mx = std::max({r, g, b}), mn = std::min({r, g, b}), d = mx - mn;
  CGFloat hue = 0;
  if (d > 0) {
    // fmod keeps the sign, so magenta (1, 0, 1) gives -1, then -1/6, then 1 - 1/6 ≈ 0.833 after
    // the wrap below. Blue gives 4/6 ≈ 0.667.
    if (mx == r) hue = std::fmod((g - b) / d, 6);
    else if (mx == g) hue = (b - r) / d + 2;
    else hue = (r - g) / d + 4;
    hue /= 6;
    if (hue < 0) hue += 1;
  }
  if (h) *h = hue;
  // Greys have d = 0, so their hue is 0. Black also gets saturation 0 instead of dividing by zero.
  if (s) *s = mx > 0 ? d / mx : 0;
  if (v) *v = mx;
  if (a) *a = color_.alpha;
}

void UIColor::fillRect(CGContext& context, const CGRect& rect) const {
  if (!pattern_ || !pattern_->CGImage()) {
    context.setFillColor(color_);
    context.fillRect(rect);
    return;
  }
  CGSize tile = pattern_->size();
  // An empty tile draws nothing at all, not even the fallback colour.
  if (tile.width <= 0 || tile.height <= 0) return;
  context.saveGState();
  // The clip keeps partial tiles at the edges from spilling outside the rectangle.
  context.clipToRect(rect);
  // Tiling starts at the tile multiple at or below the origin, so tiles line up across calls: with
  // tile width 30 and origin.x 45, the first column is at 30.
  for (CGFloat y = std::floor(rect.origin.y / tile.height) * tile.height; y < CGRectGetMaxY(rect); y += tile.height)
    for (CGFloat x = std::floor(rect.origin.x / tile.width) * tile.width; x < CGRectGetMaxX(rect); x += tile.width) {
      CGFloat s = pattern_->scale();
      // Scales the bitmap down by the image's scale factor before placing it at the tile's corner.
      context.drawImageWithTransform(*pattern_->CGImage(), CGAffineTransformMake(1 / s, 0, 0, 1 / s, x, y));
    }
  context.restoreGState();
}

std::string UIColor::description() const {
  char buf[96];
  std::snprintf(buf, sizeof buf, "UIDeviceRGBColorSpace %g %g %g %g", color_.red, color_.green, color_.blue,
                color_.alpha);
  return buf;
}

bool UIColor::isEqual(const Object& other) const {
  const auto* o = dynamic_cast<const UIColor*>(&other);
  // shared_ptr equality compares pointers, so patterns held in different UIImage objects never
  // compare equal, even with identical pixels.
  return o != nullptr && o->color_ == color_ && o->pattern_ == pattern_;
}

}  // namespace platform
