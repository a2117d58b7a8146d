#pragma once

// The process-wide instance of an image class: made on first use, dropped by
// platform::resetProcessState() (internal to network/images).

#include <memory>
#include <mutex>

#include "platform/foundation/Sandbox.h"

namespace img_shared {

template <class T>
struct Slot {
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::shared_ptr<T>& instance() {
    static std::shared_ptr<T> p;
    return p;
  }
};

// Call once at static-initialisation time. The old instance is released outside the lock,
// so its teardown may use the shared instance again.
template <class T>
bool registerReset() {
  platform::registerProcessReset([] {
    std::shared_ptr<T> old;
    {
      std::lock_guard<std::mutex> lock(Slot<T>::mutex());
      old.swap(Slot<T>::instance());
    }
  });
  return true;
}

template <class T, class Make>
std::shared_ptr<T> instance(Make make) {
  std::lock_guard<std::mutex> lock(Slot<T>::mutex());
  if (!Slot<T>::instance()) Slot<T>::instance() = make();
  return Slot<T>::instance();
}

}  // namespace img_shared
