#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kinetic/KinAnimation.h"

// Calls a block once per frame until the block answers false.
class KinCustomAnimation : public KinAnimation {
 public:
  // true: go on; false: finished.
  using Block = std::function<bool(platform::Object& target, KinCustomAnimation& animation)>;
  static std::shared_ptr<KinCustomAnimation> animationWithBlock(Block block);

  explicit KinCustomAnimation(Block block) : KinAnimation(KinAnimationType::Custom), animate_(std::move(block)) {}

  // Media time of the present frame and seconds since the previous one.
  double currentTime() const { return currentTime_; }
  double elapsedTime() const { return elapsedTime_; }
  // The start time once started, else the requested begin time.
  double beginTime() const override { return startTime_ != 0 ? startTime_ : KinAnimation::beginTime(); }

  std::string className() const override { return "KinCustomAnimation"; }

 protected:
  bool customAdvance(platform::Object& target, double t, double dt) override;
  void appendDescription(std::string& out, bool debug) const override;

 private:
  double currentTime_ = 0;
  double elapsedTime_ = 0;
  Block animate_;
};
