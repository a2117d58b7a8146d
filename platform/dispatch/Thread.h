#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/RunLoop.h"

namespace platform {

class Timer;

// A thread with its own run loop. Threads not made here (the test thread, dispatch workers)
// get a Thread object on first use of Thread::current().
class Thread : public std::enable_shared_from_this<Thread> {
 public:
  // Made but not started; its run loop exists already, so work can be performed on it early.
  static std::shared_ptr<Thread> create(std::function<void()> body);
  // Made and started at once.
  static std::shared_ptr<Thread> detachNewThread(std::function<void()> body);
  static std::shared_ptr<Thread> current();
  // The thread that owns RunLoop::main().
  static std::shared_ptr<Thread> mainThread();
  // Whether the calling thread is the main thread.
  static bool isMainThread();

  void start();
  bool isMain() const;
  std::string name() const;
  void setName(std::string name);
  std::shared_ptr<RunLoop> runLoop() const;
  bool isExecuting() const;
  bool isFinished() const;
  bool isCancelled() const;
  // Only sets the flag; the body decides what to do with it.
  void cancel();

  Thread();

 private:
  friend class RunLoop;
  friend struct ThreadAccess;
  mutable std::mutex mutex_;
  std::function<void()> body_;
  std::shared_ptr<RunLoop> loop_;
  std::string name_;
  bool started_ = false;
  bool executing_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  std::thread::id id_;
};

// Runs the block on the thread's run loop in the given modes; with waitUntilDone the caller
// waits (on the target thread itself the block runs at once). Returns false when the block
// could not be delivered (the thread is gone).
bool performOnThread(const std::shared_ptr<Thread>& thread, std::function<void()> block, bool waitUntilDone,
                     const std::vector<std::string>& modes = {kRunLoopCommonModes});
bool performOnMainThread(std::function<void()> block, bool waitUntilDone,
                         const std::vector<std::string>& modes = {kRunLoopCommonModes});
// Runs the block on the current thread's loop after the delay (on the one clock), in the
// default mode unless modes are given. A non-null target lets cancelPreviousPerformRequests
// cancel it. Returns the timer that carries the request.
std::shared_ptr<Timer> performAfterDelay(std::function<void()> block, double seconds, const void* target = nullptr,
                                         const std::vector<std::string>& modes = {kDefaultRunLoopMode});
// Cancels the delayed performs for the target that are pending on the current thread's loop.
void cancelPreviousPerformRequests(const void* target);

}  // namespace platform
