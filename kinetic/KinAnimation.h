#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kinetic/KinAnimatableProperty.h"
#include "kinetic/KinValue.h"
#include "platform/foundation/Value.h"

class KinAnimation;
class KinAnimator;

// Told about an animation's life; every call is optional (the defaults do nothing).
class KinAnimationDelegate {
 public:
  virtual ~KinAnimationDelegate() = default;
  virtual void kin_animationDidStart(KinAnimation& animation) { (void)animation; }
  virtual void kin_animationDidStop(KinAnimation& animation, bool finished) { (void)animation, (void)finished; }
  virtual void kin_animationDidApply(KinAnimation& animation) { (void)animation; }
  virtual void kin_animationDidReachToValue(KinAnimation& animation) { (void)animation; }
};

enum class KinAnimationType : int { Spring = 0, Decay = 1, Basic = 2, Custom = 3 };

// Raised for a value the engine cannot animate ("Unsuported value") or one whose kind differs
// from the animation's first value ("Invalid value").
class KinValueException : public std::invalid_argument {
 public:
  KinValueException(std::string name, const std::string& reason) : std::invalid_argument(reason), name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// An animation of something of an object, attached to it under a key (see KinAnimator.h) and
// advanced once per display frame by the shared animator. Made paused; it becomes active at
// the first frame at or after its begin time, and stops when done (detached unless
// removedOnCompletion is off) or when detached early. Main thread only.
class KinAnimation : public platform::Object {
 public:
  using CompletionBlock = std::function<void(KinAnimation& animation, bool finished)>;

  KinAnimationType type() const { return type_; }
  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  // Media time (CACurrentMediaTime) before which the animation does not start; 0: at once.
  double beginTime() const { return beginTime_; }
  void setBeginTime(double t) { beginTime_ = t; }
  std::shared_ptr<KinAnimationDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(const std::shared_ptr<KinAnimationDelegate>& delegate) { delegate_ = delegate; }
  const CompletionBlock& completionBlock() const { return completionBlock_; }
  void setCompletionBlock(CompletionBlock block) { completionBlock_ = std::move(block); }
  bool removedOnCompletion() const { return removedOnCompletion_; }
  void setRemovedOnCompletion(bool on) { removedOnCompletion_ = on; }
  bool isPaused() const { return paused_; }
  void setPaused(bool paused);
  bool isActive() const { return active_; }

  std::string className() const override { return "KinAnimation"; }
  std::string description() const override;
  std::string debugDescription() const;

 protected:
  explicit KinAnimation(KinAnimationType type) : type_(type) {}
  virtual void appendDescription(std::string& out, bool debug) const;

  // The frame step (called by the animator on the main thread).
  virtual void handleDidStart();
  virtual bool isDone() const { return false; }
  virtual void willRun(bool started, platform::Object& target) { (void)started, (void)target; }
  // Moves the animation to time t (dt since the last frame); true when it changed.
  virtual bool advance(double t, double dt, platform::Object& target) { (void)t, (void)dt, (void)target; return false; }
  virtual void computeProgress() {}
  virtual void delegateProgress() {}
  virtual void delegateApply();
  virtual void reset(bool all);
  // Property animations write their value into the target after a changed frame.
  virtual void applyToTarget(platform::Object& target) { (void)target; }
  // Property animations at their end: progress 1 and the end value; true when that changed it.
  virtual bool finishProgress() { return false; }

  bool startIfNeeded(platform::Object& target, double t);
  bool advanceTime(double t, platform::Object& target);
  void stop(bool removing, bool done);
  void handleDidStop(bool finished);

  double startTime_ = 0;
  double lastTime_ = 0;
  double progress_ = 0;
  bool active_ = false;

 private:
  friend class KinAnimator;
  KinAnimationType type_;
  std::string name_;
  double beginTime_ = 0;
  std::weak_ptr<KinAnimationDelegate> delegate_;
  CompletionBlock completionBlock_;
  bool paused_ = true;
  bool removedOnCompletion_ = true;
};

// Drives one animatable property of its target from a start value to an end value. The start
// (when not given) is the target's value at the first frame; values are vectors of up to four
// doubles of one kind.
class KinPropertyAnimation : public KinAnimation {
 public:
  // Clamp modes.
  static constexpr unsigned kClampNone = 0, kClampStart = 1, kClampEnd = 2, kClampBoth = 3;

  const std::shared_ptr<const KinAnimatableProperty>& property() const { return property_; }
  virtual void setProperty(std::shared_ptr<const KinAnimatableProperty> property);

  std::optional<KinValue> fromValue() const { return boxed(from_); }
  void setFromValue(const KinValue& value);
  void setFromValue(double number) { setFromValue(KinValue::number(number)); }
  std::optional<KinValue> toValue() const { return boxed(to_); }
  // A new end value also restarts an animation that finished but is still attached.
  void setToValue(const KinValue& value);
  void setToValue(double number) { setToValue(KinValue::number(number)); }
  // The value of the last frame (rounded by roundingFactor when set).
  std::optional<KinValue> currentValue() const;
  double progress() const { return progress_; }

  double roundingFactor() const { return roundingFactor_; }
  void setRoundingFactor(double f) { roundingFactor_ = f; }
  unsigned clampMode() const { return clampMode_; }
  void setClampMode(unsigned mode) { clampMode_ = mode; }
  bool isAdditive() const { return additive_; }
  void setAdditive(bool on) { additive_ = on; }

 protected:
  using Vec = std::optional<std::vector<double>>;
  explicit KinPropertyAnimation(KinAnimationType type) : KinAnimation(type) {}
  virtual void updatedDynamicsThreshold();
  void appendDescription(std::string& out, bool debug) const override;
  void willRun(bool started, platform::Object& target) override;
  void computeProgress() override;
  void delegateProgress() override;
  void reset(bool all) override;
  void applyToTarget(platform::Object& target) override;
  bool finishProgress() override;
  bool isDone() const override;

  std::optional<KinValue> boxed(const Vec& v) const;
  // The value's components, checked against the kind of the animation's first value.
  std::vector<double> unbox(const KinValue& value);
  Vec readObjectValue(platform::Object& target) const;
  bool advanceProgress(double p);
  void clampCurrentValue();

  std::shared_ptr<const KinAnimatableProperty> property_;
  KinValueType valueType_ = KinValueType::Unknown;
  std::size_t valueCount_ = 0;
  Vec from_, to_, current_, previous_, previous2_, velocity_, distance_;
  double roundingFactor_ = 0;
  unsigned clampMode_ = kClampNone;
  bool additive_ = false;
  bool didReachToValue_ = false;
  double dynamicsThreshold_ = 0;
};
