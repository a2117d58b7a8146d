#pragma once

#include <memory>
#include <string>

#include "kinetic/KinAnimation.h"

// Lets a property coast from its start value with a start velocity that shrinks exponentially;
// the end value and the duration follow from the velocity, the deceleration and the
// property's threshold (an end value given by the caller is ignored).
class KinDecayAnimation : public KinPropertyAnimation {
 public:
  static std::shared_ptr<KinDecayAnimation> animation();
  static std::shared_ptr<KinDecayAnimation> animationWithPropertyNamed(const std::string& name);

  KinDecayAnimation() : KinPropertyAnimation(KinAnimationType::Decay) {}

  // The factor by which the velocity shrinks per millisecond (default 0.998).
  double deceleration() const { return deceleration_; }
  void setDeceleration(double deceleration);
  // Units per second; throws KinValueException like the from value.
  std::optional<KinValue> velocity() const { return boxed(velocity_); }
  void setVelocity(const KinValue& velocity);
  void setFromValue(const std::optional<KinValue>& value) override;
  using KinPropertyAnimation::setFromValue;
  // Ignored (logged): the end value is worked out.
  void setToValue(const std::optional<KinValue>& value) override;
  using KinPropertyAnimation::setToValue;
  // The worked-out end value and duration (seconds).
  std::optional<KinValue> toValue() const override;
  double duration() const;

  std::string className() const override { return "KinDecayAnimation"; }

 protected:
  bool hasVelocity() const override { return true; }
  std::optional<KinValue> velocityValue() const override { return velocity(); }
  bool advance(double t, double dt, platform::Object& target) override;
  bool isDone() const override;
  void computeToValueForRun() override;
  void appendDescription(std::string& out, bool debug) const override;

 private:
  void ensureComputedProperties();
  void computeDuration();
  void computeToValue();
  // One step of dt seconds applied to a value and its velocity.
  void decay(std::vector<double>& value, std::vector<double>& velocity, double dt) const;

  double deceleration_ = 0.998;
  double duration_ = 0;
};
