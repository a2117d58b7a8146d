/*
 * Evaluates layer animations by turning a time since an animation's start into a value written
 * onto a CALayerState. progressAt maps that time to progress within one iteration, handling speed,
 * repeats, autoreversing, timeOffset and fill. easedProgress bends that progress through the
 * timing function, whose cubic Bezier valueAt solves for the curve's y. Each subclass's apply then
 * picks a value (basic: from/to/by; keyframe: values or a path; group: its members at group-local
 * time), and write stores it, adding onto the state's value when additive. runActionForKey
 * installs a copy, so the layer's animation is separate from the stored action.
 */
#include "platform/quartz/CAAnimation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/foundation/Clock.h"
#include "platform/quartz/KeyPaths.h"

namespace platform {

double CACurrentMediaTime() { return Clock::current()->monotonic(); }

// ---- timing functions ----

CAMediaTimingFunction::CAMediaTimingFunction(double c1x, double c1y, double c2x, double c2y)
    : c1x_(std::clamp(c1x, 0.0, 1.0)), c1y_(c1y), c2x_(std::clamp(c2x, 0.0, 1.0)), c2y_(c2y) {}

// Names must match exactly. Any other name, including kCAMediaTimingFunctionDefault, gets the
// default curve (0.25, 0.1, 0.25, 1.0).
std::shared_ptr<CAMediaTimingFunction> CAMediaTimingFunction::functionWithName(const std::string& name) {
  if (name == kCAMediaTimingFunctionLinear) return std::make_shared<CAMediaTimingFunction>(0.0, 0.0, 1.0, 1.0);
  if (name == kCAMediaTimingFunctionEaseIn) return std::make_shared<CAMediaTimingFunction>(0.42, 0.0, 1.0, 1.0);
  if (name == kCAMediaTimingFunctionEaseOut) return std::make_shared<CAMediaTimingFunction>(0.0, 0.0, 0.58, 1.0);
  if (name == kCAMediaTimingFunctionEaseInEaseOut) return std::make_shared<CAMediaTimingFunction>(0.42, 0.0, 0.58, 1.0);
  return std::make_shared<CAMediaTimingFunction>(0.25, 0.1, 0.25, 1.0);
}

// The constructor clamps only the x control values into 0...1. For example, (1.5, 2, 0.5, -1)
// becomes (1, 2, 0.5, -1), so y may overshoot while x(t) stays increasing for valueAt.
std::shared_ptr<CAMediaTimingFunction> CAMediaTimingFunction::functionWithControlPoints(double c1x, double c1y,
                                                                                        double c2x, double c2y) {
  return std::make_shared<CAMediaTimingFunction>(c1x, c1y, c2x, c2y);
}

// Any index outside 0...3 answers (0, 0), the same as index 0.
CGPoint CAMediaTimingFunction::controlPointAtIndex(int index) const {
  switch (index) {
    case 0: return {0, 0};
    case 1: return {c1x_, c1y_};
    case 2: return {c2x_, c2y_};
    case 3: return {1, 1};
    default: return {0, 0};
  }
}

// Solves x(t) = x for the curve parameter t, then returns y(t). Up to 8 Newton steps start from t
// = x. If they stall or leave 0...1, bisection over 0...1 finds t instead. Example for the linear
// curve (0,0,1,1): x(t) = 3t² − 2t³, so at x = 0.5 the first step already has error 0, giving y =
// 0.5.
double CAMediaTimingFunction::valueAt(double x) const {
  // Written as !(x > 0) so that NaN, zero and negatives all give 0.
  if (!(x > 0)) return 0;
  if (x >= 1) return 1;
  // One coordinate of the cubic whose end values are fixed at 0 and 1, with a and b the two
  // control values.
  auto bez = [](double t, double a, double b) {
    double u = 1 - t;
    return 3 * u * u * t * a + 3 * u * t * t * b + t * t * t;
  };
  // The derivative of bez with respect to t, used as the Newton slope.
  auto dbez = [](double t, double a, double b) {
    double u = 1 - t;
    return 3 * u * u * a + 6 * u * t * (b - a) + 3 * t * t * (1 - b);
  };
  // x(t) is monotonic because the control x values are within 0...1.
  double t = x;
  for (int i = 0; i < 8; ++i) {
    double err = bez(t, c1x_, c2x_) - x;
    if (std::fabs(err) < 1e-12) return bez(t, c1y_, c2y_);
    double d = dbez(t, c1x_, c2x_);
    // A near-flat slope would throw t far off, so the bisection takes over.
    if (std::fabs(d) < 1e-9) break;
    t -= err / d;
    if (t < 0 || t > 1) break;
  }
  double lo = 0, hi = 1;
  t = x;
  // Because x(t) increases with t, a value below x means the answer lies above t. The first probe
  // is at t = x, and later ones are at midpoints.
  for (int i = 0; i < 100; ++i) {
    double v = bez(t, c1x_, c2x_);
    if (std::fabs(v - x) < 1e-12) break;
    if (v < x) lo = t;
    else hi = t;
    t = (lo + hi) / 2;
  }
  return bez(t, c1y_, c2y_);
}

// ---- values ----

double CAValue::number() const {
  // A bool counts as 1 or 0. Every other kind reads as 0.
  if (auto d = get<double>()) return *d;
  if (auto b = get<bool>()) return *b ? 1 : 0;
  return 0;
}
// A value of another kind gives the zero value here, or the identity for a transform, rather than
// failing.
CGPoint CAValue::point() const { return is<CGPoint>() ? *get<CGPoint>() : CGPoint{}; }
CGSize CAValue::size() const { return is<CGSize>() ? *get<CGSize>() : CGSize{}; }
CGRect CAValue::rect() const { return is<CGRect>() ? *get<CGRect>() : CGRect{}; }
CATransform3D CAValue::transform() const { return is<CATransform3D>() ? *get<CATransform3D>() : CATransform3DIdentity; }
std::optional<CGColor> CAValue::color() const {
  if (auto c = get<CGColor>()) return *c;
  return std::nullopt;
}
std::optional<CGPath> CAValue::path() const {
  if (auto p = get<CGPath>()) return *p;
  return std::nullopt;
}
std::shared_ptr<CGImage> CAValue::image() const {
  if (auto p = get<std::shared_ptr<CGImage>>()) return *p;
  return nullptr;
}

CAValue CAValueInterpolate(const CAValue& a, const CAValue& b, double f) {
  auto lerp = [f](double x, double y) { return x + (y - x) * f; };
  if (a.isNumber() && b.isNumber()) {
    // Two bools do not blend; they switch to b once f reaches 1. A bool paired with a double
    // blends as a number, with the bool as 1 or 0.
    if (a.is<bool>() && b.is<bool>()) return f < 1 ? a : b;
    return lerp(a.number(), b.number());
  }
  if (a.is<CGPoint>() && b.is<CGPoint>())
    return CGPoint{lerp(a.point().x, b.point().x), lerp(a.point().y, b.point().y)};
  if (a.is<CGSize>() && b.is<CGSize>())
    return CGSize{lerp(a.size().width, b.size().width), lerp(a.size().height, b.size().height)};
  if (a.is<CGRect>() && b.is<CGRect>()) {
    CGRect x = a.rect(), y = b.rect();
    return CGRectMake(lerp(x.origin.x, y.origin.x), lerp(x.origin.y, y.origin.y), lerp(x.size.width, y.size.width),
                      lerp(x.size.height, y.size.height));
  }
  if (a.is<CATransform3D>() && b.is<CATransform3D>()) return CATransform3DInterpolate(a.transform(), b.transform(), f);
  // A missing colour blends as clear.
  if ((a.is<CGColor>() || a.isNull()) && (b.is<CGColor>() || b.isNull()) && !(a.isNull() && b.isNull())) {
    CGColor x = a.color().value_or(CGColor{0, 0, 0, 0}), y = b.color().value_or(CGColor{0, 0, 0, 0});
    if (a.isNull()) x = CGColor{y.red, y.green, y.blue, 0};
    if (b.isNull()) y = CGColor{x.red, x.green, x.blue, 0};
    return CGColor{lerp(x.red, y.red), lerp(x.green, y.green), lerp(x.blue, y.blue), lerp(x.alpha, y.alpha)};
  }
  // Arrays of unequal length are not blended and fall through to the final switch.
  if (a.is<std::vector<double>>() && b.is<std::vector<double>>()) {
    const auto& x = *a.get<std::vector<double>>();
    const auto& y = *b.get<std::vector<double>>();
    if (x.size() == y.size()) {
      std::vector<double> r(x.size());
      for (std::size_t i = 0; i < x.size(); ++i) r[i] = lerp(x[i], y[i]);
      return r;
    }
  }
  if (a.is<std::vector<CGColor>>() && b.is<std::vector<CGColor>>()) {
    const auto& x = *a.get<std::vector<CGColor>>();
    const auto& y = *b.get<std::vector<CGColor>>();
    if (x.size() == y.size()) {
      std::vector<CGColor> r(x.size());
      for (std::size_t i = 0; i < x.size(); ++i)
        r[i] = CGColor{lerp(x[i].red, y[i].red), lerp(x[i].green, y[i].green), lerp(x[i].blue, y[i].blue),
                       lerp(x[i].alpha, y[i].alpha)};
      return r;
    }
  }
  // Mismatched or unblendable kinds hold a until f reaches 1. A negative f, as from the
  // to-minus-by case, keeps a.
  return f < 1 ? a : b;
}

CAValue CAValueAdd(const CAValue& a, const CAValue& b) {
  if (a.isNumber() && b.isNumber()) return a.number() + b.number();
  if (a.is<CGPoint>() && b.is<CGPoint>()) return CGPoint{a.point().x + b.point().x, a.point().y + b.point().y};
  if (a.is<CGSize>() && b.is<CGSize>())
    return CGSize{a.size().width + b.size().width, a.size().height + b.size().height};
  if (a.is<CGRect>() && b.is<CGRect>()) {
    CGRect x = a.rect(), y = b.rect();
    return CGRectMake(x.origin.x + y.origin.x, x.origin.y + y.origin.y, x.size.width + y.size.width,
                      x.size.height + y.size.height);
  }
  // The arguments go in as (b, a). Keep this order, since matrix concatenation is not commutative.
  if (a.is<CATransform3D>() && b.is<CATransform3D>()) return CATransform3DConcat(b.transform(), a.transform());
  // Components are summed without clamping, so alpha can exceed 1.
  if (a.is<CGColor>() && b.is<CGColor>()) {
    CGColor x = *a.color(), y = *b.color();
    return CGColor{x.red + y.red, x.green + y.green, x.blue + y.blue, x.alpha + y.alpha};
  }
  // For kinds that do not add, b replaces a, unless b is null, in which case a is kept.
  return b.isNull() ? a : b;
}

// Each case returns the Euclidean distance over the value's components. Paced key frames use it to
// weight each step.
double CAValueDistance(const CAValue& a, const CAValue& b) {
  if (a.isNumber() && b.isNumber()) return std::fabs(a.number() - b.number());
  if (a.is<CGPoint>() && b.is<CGPoint>()) return std::hypot(a.point().x - b.point().x, a.point().y - b.point().y);
  if (a.is<CGSize>() && b.is<CGSize>())
    return std::hypot(a.size().width - b.size().width, a.size().height - b.size().height);
  if (a.is<CGRect>() && b.is<CGRect>()) {
    CGRect x = a.rect(), y = b.rect();
    return std::sqrt(std::pow(x.origin.x - y.origin.x, 2) + std::pow(x.origin.y - y.origin.y, 2) +
                     std::pow(x.size.width - y.size.width, 2) + std::pow(x.size.height - y.size.height, 2));
  }
  if (a.is<CATransform3D>() && b.is<CATransform3D>()) {
    double s = 0;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) s += std::pow(a.transform().at(i, j) - b.transform().at(i, j), 2);
    return std::sqrt(s);
  }
  if (a.is<CGColor>() && b.is<CGColor>()) {
    CGColor x = *a.color(), y = *b.color();
    return std::sqrt(std::pow(x.red - y.red, 2) + std::pow(x.green - y.green, 2) + std::pow(x.blue - y.blue, 2) +
                     std::pow(x.alpha - y.alpha, 2));
  }
  // Kinds without a measure count as 0 when equal and 1 otherwise, so each differing step weighs
  // the same.
  return a == b ? 0 : 1;
}

// ---- CAAnimation ----

std::shared_ptr<CAAnimation> CAAnimation::animation() { return std::make_shared<CAAnimation>(); }

// A linear search in insertion order. A missing key answers an empty Value.
Value CAAnimation::valueForKey(const std::string& key) const {
  for (const auto& [k, v] : values_)
    if (k == key) return v;
  return {};
}

// An existing key is overwritten in place, so each key appears once.
void CAAnimation::setValueForKey(Value value, const std::string& key) {
  for (auto& [k, v] : values_)
    if (k == key) {
      v = std::move(value);
      return;
    }
  values_.emplace_back(key, std::move(value));
}

// Copies the timing fields through the CAMediaTiming base. The timing function and delegate
// pointers are shared, not duplicated. Subclass fields are copied by each subclass's copy().
void CAAnimation::copyInto(CAAnimation& o) const {
  static_cast<CAMediaTiming&>(o) = static_cast<const CAMediaTiming&>(*this);
  o.timingFunction_ = timingFunction_;
  o.delegate_ = delegate_;
  o.didStart = didStart;
  o.didStop = didStop;
  o.removedOnCompletion_ = removedOnCompletion_;
  o.values_ = values_;
}

std::shared_ptr<CAAnimation> CAAnimation::copy() const {
  auto c = std::make_shared<CAAnimation>();
  copyInto(*c);
  return c;
}

// Works on a copy, so the layer's animation is separate from the stored action. A property
// animation with an empty key path takes the action's key; for example, an action stored under
// "opacity" animates opacity. The cast sees the copy's real type because every subclass overrides
// copy().
void CAAnimation::runActionForKey(const std::string& key, CALayer& layer) {
  auto c = copy();
  if (auto p = std::dynamic_pointer_cast<CAPropertyAnimation>(c); p && p->keyPath().empty()) p->setKeyPath(key);
  layer.addAnimation(c, key);
}

void CAAnimation::adoptTransactionDefaults(double duration, const std::shared_ptr<CAMediaTimingFunction>& f) {
  // Zero, negative or NaN durations count as unset. A transaction duration that is not positive
  // falls back to 0.25 s.
  if (!(this->duration > 0)) this->duration = duration > 0 ? duration : 0.25;
  if (!timingFunction_ && f) timingFunction_ = f;
}

// The result is in parent time. repeatDuration takes precedence over repeatCount. Example:
// duration 0.5, autoreverses, repeatCount 2, speed 2 gives cycle 1, active 2, then 2 / 2 = 1 s. An
// infinite repeatCount gives infinity, as does a speed of 0 or NaN.
double CAAnimation::activeDuration() const {
  const double inf = std::numeric_limits<double>::infinity();
  double d = duration > 0 ? duration : 0.25;
  if (speed == 0 || std::isnan(speed)) return inf;
  double cycle = d * (autoreverses ? 2 : 1);
  double active;
  if (repeatDuration > 0) active = repeatDuration;
  else if (repeatCount > 0) active = cycle * repeatCount;
  else active = cycle;
  return active / std::fabs(speed);
}

std::optional<double> CAAnimation::progressAt(double tp) const {
  double d = duration > 0 ? duration : 0.25;
  double cycle = d * (autoreverses ? 2 : 1);
  bool fillsBack = fillMode == kCAFillModeBackwards || fillMode == kCAFillModeBoth;
  bool fillsForward = fillMode == kCAFillModeForwards || fillMode == kCAFillModeBoth;
  // Folds a local time into one iteration. With autoreverse, the second half is mirrored. Example:
  // d = 1 and local 1.5 give phase 1.5, mirrored to 0.5, so the progress is 0.5.
  auto phaseProgress = [&](double local) {
    if (!std::isfinite(local)) return 0.0;
    double iter = std::floor(local / cycle);
    double phase = local - iter * cycle;
    if (autoreverses && phase > d) phase = cycle - phase;
    return std::clamp(phase / d, 0.0, 1.0);
  };
  // Before the start, only a backwards fill has an effect, and it shows the phase at timeOffset.
  if (tp < 0) {
    if (!fillsBack) return std::nullopt;
    return phaseProgress(timeOffset);
  }
  double activeParent = activeDuration();
  // Negative speeds use their magnitude, so they play forward at that rate. Speed 0 or NaN freezes
  // local time at timeOffset.
  double s = speed == 0 || std::isnan(speed) ? 0 : std::fabs(speed);
  if (tp >= activeParent) {
    if (!fillsForward) return std::nullopt;
    double activeLocal = activeParent * s;
    double cycles = activeLocal / cycle;
    // Ending on a whole number of cycles would wrap the phase back to 0, so the end state is
    // returned instead. That is 1, or 0 when autoreversing returns to the start. Example: duration
    // 1 and repeatCount 2 end at cycles = 2, giving 1.0. This check ignores timeOffset.
    if (std::fabs(cycles - std::round(cycles)) < 1e-9 && cycles >= 0.5) return autoreverses ? 0.0 : 1.0;
    return phaseProgress(activeLocal + timeOffset);
  }
  return phaseProgress(tp * s + timeOffset);
}

// With no timing function, the progress passes through unchanged (linear).
double CAAnimation::easedProgress(double p) const { return timingFunction_ ? timingFunction_->valueAt(p) : p; }

void CAAnimation::apply(CALayerState&, double, const CALayer&) const {}

// ---- property animations ----

std::shared_ptr<CAPropertyAnimation> CAPropertyAnimation::animationWithKeyPath(const std::string& keyPath) {
  auto a = std::make_shared<CAPropertyAnimation>();
  a->setKeyPath(keyPath);
  return a;
}

void CAPropertyAnimation::copyProperty(CAPropertyAnimation& o) const {
  copyInto(o);
  o.keyPath_ = keyPath_;
  o.additive_ = additive_;
  o.cumulative_ = cumulative_;
}

std::shared_ptr<CAAnimation> CAPropertyAnimation::copy() const {
  auto c = std::make_shared<CAPropertyAnimation>();
  copyProperty(*c);
  return c;
}

// With additive set, the value is added onto whatever the state holds at the key path, including
// writes by animations applied earlier. Example: a state value of 0.5 plus 0.2 stores 0.7.
void CAPropertyAnimation::write(CALayerState& state, const CAValue& v, const CALayer&) const {
  if (additive_) {
    CAValue base = CALayerStateValue(state, keyPath_);
    CALayerStateSetValue(state, CAValueAdd(base, v), keyPath_);
    return;
  }
  CALayerStateSetValue(state, v, keyPath_);
}

std::shared_ptr<CABasicAnimation> CABasicAnimation::animationWithKeyPath(const std::string& keyPath) {
  auto a = std::make_shared<CABasicAnimation>();
  a->setKeyPath(keyPath);
  return a;
}

std::shared_ptr<CAAnimation> CABasicAnimation::copy() const {
  auto c = std::make_shared<CABasicAnimation>();
  copyProperty(*c);
  c->from_ = from_;
  c->to_ = to_;
  c->by_ = by_;
  return c;
}

// The end values are chosen by which of from, to and by are set, in the precedence below. A
// missing end takes the state's current value at the key path, or stays null when additive.
void CABasicAnimation::apply(CALayerState& state, double t, const CALayer& layer) const {
  auto p = progressAt(t);
  if (!p) return;
  double f = easedProgress(*p);
  CAValue current = CALayerStateValue(state, keyPath());
  CAValue a, b;
  bool hasFrom = !from_.isNull(), hasTo = !to_.isNull(), hasBy = !by_.isNull();
  if (hasFrom && hasTo) a = from_, b = to_;
  else if (hasFrom && hasBy) a = from_, b = CAValueAdd(from_, by_);
  else if (hasBy && hasTo) {
    // to - by: interpolate backwards from to by the negated step.
    a = CAValueInterpolate(to_, CAValueAdd(to_, by_), -1.0);
    b = to_;
  } else if (hasFrom) a = from_, b = isAdditive() ? CAValue{} : current;
  else if (hasTo) a = isAdditive() ? CAValue{} : current, b = to_;
  else if (hasBy) a = isAdditive() ? CAValue{} : current, b = isAdditive() ? by_ : CAValueAdd(current, by_);
  else return;
  write(state, CAValueInterpolate(a, b, f), layer);
}

// ---- key frames ----

std::shared_ptr<CAKeyframeAnimation> CAKeyframeAnimation::animationWithKeyPath(const std::string& keyPath) {
  auto a = std::make_shared<CAKeyframeAnimation>();
  a->setKeyPath(keyPath);
  return a;
}

std::shared_ptr<CAAnimation> CAKeyframeAnimation::copy() const {
  auto c = std::make_shared<CAKeyframeAnimation>();
  copyProperty(*c);
  c->values_ = values_;
  c->keyTimes_ = keyTimes_;
  c->path_ = path_;
  c->timingFunctions_ = timingFunctions_;
  c->calculationMode_ = calculationMode_;
  return c;
}

namespace {

// One piece of a flattened path from p0 to p1. c1 and c2 are used only by the curve types, and
// every other type interpolates as a line.
struct PathSegment {
  CGPath::ElementType type;
  CGPoint p0, c1, c2, p1;
  CGPoint at(double t) const {
    double u = 1 - t;
    switch (type) {
      case CGPath::ElementType::CurveTo:
        return {u * u * u * p0.x + 3 * u * u * t * c1.x + 3 * u * t * t * c2.x + t * t * t * p1.x,
                u * u * u * p0.y + 3 * u * u * t * c1.y + 3 * u * t * t * c2.y + t * t * t * p1.y};
      case CGPath::ElementType::QuadCurveTo:
        return {u * u * p0.x + 2 * u * t * c1.x + t * t * p1.x, u * u * p0.y + 2 * u * t * c1.y + t * t * p1.y};
      default: return {p0.x + (p1.x - p0.x) * t, p0.y + (p1.y - p0.y) * t};
    }
  }
};

// Flattens a path into segments. MoveTo starts a subpath without adding a segment. A drawing
// element before any point only sets the current point. Close adds a line back to the subpath's
// start unless the current point is already there.
std::vector<PathSegment> segmentsOf(const CGPath& path) {
  std::vector<PathSegment> segs;
  CGPoint cur{}, start{};
  bool have = false;
  for (const auto& e : path.elements()) {
    switch (e.type) {
      case CGPath::ElementType::MoveTo:
        cur = start = e.points[0];
        have = true;
        break;
      case CGPath::ElementType::LineTo:
        if (have) segs.push_back({e.type, cur, {}, {}, e.points[0]});
        cur = e.points[0];
        have = true;
        break;
      case CGPath::ElementType::QuadCurveTo:
        if (have) segs.push_back({e.type, cur, e.points[0], {}, e.points[1]});
        cur = e.points[1];
        have = true;
        break;
      case CGPath::ElementType::CurveTo:
        if (have) segs.push_back({e.type, cur, e.points[0], e.points[1], e.points[2]});
        cur = e.points[2];
        have = true;
        break;
      case CGPath::ElementType::Arc: {
        // Sampled as short lines.
        double a0 = e.startAngle, a1 = e.endAngle;
        // Shifts the end angle by whole turns so the sweep runs upward when not clockwise and
        // downward when clockwise.
        if (!e.clockwise)
          while (a1 < a0) a1 += 2 * M_PI;
        else
          while (a1 > a0) a1 -= 2 * M_PI;
        // One line per π/16 of sweep, with at least 4. Example: a quarter turn (π/2) gives 8
        // lines, and equal angles give 4 zero-length ones.
        int n = std::max(4, static_cast<int>(std::fabs(a1 - a0) / (M_PI / 16)));
        CGPoint c = e.points[0];
        CGPoint first{c.x + e.radius * std::cos(a0), c.y + e.radius * std::sin(a0)};
        if (have) segs.push_back({CGPath::ElementType::LineTo, cur, {}, {}, first});
        cur = first;
        for (int i = 1; i <= n; ++i) {
          double a = a0 + (a1 - a0) * i / n;
          CGPoint q{c.x + e.radius * std::cos(a), c.y + e.radius * std::sin(a)};
          segs.push_back({CGPath::ElementType::LineTo, cur, {}, {}, q});
          cur = q;
        }
        have = true;
        break;
      }
      case CGPath::ElementType::Close:
        if (have && !(cur == start)) segs.push_back({CGPath::ElementType::LineTo, cur, {}, {}, start});
        cur = start;
        break;
    }
  }
  return segs;
}

}  // namespace

// A non-empty path replaces the values; otherwise the values are used. "cubicPaced" is treated the
// same as paced here.
CAValue CAKeyframeAnimation::valueAtProgress(double p) const {
  p = std::clamp(p, 0.0, 1.0);
  const bool discrete = calculationMode_ == kCAAnimationDiscrete;
  const bool paced = calculationMode_ == kCAAnimationPaced || calculationMode_ == "cubicPaced";
  if (path_ && !path_->isEmpty()) {
    auto segs = segmentsOf(*path_);
    // A path holding only moves answers its first MoveTo point, or null if it has none.
    if (segs.empty()) {
      for (const auto& e : path_->elements())
        if (e.type == CGPath::ElementType::MoveTo) return e.points[0];
      return {};
    }
    std::size_t n = segs.size();
    // Key times: given (n + 1), paced by length, or even per segment.
    std::vector<double> k(n + 1);
    // Given key times apply only with exactly one per segment end and outside paced mode. Paced
    // mode estimates each segment's length from 16 chords. Example: lengths 30 and 10 give key
    // times 0, 0.75, 1.
    if (!paced && keyTimes_.size() == n + 1) k = keyTimes_;
    else if (paced) {
      std::vector<double> len(n);
      double total = 0;
      for (std::size_t i = 0; i < n; ++i) {
        CGPoint prev = segs[i].p0;
        double l = 0;
        for (int s = 1; s <= 16; ++s) {
          CGPoint q = segs[i].at(s / 16.0);
          l += std::hypot(q.x - prev.x, q.y - prev.y);
          prev = q;
        }
        len[i] = l;
        total += l;
      }
      k[0] = 0;
      for (std::size_t i = 0; i < n; ++i) k[i + 1] = k[i] + (total > 0 ? len[i] / total : 1.0 / n);
    } else {
      for (std::size_t i = 0; i <= n; ++i) k[i] = double(i) / double(n);
    }
    std::size_t i = 0;
    while (i + 1 < n && p >= k[i + 1]) ++i;
    double span = k[i + 1] - k[i];
    double local = span > 0 ? std::clamp((p - k[i]) / span, 0.0, 1.0) : 1.0;
    // In discrete mode, a segment shows its start point until its local progress reaches 1.
    if (discrete) return local < 1 ? segs[i].p0 : segs[i].p1;
    // Per-segment timing functions apply here in every mode, paced included.
    if (i < timingFunctions_.size() && timingFunctions_[i]) local = timingFunctions_[i]->valueAt(local);
    return segs[i].at(local);
  }
  std::size_t n = values_.size();
  if (n == 0) return {};
  if (n == 1) return values_[0];
  if (discrete) {
    // keyTimes: n (or n + 1) entries; even split into n steps otherwise.
    std::vector<double> k;
    // Key times are used if they have n or n + 1 entries. Otherwise n even steps are used; for
    // example, 4 values give 0, 0.25, 0.5, 0.75, so p = 0.6 shows index 2.
    if (keyTimes_.size() == n || keyTimes_.size() == n + 1) k = keyTimes_;
    else
      for (std::size_t i = 0; i < n; ++i) k.push_back(double(i) / double(n));
    std::size_t idx = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (p >= k[i]) idx = i;
    if (p >= 1) idx = n - 1;
    return values_[idx];
  }
  std::vector<double> k(n);
  // Steps are weighted by distance. Example: values 0, 10, 40 give distances 10 and 30, so key
  // times are 0, 0.25, 1. A total of 0 falls back to even steps.
  if (paced) {
    double total = 0;
    std::vector<double> d(n, 0);
    for (std::size_t i = 1; i < n; ++i) total += d[i] = CAValueDistance(values_[i - 1], values_[i]);
    k[0] = 0;
    for (std::size_t i = 1; i < n; ++i) k[i] = k[i - 1] + (total > 0 ? d[i] / total : 1.0 / double(n - 1));
  } else if (keyTimes_.size() == n) {
    k = keyTimes_;
  } else {
    for (std::size_t i = 0; i < n; ++i) k[i] = double(i) / double(n - 1);
  }
  if (p <= k[0]) return values_[0];
  if (p >= k[n - 1]) return values_[n - 1];
  std::size_t i = 0;
  while (i + 2 < n && p >= k[i + 1]) ++i;
  double span = k[i + 1] - k[i];
  double local = span > 0 ? std::clamp((p - k[i]) / span, 0.0, 1.0) : 1.0;
  // Per-gap timing functions are skipped in paced mode.
  if (!paced && i < timingFunctions_.size() && timingFunctions_[i]) local = timingFunctions_[i]->valueAt(local);
  return CAValueInterpolate(values_[i], values_[i + 1], local);
}

void CAKeyframeAnimation::apply(CALayerState& state, double t, const CALayer& layer) const {
  auto p = progressAt(t);
  if (!p) return;
  // The animation's own timing function bends the progress before the key-frame lookup, and
  // per-segment functions may bend it again.
  CAValue v = valueAtProgress(easedProgress(*p));
  // Only an animation with neither values nor a path skips the write. A null arising in other
  // cases is still written.
  if (v.isNull() && values_.empty() && !path_) return;
  write(state, v, layer);
}

// ---- groups ----

std::shared_ptr<CAAnimationGroup> CAAnimationGroup::animation() { return std::make_shared<CAAnimationGroup>(); }

// Each member is copied through its own copy(), so changes to the copy's members leave the
// original's untouched. Null members are dropped.
std::shared_ptr<CAAnimation> CAAnimationGroup::copy() const {
  auto c = std::make_shared<CAAnimationGroup>();
  copyInto(*c);
  for (const auto& a : animations_)
    if (a) c->animations_.push_back(a->copy());
  return c;
}

// The base call runs first so the group's duration is filled before members inherit it. Members
// get the duration only, not the timing function.
void CAAnimationGroup::adoptTransactionDefaults(double d, const std::shared_ptr<CAMediaTimingFunction>& f) {
  CAAnimation::adoptTransactionDefaults(d, f);
  // Members without a duration last as long as the group; they keep their own (linear) pacing.
  for (auto& a : animations_)
    if (a && !(a->duration > 0)) a->duration = duration;
}

// The group's eased progress is turned back into seconds within its duration. Each member gets
// that time minus its beginTime, so beginTime acts as an offset inside the group. Example:
// duration 2 and progress 0.5 give local time 1, so a member with beginTime 0.25 sees 0.75.
// Members apply in order, so later additive ones add onto earlier writes.
void CAAnimationGroup::apply(CALayerState& state, double t, const CALayer& layer) const {
  auto p = progressAt(t);
  if (!p) return;
  double d = duration > 0 ? duration : 0.25;
  double local = easedProgress(*p) * d;
  for (const auto& a : animations_) {
    if (!a) continue;
    double childT = local - a->beginTime;
    // A member past the group's end holds its end state only with its own fill.
    a->apply(state, childT, layer);
  }
}

}  // namespace platform
