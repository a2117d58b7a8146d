#pragma once

#include <functional>

namespace platform {

// Runs the block on the main thread: at once when the caller is on it, otherwise queued on the
// main queue without waiting.
void runOnMain(std::function<void()> block);

// Runs the block on the main thread: at once when the caller is on it, otherwise waiting until
// the main queue has run it.
void runOnMainAndWait(const std::function<void()>& block);

}  // namespace platform
