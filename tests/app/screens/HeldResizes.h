#pragma once
// Holds the app's picture resizes, so a test decides when a picture on its way arrives.

#include <optional>

#include "app/startup/Util.h"
#include "platform/dispatch/DispatchQueue.h"

namespace app_test {

// Resizes started while one exists wait until it lets them go (or it ends).
class HeldResizes {
 public:
  HeldResizes() {
    queue_.suspend();
    Util::setResizeQueue(queue_);
  }
  ~HeldResizes() {
    Util::setResizeQueue(std::nullopt);
    if (!released_) queue_.resume();
  }
  HeldResizes(const HeldResizes&) = delete;
  HeldResizes& operator=(const HeldResizes&) = delete;

  // Resizes started from now on run at once; the held ones keep waiting.
  void stopHolding() { Util::setResizeQueue(std::nullopt); }
  // Lets the held resizes run and returns once each has handed its picture to the main queue.
  void release() {
    released_ = true;
    queue_.resume();
    queue_.barrierSync([] {});
  }

 private:
  platform::DispatchQueue queue_{"test.held-resizes", platform::DispatchQueue::Attribute::Concurrent};
  bool released_ = false;
};

}  // namespace app_test
