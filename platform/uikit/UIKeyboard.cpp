/*
 * Keeps process-wide keyboard state and announces changes through the default notification centre.
 * The state is whether the keyboard is shown and whether an on-screen keyboard exists at all. show
 * and hide each post a will and a did notification carrying begin and end frames. The off-screen
 * frame sits just below the screen, and the height collapses to 0 when there is no on-screen
 * keyboard.
 */
#include "platform/uikit/UIKeyboard.h"

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Sandbox.h"
#include "platform/graphics/Screen.h"
#include "platform/uikit/UIGeometry.h"

namespace platform {

namespace {

// Defaults: hidden, with an on-screen keyboard present.
struct KeyboardState {
  bool visible = false;
  bool onScreen = true;
};

// Built on first use. It registers a reset hook once that puts the defaults back on each process
// reset.
KeyboardState& state() {
  static KeyboardState s;
  static const bool registered = [] {
    registerProcessReset([] { state() = KeyboardState(); });
    return true;
  }();
  (void)registered;
  return s;
}

bool& visible() { return state().visible; }

// With no on-screen keyboard the height is 0, so both frames become a line at the bottom edge.
double height() { return state().onScreen ? UIKeyboard::kHeight : 0; }

CGRect offScreen() {
  CGRect s = UIScreen::mainScreen().bounds();
  return CGRectMake(0, s.size.height, s.size.width, height());
}

// Frames travel as text from NSStringFromCGRect, beside a fixed duration and curve.
void post(const char* name, const CGRect& from, const CGRect& to) {
  Dictionary info;
  info.set(UIKeyboardFrameBeginUserInfoKey, NSStringFromCGRect(from));
  info.set(UIKeyboardFrameEndUserInfoKey, NSStringFromCGRect(to));
  info.set(UIKeyboardAnimationDurationUserInfoKey, 0.25);
  info.set(UIKeyboardAnimationCurveUserInfoKey, 7);
  NotificationCenter::defaultCenter().post(name, Value(), info);
}

}  // namespace

// Example: a 320×480 screen gives (0, 264, 320, 216).
CGRect UIKeyboard::frame() {
  CGRect s = UIScreen::mainScreen().bounds();
  return CGRectMake(0, s.size.height - height(), s.size.width, height());
}

bool UIKeyboard::hasOnScreenKeyboard() { return state().onScreen; }

void UIKeyboard::setOnScreenKeyboard(bool onScreen) { state().onScreen = onScreen; }

bool UIKeyboard::isVisible() { return visible(); }

void UIKeyboard::show() {
  // A repeated show returns early and posts nothing.
  if (visible()) return;
  visible() = true;
  post(UIKeyboardWillShowNotification, offScreen(), frame());
  post(UIKeyboardDidShowNotification, offScreen(), frame());
}

void UIKeyboard::hide() {
  // Hiding while hidden likewise posts nothing.
  if (!visible()) return;
  visible() = false;
  post(UIKeyboardWillHideNotification, frame(), offScreen());
  post(UIKeyboardDidHideNotification, frame(), offScreen());
}

}  // namespace platform
