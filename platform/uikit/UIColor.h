#pragma once

#include <memory>
#include <string>

#include "platform/foundation/Value.h"
#include "platform/graphics/CGContext.h"
#include "platform/graphics/UIImage.h"

namespace platform {

// An immutable RGB colour with alpha, components in 0...1, or a pattern of an image (whose
// colour components read as its average).
class UIColor : public Object {
 public:
  static std::shared_ptr<UIColor> colorWithRed(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha);
  static std::shared_ptr<UIColor> colorWithWhite(CGFloat white, CGFloat alpha);
  static std::shared_ptr<UIColor> colorWithHue(CGFloat hue, CGFloat saturation, CGFloat brightness, CGFloat alpha);
  // Tiles the image when used as a background.
  static std::shared_ptr<UIColor> colorWithPatternImage(std::shared_ptr<UIImage> image);
  // The platform's named colours ("black", "darkGray", "lightGray", "white", "gray", "red",
  // "green", "blue", "cyan", "yellow", "magenta", "orange", "purple", "brown", "clear");
  // nullptr for another name.
  static std::shared_ptr<UIColor> colorNamed(const std::string& name);
  static std::shared_ptr<UIColor> clearColor();
  static std::shared_ptr<UIColor> blackColor();
  static std::shared_ptr<UIColor> whiteColor();
  static std::shared_ptr<UIColor> grayColor();
  static std::shared_ptr<UIColor> darkGrayColor();
  static std::shared_ptr<UIColor> lightGrayColor();
  static std::shared_ptr<UIColor> redColor();
  static std::shared_ptr<UIColor> greenColor();
  static std::shared_ptr<UIColor> blueColor();

  const platform::CGColor& CGColor() const { return color_; }
  std::shared_ptr<UIColor> colorWithAlphaComponent(CGFloat alpha) const;
  void getRed(CGFloat* red, CGFloat* green, CGFloat* blue, CGFloat* alpha) const;
  void getWhite(CGFloat* white, CGFloat* alpha) const;
  void getHue(CGFloat* hue, CGFloat* saturation, CGFloat* brightness, CGFloat* alpha) const;
  const std::shared_ptr<UIImage>& patternImage() const { return pattern_; }
  // Fills the rectangle of the current context (UIGraphics) with the colour or pattern.
  void fillRect(CGContext& context, const CGRect& rect) const;

  std::string className() const override { return "UIColor"; }
  std::string description() const override;
  // Same components (and pattern).
  bool isEqual(const Object& other) const override;

  explicit UIColor(const platform::CGColor& color) : color_(color) {}

 private:
  platform::CGColor color_;
  std::shared_ptr<UIImage> pattern_;
};

}  // namespace platform
