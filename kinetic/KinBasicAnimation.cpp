/*
 * Builds basic animations with a named or given timing curve and steps them. Each frame maps the
 * elapsed fraction of the duration through the cubic Bezier made from the curve's two inner
 * control points, then blends each shared component of the current value between the from and to
 * values by the result. The animation counts as done once that progress reaches 1, or at once when
 * it has no values.
 */
#include "kinetic/KinBasicAnimation.h"

#include <algorithm>
#include <cstdio>

#include "kinetic/TransformationMatrix.h"

using namespace platform;

std::shared_ptr<KinBasicAnimation> KinBasicAnimation::animation() { return std::make_shared<KinBasicAnimation>(); }

std::shared_ptr<KinBasicAnimation> KinBasicAnimation::animationWithPropertyNamed(const std::string& name) {
  return KinMakeAnimationWithPropertyNamed<KinBasicAnimation>(name);
}

std::shared_ptr<KinBasicAnimation> KinBasicAnimation::withFunction(const char* name) {
  auto a = animation();
  a->setTimingFunction(CAMediaTimingFunction::functionWithName(name));
  return a;
}

std::shared_ptr<KinBasicAnimation> KinBasicAnimation::linearAnimation() {
  return withFunction(kCAMediaTimingFunctionLinear);
}
std::shared_ptr<KinBasicAnimation> KinBasicAnimation::easeInAnimation() {
  return withFunction(kCAMediaTimingFunctionEaseIn);
}
std::shared_ptr<KinBasicAnimation> KinBasicAnimation::easeOutAnimation() {
  return withFunction(kCAMediaTimingFunctionEaseOut);
}
std::shared_ptr<KinBasicAnimation> KinBasicAnimation::easeInEaseOutAnimation() {
  return withFunction(kCAMediaTimingFunctionEaseInEaseOut);
}
std::shared_ptr<KinBasicAnimation> KinBasicAnimation::defaultAnimation() {
  return withFunction(kCAMediaTimingFunctionDefault);
}

void KinBasicAnimation::setTimingFunction(std::shared_ptr<CAMediaTimingFunction> function) {
  // Passing the function already held returns early; passing null clears it but leaves the old
  // control points, and advance then installs the default curve.
  if (function == timingFunction_) return;
  timingFunction_ = std::move(function);
  if (!timingFunction_) return;
  // The control points are kept in single precision.
  CGPoint c1 = timingFunction_->controlPointAtIndex(1), c2 = timingFunction_->controlPointAtIndex(2);
  timingControlPoints_[0] = float(c1.x);
  timingControlPoints_[1] = float(c1.y);
  timingControlPoints_[2] = float(c2.x);
  timingControlPoints_[3] = float(c2.y);
}

bool KinBasicAnimation::advance(double t, double, Object&) {
  if (!timingFunction_) setTimingFunction(CAMediaTimingFunction::functionWithName(kCAMediaTimingFunctionDefault));
  double p = 1;
  // A duration of 0 (or less) is over at once.
  if (duration_ > 0) {
    // Example: a duration of 0.4 and 0.1 s since the start give x = 0.25 and a solver tolerance of
    // 1/400 = 0.0025; time past the end is held at x = 1.
    double x = std::min(t - startTime_, duration_) / duration_;
    double epsilon = 1.0 / (duration_ * 1000);
    WebCore::UnitBezier curve(timingControlPoints_[0], timingControlPoints_[1], timingControlPoints_[2],
                              timingControlPoints_[3]);
    p = curve.solve(x, epsilon);
  }
  // Only the components that all three vectors have are written; from 10 to 20 at p = 0.5 gives
  // 15.
  if (current_ && from_ && to_) {
    for (std::size_t i = 0; i < current_->size() && i < from_->size() && i < to_->size(); ++i)
      (*current_)[i] = (*from_)[i] + ((*to_)[i] - (*from_)[i]) * p;
  }
  progress_ = p;
  clampCurrentValue();
  return true;
}

bool KinBasicAnimation::isDone() const {
  if (valueCount_ == 0) return true;
  // The small margin lets a solved progress just short of 1 still finish.
  return progress_ + 0.000001 >= 1;
}

void KinBasicAnimation::appendDescription(std::string& out, bool debug) const {
  KinPropertyAnimation::appendDescription(out, debug);
  if (duration_ != 0) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "; duration = %f", duration_);
    out += buf;
  }
}
