#pragma once

// Shared between the dispatch sources only; not part of the library's interface.

#include <memory>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Thread.h"
#include "platform/dispatch/Timer.h"

namespace platform {

// Per-thread state: the thread's run loop and Thread object.
struct ThreadState {
  std::shared_ptr<RunLoop> loop;
  std::shared_ptr<Thread> thread;
  ~ThreadState();
};
ThreadState& threadState();

// The main thread's object (null before the main loop is bound) and whether the caller is it.
std::shared_ptr<Thread> mainThreadObject();
bool callerIsMainThread();

// Installs the clock listener and the process-reset hooks once.
void ensureDispatchInitialized();

struct RunLoopAccess {
  static std::vector<std::shared_ptr<Timer>> timers(RunLoop& loop);
  static void bind(RunLoop& loop) { loop.bindToCurrentThread(); }
  static void shutdown(RunLoop& loop) { loop.shutdown(); }
  static bool hasWaiter(const RunLoop& loop) { return loop.currentWaiter() != nullptr; }
};

struct ThreadAccess {
  static void setLoop(Thread& thread, std::shared_ptr<RunLoop> loop);
};

struct TimerAccess {
  static void setPerformTarget(Timer& timer, const void* target) { timer.performTarget_ = target; }
  static const void* performTarget(const Timer& timer) { return timer.performTarget_; }
};

}  // namespace platform
