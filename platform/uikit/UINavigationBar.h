#pragma once

#include <memory>

#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIView.h"

namespace platform {

// The bar across the top of a navigation screen; its bar tint colour fills its background.
class UINavigationBar : public UIView {
 public:
  static std::shared_ptr<UINavigationBar> create(const CGRect& frame = CGRectZero);
  explicit UINavigationBar(const CGRect& frame = CGRectZero) : UIView(frame) {}

  const std::shared_ptr<UIColor>& barTintColor() const { return barTintColor_; }
  void setBarTintColor(std::shared_ptr<UIColor> color);

  std::string className() const override { return "UINavigationBar"; }

 private:
  std::shared_ptr<UIColor> barTintColor_;
};

}  // namespace platform
