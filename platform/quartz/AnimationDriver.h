#pragma once

#include <memory>
#include <vector>

namespace platform {

class CALayer;
class Timer;

// Tells layer animations' delegates of starts and stops at the right clock time: one timer on
// the main run loop set for the earliest pending start or end. Main thread only.
class AnimationDriver {
 public:
  static AnimationDriver& shared();
  void watch(const std::shared_ptr<CALayer>& layer);
  // Processes everything due now and re-arms the timer.
  void process();
  void reset();

 private:
  void arm(double due);
  std::vector<std::weak_ptr<CALayer>> layers_;
  std::shared_ptr<Timer> timer_;
  double armedFor_ = 0;
  bool processing_ = false;
};

}  // namespace platform
