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

}  // namespace kin_test
