/*
 * Drives a property towards its end value as a damped spring. KinSpringAnimation keeps either
 * bounciness and speed or directly set tension, friction and mass, and hands the constants to a
 * SpringSolver whenever they change. Each frame, advance turns the current, end and velocity
 * values into a spring state (offset from the end, negated velocity), lets the solver step it, and
 * writes the results back. isDone ends the animation when the last frames' values have settled at
 * the end, or else when the solver's convergence thresholds, set by updatedDynamicsThreshold, are
 * met.
 */
#include "kinetic/KinSpringAnimation.h"

#include <cmath>
#include <cstdio>

using namespace platform;

namespace {

// normalize maps start..end onto 0..1 and project maps 0..1 back onto start..end, so together they
// rescale a value from one range to another.
double normalize(double v, double start, double end) { return (v - start) / (end - start); }
double project(double n, double start, double end) { return start + n * (end - start); }
// Eases with t2 = 2t - t²: t = 0.5 gives t2 = 0.75, so the result lies three quarters of the way
// from start to end.
double quadraticOutInterpolation(double t, double start, double end) {
  double t2 = 2 * t - t * t;
  return end * t2 + (1 - t2) * start;
}
// Piecewise cubic split at x = 18 and x = 44; at zero bounciness convertBounciness takes its
// friction scale f straight from this curve.
double bouncy3NoBounce(double x) {
  if (x <= 18) return 0.0007 * std::pow(x, 3) - 0.031 * std::pow(x, 2) + 0.64 * x + 1.28;
  if (x <= 44) return 0.000044 * std::pow(x, 3) - 0.006 * std::pow(x, 2) + 0.36 * x + 2;
  return 0.00000045 * std::pow(x, 3) - 0.000332 * std::pow(x, 2) + 0.1078 * x + 5.84;
}

// The conversions and the solver have no meaning for a value that is not a finite number.
void requireFinite(double value, const char* what) {
  if (std::isfinite(value)) return;
  // Only reached for NaN or infinity, whose %f text is short enough for this buffer.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%f", value);
  throw KinValueException("Invalid value", std::string(buf) + " is not a valid " + what);
}

}  // namespace

namespace kinetic {

// Rebuilds the cached whole step whenever the constants change, so advance never reuses a step
// built from old constants.
void SpringSolver::setConstants(double k, double b, double m) {
  k_ = k, b_ = b, m_ = m;
  wholeStep_ = rungeKuttaStep(kStep);
}

SpringSolver::Step SpringSolver::rungeKuttaStep(double h) const {
  // Classic fourth-order Runge-Kutta with a(p, v) = -(k/m) p - (b/m) v, run on the unit
  // states (1, 0) and (0, 1): by linearity any state's step is the same combination of them.
  auto run = [&](double p, double v, double& np, double& nv, double& acc) {
    auto a = [&](double x, double y) { return -(k_ / m_) * x - (b_ / m_) * y; };
    double aA = a(p, v);
    double pB = p + v * (h / 2), vB = v + aA * (h / 2);
    double aB = a(pB, vB);
    double pC = p + vB * (h / 2), vC = v + aB * (h / 2);
    double aC = a(pC, vC);
    double pD = p + vC * h, vD = v + aC * h;
    double aD = a(pD, vD);
    double dp = (v + 2 * (vB + vC) + vD) / 6;
    double dv = (aA + 2 * (aB + aC) + aD) / 6;
    np = p + dp * h;
    nv = v + dv * h;
    // acc keeps the step's averaged acceleration; apply stores it so hasConverged can test it.
    acc = dv;
  };
  Step s{};
  // Running the unit states fills the Step by columns: (1, 0) gives pp, vp, ap and (0, 1) gives
  // pv, vv, av.
  run(1, 0, s.pp, s.vp, s.ap);
  run(0, 1, s.pv, s.vv, s.av);
  return s;
}

// Every component is stepped by the same linear map; lastAcceleration_ is overwritten each call,
// so after several steps only the last step's acceleration remains.
void SpringSolver::apply(const Step& step, SSState& s) {
  for (int i = 0; i < 4; ++i) {
    double p = s.p[i], v = s.v[i];
    s.p[i] = step.pp * p + step.pv * v;
    s.v[i] = step.vp * p + step.vv * v;
    lastAcceleration_[i] = step.ap * p + step.av * v;
  }
}

void SpringSolver::advance(SSState& state, double t, double dt) {
  started_ = true;
  // A gap over 30 s leaves the state unmoved but zeroes last_ and the acceleration, so
  // hasConverged then sees position, velocity and acceleration all at zero.
  if (dt > kMaxFrameGap) {
    last_ = SSState{};
    lastAcceleration_ = Vector4{};
    return;
  }
  // Zero, negative or NaN dt integrates nothing and only records the state as last_.
  if (!(dt > 0)) {
    last_ = state;
    return;
  }
  // Whole steps, then what is left of the frame as one shorter step, so that the state the
  // caller gets back is the state at the frame's own time. (Interpolating between the last two
  // whole steps while carrying the rest over to the next frame would leave the value about a
  // step behind after every frame: a spring at 60 frames a second would run some 3 % slow,
  // and slower still at higher frame rates.)
  accumulated_ += dt;
  SSState current = state;
  (void)t;  // the spring's forces do not depend on the time
  // Example: dt = 0.0165 gives sixteen whole steps and leaves about 0.0005, which is integrated
  // once with a freshly built Runge-Kutta step of that length.
  while (accumulated_ >= kStep) {
    apply(wholeStep_, current);
    accumulated_ -= kStep;
  }
  if (accumulated_ > 0) apply(rungeKuttaStep(accumulated_), current);
  // Nothing carries over to the next frame.
  accumulated_ = 0;
  state = current;
  last_ = state;
}

// A solver never advanced never reports convergence. Position is tested per component against tp_,
// velocity and acceleration by squared norm against tv_ and ta_; the negated comparison makes NaN
// fail.
bool SpringSolver::hasConverged() const {
  if (!started_) return false;
  for (int i = 0; i < 4; ++i)
    if (!(std::abs(last_.p[i]) < tp_)) return false;
  return last_.v.squaredNorm() < tv_ && lastAcceleration_.squaredNorm() < ta_;
}

// Constants, the cached whole step and the thresholds survive a reset.
void SpringSolver::reset() {
  accumulated_ = 0;
  last_ = SSState{};
  lastAcceleration_ = Vector4{};
  started_ = false;
}

}  // namespace kinetic

std::shared_ptr<KinSpringAnimation> KinSpringAnimation::animation() { return std::make_shared<KinSpringAnimation>(); }

std::shared_ptr<KinSpringAnimation> KinSpringAnimation::animationWithPropertyNamed(const std::string& name) {
  return KinMakeAnimationWithPropertyNamed<KinSpringAnimation>(name);
}

// Thresholds are set from the dynamics threshold first, then tension, friction and mass are
// derived from the default bounciness 4 and speed 12.
KinSpringAnimation::KinSpringAnimation() : KinPropertyAnimation(KinAnimationType::Spring) {
  updatedDynamicsThreshold();
  updatedBouncinessAndSpeed();
}

// Worked with the defaults 4 and 12: b = 4/42.5 ≈ 0.0941, s = 0.5 + 12/34 × 199.5 ≈ 70.91, the
// curve gives about 11.98, easing towards 0.01 gives f ≈ 9.83, so tension ≈ 342.1, friction ≈
// 30.49 and mass 1.
void KinSpringAnimation::convertBounciness(double bounciness, double speed, double* tension, double* friction,
                                           double* mass) {
  double b = project(normalize(bounciness / 1.7, 0, 20), 0, 0.8);
  double s = project(normalize(speed / 1.7, 0, 20), 0.5, 200);
  double f = quadraticOutInterpolation(b, bouncy3NoBounce(s), 0.01);
  if (tension) *tension = (s - 30) / 50 * 181 + 194;
  if (friction) *friction = (f - 8) * 0.5 * 6 + 25;
  if (mass) *mass = 1;
}

void KinSpringAnimation::convertTension(double tension, double friction, double* bounciness, double* speed) {
  double s = (tension - 194) / 181 * 50 + 30;
  double f = (friction - 25) / 3 + 8;
  double y = bouncy3NoBounce(s);
  double A = y - 0.01, B = 2 * (0.01 - y), C = y - f;
  double D = B * B - 4 * A * C;
  double r1 = (std::sqrt(D) - B) / (2 * A), r2 = (-B - std::sqrt(D)) / (2 * A);
  if (bounciness) *bounciness = (r1 < 0.8 ? r1 : r2) * 42.5;
  if (speed) *speed = (s - 0.5) * (34 / 199.5);
}

void KinSpringAnimation::updatedBouncinessAndSpeed() {
  convertBounciness(bounciness_, speed_, &tension_, &friction_, &mass_);
  solver_.setConstants(tension_, friction_, mass_);
}

// The early return needs both an unchanged value and no direct dynamics: after a direct tension,
// friction or mass, setting the same bounciness again recomputes all three constants from
// bounciness and speed, discarding the direct ones.
void KinSpringAnimation::setSpringBounciness(double bounciness) {
  requireFinite(bounciness, "spring bounciness");
  if (bounciness == bounciness_ && !userSpecifiedDynamics_) return;
  bounciness_ = bounciness;
  userSpecifiedDynamics_ = false;
  updatedBouncinessAndSpeed();
  if (auto* t = activeTracer()) t->updateBounciness(float(bounciness));
}

void KinSpringAnimation::setSpringSpeed(double speed) {
  requireFinite(speed, "spring speed");
  if (speed == speed_ && !userSpecifiedDynamics_) return;
  speed_ = speed;
  userSpecifiedDynamics_ = false;
  updatedBouncinessAndSpeed();
  if (auto* t = activeTracer()) t->updateSpeed(float(speed));
}

// Marks the dynamics as set directly, so debug descriptions print tension, friction and mass;
// bounciness and speed are not updated to match.
void KinSpringAnimation::setDynamicsTension(double tension) {
  requireFinite(tension, "tension");
  if (tension == tension_) return;
  tension_ = tension;
  userSpecifiedDynamics_ = true;
  if (auto* t = activeTracer()) t->updateTension(float(tension));
  solver_.setConstants(tension_, friction_, mass_);
}

void KinSpringAnimation::setDynamicsFriction(double friction) {
  requireFinite(friction, "friction");
  if (friction == friction_) return;
  friction_ = friction;
  userSpecifiedDynamics_ = true;
  if (auto* t = activeTracer()) t->updateFriction(float(friction));
  solver_.setConstants(tension_, friction_, mass_);
}

void KinSpringAnimation::setDynamicsMass(double mass) {
  requireFinite(mass, "mass");
  if (mass == mass_) return;
  mass_ = mass;
  userSpecifiedDynamics_ = true;
  if (auto* t = activeTracer()) t->updateMass(float(mass));
  solver_.setConstants(tension_, friction_, mass_);
}

// An equal value returns before storing and reaches no tracer.
void KinSpringAnimation::setVelocity(const KinValue& velocity) {
  auto v = unbox(velocity);
  if (velocity_ == v) return;
  velocity_ = std::move(v);
  if (auto* t = activeTracer()) t->updateVelocity(velocity);
}

// With threshold t the spring rests when every |p_i| < t/2, |v|² < 25t and |a|² < 625t²; for t =
// 0.01 that is |p_i| < 0.005, |v| < 0.5 and |a| < 0.25.
void KinSpringAnimation::updatedDynamicsThreshold() {
  KinPropertyAnimation::updatedDynamicsThreshold();
  double t = dynamicsThreshold_;
  solver_.setThresholds(0.5 * t, 25 * t, 625 * t * t);
}

// A missing end or velocity counts as zeros. The solver pulls p = end - current towards 0;
// afterwards current = end - p and velocity = -v are written back for at most the first four
// components. Returns false only when there is no current value.
bool KinSpringAnimation::advance(double t, double dt, Object&) {
  if (!current_) return false;
  auto to = kinetic::Vector4::from(to_ ? *to_ : std::vector<double>{});
  auto cur = kinetic::Vector4::from(*current_);
  auto vel = kinetic::Vector4::from(velocity_ ? *velocity_ : std::vector<double>{});
  kinetic::SSState state{to - cur, vel * -1};
  solver_.advance(state, t - startTime_, dt);
  std::size_t n = std::min<std::size_t>(current_->size(), 4);
  for (std::size_t i = 0; i < n; ++i) (*current_)[i] = to[i] - state.p[i];
  if (velocity_)
    for (std::size_t i = 0; i < std::min<std::size_t>(velocity_->size(), 4); ++i) (*velocity_)[i] = -state.v[i];
  clampCurrentValue();
  return true;
}

// No values means done at once; a solver never advanced means not done.
bool KinSpringAnimation::isDone() const {
  if (valueCount_ == 0) return true;
  if (!solver_.started()) return false;
  // Without rounding, every component must lie within a fifth of the threshold of the end and have
  // moved less than that since previous2_, both compared in single precision; with rounding, the
  // last two values must equal the end exactly. Failing either, the solver's thresholds decide.
  if (roundingFactor_ == 0) {
    if (previous_ && previous2_ && to_) {
      bool rest = true;
      for (std::size_t i = 0; i < previous_->size(); ++i) {
        double toGap = std::abs(double(float((*to_)[i] - (*previous_)[i])));
        double step = std::abs(double(float((*previous2_)[i] - (*previous_)[i])));
        if (!(toGap < dynamicsThreshold_ / 5 && step < dynamicsThreshold_ / 5)) rest = false;
      }
      if (rest) return true;
    }
  } else if (previous_ && previous2_ && to_ && *previous2_ == *previous_ && *previous_ == *to_) {
    return true;
  }
  return solver_.hasConverged();
}

// Reapplying the constants rebuilds the whole step before the solver's state is cleared.
void KinSpringAnimation::reset(bool all) {
  KinPropertyAnimation::reset(all);
  solver_.setConstants(tension_, friction_, mass_);
  solver_.reset();
}

// Debug text shows whichever inputs are in force: direct dynamics or bounciness and speed.
void KinSpringAnimation::appendDescription(std::string& out, bool debug) const {
  KinPropertyAnimation::appendDescription(out, debug);
  if (!debug) return;
  char buf[128];
  if (userSpecifiedDynamics_)
    std::snprintf(buf, sizeof buf, "; dynamics = (tension:%f, friction:%f, mass:%f)", tension_, friction_, mass_);
  else std::snprintf(buf, sizeof buf, "; bounciness = %f; speed = %f", bounciness_, speed_);
  out += buf;
}
