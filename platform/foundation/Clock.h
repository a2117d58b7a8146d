#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/foundation/Date.h"

namespace platform {

// The one clock behind every timed thing: timers, delayed performs, dispatch `after`,
// animations, the display link and token timestamps. Production uses the real clock;
// tests install a ManualClock and move it forward explicitly.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time, seconds since 1970.
  virtual Date now() const = 0;
  // Monotonic seconds, used to schedule timers.
  virtual double monotonic() const = 0;
  virtual bool isManual() const { return false; }

  static std::shared_ptr<Clock> current();
  static void setCurrent(std::shared_ptr<Clock> clock);
  // Listeners (run loops) are told when a manual clock moves so due timers can fire.
  using Listener = void (*)();
  static void notifyAdvanced();
  static void setAdvanceListener(Listener listener);
};

class RealClock : public Clock {
 public:
  Date now() const override;
  double monotonic() const override;
};

class ManualClock : public Clock {
 public:
  explicit ManualClock(double startSince1970 = 1700000000.0) : wall_(startSince1970) {}
  Date now() const override;
  double monotonic() const override;
  bool isManual() const override { return true; }
  // Moves time forward; timers that became due fire when their run loop next runs.
  void advance(double seconds);
  void setNow(Date date);

 private:
  mutable std::mutex mutex_;
  double wall_;
  double mono_ = 1000.0;
};

}  // namespace platform
