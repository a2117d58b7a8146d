#pragma once

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/quartz/CALayer.h"
#include "platform/quartz/CAValue.h"
#include "platform/quartz/CGPath.h"

namespace platform {

// Seconds on the one clock (monotonic), the time base of every layer animation.
double CACurrentMediaTime();

inline constexpr const char* kCAMediaTimingFunctionLinear = "linear";
inline constexpr const char* kCAMediaTimingFunctionEaseIn = "easeIn";
inline constexpr const char* kCAMediaTimingFunctionEaseOut = "easeOut";
inline constexpr const char* kCAMediaTimingFunctionEaseInEaseOut = "easeInEaseOut";
inline constexpr const char* kCAMediaTimingFunctionDefault = "default";

inline constexpr const char* kCAFillModeRemoved = "removed";
inline constexpr const char* kCAFillModeForwards = "forwards";
inline constexpr const char* kCAFillModeBackwards = "backwards";
inline constexpr const char* kCAFillModeBoth = "both";

inline constexpr const char* kCAAnimationLinear = "linear";
inline constexpr const char* kCAAnimationDiscrete = "discrete";
inline constexpr const char* kCAAnimationPaced = "paced";

// A cubic Bezier from (0, 0) to (1, 1) through two control points.
class CAMediaTimingFunction {
 public:
  // The named curves with the platform's control points; an unknown name gives the default.
  static std::shared_ptr<CAMediaTimingFunction> functionWithName(const std::string& name);
  static std::shared_ptr<CAMediaTimingFunction> functionWithControlPoints(double c1x, double c1y, double c2x,
                                                                          double c2y);
  CAMediaTimingFunction(double c1x, double c1y, double c2x, double c2y);
  // Control point 0...3 ((0,0), c1, c2, (1,1)).
  CGPoint controlPointAtIndex(int index) const;
  // The curve's y for an x in 0...1 (x outside is clamped).
  double valueAt(double x) const;

 private:
  double c1x_, c1y_, c2x_, c2y_;
};

class CAAnimation;

class CAAnimationDelegate {
 public:
  virtual ~CAAnimationDelegate() = default;
  virtual void animationDidStart(CAAnimation& /*animation*/) {}
  virtual void animationDidStop(CAAnimation& /*animation*/, bool /*finished*/) {}
};

// Timing shared by animations (the platform's media-timing protocol).
struct CAMediaTiming {
  double beginTime = 0;  // 0: when added; otherwise media time (CACurrentMediaTime() + delay)
  double duration = 0;   // 0: the transaction's duration (0.25 s by default)
  double speed = 1;
  double timeOffset = 0;
  double repeatCount = 0;  // may be fractional; infinity repeats for ever
  double repeatDuration = 0;
  bool autoreverses = false;
  std::string fillMode = kCAFillModeRemoved;
};

class CAAnimation : public Object, public CAAction, public CAMediaTiming {
 public:
  static std::shared_ptr<CAAnimation> animation();
  std::string className() const override { return "CAAnimation"; }

  const std::shared_ptr<CAMediaTimingFunction>& timingFunction() const { return timingFunction_; }
  void setTimingFunction(std::shared_ptr<CAMediaTimingFunction> f) { timingFunction_ = std::move(f); }
  // Kept strongly, as on the platform.
  const std::shared_ptr<CAAnimationDelegate>& delegate() const { return delegate_; }
  void setDelegate(std::shared_ptr<CAAnimationDelegate> d) { delegate_ = std::move(d); }
  // Called after the delegate, for callers that prefer blocks.
  std::function<void(CAAnimation&)> didStart;
  std::function<void(CAAnimation&, bool finished)> didStop;
  bool isRemovedOnCompletion() const { return removedOnCompletion_; }
  void setRemovedOnCompletion(bool v) { removedOnCompletion_ = v; }

  // Key-value tags on the animation object.
  Value valueForKey(const std::string& key) const;
  void setValueForKey(Value value, const std::string& key);

  // A copy that shares delegate, timing function and tags.
  virtual std::shared_ptr<CAAnimation> copy() const;

  // Adds a copy of this animation to the layer under the key (the action protocol).
  void runActionForKey(const std::string& key, CALayer& layer) override;

  // Timing: the active duration in parent time (infinity for endless), and the animation's
  // own progress (0...1 within one iteration, timing function not applied) at a time relative
  // to its start; nullopt when it has no effect at that time (before start or after the end
  // without fill).
  double activeDuration() const;
  std::optional<double> progressAt(double timeSinceStart) const;
  // Applies the animation to the state at a time since its start; the base does nothing.
  virtual void apply(CALayerState& state, double timeSinceStart, const CALayer& layer) const;
  // Fills duration and timing function from the transaction when they were left unset.
  virtual void adoptTransactionDefaults(double duration, const std::shared_ptr<CAMediaTimingFunction>& f);

 protected:
  void copyInto(CAAnimation& other) const;
  double easedProgress(double p) const;

 private:
  std::shared_ptr<CAMediaTimingFunction> timingFunction_;
  std::shared_ptr<CAAnimationDelegate> delegate_;
  bool removedOnCompletion_ = true;
  std::vector<std::pair<std::string, Value>> values_;
};

class CAPropertyAnimation : public CAAnimation {
 public:
  static std::shared_ptr<CAPropertyAnimation> animationWithKeyPath(const std::string& keyPath);
  std::string className() const override { return "CAPropertyAnimation"; }
  const std::string& keyPath() const { return keyPath_; }
  void setKeyPath(std::string k) { keyPath_ = std::move(k); }
  // Additive: the value is added to the underlying one (numbers, points, sizes, rects,
  // transforms concatenated).
  bool isAdditive() const { return additive_; }
  void setAdditive(bool v) { additive_ = v; }
  bool isCumulative() const { return cumulative_; }
  void setCumulative(bool v) { cumulative_ = v; }
  std::shared_ptr<CAAnimation> copy() const override;

 protected:
  void copyProperty(CAPropertyAnimation& other) const;
  // Writes v at the key path onto the state, honouring additive.
  void write(CALayerState& state, const CAValue& v, const CALayer& layer) const;

 private:
  std::string keyPath_;
  bool additive_ = false;
  bool cumulative_ = false;
};

class CABasicAnimation : public CAPropertyAnimation {
 public:
  static std::shared_ptr<CABasicAnimation> animationWithKeyPath(const std::string& keyPath);
  std::string className() const override { return "CABasicAnimation"; }
  const CAValue& fromValue() const { return from_; }
  void setFromValue(CAValue v) { from_ = std::move(v); }
  const CAValue& toValue() const { return to_; }
  void setToValue(CAValue v) { to_ = std::move(v); }
  const CAValue& byValue() const { return by_; }
  void setByValue(CAValue v) { by_ = std::move(v); }
  std::shared_ptr<CAAnimation> copy() const override;
  void apply(CALayerState& state, double timeSinceStart, const CALayer& layer) const override;

 private:
  CAValue from_, to_, by_;
};

class CAKeyframeAnimation : public CAPropertyAnimation {
 public:
  static std::shared_ptr<CAKeyframeAnimation> animationWithKeyPath(const std::string& keyPath);
  std::string className() const override { return "CAKeyframeAnimation"; }
  const std::vector<CAValue>& values() const { return values_; }
  void setValues(std::vector<CAValue> v) { values_ = std::move(v); }
  // 0...1, one per value (per value plus one in discrete mode is also accepted); empty: even.
  const std::vector<double>& keyTimes() const { return keyTimes_; }
  void setKeyTimes(std::vector<double> t) { keyTimes_ = std::move(t); }
  // A path for point properties; it replaces the values.
  const std::optional<CGPath>& path() const { return path_; }
  void setPath(std::optional<CGPath> p) { path_ = std::move(p); }
  // One per segment (values - 1).
  const std::vector<std::shared_ptr<CAMediaTimingFunction>>& timingFunctions() const { return timingFunctions_; }
  void setTimingFunctions(std::vector<std::shared_ptr<CAMediaTimingFunction>> f) { timingFunctions_ = std::move(f); }
  const std::string& calculationMode() const { return calculationMode_; }
  void setCalculationMode(std::string m) { calculationMode_ = std::move(m); }
  std::shared_ptr<CAAnimation> copy() const override;
  void apply(CALayerState& state, double timeSinceStart, const CALayer& layer) const override;
  // The value at a progress 0...1 (after the animation's own timing function).
  CAValue valueAtProgress(double p) const;

 private:
  std::vector<CAValue> values_;
  std::vector<double> keyTimes_;
  std::optional<CGPath> path_;
  std::vector<std::shared_ptr<CAMediaTimingFunction>> timingFunctions_;
  std::string calculationMode_ = kCAAnimationLinear;
};

class CAAnimationGroup : public CAAnimation {
 public:
  static std::shared_ptr<CAAnimationGroup> animation();
  std::string className() const override { return "CAAnimationGroup"; }
  const std::vector<std::shared_ptr<CAAnimation>>& animations() const { return animations_; }
  void setAnimations(std::vector<std::shared_ptr<CAAnimation>> a) { animations_ = std::move(a); }
  std::shared_ptr<CAAnimation> copy() const override;
  void apply(CALayerState& state, double timeSinceStart, const CALayer& layer) const override;
  void adoptTransactionDefaults(double duration, const std::shared_ptr<CAMediaTimingFunction>& f) override;

 private:
  std::vector<std::shared_ptr<CAAnimation>> animations_;
};

// Interpolation of two values of the same kind at fraction f (numbers, points, sizes, rects,
// colours, transforms, colour and number arrays of equal length); other kinds switch at 1.
CAValue CAValueInterpolate(const CAValue& from, const CAValue& to, double f);
// a + b for the kinds that add (numbers, points, sizes, rects, colours; transforms concatenate).
CAValue CAValueAdd(const CAValue& a, const CAValue& b);
// Distance between two values, for paced key frames.
double CAValueDistance(const CAValue& a, const CAValue& b);

}  // namespace platform
