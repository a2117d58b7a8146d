#pragma once

// Waiting helpers for the dispatch tests: real-time limits are only safety nets, never the
// thing a test waits for.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace dispatch_test {

inline constexpr double kSafety = 10.0;  // seconds

// A one-shot event.
class Event {
 public:
  void set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  bool isSet() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
  }
  bool wait(double seconds = kSafety) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// A counter that can be waited on until it reaches a value.
class Counter {
 public:
  int increment() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++value_;
    if (value_ > max_) max_ = value_;
    cv_.notify_all();
    return value_;
  }
  int decrement() {
    std::lock_guard<std::mutex> lock(mutex_);
    --value_;
    cv_.notify_all();
    return value_;
  }
  int value() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  int max() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return max_;
  }
  bool waitFor(const std::function<bool(int)>& predicate, double seconds = kSafety) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return predicate(value_); });
  }
  bool waitAtLeast(int n, double seconds = kSafety) const {
    return waitFor([n](int v) { return v >= n; }, seconds);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  int value_ = 0;
  int max_ = 0;
};

}  // namespace dispatch_test
