#include "platform/foundation/Clock.h"

#include <chrono>

namespace platform {

namespace {
// Never destroyed: process-lifetime threads (the network thread's run loop) may still ask for
// the time while static objects are being torn down at exit.
std::mutex& clockMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
RealClock& systemClock() {
  static auto* clock = new RealClock;
  return *clock;
}
// The clock set in place of the system's (under clockMutex), and whether there is one: without
// one, which is the rule outside tests, the time is read without the lock or a reference count,
// as every thread asks for it many times a request.
std::shared_ptr<Clock>& replacedClock() {
  static auto* clock = new std::shared_ptr<Clock>;
  return *clock;
}
std::atomic<bool> g_replaced{false};
std::atomic<Clock::Listener> g_listener{nullptr};
}  // namespace

std::shared_ptr<Clock> Clock::current() {
  // The system clock lives as long as the process: handed out without an owner.
  if (!g_replaced.load(std::memory_order_acquire))
    return std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &systemClock());
  std::lock_guard<std::mutex> lock(clockMutex());
  if (auto& clock = replacedClock()) return clock;
  return std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &systemClock());
}

void Clock::setCurrent(std::shared_ptr<Clock> clock) {
  {
    std::lock_guard<std::mutex> lock(clockMutex());
    g_replaced.store(clock != nullptr, std::memory_order_release);
    replacedClock() = std::move(clock);
  }
  notifyAdvanced();
}

void Clock::notifyAdvanced() {
  if (auto l = g_listener.load()) l();
}

void Clock::setAdvanceListener(Listener listener) { g_listener.store(listener); }

Date RealClock::now() const {
  using namespace std::chrono;
  return Date{duration<double>(system_clock::now().time_since_epoch()).count()};
}

double RealClock::monotonic() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Date ManualClock::now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Date{wall_};
}

double ManualClock::monotonic() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mono_;
}

void ManualClock::advance(double seconds) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seconds > 0) {
      wall_ += seconds;
      mono_ += seconds;
    }
  }
  Clock::notifyAdvanced();
}

void ManualClock::setNow(Date date) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wall_ = date.timeIntervalSince1970;
  }
  Clock::notifyAdvanced();
}

Date Date::now() { return Clock::current()->now(); }

}  // namespace platform
