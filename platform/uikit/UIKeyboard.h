#pragma once

#include "platform/graphics/Geometry.h"

namespace platform {

// Posted on the default centre when the keyboard comes and goes. The user info holds the
// frames ("{{x, y}, {w, h}}" text), the duration (0.25 s) and the curve (7).
inline constexpr char UIKeyboardWillShowNotification[] = "UIKeyboardWillShowNotification";
inline constexpr char UIKeyboardDidShowNotification[] = "UIKeyboardDidShowNotification";
inline constexpr char UIKeyboardWillHideNotification[] = "UIKeyboardWillHideNotification";
inline constexpr char UIKeyboardDidHideNotification[] = "UIKeyboardDidHideNotification";
inline constexpr char UIKeyboardFrameBeginUserInfoKey[] = "UIKeyboardFrameBeginUserInfoKey";
inline constexpr char UIKeyboardFrameEndUserInfoKey[] = "UIKeyboardFrameEndUserInfoKey";
inline constexpr char UIKeyboardAnimationDurationUserInfoKey[] = "UIKeyboardAnimationDurationUserInfoKey";
inline constexpr char UIKeyboardAnimationCurveUserInfoKey[] = "UIKeyboardAnimationCurveUserInfoKey";

// The on-screen keyboard of the profile: 216 points high across the bottom of the screen,
// shown while a text input is first responder. A desktop window types with the desktop's own
// keyboard: while the desktop host runs there is no on-screen keyboard, its frame has no height
// (at the screen's bottom edge) and the notifications carry that frame, so nothing is lifted
// for it and no band is left for it.
class UIKeyboard {
 public:
  static constexpr double kHeight = 216;
  static CGRect frame();
  static bool isVisible();
  static void show();
  static void hide();
  // Whether typing takes an on-screen keyboard (true unless the desktop host says otherwise;
  // every process reset makes it true again).
  static bool hasOnScreenKeyboard();
  static void setOnScreenKeyboard(bool onScreen);
};

}  // namespace platform
