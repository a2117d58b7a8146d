#pragma once

#include <memory>
#include <string>

#include "platform/foundation/Value.h"
#include "platform/graphics/CGContext.h"

namespace platform {

// An immutable RGB colour with alpha, components in 0...1.
class UIColor : public Object {
 public:
  static std::shared_ptr<UIColor> colorWithRed(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha);
  static std::shared_ptr<UIColor> colorWithWhite(CGFloat white, CGFloat alpha);
  static std::shared_ptr<UIColor> clearColor();
  static std::shared_ptr<UIColor> blackColor();
  static std::shared_ptr<UIColor> whiteColor();

  const platform::CGColor& CGColor() const { return color_; }

  std::string className() const override { return "UIColor"; }
  std::string description() const override;
  // Same components.
  bool isEqual(const Object& other) const override;

  explicit UIColor(const platform::CGColor& color) : color_(color) {}

 private:
  platform::CGColor color_;
};

}  // namespace platform
