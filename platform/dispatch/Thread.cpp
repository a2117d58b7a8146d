/*
 * Pairs a function body with its own RunLoop and runs it on a detached std::thread, and delivers
 * blocks to such loops. create() makes the loop before the thread exists, so work can be queued
 * early. start() then publishes the loop and Thread object into thread-local state, binds the
 * loop, runs the body and marks the object finished. current() wraps threads that were not made
 * here on first use. The perform helpers either queue a block on a loop or schedule a one-shot
 * timer tagged with a target, which cancelPreviousPerformRequests can later invalidate; every flag
 * is read and written under mutex_.
 */
#include "platform/dispatch/Thread.h"

#include <pthread.h>

#include "platform/dispatch/Internal.h"
#include "platform/dispatch/Timer.h"

namespace platform {

Thread::Thread() = default;

void ThreadAccess::setLoop(Thread& thread, std::shared_ptr<RunLoop> loop) {
  std::lock_guard<std::mutex> lock(thread.mutex_);
  thread.loop_ = std::move(loop);
}

std::shared_ptr<Thread> Thread::create(std::function<void()> body) {
  ensureDispatchInitialized();
  auto thread = std::make_shared<Thread>();
  thread->body_ = std::move(body);
  thread->loop_ = std::make_shared<RunLoop>();
  registerClockWakeable(thread->loop_);
  return thread;
}

std::shared_ptr<Thread> Thread::detachNewThread(std::function<void()> body) {
  auto thread = create(std::move(body));
  thread->start();
  return thread;
}

void Thread::start() {
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // started_ makes start() idempotent: a second call, or a call on a wrapper from current(),
    // returns without spawning anything.
    if (started_) return;
    started_ = true;
    name = name_;
  }
  // The lambda holds this shared pointer, so the Thread object outlives every caller's reference
  // until the body has returned and the flags are set.
  auto self = shared_from_this();
  std::thread([self, name] {
    // Linux limits thread names to 16 bytes including the terminator, hence the 15-character cut.
    if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    auto& st = threadState();
    std::function<void()> body;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      st.loop = self->loop_;
      self->executing_ = true;
      self->id_ = std::this_thread::get_id();
      // The body is moved out under the lock, so the Thread no longer owns it; clearing it below
      // destroys its captures on this thread, before finished_ is set.
      body = std::move(self->body_);
    }
    // st.thread is set before the body runs, so Thread::current() inside the body returns this
    // object rather than making a wrapper.
    st.thread = self;
    RunLoopAccess::bind(*st.loop);
    if (body) body();
    body = nullptr;
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->executing_ = false;
    self->finished_ = true;
    // The thread's loop shuts down when the thread-local state goes away.
  }).detach();
}

// A thread not started here gets a wrapper that uses the thread's current loop and is marked
// started and executing, so start() on it does nothing.
std::shared_ptr<Thread> Thread::current() {
  auto& st = threadState();
  if (!st.thread) {
    auto thread = std::make_shared<Thread>();
    thread->loop_ = RunLoop::current();
    thread->started_ = true;
    thread->executing_ = true;
    thread->id_ = std::this_thread::get_id();
    st.thread = thread;
  }
  return st.thread;
}

std::shared_ptr<Thread> Thread::mainThread() {
  RunLoop::main();  // binds the main thread when nothing has yet
  return mainThreadObject();
}

bool Thread::isMainThread() { return callerIsMainThread(); }

bool Thread::isMain() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A Thread with no loop is never the main one.
  return loop_ && loop_ == RunLoop::main();
}

std::string Thread::name() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return name_;
}

void Thread::setName(std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = std::move(name);
  // The OS name is only changed when the call runs on the thread itself, because
  // pthread_setname_np is given pthread_self(); from any other thread the name is only stored, and
  // start() applies it if it has not run yet.
  if (executing_ && id_ == std::this_thread::get_id()) pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
}

std::shared_ptr<RunLoop> Thread::runLoop() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loop_;
}

bool Thread::isExecuting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return executing_;
}

bool Thread::isFinished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

bool Thread::isCancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

void Thread::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
}

bool performOnThread(const std::shared_ptr<Thread>& thread, std::function<void()> block, bool waitUntilDone,
                     const std::vector<std::string>& modes) {
  if (!thread) return false;
  auto loop = thread->runLoop();
  if (!loop) return false;
  // Without waiting, the result is whether the loop is still alive after the block was queued.
  if (waitUntilDone) return loop->performAndWait(std::move(block), modes);
  loop->perform(std::move(block), modes);
  return loop->isAlive();
}

bool performOnMainThread(std::function<void()> block, bool waitUntilDone, const std::vector<std::string>& modes) {
  auto loop = RunLoop::main();
  if (waitUntilDone) return loop->performAndWait(std::move(block), modes);
  loop->perform(std::move(block), modes);
  return loop->isAlive();
}

std::shared_ptr<Timer> performAfterDelay(std::function<void()> block, double seconds, const void* target,
                                         const std::vector<std::string>& modes) {
  // A one-shot timer; an empty block is allowed and does nothing when it fires.
  auto timer = Timer::create(seconds, false, [block = std::move(block)](Timer&) {
    if (block) block();
  });
  TimerAccess::setPerformTarget(*timer, target);
  auto loop = RunLoop::current();
  // With an empty modes list the timer is added to no loop, so it never fires even though it is
  // returned.
  for (const auto& m : modes) loop->addTimer(timer, m);
  return timer;
}

void cancelPreviousPerformRequests(const void* target) {
  // A null target never cancels anything, so untagged delayed performs cannot be cancelled this
  // way.
  if (!target) return;
  // Only timers on the calling thread's loop are examined; requests for the same target on other
  // threads stay scheduled.
  for (auto& t : RunLoopAccess::timers(*RunLoop::current())) {
    if (TimerAccess::performTarget(*t) == target) t->invalidate();
  }
}

}  // namespace platform
