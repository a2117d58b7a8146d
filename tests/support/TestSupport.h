#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/foundation/Clock.h"

namespace tollivance_test {

// The manual clock installed for the running test.
extern std::shared_ptr<platform::ManualClock> g_clock;
inline platform::ManualClock& clock() { return *g_clock; }

// The source tree (fixtures under tests/, resources/).
std::string sourceDir();

// Waits up to `seconds` (real time) for work elsewhere to finish; false if it is still busy.
template <typename Busy>
bool waitWhile(Busy busy, double seconds = 5) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (busy() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return !busy();
}

}  // namespace tollivance_test
