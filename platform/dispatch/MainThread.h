#pragma once

#include <functional>

#include "platform/foundation/Contract.h"

namespace platform {

// Runs the block on the main thread: at once when the caller is on it, otherwise queued on the
// main queue without waiting.
void runOnMain(std::function<void()> block);

// Runs the block on the main thread: at once when the caller is on it, otherwise waiting until
// the main queue has run it.
void runOnMainAndWait(const std::function<void()>& block);

// The contract of code that belongs to the main thread: holds on the main thread, and before
// any thread has become the main one.
void expectMainThread(const char* file, int line, const char* function);

}  // namespace platform

#if defined(TOLLIVANCE_CONTRACTS) && TOLLIVANCE_CONTRACTS
#define TOLLIVANCE_EXPECTS_MAIN_THREAD() ::platform::expectMainThread(__FILE__, __LINE__, __func__)
#else
#define TOLLIVANCE_EXPECTS_MAIN_THREAD() ((void)0)
#endif
