#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kinetic/KinValue.h"

class KinAnimation;

enum class KinAnimationEventType : unsigned {
  PropertyRead = 0,
  PropertyWrite = 1,
  ToValueUpdate = 2,
  FromValueUpdate = 3,
  VelocityUpdate = 4,
  BouncinessUpdate = 5,
  SpeedUpdate = 6,
  FrictionUpdate = 7,
  MassUpdate = 8,
  TensionUpdate = 9,
  DidStart = 10,
  DidStop = 11,
  DidReachToValue = 12,
};

// "read", "write", "toValue", ... "didReachToValue".
std::string KinAnimationEventTypeName(KinAnimationEventType type);

// One recorded moment of an animation: seconds since its start (or the last frame time before
// it started).
class KinAnimationEvent {
 public:
  KinAnimationEvent(KinAnimationEventType type, double time) : type_(type), time_(time) {}
  virtual ~KinAnimationEvent() = default;
  KinAnimationEventType type() const { return type_; }
  double time() const { return time_; }
  const std::string& animationDescription() const { return animationDescription_; }
  void setAnimationDescription(std::string d) { animationDescription_ = std::move(d); }
  virtual std::string description() const;

 protected:
  void appendHead(std::string& out) const;

 private:
  KinAnimationEventType type_;
  double time_;
  std::string animationDescription_;
};

// An event that carries a value (and the animation's velocity at the time, when it has one).
class KinAnimationValueEvent : public KinAnimationEvent {
 public:
  KinAnimationValueEvent(KinAnimationEventType type, double time, std::optional<KinValue> value)
      : KinAnimationEvent(type, time), value_(std::move(value)) {}
  const std::optional<KinValue>& value() const { return value_; }
  const std::optional<KinValue>& velocity() const { return velocity_; }
  void setVelocity(std::optional<KinValue> v) { velocity_ = std::move(v); }
  std::string description() const override;

 private:
  std::optional<KinValue> value_;
  std::optional<KinValue> velocity_;
};

// Records what an animation reads, writes and changes, once started. For inspecting an
// animation while developing it; nothing records unless someone starts a tracer.
class KinAnimationTracer {
 public:
  explicit KinAnimationTracer(const std::shared_ptr<KinAnimation>& animation);

  void start();
  void stop();
  void reset();
  std::vector<std::shared_ptr<KinAnimationEvent>> allEvents() const { return events_; }
  std::vector<std::shared_ptr<KinAnimationEvent>> writeEvents() const {
    return eventsWithType(KinAnimationEventType::PropertyWrite);
  }
  std::vector<std::shared_ptr<KinAnimationEvent>> eventsWithType(KinAnimationEventType type) const;
  // When set, a stop logs "events:..." with every event and then resets.
  bool shouldLogAndResetOnCompletion() const { return shouldLogAndResetOnCompletion_; }
  void setShouldLogAndResetOnCompletion(bool on) { shouldLogAndResetOnCompletion_ = on; }

  // Recording (called by the animation while tracing).
  void readPropertyValue(const std::optional<KinValue>& value);
  void writePropertyValue(const std::optional<KinValue>& value);
  void updateToValue(const std::optional<KinValue>& value);
  void updateFromValue(const std::optional<KinValue>& value);
  void updateVelocity(const std::optional<KinValue>& value);
  void updateBounciness(float value);
  void updateSpeed(float value);
  void updateFriction(float value);
  void updateMass(float value);
  void updateTension(float value);
  void didStart();
  void didStop(bool finished);
  void didReachToValue(const std::optional<KinValue>& value);

 private:
  void record(KinAnimationEventType type, std::optional<KinValue> value, bool hasValue, bool withDescription);
  std::weak_ptr<KinAnimation> animation_;
  std::vector<std::shared_ptr<KinAnimationEvent>> events_;
  bool animationHasVelocity_ = false;
  bool shouldLogAndResetOnCompletion_ = false;
};
