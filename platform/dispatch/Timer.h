#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Date.h"

namespace platform {

// A one-shot or repeating timer on a run loop, timed by Clock::current(). A repeating timer
// that missed several firings (the clock jumped) fires once and is rescheduled for the next
// interval boundary after now. A one-shot timer invalidates itself after firing. The run loop
// holds the timer until it is invalidated; the block is the timer's "target".
class Timer : public std::enable_shared_from_this<Timer> {
 public:
  using Block = std::function<void(Timer& timer)>;

  // Not scheduled: add it with RunLoop::addTimer. First firing after `interval` seconds.
  static std::shared_ptr<Timer> create(double interval, bool repeats, Block block);
  // Made and added to the current thread's loop in the default mode.
  static std::shared_ptr<Timer> scheduledTimer(double interval, bool repeats, Block block);
  // Not scheduled; first firing at fireDate.
  static std::shared_ptr<Timer> createWithFireDate(Date fireDate, double interval, bool repeats, Block block);

  // Runs the block now. A one-shot timer is then invalidated; a repeating one keeps its schedule.
  void fire();
  Date fireDate() const;
  void setFireDate(Date date);
  double timeInterval() const;
  bool repeats() const { return repeats_; }
  bool isValid() const;
  void invalidate();
  // Kept for completeness; timers fire at their date.
  double tolerance() const { return tolerance_; }
  void setTolerance(double t) { tolerance_ = t; }

  Timer(double fireMonotonic, double interval, bool repeats, Block block);

 private:
  friend class RunLoop;
  friend struct TimerAccess;
  // Fires from the loop when due: returns whether the block ran.
  bool fireFromLoop();
  // Moves the fire time onto the current clock when the clock was replaced.
  void rebase(const std::shared_ptr<Clock>& now);
  bool attach(const std::shared_ptr<RunLoop>& loop);

  mutable std::mutex mutex_;
  std::shared_ptr<Clock> clock_;  // the clock fire_ is measured on
  double fire_;                   // monotonic seconds of clock_
  double interval_;
  bool repeats_;
  Block block_;
  bool valid_ = true;
  bool firing_ = false;
  std::uint64_t fireGeneration_ = 0;  // bumped by setFireDate
  double tolerance_ = 0;
  std::weak_ptr<RunLoop> loop_;
  const void* performTarget_ = nullptr;  // delayed performs: for cancelPreviousPerformRequests
};

}  // namespace platform
