#pragma once

// Shared pieces of the spring engine's tests: a plain target object with four doubles, a
// property that reads and writes them without clamping, a delegate that records what it hears,
// and frames stepped at chosen media times.

#include <memory>
#include <string>
#include <vector>

#include "kinetic/KinAnimatableProperty.h"
#include "kinetic/KinAnimation.h"
#include "kinetic/KinAnimator.h"
#include "platform/dispatch/RunMain.h"
#include "platform/quartz/CAAnimation.h"

namespace kin_test {

struct Target : platform::Object {
  double v[4] = {0, 0, 0, 0};
  int writes = 0;
};

// Threshold 1 unless given: "test.value" reads and writes Target::v.
inline std::shared_ptr<const KinAnimatableProperty> targetProperty(double threshold = 1.0) {
  return KinAnimatableProperty::propertyWithName("test.value", [threshold](KinMutableAnimatableProperty& p) {
    p.setReadBlock([](platform::Object& o, double out[4]) {
      auto& t = dynamic_cast<Target&>(o);
      for (int i = 0; i < 4; ++i) out[i] = t.v[i];
    });
    p.setWriteBlock([](platform::Object& o, const double in[4]) {
      auto& t = dynamic_cast<Target&>(o);
      for (int i = 0; i < 4; ++i) t.v[i] = in[i];
      ++t.writes;
    });
    p.setThreshold(threshold);
  });
}

struct Recorder : KinAnimationDelegate {
  std::vector<std::string> calls;
  std::vector<double> markers;
  int starts = 0, stops = 0, finished = 0, reached = 0, applies = 0;
  void kin_animationDidStart(KinAnimation&) override {
    ++starts;
    calls.push_back("start");
  }
  void kin_animationDidStop(KinAnimation&, bool f) override {
    ++stops;
    if (f) ++finished;
    calls.push_back(f ? "stop:YES" : "stop:NO");
  }
  void kin_animation(KinAnimation&, double marker) override { markers.push_back(marker); }
  void kin_animationDidApply(KinAnimation&) override { ++applies; }
  void kin_animationDidReachToValue(KinAnimation&) override {
    ++reached;
    calls.push_back("reached");
  }
};

// Runs the main loop until idle, which takes the pending pass of newly attached animations.
inline void settle() { platform::runMainUntilIdle(); }

inline double now() { return platform::CACurrentMediaTime(); }

// One frame at the media time, as the display link would render it.
inline void frameAt(double t) { KinAnimator::sharedAnimator().renderTime(t); }

// y at x of the cubic Bezier timing curve from (0,0) to (1,1) through (x1,y1) and (x2,y2),
// found by bisection on its Bernstein form (x grows with the parameter on a timing curve).
inline double directTiming(double x, double x1, double y1, double x2, double y2) {
  auto at = [](double s, double p1, double p2) {
    double u = 1 - s;
    return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
  };
  double lo = 0, hi = 1;
  for (int i = 0; i < 200; ++i) {
    double mid = (lo + hi) / 2;
    (at(mid, x1, x2) < x ? lo : hi) = mid;
  }
  return at((lo + hi) / 2, y1, y2);
}

}  // namespace kin_test
