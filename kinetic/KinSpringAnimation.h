#pragma once

#include <memory>
#include <string>

#include "kinetic/KinAnimation.h"
#include "kinetic/KinAnimationTracer.h"

namespace kinetic {

// Position and velocity of the spring (rest length zero: p = end - current, v = -velocity).
struct SSState {
  Vector4 p;
  Vector4 v;
};

// A damped spring advanced by fourth-order Runge-Kutta at a fixed step of 1 ms; the part of a
// frame shorter than a step is integrated as one shorter step, so the state is always that of
// the frame's own time and the motion does not depend on the frame rate.
class SpringSolver {
 public:
  static constexpr double kStep = static_cast<double>(0.001f);
  static constexpr double kMaxFrameGap = 30;

  SpringSolver(double k = 1, double b = 1, double m = 1) { setConstants(k, b, m); }

  void setConstants(double k, double b, double m);
  double tension() const { return k_; }
  double friction() const { return b_; }
  double mass() const { return m_; }
  // Limits below which the spring has come to rest: |p_i| < tp, |v|^2 < tv, |a|^2 < ta.
  void setThresholds(double tp, double tv, double ta) { tp_ = tp, tv_ = tv, ta_ = ta; }

  // Moves the state on by dt (t: time since the start). A gap above 30 s is not integrated.
  void advance(SSState& state, double t, double dt);
  bool started() const { return started_; }
  bool hasConverged() const;
  void reset();

 private:
  // One Runge-Kutta step of the spring, which is linear in (p, v) on every component: the new
  // position, the new velocity and the step's averaged acceleration as rows over (p, v).
  struct Step {
    double pp, pv, vp, vv, ap, av;
  };
  Step rungeKuttaStep(double h) const;
  void apply(const Step& step, SSState& state);

  double k_ = 1, b_ = 1, m_ = 1;
  Step wholeStep_{};
  double tp_ = 0.5, tv_ = 25, ta_ = 625;
  double accumulated_ = 0;
  SSState last_;
  Vector4 lastAcceleration_;
  bool started_ = false;
};

}  // namespace kinetic

// Moves a property to its end value like a damped spring, keeping the velocity it is given.
// Tuned by bounciness and speed, which are turned into tension, friction and mass.
class KinSpringAnimation : public KinPropertyAnimation {
 public:
  static std::shared_ptr<KinSpringAnimation> animation();
  // A spring of the built-in property of that name ("view.alpha", "bounds", ...).
  static std::shared_ptr<KinSpringAnimation> animationWithPropertyNamed(const std::string& name);

  KinSpringAnimation();

  // The setters below throw KinValueException ("Invalid value") for a value that is not finite.
  double springBounciness() const { return bounciness_; }
  void setSpringBounciness(double bounciness);
  double springSpeed() const { return speed_; }
  void setSpringSpeed(double speed);
  double dynamicsTension() const { return tension_; }
  void setDynamicsTension(double tension);
  double dynamicsFriction() const { return friction_; }
  void setDynamicsFriction(double friction);
  double dynamicsMass() const { return mass_; }
  void setDynamicsMass(double mass);
  std::optional<KinValue> velocity() const { return boxed(velocity_); }
  // Throws KinValueException like the from and to values.
  void setVelocity(const KinValue& velocity);
  kinetic::SpringSolver& solver() { return solver_; }
  void setSolver(const kinetic::SpringSolver& solver) { solver_ = solver; }

  // Bounciness and speed to the spring's constants, and back (within bounciness up to 34).
  static void convertBounciness(double bounciness, double speed, double* tension, double* friction, double* mass);
  static void convertTension(double tension, double friction, double* bounciness, double* speed);

  std::string className() const override { return "KinSpringAnimation"; }

 protected:
  void updatedDynamicsThreshold() override;
  bool hasVelocity() const override { return true; }
  std::optional<KinValue> velocityValue() const override { return velocity(); }
  void appendDescription(std::string& out, bool debug) const override;
  bool advance(double t, double dt, platform::Object& target) override;
  bool isDone() const override;
  void reset(bool all) override;

 private:
  void updatedBouncinessAndSpeed();
  kinetic::SpringSolver solver_;
  double speed_ = 12;
  double bounciness_ = 4;
  double tension_ = 0, friction_ = 0, mass_ = 0;
  bool userSpecifiedDynamics_ = false;
};
