#pragma once

// Page-fault counting for tests that check memory is made ready off the thread that uses it.

#include <sys/resource.h>

#include "tests/support/TestSupport.h"  // waitWhile

namespace tollivance_test {

// Minor page faults so far: of the process (RUSAGE_SELF) or of the calling thread (RUSAGE_THREAD).
inline long minorFaults(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_minflt;
}

}  // namespace tollivance_test
