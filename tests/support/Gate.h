// A gate for server handlers in tests: a handler waits until the test opens it, one pass per opening,
// so a test decides when each request is answered. Waits give up after 10 s so a broken test ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tollivance_test {

class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return permits_ > 0; });
    if (permits_ > 0) --permits_;
  }
  void open(int n = 1) {
    {
      std::lock_guard lock(mutex_);
      permits_ += n;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int permits_ = 0;
};

}  // namespace tollivance_test
