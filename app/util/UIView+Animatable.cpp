/*
 * Starts and stops two endless animations on a view, with one process-wide recursive lock around
 * each toggle. Both toggles first call stopIfAnimating, which counts any animation on the layer as
 * running; a call then stops all of them instead of starting anything. The bounce is a keyframe
 * animation of the layer's position along an up-and-back path. The vibration is a repeating,
 * autoreversing view animation of the transform between two small opposite rotations.
 */
#include "app/util/UIView+Animatable.h"

#include <cmath>
#include <mutex>

#include "platform/crypto/Random.h"
#include "platform/quartz/CAAnimation.h"
#include "platform/quartz/CGPath.h"

namespace {

// Good as endless: the platform's largest repeat count.
constexpr double kEndless = 9.223372e18;

// Keeps two toggles from interleaving (views live on the main thread; this is belt and braces).
std::recursive_mutex& toggleLock() {
  // A function-local static, so the lock is built on its first use.
  static std::recursive_mutex lock;
  return lock;
}

// The bounce refers to its layer without keeping it alive: a view dropped while bouncing is freed.
class LayerReference : public platform::Object {
 public:
  explicit LayerReference(std::weak_ptr<platform::CALayer> layer) : layer(std::move(layer)) {}
  std::weak_ptr<platform::CALayer> layer;
  // Reports the layer's type name for the value stored on the animation.
  std::string className() const override { return "CALayer"; }
};

bool stopIfAnimating(platform::UIView& view) {
  if (!isAnimating(view)) return false;
  view.layer()->removeAllAnimations();
  // Removing the animations leaves the last set transform in place, so the vibration's tilt is
  // cleared here.
  view.setTransform(platform::CGAffineTransformIdentity);
  return true;
}

double radians(double degrees) { return degrees * M_PI / 180.0; }

}  // namespace

bool isAnimating(const platform::UIView& view) { return !view.layer()->animationKeys().empty(); }

void toggleBouncing(platform::UIView& view) {
  std::lock_guard<std::recursive_mutex> guard(toggleLock());
  if (stopIfAnimating(view)) return;
  const auto& layer = view.layer();
  platform::CGPoint p = layer->position();
  double h = view.frame().size.height;
  platform::CGPath path;
  path.moveTo(p.x, p.y);
  // The path runs from the position to half the view's height less in y and back, so a
  // 40-point-tall view moves 20 points.
  path.addLineTo(p.x, p.y - h / 2);
  path.addLineTo(p.x, p.y);
  auto jump = platform::CAKeyframeAnimation::animationWithKeyPath("position");
  jump->setPath(path);
  // One timing function per path segment: ease out on the first leg and ease in on the way back.
  jump->setTimingFunctions({platform::CAMediaTimingFunction::functionWithName(platform::kCAMediaTimingFunctionEaseOut),
                            platform::CAMediaTimingFunction::functionWithName(platform::kCAMediaTimingFunctionEaseIn)});
  jump->duration = 1.0;
  jump->repeatCount = kEndless;
  jump->setValueForKey(platform::Value(std::make_shared<LayerReference>(layer)), kAnimatedLayerKey);
  layer->addAnimation(jump, kJumpAnimationKey);
}

void toggleVibration(platform::UIView& view) {
  std::lock_guard<std::recursive_mutex> guard(toggleLock());
  if (stopIfAnimating(view)) return;
  // random32() % 500 gives 0 to 499, so a lies between 0.5 and 1.498 and the angle between 1.5 and
  // about 2.5 degrees.
  float a = static_cast<float>(platform::random32() % 500) / 500.0f + 0.5f;
  double angle = radians(1.0 + a);
  // The view starts tilted the other way, so the autoreversing animation swings between -angle and
  // +angle.
  view.setTransform(platform::CGAffineTransformMakeRotation(-angle));
  view.layer()->setAnchorPoint(platform::CGPoint{0.5, 0.5});
  platform::UIView* target = &view;
  platform::UIView::animateWithDuration(0.1, 0,
                                        platform::UIViewAnimationOptionAllowUserInteraction |
                                            platform::UIViewAnimationOptionRepeat |
                                            platform::UIViewAnimationOptionAutoreverse,
                                        [target, angle] {
                                          // Setting the repeat count inside the block applies it
                                          // to this animation.
                                          platform::UIView::setAnimationRepeatCount(static_cast<float>(kEndless));
                                          target->setTransform(platform::CGAffineTransformMakeRotation(angle));
                                        });
}
