#include "kinetic/KinAnimation.h"

#include <cmath>
#include <cstdio>

#include "platform/quartz/CATransaction.h"

using namespace platform;

namespace {

// Implicit layer actions are on inside delegate and completion calls, though the frame runs
// with them off.
class ActionEnabler {
 public:
  ActionEnabler() : saved_(CATransaction::disableActions()) { CATransaction::setDisableActions(false); }
  ~ActionEnabler() { CATransaction::setDisableActions(saved_); }

 private:
  bool saved_;
};

std::string address(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

}  // namespace

// --- KinAnimation --------------------------------------------------------------------------------

void KinAnimation::setPaused(bool paused) {
  if (paused_ == paused) return;
  paused_ = paused;
  if (!paused) reset(false);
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

void KinAnimation::appendDescription(std::string& out, bool debug) const {
  if (!name_.empty()) out += "; name = " + name_;
  if (!removedOnCompletion_) out += "; removedOnCompletion = NO";
  if (debug) {
    if (active_) out += "; active = YES";
    if (paused_) out += "; paused = YES";
  }
  if (beginTime_ != 0) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "; beginTime = %f", beginTime_);
    out += buf;
  }
}

void KinAnimation::handleDidStart() {
  if (auto d = delegate()) {
    ActionEnabler enable;
    d->kin_animationDidStart(*this);
  }
}

void KinAnimation::delegateApply() {
  if (auto d = delegate()) {
    ActionEnabler enable;
    d->kin_animationDidApply(*this);
  }
}

void KinAnimation::reset(bool) {
  startTime_ = 0;
  lastTime_ = 0;
}

bool KinAnimation::startIfNeeded(Object& target, double t) {
  bool started = false;
  if (startTime_ == 0 && t >= beginTime_) {
    active_ = true;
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
  double dt = t - lastTime_;
  bool updated = false;
  switch (type_) {
    case KinAnimationType::Spring:
    case KinAnimationType::Decay:
    case KinAnimationType::Basic:
      updated = advance(t, dt, target);
      break;
    default:
      break;
  }
  if (!updated) return false;
  if (type_ != KinAnimationType::Basic) computeProgress();
  delegateProgress();
  lastTime_ = t;
  return true;
}

void KinAnimation::stop(bool removing, bool done) {
  if (active_) {
    if (done) delegateProgress();
    if (removing) active_ = false;
    handleDidStop(done);
  } else if (startTime_ == 0) {
    // Stopped before it ever started: it still hears of a start and a stop.
    handleDidStart();
    handleDidStop(false);
  }
  paused_ = true;
}

void KinAnimation::handleDidStop(bool finished) {
  auto self = std::static_pointer_cast<KinAnimation>(shared_from_this());
  ActionEnabler enable;
  if (auto d = delegate()) d->kin_animationDidStop(*this, finished);
  if (completionBlock_) {
    auto block = completionBlock_;
    block(*this, finished);
  }
}

// --- KinPropertyAnimation ------------------------------------------------------------------------

void KinPropertyAnimation::setProperty(std::shared_ptr<const KinAnimatableProperty> property) {
  if (property == property_) return;
  property_ = std::move(property);
  updatedDynamicsThreshold();
}

void KinPropertyAnimation::updatedDynamicsThreshold() { dynamicsThreshold_ = property_ ? property_->threshold() : 0; }

std::vector<double> KinPropertyAnimation::unbox(const KinValue& value) {
  switch (value.type) {
    case KinValueType::Int:
    case KinValueType::Float:
    case KinValueType::Point:
    case KinValueType::Size:
    case KinValueType::Rect:
    case KinValueType::Color:
      break;
    default:
      throw KinValueException("Unsuported value", "Animating " + KinValueTypeName(value.type) +
                                                      " values is not supported");
  }
  std::vector<double> v = value.components;
  if (value.type == KinValueType::Int || value.type == KinValueType::Float) {
    v.resize(1);
    v[0] = double(float(v[0]));
  }
  if (valueType_ == KinValueType::Unknown || valueCount_ == 0) {
    valueType_ = value.type;
    valueCount_ = v.size();
  } else if (v.size() != valueCount_) {
    throw KinValueException("Invalid value", Kin::vectorDescription(v) + " should be of type " +
                                                 KinValueTypeName(valueType_));
  }
  return v;
}

std::optional<KinValue> KinPropertyAnimation::boxed(const Vec& v) const {
  if (!v) return std::nullopt;
  KinValue out;
  out.type = valueType_ == KinValueType::Int ? KinValueType::Float : valueType_;
  out.components = *v;
  return out;
}

void KinPropertyAnimation::setFromValue(const KinValue& value) {
  auto v = unbox(value);
  if (from_ && *from_ == v) return;
  from_ = std::move(v);
}

void KinPropertyAnimation::setToValue(const KinValue& value) {
  auto v = unbox(value);
  if (to_ && *to_ == v) return;
  to_ = std::move(v);
  didReachToValue_ = false;
  distance_.reset();
  // Finished but still attached: go on towards the new end from where it stands.
  if (isActive() && isPaused()) {
    KinAnimation::setPaused(false);
  }
}

std::optional<KinValue> KinPropertyAnimation::currentValue() const {
  if (!current_) return std::nullopt;
  std::vector<double> c = *current_;
  if (roundingFactor_ != 0)
    for (auto& x : c) x = std::round(x * roundingFactor_) / roundingFactor_;
  return boxed(c);
}

KinPropertyAnimation::Vec KinPropertyAnimation::readObjectValue(Object& target) const {
  if (!property_ || !property_->readBlock()) return std::nullopt;
  std::size_t count = valueCount_ ? valueCount_ : property_->valueCount();
  if (count == 0) return std::nullopt;
  double values[4] = {0, 0, 0, 0};
  property_->readBlock()(target, values);
  return std::vector<double>(values, values + std::min<std::size_t>(count, 4));
}

void KinPropertyAnimation::willRun(bool started, Object& target) {
  if (valueType_ == KinValueType::Unknown && property_) {
    valueType_ = property_->valueType();
    valueCount_ = property_->valueCount();
  }
  if (!from_) from_ = readObjectValue(target);
  if (!to_) to_ = readObjectValue(target);
  if (started) {
    if (!current_ && from_) current_ = *from_;
    if (!velocity_) velocity_ = std::vector<double>(valueCount_, 0.0);
  }
  if (!distance_) {
    const Vec& start = current_ ? current_ : from_;
    if (start && to_) {
      auto d = Kin::Vector4::from(*to_) - Kin::Vector4::from(*start);
      if (d.squaredNorm() != 0) {
        std::vector<double> dist(valueCount_);
        for (std::size_t i = 0; i < valueCount_ && i < 4; ++i) dist[i] = d[i];
        distance_ = dist;
      }
    }
  }
}

void KinPropertyAnimation::computeProgress() {
  if (!current_ || !from_ || !to_) return;
  auto c = Kin::Vector4::from(*current_), f = Kin::Vector4::from(*from_), t = Kin::Vector4::from(*to_);
  double d2 = (t - f).squaredNorm();
  if (d2 == 0) {
    progress_ = 1;
    return;
  }
  double cf = (c - f).squaredNorm(), ct = (c - t).squaredNorm();
  progress_ = cf <= ct ? 1 - std::sqrt(ct / d2) : std::sqrt(cf / d2);
}

void KinPropertyAnimation::delegateProgress() {
  if (valueCount_ == 0 || !current_ || !to_ || didReachToValue_) return;
  auto d = Kin::Vector4::from(*to_) - Kin::Vector4::from(*current_);
  bool reached = d.squaredNorm() == 0;
  if (!reached && distance_) {
    auto dist = Kin::Vector4::from(*distance_);
    reached = true;
    for (int i = 0; i < 4; ++i)
      if (!((d[i] < 0 && dist[i] > 0) || (d[i] > 0 && dist[i] < 0) || (d[i] == 0 && dist[i] == 0))) reached = false;
  }
  if (!reached) return;
  didReachToValue_ = true;
  if (auto del = delegate()) del->kin_animationDidReachToValue(*this);
}

bool KinPropertyAnimation::advanceProgress(double p) {
  if (p == progress_) return false;
  progress_ = p;
  if (!to_) return false;
  if (p == 1) {
    current_ = *to_;
  } else if (from_) {
    std::vector<double> c(valueCount_);
    for (std::size_t i = 0; i < valueCount_; ++i) c[i] = (*from_)[i] + ((*to_)[i] - (*from_)[i]) * p;
    current_ = c;
  }
  clampCurrentValue();
  delegateProgress();
  return true;
}

bool KinPropertyAnimation::finishProgress() { return advanceProgress(1.0); }

void KinPropertyAnimation::clampCurrentValue() {
  if (clampMode_ == kClampNone || !current_ || !from_ || !to_) return;
  for (std::size_t i = 0; i < current_->size(); ++i) {
    double f = (*from_)[i], t = (*to_)[i];
    double& c = (*current_)[i];
    if (clampMode_ & kClampStart) c = t > f ? std::max(c, f) : std::min(c, f);
    if (clampMode_ & kClampEnd) c = t > f ? std::min(c, t) : std::max(c, t);
  }
}

void KinPropertyAnimation::reset(bool all) {
  KinAnimation::reset(all);
  if (all) {
    current_.reset();
    previous_.reset();
    previous2_.reset();
  }
  progress_ = 0;
  didReachToValue_ = false;
  distance_.reset();
}

bool KinPropertyAnimation::isDone() const { return valueCount_ == 0 && startTime_ != 0; }

void KinPropertyAnimation::applyToTarget(Object& target) {
  if (!active_ || isPaused() || !current_ || current_->empty() || !property_ || !property_->writeBlock()) return;
  double values[4] = {0, 0, 0, 0};
  if (additive_) {
    if (!property_->readBlock()) return;
    property_->readBlock()(target, values);
    for (std::size_t i = 0; i < current_->size() && i < 4; ++i)
      values[i] += previous_ ? (*current_)[i] - (*previous_)[i] : (*current_)[i];
  } else {
    for (std::size_t i = 0; i < current_->size() && i < 4; ++i) values[i] = (*current_)[i];
  }
  previous2_ = previous_;
  previous_ = current_;
  property_->writeBlock()(target, values);
}

void KinPropertyAnimation::appendDescription(std::string& out, bool) const {
  out += "; from = " + (from_ ? Kin::vectorDescription(*from_) : std::string("null"));
  out += "; to = " + (to_ ? Kin::vectorDescription(*to_) : std::string("null"));
  if (active_ && current_) out += "; currentValue = " + Kin::vectorDescription(*current_);
  if (velocity_ && Kin::Vector4::from(*velocity_).squaredNorm() != 0)
    out += "; velocity = " + Kin::vectorDescription(*velocity_);
  if (!removedOnCompletion()) out += "; removedOnCompletion = NO";
  if (active_) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "; progress = %f", progress_);
    out += buf;
  }
}
