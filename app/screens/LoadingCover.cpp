/*
 * Fades a loading cover's alpha in and out with one shared spring set-up, keyed so that the
 * fade-out can find and stop the fade-in.
 */
#include "app/screens/LoadingCover.h"

#include <string>

#include "kinetic/KinAnimator.h"
#include "kinetic/KinSpringAnimation.h"

namespace {

void springCover(const std::shared_ptr<platform::UIView>& cover, double from, double to, const char* key) {
  // Each fade starts from an explicit from-value, not the cover's current alpha, so a fade-out
  // begun halfway through a fade-in starts at 0.5.
  auto spring = KinSpringAnimation::animationWithPropertyNamed(kKinViewAlpha);
  spring->setSpringBounciness(10);
  spring->setSpringSpeed(6);
  spring->setFromValue(from);
  spring->setToValue(to);
  kin_addAnimation(cover, spring, std::string(key));
}

}  // namespace

void fadeInLoadingCover(const std::shared_ptr<platform::UIView>& cover) {
  // A null cover is ignored.
  if (!cover) return;
  springCover(cover, 0.0, 0.5, "fadeIn");
}

void fadeOutLoadingCover(const std::shared_ptr<platform::UIView>& cover) {
  if (!cover) return;
  kin_removeAnimationForKey(*cover, "fadeIn");
  springCover(cover, 0.5, 0.0, "fadeOut");
}
