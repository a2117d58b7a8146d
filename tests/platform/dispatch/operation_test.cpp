/*
 * Tests Operation and OperationQueue: width limits, start order by priority and arrival,
 * dependencies within and across queues, cancellation, state-change observers, completion blocks,
 * run-loop time-outs on workers, multi-block operations, queue lifetime, the main operation queue,
 * and where operations that start without blocking begin. NetworkStyleOperation models a
 * concurrent operation whose start hands its work to one long-lived run-loop thread and reports
 * executing and finished through will/did state notices. RecordingOperation logs its name and can
 * be held inside main until released. Waits go through drained, Event or runMainUntil, so a queue
 * that stalls makes the test fail instead of hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Operation.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/RunMain.h"
#include "platform/dispatch/Thread.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/Clock.h"
#include "tests/platform/dispatch/TestSync.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using dispatch_test::Counter;
using dispatch_test::Event;

namespace {

// Reads the current Clock; the time-out test compares two readings against the delays it advances
// by hand.
double mono() { return Clock::current()->monotonic(); }

// Bounded wait for a queue to empty, so that a fault fails the test instead of hanging it.
bool drained(const std::shared_ptr<OperationQueue>& queue) {
  return runMainUntil([&] { return queue->operationCount() == 0; }, dispatch_test::kSafety);
}

// Thread-safe log of names.
class Log {
 public:
  // add and items lock the same mutex; items returns the vector by value, so callers compare a
  // snapshot without holding the lock.
  void add(std::string s) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(s));
  }
  std::vector<std::string> items() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> items_;
};

// One process-wide thread whose run loop runs forever, like the HTTP layer's network thread.
std::shared_ptr<Thread> networkThread() {
  // A function-local static is initialised once, even when several threads call this first, so
  // every caller gets the same thread and the identity check in start can compare against it.
  static std::shared_ptr<Thread> thread = [] {
    auto t = Thread::create([] { RunLoop::current()->run(); });
    t->setName("test-network");
    t->start();
    return t;
  }();
  return thread;
}

// A concurrent operation: start() hands the work to the network thread and returns; the
// operation reports its own finish from there.
class NetworkStyleOperation : public Operation {
 public:
  // Passing false leaves the operation executing after its work has run, until someone else calls
  // finish.
  explicit NetworkStyleOperation(bool finishByItself = true) : finishByItself_(finishByItself) {}
  bool isConcurrent() const override { return true; }
  // A cancelled operation is marked finished without doing any work, so its queue can drop it.
  // Otherwise it is marked executing and its work is handed to the network thread; self keeps the
  // operation alive until that block runs, and start returns without waiting for it.
  void start() override {
    startCalls++;
    if (isCancelled()) {
      setFinished(true);
      return;
    }
    setExecuting(true);
    auto self = sharedFromThis<NetworkStyleOperation>();
    performOnThread(
        networkThread(),
        [self] {
          self->ranOnNetworkThread = Thread::current() == networkThread();
          self->working.set();
          if (self->finishByItself_) self->finish();
        },
        false);
  }
  // Both will notices go out before the flags change, and both did notices after, so observers
  // never see executing and finished change at different moments; the state-notice test checks
  // this exact sequence.
  void finish() {
    willChangeValueForKey(kOperationIsExecutingKey);
    willChangeValueForKey(kOperationIsFinishedKey);
    setExecutingQuietly();
    didChangeValueForKey(kOperationIsExecutingKey);
    didChangeValueForKey(kOperationIsFinishedKey);
  }
  // The operation reports its own flags, which start, setExecuting, setFinished and finish
  // maintain, with no other state involved.
  bool isExecuting() const override { return executing_; }
  bool isFinished() const override { return finished_; }
  void setExecuting(bool v) {
    willChangeValueForKey(kOperationIsExecutingKey);
    executing_ = v;
    didChangeValueForKey(kOperationIsExecutingKey);
  }
  void setFinished(bool v) {
    willChangeValueForKey(kOperationIsFinishedKey);
    finished_ = v;
    didChangeValueForKey(kOperationIsFinishedKey);
  }

  std::atomic<int> startCalls{0};
  std::atomic<bool> ranOnNetworkThread{false};
  Event working;

 private:
  void setExecutingQuietly() {
    executing_ = false;
    finished_ = true;
  }
  bool finishByItself_;
  // Atomics, because the network thread, worker threads and the test thread all write or read
  // these flags.
  std::atomic<bool> executing_{false};
  std::atomic<bool> finished_{false};
};

// A plain operation that records itself and can be held inside main() until released.
class RecordingOperation : public Operation {
 public:
  // log, running and hold are optional; main skips each one that is null. started is set before
  // the hold, so a test can wait until main is inside the operation.
  RecordingOperation(std::string name, Log* log, Counter* running = nullptr, Event* hold = nullptr)
      : log_(log), running_(running), hold_(hold) {
    setName(std::move(name));
  }
  void main() override {
    if (running_) running_->increment();
    if (log_) log_->add(name());
    started.set();
    if (hold_) hold_->wait();
    if (running_) running_->decrement();
  }
  Event started;

 private:
  Log* log_;
  Counter* running_;
  Event* hold_;
};

}  // namespace

TEST(OperationQueueWidth, NeverRunsMoreThanItsWidth) {
  struct Case {
    const char* name;
    bool concurrentOperations;
  };
  // The same check runs twice: first with block operations that hold their worker, then with
  // concurrent operations that finish from another thread after the queue has started them.
  for (Case c : {Case{"plain operations", false}, Case{"concurrent operations", true}}) {
    SCOPED_TRACE(c.name);
    auto queue = OperationQueue::create();
    queue->setMaxConcurrentOperationCount(2);
    Counter running;
    const int n = 7;
    std::vector<std::shared_ptr<Event>> holds;
    std::vector<std::shared_ptr<Operation>> ops;
    std::mutex startedMutex;
    std::deque<int> startedOrder;
    Counter started;
    for (int i = 0; i < n; ++i) {
      auto hold = std::make_shared<Event>();
      holds.push_back(hold);
      std::shared_ptr<Operation> op;
      if (c.concurrentOperations) {
        auto net = std::make_shared<NetworkStyleOperation>(false);
        // Finishes when released, from a thread of its own choosing.
        net->onStateChange([&, i, hold, weak = std::weak_ptr<NetworkStyleOperation>(net)](
                               Operation&, const std::string& key, bool prior) {
          if (prior || key != kOperationIsExecutingKey) return;
          auto self = weak.lock();
          if (!self || !self->isExecuting()) return;
          running.increment();
          {
            std::lock_guard<std::mutex> lock(startedMutex);
            startedOrder.push_back(i);
          }
          started.increment();
          DispatchQueue::global().async([&, hold, self] {
            hold->wait();
            running.decrement();
            self->finish();
          });
        });
        op = net;
      } else {
        op = BlockOperation::create([&, i, hold] {
          running.increment();
          {
            std::lock_guard<std::mutex> lock(startedMutex);
            startedOrder.push_back(i);
          }
          started.increment();
          hold->wait();
          running.decrement();
        });
      }
      ops.push_back(op);
      queue->addOperation(op);
    }
    // Release the running operations one at a time, each after the next one started.
    for (int released = 0; released < n; ++released) {
      // With width 2, each release waits for two more starts than releases so far, capped at n.
      // For example, released=0 waits for 2 starts, and released=5 and released=6 both wait for
      // all 7. The oldest started operation is then released.
      ASSERT_TRUE(started.waitAtLeast(std::min(released + 2, n)));
      int next;
      {
        std::lock_guard<std::mutex> lock(startedMutex);
        next = startedOrder.front();
        startedOrder.pop_front();
      }
      // Read before the release, while the width is full, so it can show that no third operation
      // slipped in.
      EXPECT_LE(running.value(), 2);
      holds[static_cast<size_t>(next)]->set();
    }
    ASSERT_TRUE(drained(queue));
    EXPECT_EQ(running.max(), 2);
    EXPECT_EQ(queue->operationCount(), 0u);
  }
}

// Starts without blocking, as a network operation does, and notes the thread it started on.
struct HandOff : NetworkStyleOperation {
  // HandOff never finishes by itself, and it tells the queue that it may be started without
  // blocking; it also records the thread its start ran on.
  HandOff() : NetworkStyleOperation(false) {}
  bool startsWithoutBlocking() const override { return true; }
  void start() override {
    startedOn = std::this_thread::get_id();
    NetworkStyleOperation::start();
  }
  std::thread::id startedOn;
};

TEST(OperationQueueWidth, OperationsThatStartWithoutBlockingAreNotCountedAgainstTheSystemsWidth) {
  // They hold no thread while they run: under the system's width a burst of them all runs at
  // once, beyond the number of threads the system would allow; a width set by the caller holds.
  struct Case {
    long width;
    int expectedAtOnce;
  };
  constexpr int kBurst = 150;
  // Under the default width, all 150 operations start while addOperation runs. With width 3, only
  // three start, and each finish lets one more begin.
  for (Case c : {Case{kOperationQueueDefaultMaxConcurrentOperationCount, kBurst}, Case{3, 3}}) {
    SCOPED_TRACE(c.width);
    auto queue = OperationQueue::create();
    queue->setMaxConcurrentOperationCount(c.width);
    std::vector<std::shared_ptr<HandOff>> ops;
    for (int i = 0; i < kBurst; ++i) {
      ops.push_back(std::make_shared<HandOff>());
      queue->addOperation(ops.back());
    }
    auto startedCount = [&] {
      return std::count_if(ops.begin(), ops.end(), [](const auto& op) { return op->startCalls.load() > 0; });
    };
    EXPECT_EQ(startedCount(), c.expectedAtOnce);
    // Each finish makes room for one more where the width is counted.
    for (auto& op : ops) {
      // Waiting until the operation has done its work on the network thread makes sure finish
      // comes after its start.
      ASSERT_TRUE(op->working.wait());
      op->finish();
    }
    ASSERT_TRUE(drained(queue));
    EXPECT_EQ(startedCount(), kBurst);
  }
}

TEST(OperationQueueWidth, ABurstStartsWhereItIsAddedWhileEarlierOperationsFinishElsewhere) {
  // Finishes on another thread free no room the burst needs: they do not take the start of the
  // operations being added over to workers.
  auto queue = OperationQueue::create();
  constexpr int kBurst = 300;
  std::vector<std::shared_ptr<HandOff>> ops;
  for (int i = 0; i < kBurst; ++i) ops.push_back(std::make_shared<HandOff>());
  // The finisher finishes each operation as soon as it is working, while the adds go on here.
  // Every operation must still have started on this thread. A failed bounded wait ends the
  // finisher, so join cannot hang.
  std::thread finisher([&] {
    for (auto& op : ops) {
      if (!op->working.wait()) return;
      op->finish();
    }
  });
  for (auto& op : ops) queue->addOperation(op);
  finisher.join();
  ASSERT_TRUE(drained(queue));
  const auto here = std::this_thread::get_id();
  EXPECT_EQ(std::count_if(ops.begin(), ops.end(), [&](const auto& op) { return op->startedOn != here; }), 0);
}

// The queue is suspended while the six operations are added, so all of them are ready together;
// with width 1 they then start one at a time. Higher priority goes first, and "normal 1" runs
// before "normal 2" because it arrived earlier.
TEST(OperationQueueOrder, ReadyOperationsStartByPriorityThenByArrival) {
  auto queue = OperationQueue::create();
  queue->setMaxConcurrentOperationCount(1);
  queue->setSuspended(true);
  Log log;
  struct P {
    const char* name;
    Operation::QueuePriority priority;
  };
  std::vector<P> table = {
      {"low", Operation::QueuePriority::Low},         {"very high", Operation::QueuePriority::VeryHigh},
      {"normal 1", Operation::QueuePriority::Normal}, {"very low", Operation::QueuePriority::VeryLow},
      {"high", Operation::QueuePriority::High},       {"normal 2", Operation::QueuePriority::Normal},
  };
  for (auto& p : table) {
    auto op = std::make_shared<RecordingOperation>(p.name, &log);
    op->setQueuePriority(p.priority);
    queue->addOperation(op);
  }
  EXPECT_EQ(queue->operationCount(), table.size());
  queue->setSuspended(false);
  ASSERT_TRUE(drained(queue));
  EXPECT_EQ(log.items(), (std::vector<std::string>{"very high", "high", "normal 1", "normal 2", "low", "very low"}));
  // Pins the numbers behind the priorities: VeryHigh is 8 and Low is -4.
  EXPECT_EQ(static_cast<long>(Operation::QueuePriority::VeryHigh), 8);
  EXPECT_EQ(static_cast<long>(Operation::QueuePriority::Low), -4);
}

// blocker holds the only slot while older and newer are queued. The dependency is added afterwards
// and must still stop older from starting, so newer runs first once blocker is released.
TEST(OperationDependencies, ADependencyAddedAfterQueueingStillHolds) {
  auto queue = OperationQueue::create();
  queue->setMaxConcurrentOperationCount(1);
  Log log;
  Event hold;
  auto blocker = std::make_shared<RecordingOperation>("blocker", &log, nullptr, &hold);
  queue->addOperation(blocker);
  ASSERT_TRUE(blocker->started.wait());
  auto older = std::make_shared<RecordingOperation>("older", &log);
  auto newer = std::make_shared<RecordingOperation>("newer", &log);
  queue->addOperation(older);
  queue->addOperation(newer);
  older->addDependency(newer);  // last in, first out, decided after both were queued
  EXPECT_FALSE(older->isReady());
  hold.set();
  ASSERT_TRUE(drained(queue));
  EXPECT_EQ(log.items(), (std::vector<std::string>{"blocker", "newer", "older"}));
  EXPECT_TRUE(older->isReady());
}

// second, queued in a, depends on first, which sits in the suspended queue b. The probe, added to
// a after second, has finished, yet second has not, and a still counts it as its one operation.
// Once b resumes, first runs and then second.
TEST(OperationDependencies, WaitsForADependencyInAnotherQueue) {
  auto a = OperationQueue::create();
  auto b = OperationQueue::create();
  b->setSuspended(true);
  Log log;
  auto first = std::make_shared<RecordingOperation>("first", &log);
  auto second = std::make_shared<RecordingOperation>("second", &log);
  second->addDependency(first);
  b->addOperation(first);
  a->addOperation(second);
  // Nothing can start `second` while `first` sits in a suspended queue.
  auto probe = a->addOperationWithBlock([] {});
  probe->waitUntilFinished();
  EXPECT_FALSE(second->isFinished());
  EXPECT_EQ(a->operationCount(), 1u);
  b->setSuspended(false);
  ASSERT_TRUE(runMainUntil([&] { return second->isFinished(); }));
  EXPECT_EQ(log.items(), (std::vector<std::string>{"first", "second"}));
}

// Cancelled operations are still started, so that they can finish. net starts once and finishes
// through its cancelled branch; block skips its body but still finishes and runs its completion
// block; dependent becomes ready on cancel, although neverRuns was never queued or finished.
TEST(OperationCancel, CancelledOperationsAreStartedSoTheyCanFinish) {
  auto queue = OperationQueue::create();
  queue->setSuspended(true);
  auto net = std::make_shared<NetworkStyleOperation>();
  std::atomic<bool> blockRan{false};
  auto block = BlockOperation::create([&] { blockRan = true; });
  Event blockCompleted;
  block->setCompletionBlock([&] { blockCompleted.set(); });
  // A cancelled operation no longer waits for its dependencies.
  auto neverRuns = std::make_shared<RecordingOperation>("never", nullptr);
  auto dependent = BlockOperation::create([] {});
  dependent->addDependency(neverRuns);
  queue->addOperation(net);
  queue->addOperation(block);
  queue->addOperation(dependent);
  EXPECT_FALSE(dependent->isReady());
  net->cancel();
  block->cancel();
  dependent->cancel();
  EXPECT_TRUE(dependent->isReady());
  queue->setSuspended(false);
  ASSERT_TRUE(drained(queue));
  EXPECT_EQ(net->startCalls.load(), 1);
  EXPECT_TRUE(net->isFinished());
  EXPECT_TRUE(net->isCancelled());
  EXPECT_FALSE(blockRan.load());
  EXPECT_TRUE(block->isFinished());
  EXPECT_TRUE(blockCompleted.wait());
  EXPECT_TRUE(dependent->isFinished());
  EXPECT_FALSE(neverRuns->isFinished());
}

// cancelAllOperations marks every queued operation as cancelled, so none of their blocks runs. The
// second half counts cancel notices across two operations: an operation that has already finished
// ignores cancel, and cancelling twice sends one notice.
TEST(OperationCancel, CancelAllAndCancellingTwiceOrAfterFinishChangeNothing) {
  auto queue = OperationQueue::create();
  queue->setSuspended(true);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) queue->addOperationWithBlock([&] { ran++; });
  queue->cancelAllOperations();
  for (auto& op : queue->operations()) EXPECT_TRUE(op->isCancelled());
  queue->setSuspended(false);
  ASSERT_TRUE(drained(queue));
  EXPECT_EQ(ran.load(), 0);

  auto op = BlockOperation::create([] {});
  int cancelNotices = 0;
  op->onStateChange([&](Operation&, const std::string& key, bool prior) {
    if (!prior && key == kOperationIsCancelledKey) ++cancelNotices;
  });
  // start is called directly, outside any queue, and the operation has finished by the time cancel
  // runs, so it stays uncancelled and sends no notice.
  op->start();
  op->cancel();
  EXPECT_FALSE(op->isCancelled());
  auto other = BlockOperation::create([] {});
  other->onStateChange([&](Operation&, const std::string& key, bool prior) {
    if (!prior && key == kOperationIsCancelledKey) ++cancelNotices;
  });
  other->cancel();
  other->cancel();
  EXPECT_EQ(cancelNotices, 1);
}

// Each notice reaches the observers that were present when it began. During the first notice, self
// removes itself and adds late: that notice still reaches other but not late, and from the next
// notice on late is included and self is not.
TEST(OperationState, ObserversAddedOrRemovedDuringANoticeTakePartFromTheNextNoticeOn) {
  auto op = BlockOperation::create([] {});
  std::vector<std::string> seen;
  std::uint64_t late = 0;
  std::uint64_t self = 0;
  self = op->onStateChange([&](Operation& o, const std::string& key, bool prior) {
    if (prior || key != "first") return;
    seen.push_back("self:" + key);
    // Leaves during its own notice and adds another observer; both take effect afterwards.
    o.removeStateObserver(self);
    late = o.onStateChange([&](Operation&, const std::string& k, bool p) {
      if (!p) seen.push_back("late:" + k);
    });
  });
  op->onStateChange([&](Operation&, const std::string& key, bool prior) {
    if (!prior) seen.push_back("other:" + key);
  });
  op->willChangeValueForKey("first");
  op->didChangeValueForKey("first");
  EXPECT_EQ(seen, (std::vector<std::string>{"self:first", "other:first"}));
  seen.clear();
  // A did notice without a matching will still reaches every current observer.
  op->didChangeValueForKey("first");
  EXPECT_EQ(seen, (std::vector<std::string>{"other:first", "late:first"}));
  seen.clear();
  op->removeStateObserver(late);
  // Removing an id that is already gone changes nothing; only other sees the "second" notice.
  op->removeStateObserver(late);  // twice: nothing happens
  op->didChangeValueForKey("second");
  EXPECT_EQ(seen, (std::vector<std::string>{"other:second"}));
}

// The completion block runs once after the operation has finished, not on the main thread, and is
// cleared afterwards. It holds a weak pointer, so the block stored in the operation does not own
// it.
TEST(OperationCompletion, RunsOnceOffTheMainThreadAfterFinishingAndIsCleared) {
  auto queue = OperationQueue::create();
  auto op = BlockOperation::create([] {});
  std::atomic<int> runs{0};
  std::atomic<bool> sawFinished{false}, onMain{true};
  Event done;
  std::weak_ptr<Operation> weak = op;
  op->setCompletionBlock([&, weak] {
    runs++;
    auto o = weak.lock();
    sawFinished = o && o->isFinished();
    onMain = Thread::isMainThread();
    done.set();
  });
  queue->addOperation(op);
  ASSERT_TRUE(done.wait());
  op->waitUntilFinished();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(sawFinished.load());
  EXPECT_FALSE(onMain.load());
  EXPECT_FALSE(op->completionBlock());
}

TEST(OperationState, ConcurrentOperationRunsOnTheNetworkThreadWithStateNotices) {
  auto queue = OperationQueue::create();
  auto op = std::make_shared<NetworkStyleOperation>();
  Log notices;
  op->onStateChange(
      [&](Operation&, const std::string& key, bool prior) { notices.add((prior ? "will " : "did ") + key); });
  Event completed;
  op->setCompletionBlock([&] { completed.set(); });
  queue->addOperation(op);
  ASSERT_TRUE(completed.wait());
  op->waitUntilFinished();
  EXPECT_TRUE(op->ranOnNetworkThread.load());
  EXPECT_EQ(op->startCalls.load(), 1);
  // The first pair of notices comes from start on this queue's thread. The remaining four, with
  // both changes nested, come from finish on the network thread.
  EXPECT_EQ(notices.items(), (std::vector<std::string>{"will isExecuting", "did isExecuting", "will isExecuting",
                                                       "will isFinished", "did isExecuting", "did isFinished"}));
  // A finished operation is not started again by another queue.
  auto again = OperationQueue::create();
  again->addOperation(op);
  EXPECT_EQ(again->operationCount(), 0u);
}

TEST(OperationTimeout, RunLoopTimeoutOnAWorkerFollowsTheManualClock) {
  // An operation that blocks its worker in the run loop until its work or a 10 s time-out
  // ends it, as the image downloader does.
  class TimeoutOperation : public Operation {
   public:
    // Runs the worker's run loop with a 10 s one-shot timer that stops the loop. The operation
    // holds its worker until the timer fires, and it invalidates the timer once the loop returns.
    void main() override {
      begin = mono();
      auto loop = RunLoop::current();
      // Stored atomically, so the test thread can reach this worker's loop while main is running.
      this->loop = loop;
      auto timer = Timer::scheduledTimer(10.0, false, [this, loop](Timer&) {
        timedOut = true;
        loop->stop();
      });
      running.set();
      loop->runUntilStopped();
      timer->invalidate();
      end = mono();
    }
    std::atomic<double> begin{0}, end{0};
    std::atomic<bool> timedOut{false};
    std::atomic<std::shared_ptr<RunLoop>> loop;
    Event running;
  };
  auto queue = OperationQueue::create();
  auto op = std::make_shared<TimeoutOperation>();
  queue->addOperation(op);
  ASSERT_TRUE(op->running.wait());
  // At 9.5 s the timer must not have fired, so after the round trip through the loop the operation
  // is still unfinished; a further 0.5 s fires it.
  tollivance_test::clock().advance(9.5);
  // A round trip through the worker's loop: had the time-out fired, the operation would be done.
  ASSERT_TRUE(op->loop.load()->performAndWait([] {}));
  EXPECT_FALSE(op->isFinished());
  tollivance_test::clock().advance(0.5);
  ASSERT_TRUE(runMainUntil([&] { return op->isFinished(); }));
  EXPECT_TRUE(op->timedOut.load());
  // The manual clock moved exactly 9.5 + 0.5 s between the two readings, so the measured span is
  // 10.0.
  EXPECT_DOUBLE_EQ(op->end - op->begin, 10.0);
}

// Each of the three execution blocks waits until all three have arrived, so together reaches 3
// only if they ran at the same time. addOperations with true returns after the operation finishes,
// so isFinished can be checked at once.
TEST(BlockOperationTest, RunsEveryBlockConcurrentlyBeforeFinishing) {
  auto op = BlockOperation::create();
  Counter arrived;
  std::atomic<int> together{0};
  for (int i = 0; i < 3; ++i) {
    op->addExecutionBlock([&] {
      arrived.increment();
      if (arrived.waitAtLeast(3)) together++;
    });
  }
  EXPECT_EQ(op->executionBlocks().size(), 3u);
  auto queue = OperationQueue::create();
  queue->addOperations({op}, true);
  EXPECT_TRUE(op->isFinished());
  EXPECT_EQ(together.load(), 3);
}

// The caller drops its last reference while the operation is held, yet the queue stays alive until
// the work has finished, and it expires afterwards, which the test checks by pumping until the
// weak pointer expires.
TEST(OperationQueueLife, AQueueDroppedByItsCallerRunsItsOperationsToTheEnd) {
  Event hold, done;
  std::weak_ptr<OperationQueue> weak;
  {
    auto queue = OperationQueue::create();
    weak = queue;
    auto op = BlockOperation::create([&] { hold.wait(); });
    op->setCompletionBlock([&] { done.set(); });
    queue->addOperation(op);
  }
  EXPECT_FALSE(weak.expired());
  hold.set();
  ASSERT_TRUE(done.wait());
  ASSERT_TRUE(runMainUntil([&] { return weak.expired(); }));
}

TEST(OperationQueueLife, OperationsListAndCount) {
  auto queue = OperationQueue::create();
  queue->setSuspended(true);
  EXPECT_TRUE(queue->isSuspended());
  auto a = queue->addOperationWithBlock([] {});
  auto b = queue->addOperationWithBlock([] {});
  queue->addOperation(a);  // already queued: ignored
  // operations lists the queued operations in the order they were added; re-adding a did not add a
  // second entry.
  EXPECT_EQ(queue->operations(), (std::vector<std::shared_ptr<Operation>>{a, b}));
  EXPECT_EQ(queue->operationCount(), 2u);
  EXPECT_EQ(queue->maxConcurrentOperationCount(), kOperationQueueDefaultMaxConcurrentOperationCount);
  queue->setSuspended(false);
  // Returns only after the resumed queue has run both blocks and removed them.
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(queue->operations().empty());
}

TEST(MainOperationQueue, RunsOnTheMainThreadOneAtATime) {
  auto main = OperationQueue::mainQueue();
  // The main operation queue runs one operation at a time. On the main thread outside any
  // operation, currentQueue already reports it.
  EXPECT_EQ(main->maxConcurrentOperationCount(), 1);
  EXPECT_EQ(OperationQueue::currentQueue(), main);
  std::vector<std::string> log;
  std::shared_ptr<OperationQueue> seen;
  bool onMain = false;
  main->addOperationWithBlock([&] {
    log.push_back("1");
    onMain = Thread::isMainThread();
    seen = OperationQueue::currentQueue();
  });
  main->addOperationWithBlock([&] { log.push_back("2"); });
  // Adding only queues the blocks; nothing runs until the main loop is driven.
  EXPECT_TRUE(log.empty());
  main->waitUntilAllOperationsAreFinished();  // drives the main loop on the main thread
  EXPECT_EQ(log, (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(onMain);
  EXPECT_EQ(seen, main);
}

// currentQueue is the queue while one of its operations runs, and null on a plain thread. onWorker
// starts out as the queue, so null proves the detached thread really assigned it.
TEST(MainOperationQueue, CurrentQueueInsideAnOperationAndElsewhere) {
  auto queue = OperationQueue::create();
  std::shared_ptr<OperationQueue> inside;
  queue->addOperationWithBlock([&] { inside = OperationQueue::currentQueue(); });
  ASSERT_TRUE(drained(queue));
  EXPECT_EQ(inside, queue);
  std::shared_ptr<OperationQueue> onWorker = queue;
  Event done;
  Thread::detachNewThread([&] {
    onWorker = OperationQueue::currentQueue();
    done.set();
  });
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(onWorker, nullptr);
}

namespace {

// Starts by handing its work to the network thread; says whether a queue may start it on the
// thread that adds it.
class HandOffOperation : public NetworkStyleOperation {
 public:
  // Besides the handoff, start records its thread, the queue that is current, and whether every
  // dependency had finished by then.
  explicit HandOffOperation(bool nonBlocking, bool finishByItself = true)
      : NetworkStyleOperation(finishByItself), nonBlocking_(nonBlocking) {}
  bool startsWithoutBlocking() const override { return nonBlocking_; }
  void start() override {
    startThread = std::this_thread::get_id();
    startQueue = OperationQueue::currentQueue();
    // The && chain stays true only if every dependency was already finished when start ran.
    for (auto& d : dependencies()) dependenciesDone = dependenciesDone && d->isFinished();
    NetworkStyleOperation::start();
  }
  std::thread::id startThread;
  bool dependenciesDone = true;
  std::shared_ptr<OperationQueue> startQueue;

 private:
  bool nonBlocking_;
};

}  // namespace

// An operation that starts without blocking starts on the thread that adds it, and a blocking one
// starts on a worker; in both cases currentQueue inside start is this queue. second is added
// before first but depends on it, so only first starts on this thread, and second starts once,
// after first has finished.
TEST(OperationStart, OperationsThatStartWithoutBlockingStartOnTheAddingThreadOthersOnAWorker) {
  auto queue = OperationQueue::create();
  for (bool nonBlocking : {true, false}) {
    auto op = std::make_shared<HandOffOperation>(nonBlocking);
    queue->addOperation(op);
    ASSERT_TRUE(op->working.wait());
    op->waitUntilFinished();
    EXPECT_EQ(op->startThread == std::this_thread::get_id(), nonBlocking);
    EXPECT_EQ(op->startQueue, queue);  // started as an operation of its queue either way
    EXPECT_TRUE(op->ranOnNetworkThread.load());
  }
  // A dependency still holds: the second starts only after the first finished.
  auto first = std::make_shared<HandOffOperation>(true);
  auto second = std::make_shared<HandOffOperation>(true);
  second->addDependency(first);
  queue->addOperation(second);
  queue->addOperation(first);
  ASSERT_TRUE(drained(queue));
  EXPECT_EQ(first->startThread, std::this_thread::get_id());
  EXPECT_TRUE(second->dependenciesDone);
  EXPECT_EQ(second->startCalls.load(), 1);
}

// Six operations that never finish by themselves each start during their own addOperation call on
// this thread, even while earlier ones are still executing.
TEST(OperationStart, ABurstOfOperationsThatStartWithoutBlockingAllStartOnTheAddingThread) {
  // Each of them runs until told to finish: every later one is added beside running ones, and
  // still starts at once on the adding thread instead of waiting for a worker.
  auto queue = OperationQueue::create();
  std::vector<std::shared_ptr<HandOffOperation>> burst;
  for (int i = 0; i < 6; ++i) {
    burst.push_back(std::make_shared<HandOffOperation>(true, false));
    queue->addOperation(burst.back());
    EXPECT_EQ(burst.back()->startCalls.load(), 1) << "operation " << i;
    EXPECT_EQ(burst.back()->startThread, std::this_thread::get_id()) << "operation " << i;
  }
  for (auto& op : burst) {
    ASSERT_TRUE(op->working.wait());
    // finish is sent through the network thread, the same thread on which each operation did its
    // work.
    performOnThread(
        networkThread(), [op] { op->finish(); }, false);
  }
  ASSERT_TRUE(drained(queue));
  // Those that may block still start on a worker, also in a burst.
  auto blocking = std::make_shared<HandOffOperation>(false);
  queue->addOperation(blocking);
  ASSERT_TRUE(drained(queue));
  EXPECT_NE(blocking->startThread, std::this_thread::get_id());
}
