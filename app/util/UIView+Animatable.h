#pragma once

// Attention animations of any view: an endless bounce and an endless vibration, each switched on
// by one call and off by the next.

#include "platform/uikit/UIView.h"

// The bounce's key on the layer, and the key under which the bounce carries its layer.
inline constexpr char kJumpAnimationKey[] = "jumpAnimation";
inline constexpr char kAnimatedLayerKey[] = "animatedLayer";

// Whether the view's layer runs any animation at all.
bool isAnimating(const platform::UIView& view);
// While any animation runs, both toggles stop every animation of the layer and put the
// transform back to the identity. Otherwise toggleBouncing starts a jump by half the view's
// height once a second, and toggleVibration a fast wobble by 1.5 to 2.5 degrees each way.
void toggleBouncing(platform::UIView& view);
void toggleVibration(platform::UIView& view);
