/*
 * Drives one animation's life from start to stop and reports each step to its delegate, completion
 * block and tracer. KinAnimation holds start, last and begin times, the paused and active flags
 * and a key-value store; startIfNeeded begins a run on the first frame at or after beginTime,
 * advanceTime steps it, and stop ends or pauses it. KinPropertyAnimation adds from, to, current,
 * velocity and distance vectors of up to four doubles, unboxed from KinValue, and reads and writes
 * them on a target through a KinAnimatableProperty. willRun fills missing ends from the target,
 * delegateProgress fires progress markers and the reached-end callback, and applyToTarget writes
 * the current value. Every delegate and completion call runs with implicit layer actions switched
 * on by ActionEnabler.
 */
#include "kinetic/KinAnimation.h"

#include <cmath>
#include <cstdio>

#include "kinetic/KinAnimationTracer.h"
#include "platform/quartz/CATransaction.h"

using namespace platform;

namespace kinetic {

// Implicit layer actions are on inside delegate and completion calls, though the frame runs
// with them off.
class ActionEnabler {
 public:
  // The disable flag is saved and actions are turned on; the destructor restores the saved flag,
  // so nested enablers unwind in reverse order.
  ActionEnabler() : saved_(CATransaction::disableActions()) { CATransaction::setDisableActions(false); }
  ~ActionEnabler() { CATransaction::setDisableActions(saved_); }
  // Copying is deleted so each saved flag is restored exactly once.
  ActionEnabler(const ActionEnabler&) = delete;
  ActionEnabler& operator=(const ActionEnabler&) = delete;

 private:
  bool saved_;
};

}  // namespace kinetic

namespace {

std::string address(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// The format must hold exactly one double conversion; output longer than 63 characters is cut off.
std::string formatDouble(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

}  // namespace

// --- KinAnimation --------------------------------------------------------------------------------

void KinAnimation::setPaused(bool paused) {
  // Setting the state it already has does nothing, so unpausing twice resets only once.
  if (paused_ == paused) return;
  paused_ = paused;
  // Unpausing clears the start and last times, so the next startIfNeeded treats the animation as
  // new, starting at the first frame at or after beginTime.
  if (!paused) reset(false);
}

const std::shared_ptr<KinAnimationTracer>& KinAnimation::tracer() {
  // Made on first request and kept; it is built from shared_from_this, so the animation must
  // already be owned by a std::shared_ptr.
  if (!tracer_)
    tracer_ = std::make_shared<KinAnimationTracer>(std::static_pointer_cast<KinAnimation>(shared_from_this()));
  return tracer_;
}

void KinAnimation::setValueForKey(const std::string& key, Value value) {
  // A null Value erases the key, so a removed key and one never set both read back as a default
  // Value.
  if (value.isNull()) dict_.erase(key);
  else dict_[key] = std::move(value);
}

Value KinAnimation::valueForKey(const std::string& key) const {
  auto it = dict_.find(key);
  return it == dict_.end() ? Value() : it->second;
}

std::string KinAnimation::description() const {
  std::string out = "<" + className() + ":" + address(this);
  appendDescription(out, false);
  return out + ">";
}

std::string KinAnimation::debugDescription() const {
  std::string out = "<" + className() + ":" + address(this);
  appendDescription(out, true);
  return out + ">";
}

// For example, name "fade" with beginTime 2 appends "; name = fade; beginTime = 2.000000"; a zero
// beginTime and the default flags add nothing.
void KinAnimation::appendDescription(std::string& out, bool debug) const {
  if (!name_.empty()) out += "; name = " + name_;
  if (!removedOnCompletion_) out += "; removedOnCompletion = NO";
  if (debug) {
    if (active_) out += "; active = YES";
    if (paused_) out += "; paused = YES";
  }
  if (beginTime_ != 0) out += formatDouble("; beginTime = %f", beginTime_);
  for (const auto& [key, value] : dict_) out += "; " + key + " = " + value.description();
}

// The delegate hears first, with actions on; the tracer is told afterwards, outside the enabler.
void KinAnimation::handleDidStart() {
  if (auto d = delegate()) {
    kinetic::ActionEnabler enable;
    d->kin_animationDidStart(*this);
  }
  if (auto* t = activeTracer()) t->didStart();
}

void KinAnimation::delegateApply() {
  if (auto d = delegate()) {
    kinetic::ActionEnabler enable;
    d->kin_animationDidApply(*this);
  }
}

// The flag is ignored here; a start time of zero is what marks the animation as not yet started.
void KinAnimation::reset(bool) {
  startTime_ = 0;
  lastTime_ = 0;
}

// Starts on the first call where the start time is still zero and t has reached beginTime: with
// beginTime 1.5, a frame at 1.0 changes nothing and a frame at 1.6 sets both start and last time
// to 1.6. willRun runs on every call while active and unpaused, and the delegate hears of the
// start only after it, so the from and to values are already filled by then.
bool KinAnimation::startIfNeeded(Object& target, double t) {
  bool started = false;
  if (startTime_ == 0 && t >= beginTime_) {
    active_ = true;
    // A paused animation that starts here is unpaused and reset before the times are set.
    if (paused_) {
      paused_ = false;
      reset(false);
    }
    startTime_ = lastTime_ = t;
    started = true;
  }
  if (active_ && !paused_) willRun(started, target);
  if (started) handleDidStart();
  return started;
}

bool KinAnimation::advanceTime(double t, Object& target) {
  // lastTime_ moves only when a step reports an update, so frames without one add to the next dt:
  // last 1.0, no update at 1.016, then a frame at 1.033 gives a dt of 0.033.
  double dt = t - lastTime_;
  bool updated = false;
  switch (type_) {
    case KinAnimationType::Spring:
    case KinAnimationType::Decay:
    case KinAnimationType::Basic: updated = advance(t, dt, target); break;
    // A custom step always counts as updated; customAdvance returning false marks it finished.
    case KinAnimationType::Custom:
      customFinished_ = !customAdvance(target, t, dt);
      updated = true;
      break;
  }
  if (!updated) return false;
  // Basic animations set progress themselves through advanceProgress; the other kinds derive it
  // from their position between from and to.
  if (type_ != KinAnimationType::Basic) computeProgress();
  delegateProgress();
  lastTime_ = t;
  return true;
}

// Active: the final progress is reported if done, the animation is deactivated only when removing,
// and then the stop is announced. Started but no longer active: it only pauses, with no callbacks.
// Never started: it hears a start and an unfinished stop. Every path leaves it paused.
void KinAnimation::stop(bool removing, bool done) {
  if (active_) {
    if (done) delegateProgress();
    if (removing) active_ = false;
    handleDidStop(done);
  } else if (startTime_ != 0) {
    paused_ = true;
    return;
  } else {
    // Stopped before it ever started: it still hears of a start and a stop.
    handleDidStart();
    handleDidStop(false);
  }
  paused_ = true;
}

void KinAnimation::handleDidStop(bool finished) {
  // The delegate or the block may drop the last other reference to this animation.
  auto self = shared_from_this();
  if (auto d = delegate()) {
    kinetic::ActionEnabler enable;
    d->kin_animationDidStop(*this, finished);
  }
  if (completionBlock_) {
    // The block is copied before the call so it stays alive even if it clears or replaces
    // completionBlock_ while it runs.
    auto block = completionBlock_;
    kinetic::ActionEnabler enable;
    block(*this, finished);
  }
  if (auto* t = activeTracer()) t->didStop(finished);
}

// --- KinPropertyAnimation ------------------------------------------------------------------------

void KinPropertyAnimation::setProperty(std::shared_ptr<const KinAnimatableProperty> property) {
  // A pointer comparison: the same shared property object does nothing.
  if (property == property_) return;
  property_ = std::move(property);
  // The threshold is copied from the property, or set to 0 when the property is null.
  updatedDynamicsThreshold();
}

void KinPropertyAnimation::updatedDynamicsThreshold() { dynamicsThreshold_ = property_ ? property_->threshold() : 0; }

// Each type has a fixed component count: Int and Float take 1, Point and Size 2, Rect and Color 4.
// Missing components become 0 and extra ones are dropped, so a Point with components {3} unboxes
// to {3, 0}.
KinPropertyAnimation::Vec KinPropertyAnimation::unbox(const KinValue& value, bool check) {
  switch (value.type) {
    case KinValueType::Int:
    case KinValueType::Float:
    case KinValueType::Point:
    case KinValueType::Size:
    case KinValueType::Rect:
    case KinValueType::Color: break;
    default:
      throw KinValueException("Unsuported value",
                              "Animating " + KinValueTypeName(value.type) + " values is not supported");
  }
  std::size_t count = 1;
  if (value.type == KinValueType::Point || value.type == KinValueType::Size) count = 2;
  if (value.type == KinValueType::Rect || value.type == KinValueType::Color) count = 4;
  std::vector<double> v(count, 0.0);
  for (std::size_t i = 0; i < count && i < value.components.size(); ++i) v[i] = value.components[i];
  // For example, 0.1 is stored as 0.100000001490116.
  if (count == 1) v[0] = double(float(v[0]));  // numbers are read in single precision
  // The first value fixes the type and count; later values are checked only by count, so a Size
  // passes where a Point was set. With check off a mismatch passes too, and the stored type is
  // kept.
  if (valueType_ == KinValueType::Unknown || valueCount_ == 0) {
    valueType_ = value.type;
    valueCount_ = count;
  } else if (check && count != valueCount_) {
    throw KinValueException("Invalid value",
                            value.description() + " should be of type " + KinValueTypeName(valueType_));
  }
  return v;
}

KinPropertyAnimation::Vec KinPropertyAnimation::unbox(const std::optional<KinValue>& value, bool check) {
  if (value) return unbox(*value, check);
  // A missing value clears the count, so the next value sets the type afresh; until then
  // readObjectValue reads nothing and isDone is true for non-custom animations.
  valueCount_ = 0;
  return std::nullopt;
}

// Int and Float box only the first component, the vector types copy every component, and any other
// stored type yields no value.
std::optional<KinValue> KinPropertyAnimation::boxed(const Vec& v) const {
  if (!v) return std::nullopt;
  KinValue out;
  switch (valueType_) {
    case KinValueType::Int:
    case KinValueType::Float: return KinValue{valueType_, {v->empty() ? 0.0 : (*v)[0]}};
    case KinValueType::Point:
    case KinValueType::Size:
    case KinValueType::Rect:
    case KinValueType::Color:
      out.type = valueType_;
      out.components = *v;
      return out;
    default: return std::nullopt;
  }
}

void KinPropertyAnimation::setFromValue(const std::optional<KinValue>& value) {
  auto v = unbox(value);
  // An equal vector does nothing, so the tracer hears only of real changes.
  if (from_ == v) return;
  from_ = std::move(v);
  if (auto* t = activeTracer()) t->updateFromValue(value);
}

void KinPropertyAnimation::setToValue(const std::optional<KinValue>& value) {
  auto v = unbox(value);
  if (to_ == v) return;
  to_ = std::move(v);
  if (auto* t = activeTracer()) t->updateToValue(value);
  // A new end value clears the reached flag and the distance, so reaching it is reported again and
  // willRun measures the distance from wherever the value stands now.
  didReachToValue_ = false;
  distance_.reset();
  resumeIfFinished();
}

void KinPropertyAnimation::resumeIfFinished() {
  // Finished but still attached: go on from where it stands (the current value is kept).
  if (isActive() && isPaused()) setPaused(false);
}

std::optional<KinValue> KinPropertyAnimation::currentValue() const {
  if (!current_) return std::nullopt;
  std::vector<double> c = *current_;
  // Rounding applies only to the returned copy; the stored value stays unrounded. With factor 2,
  // 1.3 becomes round(2.6) / 2 = 1.5.
  if (roundingFactor_ != 0)
    for (auto& x : c) x = std::round(x * roundingFactor_) / roundingFactor_;
  return boxed(c);
}

void KinPropertyAnimation::setProgressMarkers(std::vector<double> markers) {
  progressMarkers_ = std::move(markers);
  markers_.clear();
  // Markers are kept in single precision, like numbers, and the index restarts so every marker can
  // fire again; they are checked in the order given, so a marker listed after a larger one waits
  // until that one passes.
  for (double m : progressMarkers_) markers_.push_back(Marker{double(float(m)), false});
  nextMarker_ = 0;
}

KinPropertyAnimation::Vec KinPropertyAnimation::readObjectValue(Object& target) {
  // Nothing is read without a property that has a read block, or before a value has set the count.
  if (!property_ || !property_->readBlock() || valueCount_ == 0) return std::nullopt;
  double values[4] = {0, 0, 0, 0};
  property_->readBlock()(target, values);
  // Only the first valueCount_ slots are kept, for example two for a Point.
  Vec v = std::vector<double>(values, values + std::min<std::size_t>(valueCount_, 4));
  if (auto* t = activeTracer()) t->readPropertyValue(boxed(v));
  return v;
}

void KinPropertyAnimation::willRun(bool started, Object& target) {
  // A missing from value is the target's current value; a missing to value is left to
  // computeToValueForRun first and is otherwise read from the target as well, which makes from
  // equal to to.
  if (!from_) from_ = readObjectValue(target);
  if (!to_) {
    computeToValueForRun();
    if (!to_) to_ = readObjectValue(target);
  }
  if (started) {
    // On the first frame current starts at from, or at zeros when from is still missing, and
    // velocity starts at zero unless it was already set.
    if (!current_) current_ = from_ ? *from_ : std::vector<double>(valueCount_, 0.0);
    if (!velocity_) velocity_ = std::vector<double>(valueCount_, 0.0);
  }
  // The distance is recorded once per run, from current (or from) to to; a zero distance stays
  // unset, and delegateProgress then counts only an exact match as reaching the end.
  if (!distance_) {
    const Vec& start = current_ ? current_ : from_;
    if (start && to_) {
      auto d = kinetic::Vector4::from(*to_) - kinetic::Vector4::from(*start);
      if (d.squaredNorm() != 0) {
        std::vector<double> dist(valueCount_, 0.0);
        for (std::size_t i = 0; i < valueCount_ && i < 4; ++i) dist[i] = d[i];
        distance_ = std::move(dist);
      }
    }
  }
}

// Progress is measured along from to to and can leave 0 to 1: with from 0 and to 10, current 3
// gives 1 − 7/10 = 0.3, current 12 gives √(144/100) = 1.2, and current −2 gives 1 − 12/10 = −0.2.
void KinPropertyAnimation::computeProgress() {
  auto c = kinetic::Vector4::from(current_ ? *current_ : std::vector<double>{});
  auto f = kinetic::Vector4::from(from_ ? *from_ : std::vector<double>{});
  auto t = kinetic::Vector4::from(to_ ? *to_ : std::vector<double>{});
  double d2 = (t - f).squaredNorm();
  // Equal from and to values count as complete.
  if (d2 == 0) {
    progress_ = 1;
    return;
  }
  double cf = (c - f).squaredNorm(), ct = (c - t).squaredNorm();
  progress_ = cf <= ct ? 1 - std::sqrt(ct / d2) : std::sqrt(cf / d2);
}

void KinPropertyAnimation::delegateProgress() {
  if (valueCount_ == 0) return;
  auto del = delegate();
  if (del && !markers_.empty()) {
    // Markers fire while their progress is at or below the current progress. The index only moves
    // forward, so a progress that falls back does not fire them again until reset. With no
    // delegate the index stays put, and markers crossed meanwhile fire once a delegate is set.
    while (nextMarker_ < markers_.size() && markers_[nextMarker_].progress <= progress_) {
      Marker& m = markers_[nextMarker_];
      if (!m.reached) {
        m.reached = true;
        kinetic::ActionEnabler enable;
        del->kin_animation(*this, m.progress);
      }
      ++nextMarker_;
    }
  }
  if (didReachToValue_) return;
  auto d = kinetic::Vector4::from(to_ ? *to_ : std::vector<double>{}) -
           kinetic::Vector4::from(current_ ? *current_ : std::vector<double>{});
  bool reached = d.squaredNorm() == 0;
  if (!reached && distance_) {
    // Past the end value on every axis: each remaining difference has the opposite sign of the
    // whole distance.
    auto dist = kinetic::Vector4::from(*distance_);
    reached = true;
    for (int i = 0; i < 4; ++i) {
      bool opposite = (d[i] < 0 && dist[i] > 0) || (d[i] > 0 && dist[i] < 0);
      // Axes where both values are zero, including the unused slots past the count, don't block.
      // With distance {10, 0}, remaining {−0.5, 0} counts as reached and {0.5, 0} does not; with
      // distance {10, 10}, remaining {0, −1} does not either.
      bool unused = d[i] == 0 && dist[i] == 0;
      if (!opposite && !unused) reached = false;
    }
  }
  if (reached) handleDidReachToValue();
}

void KinPropertyAnimation::handleDidReachToValue() {
  // The flag is set before the callbacks so the end is reported once per run; reset and setToValue
  // clear it.
  didReachToValue_ = true;
  if (auto del = delegate()) {
    kinetic::ActionEnabler enable;
    del->kin_animationDidReachToValue(*this);
  }
  if (auto* t = activeTracer()) t->didReachToValue(boxed(current_));
}

bool KinPropertyAnimation::advanceProgress(double p) {
  // Repeating the same progress does nothing and returns false, so no delegate or marker work
  // happens.
  if (p == progress_) return false;
  progress_ = p;
  // At exactly 1, current becomes to itself with no blending error; otherwise it is a linear
  // blend, so from 2, to 6 and p 0.25 give 3. Without both ends, current is left as it was.
  if (p == 1 && to_) {
    current_ = *to_;
  } else if (from_ && to_) {
    std::vector<double> c(valueCount_, 0.0);
    for (std::size_t i = 0; i < valueCount_ && i < from_->size() && i < to_->size(); ++i)
      c[i] = (*from_)[i] + ((*to_)[i] - (*from_)[i]) * p;
    current_ = std::move(c);
  }
  clampCurrentValue();
  delegateProgress();
  return true;
}

bool KinPropertyAnimation::finishProgress() { return advanceProgress(1.0); }

// Start clamping keeps each component from going back past from, and end clamping keeps it from
// passing to, in whichever direction that axis moves: from 0 to 10, a current of 12 becomes 10;
// from 10 to 0, a current of −1 becomes 0.
void KinPropertyAnimation::clampCurrentValue(unsigned mode) {
  if (mode == kClampNone || !current_ || !from_ || !to_) return;
  for (std::size_t i = 0; i < current_->size() && i < from_->size() && i < to_->size(); ++i) {
    double f = (*from_)[i], t = (*to_)[i];
    double& c = (*current_)[i];
    if (mode & kClampStart) c = t > f ? std::max(c, f) : std::min(c, f);
    if (mode & kClampEnd) c = t > f ? std::min(c, t) : std::max(c, t);
  }
}

// reset(false) keeps the current value and the write history so a resumed run goes on from where
// it stands; reset(true) drops them too. Both clear the progress, the markers, the reached flag
// and the distance.
void KinPropertyAnimation::reset(bool all) {
  KinAnimation::reset(all);
  if (all) {
    current_.reset();
    previous_.reset();
    previous2_.reset();
  }
  progress_ = 0;
  for (auto& m : markers_) m.reached = false;
  nextMarker_ = 0;
  didReachToValue_ = false;
  distance_.reset();
}

bool KinPropertyAnimation::isDone() const {
  if (type() == KinAnimationType::Custom) return KinAnimation::isDone();
  return valueCount_ == 0;
}

void KinPropertyAnimation::applyToTarget(Object& target) {
  // Writes nothing unless the animation is active and unpaused and holds a value, and the property
  // has a write block.
  if (!active_ || isPaused() || !current_ || current_->empty() || !property_ || !property_->writeBlock()) return;
  double values[4] = {0, 0, 0, 0};
  std::size_t n = std::min<std::size_t>(current_->size(), 4);
  // Additive mode adds only the change since the last write to what the target holds now: target
  // 5, previous 2 and current 3 write 6. On the first write, with no previous value, the whole
  // current value is added.
  if (additive_) {
    if (!property_->readBlock()) return;
    property_->readBlock()(target, values);
    for (std::size_t i = 0; i < n; ++i)
      values[i] += previous_ && i < previous_->size() ? (*current_)[i] - (*previous_)[i] : (*current_)[i];
  } else {
    for (std::size_t i = 0; i < n; ++i) values[i] = (*current_)[i];
  }
  // Shift the history without allocating: the oldest buffer takes the new value.
  std::swap(previous2_, previous_);
  // After the swap, previous2_ holds the value written last time and previous_ takes a copy of
  // current.
  if (previous_) previous_->assign(current_->begin(), current_->end());
  else previous_ = current_;
  property_->writeBlock()(target, values);
  if (auto* t = activeTracer()) t->writePropertyValue(boxed(current_));
}

// This replaces the base text rather than extending it, so the name, beginTime and stored keys are
// not shown, and the debug flag is ignored.
void KinPropertyAnimation::appendDescription(std::string& out, bool) const {
  out += "; from = " + (from_ ? kinetic::vectorDescription(*from_) : std::string("null"));
  out += "; to = " + (to_ ? kinetic::vectorDescription(*to_) : std::string("null"));
  if (active_ && current_) out += "; currentValue = " + kinetic::vectorDescription(*current_);
  // Velocity is shown only when it is nonzero.
  if (velocity_ && kinetic::Vector4::from(*velocity_).squaredNorm() != 0)
    out += "; velocity = " + kinetic::vectorDescription(*velocity_);
  if (!removedOnCompletion()) out += "; removedOnCompletion = NO";
  if (!progressMarkers_.empty()) {
    std::string list;
    for (std::size_t i = 0; i < progressMarkers_.size(); ++i)
      list += (i ? ", " : "") + formatDouble("%g", progressMarkers_[i]);
    out += "; progressMarkers = [" + list + "]";
  }
  // Progress is shown only while the animation is active.
  if (active_) out += formatDouble("; progress = %f", progress_);
}
