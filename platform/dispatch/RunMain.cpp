#include "platform/dispatch/RunMain.h"

#include <algorithm>
#include <chrono>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Thread.h"

namespace platform {

namespace {
// How long one wait may last before the predicate is asked again; work done on other threads
// that never touches the main loop is noticed this way.
constexpr double kPollSlice = 0.002;
}  // namespace

bool runMainUntil(std::function<bool()> predicate, double timeoutSeconds) {
  using namespace std::chrono;
  if (!predicate) return false;
  if (!Thread::isMainThread()) return predicate();
  auto loop = RunLoop::main();
  auto start = steady_clock::now();
  for (;;) {
    if (predicate()) return true;
    double left = timeoutSeconds - duration<double>(steady_clock::now() - start).count();
    if (left <= 0 || !loop->isAlive()) return predicate();
    loop->runOnce(std::min(left, kPollSlice));
  }
}

void runMainUntilIdle() {
  if (!Thread::isMainThread()) return;
  RunLoop::main()->runUntilIdle();
}

}  // namespace platform
