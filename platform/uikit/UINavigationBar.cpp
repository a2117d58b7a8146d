/*
 * Navigation bar view whose bar tint colour is also set as its background colour.
 */
#include "platform/uikit/UINavigationBar.h"

namespace platform {

std::shared_ptr<UINavigationBar> UINavigationBar::create(const CGRect& frame) {
  return std::make_shared<UINavigationBar>(frame);
}

void UINavigationBar::setBarTintColor(std::shared_ptr<UIColor> color) {
  barTintColor_ = std::move(color);
  // A null tint is passed on as the background as well.
  setBackgroundColor(barTintColor_);
}

}  // namespace platform
