/*
 * Wraps a caller's block as an animation: each frame records the frame's media time and step, then
 * lets the block decide whether to go on.
 */
#include "kinetic/KinCustomAnimation.h"

#include <cstdio>

std::shared_ptr<KinCustomAnimation> KinCustomAnimation::animationWithBlock(Block block) {
  return std::make_shared<KinCustomAnimation>(std::move(block));
}

bool KinCustomAnimation::customAdvance(platform::Object& target, double t, double dt) {
  // Stored before the call so that the block can read them through the animation.
  currentTime_ = t;
  elapsedTime_ = dt;
  if (!animate_) return false;
  auto block = animate_;  // the block may replace itself
  return block(target, *this);
}

void KinCustomAnimation::appendDescription(std::string& out, bool debug) const {
  KinAnimation::appendDescription(out, debug);
  char buf[96];
  std::snprintf(buf, sizeof buf, "; elapsedTime = %f; currentTime = %f;", elapsedTime_, currentTime_);
  out += buf;
}
