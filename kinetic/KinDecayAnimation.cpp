/*
 * Runs a coasting animation whose per-second velocity is multiplied by the deceleration every
 * millisecond. The end value and duration are not set by callers but derived lazily and cached in
 * to_ and duration_; changing the deceleration, velocity or from value clears the cache so the
 * next read recomputes. Each frame applies the closed-form step to the current value, and the
 * animation is done when every velocity component is below five times the property's threshold.
 */
#include "kinetic/KinDecayAnimation.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "kinetic/KinAnimationTracer.h"
#include "platform/uikit/UILog.h"

using namespace platform;

std::shared_ptr<KinDecayAnimation> KinDecayAnimation::animation() { return std::make_shared<KinDecayAnimation>(); }

std::shared_ptr<KinDecayAnimation> KinDecayAnimation::animationWithPropertyNamed(const std::string& name) {
  return KinMakeAnimationWithPropertyNamed<KinDecayAnimation>(name);
}

void KinDecayAnimation::setDeceleration(double deceleration) {
  if (deceleration == deceleration_) return;
  deceleration_ = deceleration;
  to_.reset();
}

void KinDecayAnimation::setVelocity(const KinValue& velocity) {
  auto v = unbox(velocity);
  if (velocity_ == v) return;
  velocity_ = std::move(v);
  if (auto* t = activeTracer()) t->updateVelocity(velocity);
  // Both cached results are dropped so that they follow the new velocity.
  duration_ = 0;
  to_.reset();
  if (isActive() && isPaused()) {
    // A finished decay that is still attached coasts on from where it stands.
    from_.reset();
    resumeIfFinished();
  }
}

void KinDecayAnimation::setFromValue(const std::optional<KinValue>& value) {
  KinPropertyAnimation::setFromValue(value);
  duration_ = 0;
  to_.reset();
}

void KinDecayAnimation::setToValue(const std::optional<KinValue>&) {
  UIKitLog("ignoring to value on decay animation " + description());
}

std::optional<KinValue> KinDecayAnimation::toValue() const {
  // Worked out on demand and kept.
  const_cast<KinDecayAnimation*>(this)->ensureComputedProperties();
  return boxed(to_);
}

double KinDecayAnimation::duration() const {
  const_cast<KinDecayAnimation*>(this)->ensureComputedProperties();
  return duration_;
}

void KinDecayAnimation::ensureComputedProperties() {
  if (to_) return;
  computeDuration();
  computeToValue();
}

void KinDecayAnimation::computeDuration() {
  double threshold = property_ ? property_->threshold() : 0;
  auto v = kinetic::Vector4::from(velocity_ ? *velocity_ : std::vector<double>{});
  double limit = 5 * threshold / 1000;
  double longest = -std::numeric_limits<double>::infinity();
  for (int i = 0; i < 4; ++i) {
    // A component without velocity gives minus infinity and does not count.
    double t = std::log(std::abs(limit / (v[i] / 1000))) / (1000 * std::log(deceleration_));
    if (t > longest) longest = t;
  }
  // A velocity already under the limit gives a negative time and so a duration of 0.
  duration_ = longest < 0 || std::isnan(longest) ? 0 : longest;
}

void KinDecayAnimation::computeToValue() {
  const Vec& start = current_ ? current_ : from_;
  // With no value yet, to_ stays empty, so the next read tries again.
  if (!start) return;
  if (duration_ == 0) computeDuration();
  std::vector<double> end = *start;
  std::vector<double> velocity = velocity_ ? *velocity_ : std::vector<double>(end.size(), 0.0);
  decay(end, velocity, duration_);
  to_ = std::move(end);
}

void KinDecayAnimation::computeToValueForRun() { computeToValue(); }

void KinDecayAnimation::decay(std::vector<double>& value, std::vector<double>& velocity, double dt) const {
  // Single precision throughout, as the curve was tuned.
  float d = float(deceleration_);
  // k is the velocity factor over the step and c the sum d + d² + ... + d^n, the distance per unit
  // of per-millisecond velocity; at d = 0.998 and 16 ms, k ≈ 0.9685 and c ≈ 15.7, so 1000 units/s
  // moves the value about 15.7 and leaves 968.5 units/s.
  float k = std::pow(d, float(dt * 1000));
  float c = (1 - k) * d / (1 - d);
  for (std::size_t i = 0; i < value.size() && i < velocity.size(); ++i) {
    float v = float(velocity[i]) / 1000;
    velocity[i] = k * v * 1000;
    value[i] = float(value[i]) + v * c;
  }
}

bool KinDecayAnimation::advance(double, double dt, Object&) {
  if (!current_) return false;
  if (!velocity_) velocity_ = std::vector<double>(current_->size(), 0.0);
  decay(*current_, *velocity_, dt);
  clampCurrentValue(clampMode_ | kClampEnd);
  return true;
}

bool KinDecayAnimation::isDone() const {
  if (valueCount_ == 0) return true;
  double limit = 5 * (property_ ? property_->threshold() : 0);
  if (!velocity_) return true;
  for (double v : *velocity_)
    if (!(std::abs(double(float(v))) < limit)) return false;
  return true;
}

void KinDecayAnimation::appendDescription(std::string& out, bool debug) const {
  KinPropertyAnimation::appendDescription(out, debug);
  char buf[48];
  if (duration_ != 0) {
    std::snprintf(buf, sizeof buf, "; duration = %f", duration_);
    out += buf;
  }
  if (deceleration_ != 0) {
    std::snprintf(buf, sizeof buf, "; deceleration = %f", deceleration_);
    out += buf;
  }
}
