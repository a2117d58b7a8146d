#pragma once

#include "platform/uikit/UIView.h"

namespace platform {

// Turns property changes made inside a view-animation block into timed animations of the
// view's presentation values on the one clock. Internal to the view classes.
class ViewAnimator {
 public:
  enum class Key { Position = 0, Bounds, Opacity, Transform, BackgroundColor, Count };
  // Around a model change of `key`: inside an animation block these make the animation.
  static void willChange(UIView& view, Key key);
  static void didChange(UIView& view, Key key);
  // Whether running animations keep touches from the view.
  static bool blocksInteraction(const UIView& view);
};

}  // namespace platform
