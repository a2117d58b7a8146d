#pragma once

#include <functional>

namespace platform {

// Drives the main run loop (its sources, due timers and main-queue blocks) on the calling
// thread, which must be the main thread, until the predicate holds. The time-out is real
// time (a safety net for tests; a manual clock does not move it). Returns whether the
// predicate held; called off the main thread it only evaluates the predicate once.
bool runMainUntil(std::function<bool()> predicate, double timeoutSeconds = 5);

// Runs the main loop until no source, due timer or main-queue block is pending.
void runMainUntilIdle();

}  // namespace platform
