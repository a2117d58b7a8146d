#pragma once

#include <memory>
#include <string>

#include "kinetic/KinAnimation.h"
#include "platform/quartz/CAAnimation.h"

// Moves a property from its start to its end value over a fixed duration along a cubic Bezier
// timing curve (the platform's default curve unless another is set).
class KinBasicAnimation : public KinPropertyAnimation {
 public:
  static std::shared_ptr<KinBasicAnimation> animation();
  static std::shared_ptr<KinBasicAnimation> animationWithPropertyNamed(const std::string& name);
  // With the platform's named timing functions.
  static std::shared_ptr<KinBasicAnimation> linearAnimation();
  static std::shared_ptr<KinBasicAnimation> easeInAnimation();
  static std::shared_ptr<KinBasicAnimation> easeOutAnimation();
  static std::shared_ptr<KinBasicAnimation> easeInEaseOutAnimation();
  static std::shared_ptr<KinBasicAnimation> defaultAnimation();

  KinBasicAnimation() : KinPropertyAnimation(KinAnimationType::Basic) {}

  // Seconds (default 0.4).
  double duration() const { return duration_; }
  void setDuration(double seconds) { duration_ = seconds; }
  const std::shared_ptr<platform::CAMediaTimingFunction>& timingFunction() const { return timingFunction_; }
  void setTimingFunction(std::shared_ptr<platform::CAMediaTimingFunction> function);

  std::string className() const override { return "KinBasicAnimation"; }

 protected:
  bool advance(double t, double dt, platform::Object& target) override;
  bool isDone() const override;
  void appendDescription(std::string& out, bool debug) const override;

 private:
  static std::shared_ptr<KinBasicAnimation> withFunction(const char* name);
  std::shared_ptr<platform::CAMediaTimingFunction> timingFunction_;
  double timingControlPoints_[4] = {0, 0, 0, 0};
  double duration_ = 0.4;
};
