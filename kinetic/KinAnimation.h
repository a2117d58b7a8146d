#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kinetic/KinAnimatableProperty.h"
#include "kinetic/KinValue.h"
#include "platform/foundation/Value.h"

namespace platform {
class CAAnimation;
}

class KinAnimation;
class KinAnimator;
class KinAnimationTracer;

// Told about an animation's life; every call is optional (the defaults do nothing).
class KinAnimationDelegate {
 public:
  virtual ~KinAnimationDelegate() = default;
  virtual void kin_animationDidStart(KinAnimation& animation) { (void)animation; }
  virtual void kin_animationDidStop(KinAnimation& animation, bool finished) { (void)animation, (void)finished; }
  // A progress marker (see KinPropertyAnimation::setProgressMarkers) was reached.
  virtual void kin_animation(KinAnimation& animation, double progressMarker) { (void)animation, (void)progressMarker; }
  virtual void kin_animationDidApply(KinAnimation& animation) { (void)animation; }
  virtual void kin_animationDidReachToValue(KinAnimation& animation) { (void)animation; }
};

enum class KinAnimationType : int { Spring = 0, Decay = 1, Basic = 2, Custom = 3 };

// Raised for a value the engine cannot animate ("Unsuported value") or one whose kind differs
// from the animation's first value ("Invalid value").
class KinValueException : public std::invalid_argument {
 public:
  KinValueException(std::string name, const std::string& reason)
      : std::invalid_argument(reason), name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// An animation of something of an object, attached to it under a key (see KinAnimator.h) and
// advanced once per display frame by the shared animator. Made paused; it becomes active at
// the first frame at or after its begin time, and stops when done (detached unless
// removedOnCompletion is off) or when detached early. Only concrete kinds can be made.
// Main thread only.
class KinAnimation : public platform::Object {
 public:
  using CompletionBlock = std::function<void(KinAnimation& animation, bool finished)>;

  KinAnimationType type() const { return type_; }
  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  // Media time (CACurrentMediaTime) before which the animation does not start; 0: at once.
  virtual double beginTime() const { return beginTime_; }
  void setBeginTime(double t) { beginTime_ = t; }
  std::shared_ptr<KinAnimationDelegate> delegate() const { return delegate_.lock(); }
  // Held weakly.
  void setDelegate(const std::shared_ptr<KinAnimationDelegate>& delegate) { delegate_ = delegate; }
  const CompletionBlock& completionBlock() const { return completionBlock_; }
  void setCompletionBlock(CompletionBlock block) { completionBlock_ = std::move(block); }
  bool removedOnCompletion() const { return removedOnCompletion_; }
  void setRemovedOnCompletion(bool on) { removedOnCompletion_ = on; }
  // Paused until it starts; pausing an attached animation makes the frames skip it, and
  // unpausing starts it again at the next frame from where it stands.
  bool isPaused() const { return paused_; }
  void setPaused(bool paused);
  bool isActive() const { return active_; }
  double startTime() const { return startTime_; }
  double lastTime() const { return lastTime_; }
  double progress() const { return progress_; }

  // The event recorder, made on first use; it records only once started.
  const std::shared_ptr<KinAnimationTracer>& tracer();
  bool isTracing() const { return tracing_; }

  // Extra values under free keys (a null value removes the key); shown in the description.
  void setValueForKey(const std::string& key, platform::Value value);
  platform::Value valueForKey(const std::string& key) const;

  std::string className() const override { return "KinAnimation"; }
  std::string description() const override;
  std::string debugDescription() const;

 protected:
  explicit KinAnimation(KinAnimationType type) : type_(type) {}
  virtual void appendDescription(std::string& out, bool debug) const;
  // Whether the animation carries a velocity (springs and decays).
  virtual bool hasVelocity() const { return false; }
  virtual std::optional<KinValue> velocityValue() const { return std::nullopt; }

  // The frame step (called by the animator on the main thread).
  virtual void handleDidStart();
  virtual bool isDone() const { return type_ == KinAnimationType::Custom && customFinished_; }
  virtual void willRun(bool started, platform::Object& target) { (void)started, (void)target; }
  // Moves the animation to time t (dt since the last frame); true when it changed.
  virtual bool advance(double t, double dt, platform::Object& target) {
    (void)t, (void)dt, (void)target;
    return false;
  }
  // Custom animations: one call of the block; false when it is finished.
  virtual bool customAdvance(platform::Object& target, double t, double dt) {
    (void)target, (void)t, (void)dt;
    return false;
  }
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
  // The tracer, while tracing (else nullptr).
  KinAnimationTracer* activeTracer() const { return tracing_ ? tracer_.get() : nullptr; }

  double startTime_ = 0;
  double lastTime_ = 0;
  double progress_ = 0;
  bool active_ = false;

 private:
  friend class KinAnimator;
  friend class KinAnimationTracer;
  KinAnimationType type_;
  std::string name_;
  double beginTime_ = 0;
  std::weak_ptr<KinAnimationDelegate> delegate_;
  CompletionBlock completionBlock_;
  std::map<std::string, platform::Value> dict_;
  std::shared_ptr<KinAnimationTracer> tracer_;
  bool paused_ = true;
  bool removedOnCompletion_ = true;
  bool tracing_ = false;
  bool customFinished_ = false;
};

// Drives one animatable property of its target from a start value to an end value. The start
// (when not given) is the target's value at the first frame; values are vectors of up to four
// doubles of one kind (number, point, size, rectangle or colour).
class KinPropertyAnimation : public KinAnimation {
 public:
  // Clamp modes.
  static constexpr unsigned kClampNone = 0, kClampStart = 1, kClampEnd = 2, kClampBoth = 3;

  const std::shared_ptr<const KinAnimatableProperty>& property() const { return property_; }
  void setProperty(std::shared_ptr<const KinAnimatableProperty> property);

  std::optional<KinValue> fromValue() const { return boxed(from_); }
  // Throws KinValueException for a value that cannot be animated or differs in kind from the first.
  // No value (nullopt) clears it and forgets the value count, so the next value sets the kind.
  virtual void setFromValue(const std::optional<KinValue>& value);
  void setFromValue(double number) { setFromValue(KinValue::number(number)); }
  virtual std::optional<KinValue> toValue() const { return boxed(to_); }
  // A new end value also restarts an animation that finished but is still attached.
  virtual void setToValue(const std::optional<KinValue>& value);
  void setToValue(double number) { setToValue(KinValue::number(number)); }
  // The value of the last frame (rounded by roundingFactor when set).
  std::optional<KinValue> currentValue() const;

  // Values are rounded to multiples of 1 / roundingFactor when read (0: not rounded).
  double roundingFactor() const { return roundingFactor_; }
  void setRoundingFactor(double f) { roundingFactor_ = f; }
  unsigned clampMode() const { return clampMode_; }
  void setClampMode(unsigned mode) { clampMode_ = mode; }
  // Additive animations add their change since the last frame to the target's present value.
  bool isAdditive() const { return additive_; }
  void setAdditive(bool on) { additive_ = on; }
  // Progress values (0...1) at which the delegate hears kin_animation(animation, marker).
  const std::vector<double>& progressMarkers() const { return progressMarkers_; }
  void setProgressMarkers(std::vector<double> markers);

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
  // Decays work out their own end value.
  virtual void computeToValueForRun() {}

  std::optional<KinValue> boxed(const Vec& v) const;
  // The value's components, checked against the kind of the animation's first value; no value
  // gives no vector and a value count of 0.
  Vec unbox(const KinValue& value, bool check = true);
  Vec unbox(const std::optional<KinValue>& value, bool check = true);
  Vec readObjectValue(platform::Object& target);
  bool advanceProgress(double p);
  void clampCurrentValue(unsigned mode);
  void clampCurrentValue() { clampCurrentValue(clampMode_); }
  void handleDidReachToValue();
  // Continues an animation that finished but is still attached, from where it stands.
  void resumeIfFinished();

  std::shared_ptr<const KinAnimatableProperty> property_;
  KinValueType valueType_ = KinValueType::Unknown;
  std::size_t valueCount_ = 0;
  Vec from_, to_, current_, previous_, previous2_, velocity_, distance_;
  double roundingFactor_ = 0;
  unsigned clampMode_ = kClampNone;
  bool additive_ = false;
  bool didReachToValue_ = false;
  double dynamicsThreshold_ = 0;

 private:
  struct Marker {
    double progress;
    bool reached;
  };
  std::vector<double> progressMarkers_;
  std::vector<Marker> markers_;
  std::size_t nextMarker_ = 0;
};

// A new property animation of kind T of the built-in property of that name.
template <class T>
std::shared_ptr<T> KinMakeAnimationWithPropertyNamed(const std::string& name) {
  auto a = std::make_shared<T>();
  a->setProperty(KinAnimatableProperty::propertyWithName(name));
  return a;
}

// Core Animation animations have no drag to apply; kept so that callers can treat both alike.
inline void kin_applyDragCoefficient(platform::CAAnimation& animation) { (void)animation; }
