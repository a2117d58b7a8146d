#include "platform/uikit/UIKeyboard.h"

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Sandbox.h"
#include "platform/graphics/Screen.h"
#include "platform/uikit/UIGeometry.h"

namespace platform {

namespace {

bool& visible() {
  static bool v = false;
  static const bool registered = [] {
    registerProcessReset([] { visible() = false; });
    return true;
  }();
  (void)registered;
  return v;
}

CGRect offScreen() {
  CGRect s = UIScreen::mainScreen().bounds();
  return CGRectMake(0, s.size.height, s.size.width, UIKeyboard::kHeight);
}

void post(const char* name, const CGRect& from, const CGRect& to) {
  Dictionary info;
  info.set(UIKeyboardFrameBeginUserInfoKey, NSStringFromCGRect(from));
  info.set(UIKeyboardFrameEndUserInfoKey, NSStringFromCGRect(to));
  info.set(UIKeyboardAnimationDurationUserInfoKey, 0.25);
  info.set(UIKeyboardAnimationCurveUserInfoKey, 7);
  NotificationCenter::defaultCenter().post(name, Value(), info);
}

}  // namespace

CGRect UIKeyboard::frame() {
  CGRect s = UIScreen::mainScreen().bounds();
  return CGRectMake(0, s.size.height - kHeight, s.size.width, kHeight);
}

bool UIKeyboard::isVisible() { return visible(); }

void UIKeyboard::show() {
  if (visible()) return;
  visible() = true;
  post(UIKeyboardWillShowNotification, offScreen(), frame());
  post(UIKeyboardDidShowNotification, offScreen(), frame());
}

void UIKeyboard::hide() {
  if (!visible()) return;
  visible() = false;
  post(UIKeyboardWillHideNotification, frame(), offScreen());
  post(UIKeyboardDidHideNotification, frame(), offScreen());
}

}  // namespace platform
