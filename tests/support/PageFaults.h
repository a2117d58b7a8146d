#pragma once

// Page-fault counting for tests that check memory is made ready off the thread that uses it.

#include <sys/resource.h>

#include <chrono>
#include <thread>

namespace tollivance_test {

// Minor page faults so far: of the process (RUSAGE_SELF) or of the calling thread (RUSAGE_THREAD).
inline long minorFaults(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_minflt;
}

// Waits up to five seconds for background work to finish; false if it is still busy.
template <typename Busy>
bool waitWhile(Busy busy) {
  for (int i = 0; i < 5000 && busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return !busy();
}

}  // namespace tollivance_test
