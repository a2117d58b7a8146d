#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

// A handle on a dispatch queue (copies refer to the same queue).
//
// - main(): serial, runs on the main run loop (in the common modes), so on the main thread and
//   only while that loop runs (tests: runMainUntil / runMainUntilIdle).
// - global(priority): concurrent, backed by a shared pool of worker threads that grows when
//   blocks wait; barriers on a global queue are plain blocks.
// - DispatchQueue(label, Concurrent or Serial): private queues; barriers run alone on a
//   concurrent one; can be suspended.
//
// sync() runs the block on the calling thread once the queue lets it (main queue: on the main
// thread). sync() on the queue the caller is already running on runs the block at once instead
// of deadlocking; so does sync() on the main queue from the main thread.
class DispatchQueue {
 public:
  enum class Priority { High = 2, Default = 0, Low = -2, Background = -32768 };
  enum class Attribute { Serial, Concurrent };

  explicit DispatchQueue(std::string label, Attribute attribute = Attribute::Serial);

  static DispatchQueue main();
  static DispatchQueue global(Priority priority = Priority::Default);
  // Numeric priority as the platform passes it (2, 0, -2, -32768); others map to the nearest.
  static DispatchQueue global(long priority);

  const std::string& label() const;
  bool isMain() const;
  bool isConcurrent() const;

  void async(std::function<void()> block) const;
  void sync(const std::function<void()>& block) const;
  void barrierAsync(std::function<void()> block) const;
  void barrierSync(const std::function<void()>& block) const;
  // Runs the block on this queue `seconds` from now on the one clock.
  void after(double seconds, std::function<void()> block) const;
  // Runs block(0..n-1), concurrently on a concurrent queue, and returns when all have run.
  void apply(std::size_t iterations, const std::function<void(std::size_t)>& block) const;
  // Private queues only (the main and global queues ignore them). Blocks already running go on.
  void suspend() const;
  void resume() const;

  // Whether the calling thread is running a block of this queue (the main queue also counts as
  // current on the main thread outside any queue block).
  bool isCurrent() const;
  // Label of the queue whose block the caller is running; the main queue's label on the main
  // thread outside any block; empty elsewhere.
  static std::string currentQueueLabel();

  friend bool operator==(const DispatchQueue& a, const DispatchQueue& b) { return a.impl_ == b.impl_; }
  friend bool operator!=(const DispatchQueue& a, const DispatchQueue& b) { return !(a == b); }

  struct Impl;

 private:
  explicit DispatchQueue(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// While one exists on a thread, the thread's main-queue async blocks are held back and handed
// to the main run loop together when the outermost one ends: a burst of blocks (a network
// callback's notices and completion) then costs the main thread one wake-up instead of one
// each. The blocks keep their order; a main-queue sync from the thread first hands over what
// is held.
class MainQueueBatch {
 public:
  MainQueueBatch();
  ~MainQueueBatch();
  MainQueueBatch(const MainQueueBatch&) = delete;
  MainQueueBatch& operator=(const MainQueueBatch&) = delete;
};

inline constexpr double kDispatchTimeForever = std::numeric_limits<double>::infinity();

// Tracks a set of blocks: notify blocks run when the count returns to zero.
class DispatchGroup {
 public:
  DispatchGroup();
  void enter() const;
  // An unbalanced leave (count already zero) is ignored.
  void leave() const;
  void async(const DispatchQueue& queue, std::function<void()> block) const;
  // Runs the block on the queue once the group is empty (at once when it is empty now).
  void notify(const DispatchQueue& queue, std::function<void()> block) const;
  // Waits until the group is empty; false when the time-out (on the one clock) passed first.
  bool wait(double timeoutSeconds = kDispatchTimeForever) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Run-once guard.
using DispatchOnce = std::once_flag;
template <typename F>
void dispatchOnce(DispatchOnce& once, F&& f) {
  std::call_once(once, std::forward<F>(f));
}

}  // namespace platform
