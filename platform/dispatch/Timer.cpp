/*
 * Keeps each timer's fire time as monotonic seconds on the Clock it was made or last rebased on.
 * The run loop calls fireFromLoop() when a timer may be due; that method advances a repeating
 * timer past now, runs the block outside the mutex, and lets a scope guard clear firing_ and
 * invalidate a spent one-shot timer. setFireDate() bumps a generation counter, so a one-shot timer
 * that reschedules itself from inside its block is not invalidated. rebase() carries the remaining
 * time over when the clock is replaced, and invalidate() drops the block and detaches the timer
 * from its loop.
 */
#include "platform/dispatch/Timer.h"

#include <cmath>

namespace platform {

namespace {
// The platform's floor for repeating intervals; keeps a zero interval from spinning.
constexpr double kMinimumRepeatInterval = 0.0001;
}  // namespace

// Only repeating intervals are raised to the 0.0001 floor; a one-shot timer keeps its value, and
// timeInterval() reports 0 for it.
Timer::Timer(double fireMonotonic, double interval, bool repeats, Block block)
    : clock_(Clock::current()),
      fire_(fireMonotonic),
      interval_(repeats ? std::max(interval, kMinimumRepeatInterval) : interval),
      repeats_(repeats),
      block_(std::move(block)) {}

std::shared_ptr<Timer> Timer::create(double interval, bool repeats, Block block) {
  // A negative interval counts as zero, so the timer is already due on the next loop pass.
  double start = Clock::current()->monotonic() + std::max(0.0, interval);
  return std::make_shared<Timer>(start, interval, repeats, std::move(block));
}

std::shared_ptr<Timer> Timer::createWithFireDate(Date fireDate, double interval, bool repeats, Block block) {
  auto clock = Clock::current();
  // Wall time is turned into monotonic time: with wall time now 1000, fireDate 1010 and monotonic
  // now 50, fire_ becomes 60.
  double start = clock->monotonic() + (fireDate.timeIntervalSince1970 - clock->now().timeIntervalSince1970);
  return std::make_shared<Timer>(start, interval, repeats, std::move(block));
}

std::shared_ptr<Timer> Timer::scheduledTimer(double interval, bool repeats, Block block) {
  auto timer = create(interval, repeats, std::move(block));
  RunLoop::current()->addTimer(timer, kDefaultRunLoopMode);
  return timer;
}

bool Timer::attach(const std::shared_ptr<RunLoop>& loop) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!valid_) return false;
  auto current = loop_.lock();
  // A timer can move to another loop only once its first loop has gone away and the weak pointer
  // has expired.
  if (current && current != loop) return false;  // a timer lives in one loop
  loop_ = loop;
  return true;
}

void Timer::rebase(const std::shared_ptr<Clock>& now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (clock_ == now) return;
  // Time that is already overdue is clamped to zero, so an overdue timer is due at once on the new
  // clock; a timer with no clock is treated the same way.
  double remaining = clock_ ? fire_ - clock_->monotonic() : 0;
  fire_ = now->monotonic() + std::max(0.0, remaining);
  clock_ = now;
}

bool Timer::fireFromLoop() {
  Block block;
  std::uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // firing_ stops the timer from re-entering itself if its block drives the loop again.
    if (!valid_ || firing_) return false;
    double now = clock_->monotonic();
    if (fire_ > now) return false;
    if (repeats_) {
      double next = fire_ + interval_;
      // Missed firings are collapsed into one: with fire_ 10, interval 2 and now 15.5, next starts
      // at 12, which is not after now, so it becomes 10 + (floor(5.5/2)+1)*2 = 16.
      if (next <= now) next = fire_ + (std::floor((now - fire_) / interval_) + 1) * interval_;
      fire_ = next;
    }
    firing_ = true;
    // The snapshot lets the guard tell whether the block called setFireDate while it ran.
    generation = fireGeneration_;
    block = block_;
  }
  // The destructor runs after the block, even if the block throws, so firing_ never stays set.
  struct Done {
    Timer* timer;
    std::uint64_t generation;
    ~Done() {
      bool finished = false;
      Block released;
      {
        std::lock_guard<std::mutex> lock(timer->mutex_);
        timer->firing_ = false;
        // A one-shot timer is spent unless its block moved the fire date.
        finished = !timer->repeats_ && timer->valid_ && timer->fireGeneration_ == generation;
        // A timer invalidated while firing kept its block; the block is released here, after the
        // lock is dropped.
        if (!timer->valid_) released = std::move(timer->block_);
      }
      if (finished) timer->invalidate();
    }
  } done{this, generation};
  // Keeps the timer alive while its block runs, even if the block invalidates it and the loop
  // drops its reference.
  auto self = shared_from_this();
  if (block) block(*this);
  return true;
}

void Timer::fire() {
  Block block;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!valid_) return;
    block = block_;
  }
  auto self = shared_from_this();
  if (block) block(*this);
  // Unlike fireFromLoop(), this neither checks firing_ nor moves fire_, so a repeating timer keeps
  // its schedule.
  if (!repeats_) invalidate();
}

Date Timer::fireDate() const {
  auto clock = Clock::current();
  std::lock_guard<std::mutex> lock(mutex_);
  // The remaining time is measured on the timer's own clock and added to the wall time of the
  // current clock.
  double remaining = fire_ - (clock_ ? clock_->monotonic() : clock->monotonic());
  return Date{clock->now().timeIntervalSince1970 + remaining};
}

void Timer::setFireDate(Date date) {
  std::shared_ptr<RunLoop> loop;
  {
    auto clock = Clock::current();
    std::lock_guard<std::mutex> lock(mutex_);
    fire_ = clock->monotonic() + (date.timeIntervalSince1970 - clock->now().timeIntervalSince1970);
    clock_ = clock;
    // The loop is woken after the change so it can work out its next wait from the new date.
    ++fireGeneration_;
    loop = loop_.lock();
  }
  if (loop) loop->wakeUp();
}

double Timer::timeInterval() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return repeats_ ? interval_ : 0;
}

bool Timer::isValid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return valid_;
}

void Timer::invalidate() {
  Block released;  // the block (and what it holds) goes after the lock
  std::shared_ptr<RunLoop> loop;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!valid_) return;
    valid_ = false;
    // While the block is running it is kept, and the firing guard releases it afterwards.
    if (!firing_) released = std::move(block_);
    loop = loop_.lock();
  }
  if (loop) loop->removeTimer(this);
}

}  // namespace platform
