#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/quartz/CALayer.h"
#include "platform/uikit/UIView.h"

namespace platform {

// Turns property changes made inside a view-animation block into layer animations of the
// view's layer (basic animations from the old to the new value) and runs the block's
// completion once all of them have stopped. Internal to the view classes.
class ViewAnimator {
 public:
  enum class Key { Position = 0, Bounds, Opacity, Transform, BackgroundColor, Count };
  // Before a model change of `key`: inside an animation block, notes where it starts from.
  static void willChange(UIView& view, Key key);
  // The layer's question after the change: the animation, or no action at all.
  static std::shared_ptr<CAAction> actionFor(UIView& view, const std::string& key);
  // Whether running animations keep touches from the view.
  static bool blocksInteraction(const UIView& view);
};

}  // namespace platform
