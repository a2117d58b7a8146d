/*
 * Records timed events for one animation and renders them as text. The animation feeds events
 * through the recording methods while its tracing flag is on. start and stop only flip that flag
 * on the animation, which is held weakly, and record appends whatever it is given. Each event
 * takes its time from the animation's start and last frame times, value events also carry the
 * animation's velocity when it has one, and a stop can log and clear the whole list.
 */
#include "kinetic/KinAnimationTracer.h"

#include <cstdio>

#include "kinetic/KinAnimation.h"
#include "platform/uikit/UILog.h"

std::string KinAnimationEventTypeName(KinAnimationEventType type) {
  // The table follows the enum's order, 0 through 12; any value past its end, such as a cast 13,
  // gives "unknown".
  static const char* const names[] = {"read",       "write",   "toValue",        "fromValue", "velocity",
                                      "bounciness", "speed",   "friction",       "mass",      "tension",
                                      "didStart",   "didStop", "didReachToValue"};
  auto i = static_cast<unsigned>(type);
  return i < sizeof names / sizeof *names ? names[i] : "unknown";
}

void KinAnimationEvent::appendHead(std::string& out) const {
  char buf[64];
  // %f prints six decimals, so half a second reads "<KinAnimationEvent:0.500000; type = ". Only
  // start and stop events carry an animation description.
  std::snprintf(buf, sizeof buf, "<KinAnimationEvent:%f; type = ", time_);
  out += buf + KinAnimationEventTypeName(type_);
  if (!animationDescription_.empty()) out += "; animation = " + animationDescription_;
}

std::string KinAnimationEvent::description() const {
  std::string out;
  appendHead(out);
  return out + ">";
}

std::string KinAnimationValueEvent::description() const {
  std::string out;
  appendHead(out);
  if (value_) out += "; value = " + value_->description();
  if (velocity_) out += "; velocity = " + velocity_->description();
  return out + ">";
}

// Whether the animation has a velocity is asked once here, so later value events carry one only if
// it had one at construction; a null animation gives none.
KinAnimationTracer::KinAnimationTracer(const std::shared_ptr<KinAnimation>& animation)
    : animation_(animation), animationHasVelocity_(animation && animation->hasVelocity()) {
  events_.reserve(50);
}

void KinAnimationTracer::start() {
  // Only the animation's flag changes; the animation decides when to call in, through
  // activeTracer. Once the animation is gone this does nothing.
  if (auto a = animation_.lock()) a->tracing_ = true;
}

void KinAnimationTracer::stop() {
  if (auto a = animation_.lock()) a->tracing_ = false;
}

void KinAnimationTracer::reset() { events_.clear(); }

std::vector<std::shared_ptr<KinAnimationEvent>> KinAnimationTracer::eventsWithType(KinAnimationEventType type) const {
  std::vector<std::shared_ptr<KinAnimationEvent>> out;
  for (const auto& e : events_)
    if (e->type() == type) out.push_back(e);
  return out;
}

void KinAnimationTracer::record(KinAnimationEventType type, std::optional<KinValue> value, bool hasValue,
                                bool withDescription) {
  auto a = animation_.lock();
  double time = 0;
  // Before the start time is set (0) the raw last frame time is used; after that, the offset, so a
  // start at 10.0 and a last frame at 10.5 give 0.5. Without a living animation the time is 0.
  if (a) time = a->startTime_ == 0 ? a->lastTime_ : a->lastTime_ - a->startTime_;
  std::shared_ptr<KinAnimationEvent> event;
  if (hasValue) {
    auto e = std::make_shared<KinAnimationValueEvent>(type, time, std::move(value));
    if (animationHasVelocity_ && a) e->setVelocity(a->velocityValue());
    event = e;
  } else {
    event = std::make_shared<KinAnimationEvent>(type, time);
  }
  // Only start and stop ask for a description, so the animation's text is not built for every read
  // or write.
  if (withDescription && a) event->setAnimationDescription(a->description());
  events_.push_back(std::move(event));
}

void KinAnimationTracer::readPropertyValue(const std::optional<KinValue>& v) {
  record(KinAnimationEventType::PropertyRead, v, true, false);
}
void KinAnimationTracer::writePropertyValue(const std::optional<KinValue>& v) {
  record(KinAnimationEventType::PropertyWrite, v, true, false);
}
void KinAnimationTracer::updateToValue(const std::optional<KinValue>& v) {
  record(KinAnimationEventType::ToValueUpdate, v, true, false);
}
void KinAnimationTracer::updateFromValue(const std::optional<KinValue>& v) {
  record(KinAnimationEventType::FromValueUpdate, v, true, false);
}
void KinAnimationTracer::updateVelocity(const std::optional<KinValue>& v) {
  record(KinAnimationEventType::VelocityUpdate, v, true, false);
}
void KinAnimationTracer::updateBounciness(float v) {
  record(KinAnimationEventType::BouncinessUpdate, KinValue::number(v), true, false);
}
void KinAnimationTracer::updateSpeed(float v) {
  record(KinAnimationEventType::SpeedUpdate, KinValue::number(v), true, false);
}
void KinAnimationTracer::updateFriction(float v) {
  record(KinAnimationEventType::FrictionUpdate, KinValue::number(v), true, false);
}
void KinAnimationTracer::updateMass(float v) {
  record(KinAnimationEventType::MassUpdate, KinValue::number(v), true, false);
}
void KinAnimationTracer::updateTension(float v) {
  record(KinAnimationEventType::TensionUpdate, KinValue::number(v), true, false);
}
void KinAnimationTracer::didStart() { record(KinAnimationEventType::DidStart, std::nullopt, false, true); }
void KinAnimationTracer::didStop(bool finished) {
  // The finished flag is stored as the integer 1 or 0. When logging on completion, each event goes
  // on its own indented line inside parentheses, then the list is cleared so the next run starts
  // empty.
  record(KinAnimationEventType::DidStop, KinValue::integer(finished ? 1 : 0), true, true);
  if (shouldLogAndResetOnCompletion_) {
    std::string all = "(";
    for (std::size_t i = 0; i < events_.size(); ++i) all += (i ? ",\n    " : "\n    ") + events_[i]->description();
    platform::UIKitLog("events:" + all + "\n)");
    reset();
  }
}
void KinAnimationTracer::didReachToValue(const std::optional<KinValue>& v) {
  record(KinAnimationEventType::DidReachToValue, v, true, false);
}
