/*
 * Holds the process-wide screen profile behind a mutex. mainScreen creates it on the first call
 * and registers a process reset that sets the scale back to 2 and the bounds back to 320 x 568.
 */
#include "platform/graphics/Screen.h"

#include "platform/foundation/Sandbox.h"

namespace platform {

UIScreen& UIScreen::mainScreen() {
  static UIScreen* screen = [] {
    auto* s = new UIScreen();
    registerProcessReset([s] {
      s->setScale(2);
      s->setBounds(CGRectMake(0, 0, 320, 568));
    });
    return s;
  }();
  return *screen;
}

CGFloat UIScreen::scale() const {
  std::lock_guard lock(mutex_);
  return scale_;
}

CGRect UIScreen::bounds() const {
  std::lock_guard lock(mutex_);
  return bounds_;
}

void UIScreen::setScale(CGFloat scale) {
  std::lock_guard lock(mutex_);
  scale_ = scale;
}

void UIScreen::setBounds(const CGRect& bounds) {
  std::lock_guard lock(mutex_);
  bounds_ = bounds;
}

}  // namespace platform
