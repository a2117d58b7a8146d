/*
 * Exercises the dispatch layer's run loops, timers, observers, performed blocks, threads and
 * pluggable waiters against a manual clock that the tests move by hand. Each test queues work or
 * schedules timers on a loop, drives that loop with runMainUntilIdle, runMode, runInMode or
 * runOnce, and checks what ran, in which order and in which mode. Cross-thread tests follow one
 * order: start a thread that loops, wait on an Event until it reaches its loop, hand it work, then
 * end it by setting a quit flag and sending an empty block so its run returns. The waiter classes
 * replace how a loop sleeps and count its waits, wakes and service passes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/dispatch/Internal.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/RunMain.h"
#include "platform/dispatch/Thread.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Sandbox.h"
#include "tests/platform/dispatch/TestSync.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using dispatch_test::Counter;
using dispatch_test::Event;

namespace {

// Reads monotonic seconds from whatever Clock is current, so differences of it can be compared
// with the amounts a test advanced the manual clock.
double mono() { return Clock::current()->monotonic(); }

// A thread whose loop runs until the test ends it.
struct LoopThread {
  std::shared_ptr<Thread> thread;
  // Held by shared pointer so the thread's lambda keeps its own reference to the flag.
  std::shared_ptr<std::atomic<bool>> quit = std::make_shared<std::atomic<bool>>(false);
  Event finished;
  LoopThread() {
    auto q = quit;
    // The lambda also captures this, because finished is a member; the destructor waits on
    // finished, so the object outlives every use of it by the thread.
    thread = Thread::create([q, this] {
      while (!*q) RunLoop::current()->runMode(kDefaultRunLoopMode, distantFuture());
      finished.set();
    });
    thread->setName("loop-thread");
    thread->start();
  }
  // Order matters: set quit, then send an empty block so the runMode that waits until
  // distantFuture returns and the while loop rechecks quit, then wait for the thread to finish
  // before the members go.
  ~LoopThread() {
    *quit = true;
    thread->runLoop()->perform([] {});
    finished.wait();
  }
};

}  // namespace

TEST(RunLoopMain, MainLoopIsTheTestThreadsLoopAndFreshAfterReset) {
  auto main = RunLoop::main();
  EXPECT_EQ(main, RunLoop::current());
  EXPECT_TRUE(Thread::isMainThread());
  EXPECT_TRUE(Thread::mainThread()->isMain());

  // The block goes to the old main loop before the reset; draining the fresh loop below must not
  // run it.
  bool ranStale = false;
  main->perform([&] { ranStale = true; });
  resetProcessState();  // what the test main does between tests
  auto fresh = RunLoop::main();
  EXPECT_NE(fresh, main);
  EXPECT_EQ(fresh, RunLoop::current());
  EXPECT_FALSE(main->isAlive());
  runMainUntilIdle();
  EXPECT_FALSE(ranStale) << "work queued for the previous main loop leaked into the new one";
  EXPECT_TRUE(Thread::isMainThread());
}

TEST(RunLoopMain, OtherThreadsAreNotMain) {
  Event done;
  // Both start true, so the checks fail unless the detached thread really writes false into them.
  bool isMain = true;
  bool sameLoop = true;
  Thread::detachNewThread([&] {
    isMain = Thread::isMainThread();
    sameLoop = RunLoop::current() == RunLoop::main();
    done.set();
  });
  ASSERT_TRUE(done.wait());
  EXPECT_FALSE(isMain);
  EXPECT_FALSE(sameLoop);
}

TEST(RunLoopTimers, OneShotFiresOnlyAfterTheManualClockReachesItsDate) {
  int fired = 0;
  auto timer = Timer::scheduledTimer(2.0, false, [&](Timer&) { ++fired; });
  runMainUntilIdle();
  EXPECT_EQ(fired, 0);
  // The clock now stands 0.01 s short of the 2 s fire date, so nothing fires yet.
  tollivance_test::clock().advance(1.99);
  runMainUntilIdle();
  EXPECT_EQ(fired, 0);
  // This brings the total to the 2 s fire date; the one-shot timer fires once and is then invalid,
  // so the later 10 s advance adds nothing.
  tollivance_test::clock().advance(0.01);
  runMainUntilIdle();
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(timer->isValid());
  tollivance_test::clock().advance(10);
  runMainUntilIdle();
  EXPECT_EQ(fired, 1);
}

TEST(RunLoopTimers, RepeatingTimerCoalescesMissedFiringsAndStopsWhenInvalidated) {
  std::vector<double> at;
  double start = mono();
  // Each firing records how far the clock has moved since the timer was made.
  auto timer = Timer::scheduledTimer(1.0, true, [&](Timer& t) {
    at.push_back(mono() - start);
    // Invalidating from inside its own callback ends the repeats after the third firing.
    if (at.size() == 3) t.invalidate();
  });
  tollivance_test::clock().advance(1);
  runMainUntilIdle();
  ASSERT_EQ(at.size(), 1u);
  // Three intervals pass at once: one firing, next date on the following boundary.
  tollivance_test::clock().advance(3.5);
  runMainUntilIdle();
  ASSERT_EQ(at.size(), 2u);
  // Worked numbers: the clock stands at 1 + 3.5 = 4.5, and the next boundary of the 1 s grid
  // counted from the start is 5.0, so 0.5 s remains.
  EXPECT_NEAR(timer->fireDate().timeIntervalSinceNow(), 0.5, 1e-9);
  tollivance_test::clock().advance(0.5);
  runMainUntilIdle();
  ASSERT_EQ(at.size(), 3u);
  EXPECT_FALSE(timer->isValid());
  tollivance_test::clock().advance(5);
  runMainUntilIdle();
  EXPECT_EQ(at.size(), 3u);
  // The recorded times show one firing at 1, the coalesced one at 4.5 and the last at the 5.0
  // boundary.
  EXPECT_DOUBLE_EQ(at[0], 1.0);
  EXPECT_DOUBLE_EQ(at[1], 4.5);
  EXPECT_DOUBLE_EQ(at[2], 5.0);
}

TEST(RunLoopTimers, InvalidatedBeforeFiringNeverFires) {
  int fired = 0;
  auto timer = Timer::scheduledTimer(1.0, true, [&](Timer&) { ++fired; });
  // Invalidation before the first firing means no firing at all, even after five intervals.
  timer->invalidate();
  tollivance_test::clock().advance(5);
  runMainUntilIdle();
  EXPECT_EQ(fired, 0);
}

TEST(RunLoopTimers, SetFireDateMovesTheTimer) {
  int fired = 0;
  auto timer = Timer::scheduledTimer(10.0, false, [&](Timer&) { ++fired; });
  // Moves a 10 s timer to 1 s from now; the single second of advance is enough to fire it.
  timer->setFireDate(Date::now().dateByAddingTimeInterval(1));
  tollivance_test::clock().advance(1);
  runMainUntilIdle();
  EXPECT_EQ(fired, 1);
}

TEST(RunLoopTimers, ModesDecideWhereATimerFires) {
  auto loop = RunLoop::current();
  int defaultFired = 0, commonFired = 0;
  // Timer::create schedules nothing; each timer runs only in the modes it is added to.
  auto inDefault = Timer::create(1, false, [&](Timer&) { ++defaultFired; });
  auto inCommon = Timer::create(1, false, [&](Timer&) { ++commonFired; });
  loop->addTimer(inDefault, kDefaultRunLoopMode);
  loop->addTimer(inCommon, kRunLoopCommonModes);
  tollivance_test::clock().advance(1);

  // A pass in the tracking mode fires only the timer added for the common modes, not the one added
  // for the default mode alone.
  loop->runInMode(kTrackingRunLoopMode, 0, false);
  EXPECT_EQ(defaultFired, 0);
  EXPECT_EQ(commonFired, 1);
  loop->runInMode("NSDefaultRunLoopMode", 0, false);  // the Foundation spelling of the same mode
  EXPECT_EQ(defaultFired, 1);
}

TEST(RunLoopTimers, ReplacingTheClockKeepsWhatIsLeftOfEachTimer) {
  int fired = 0;
  Timer::scheduledTimer(5.0, false, [&](Timer&) { ++fired; });
  // Three of the five seconds pass on the first clock, leaving two.
  tollivance_test::clock().advance(3);
  // A second clock with a different starting value; the timer must not keep an absolute date from
  // the first clock.
  auto other = std::make_shared<ManualClock>(1800000000.0);
  Clock::setCurrent(other);
  // Worked numbers: 2 s remained, so 1.9 s on the new clock is short and the next 0.1 s fires it.
  other->advance(1.9);
  runMainUntilIdle();
  EXPECT_EQ(fired, 0);
  other->advance(0.1);
  runMainUntilIdle();
  EXPECT_EQ(fired, 1);
  // Puts the shared clock back; only EXPECT checks come before it, so it runs even when they fail.
  Clock::setCurrent(tollivance_test::g_clock);
}

TEST(RunLoopSources, PerformRunsInOrderAndRunModeReturnsAfterTheBatch) {
  auto loop = RunLoop::current();
  std::vector<int> order;
  loop->perform([&] { order.push_back(1); });
  loop->perform([&] { order.push_back(2); });
  // Queued for the tracking mode only, so default-mode runs leave it in place.
  loop->perform([&] { order.push_back(3); }, {kTrackingRunLoopMode});
  // Even with a distantFuture limit, runMode returns once it has handled the batch, having run the
  // first two blocks in queue order.
  EXPECT_TRUE(loop->runMode(kDefaultRunLoopMode, distantFuture()));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(loop->runInMode(kTrackingRunLoopMode, 0, true), RunLoop::RunResult::HandledSource);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // Nothing is left for the default mode, so the pass reports TimedOut.
  EXPECT_EQ(loop->runInMode(kDefaultRunLoopMode, 0, true), RunLoop::RunResult::TimedOut);
}

TEST(RunLoopSources, APassTakesItsModesSourcesAndLeavesTheOthersInOrder) {
  auto loop = RunLoop::current();
  const std::string custom = "TestRunLoopMode";
  std::vector<std::string> ran;
  loop->perform([&] { ran.push_back("a"); }, {kDefaultRunLoopMode});
  loop->performInMode([&] { ran.push_back("b"); }, kTrackingRunLoopMode);
  loop->performInMode([&] { ran.push_back("c"); }, "NSDefaultRunLoopMode");
  loop->performInMode([&] { ran.push_back("d"); }, custom);
  loop->perform([&] { ran.push_back("e"); }, {kTrackingRunLoopMode, custom});
  // Queued for the common modes, so a tracking pass takes it.
  loop->perform([&] { ran.push_back("f"); });  // the common modes: default and tracking
  // The tracking pass takes b, e and f in queue order; a and c stay for the default mode, c
  // because the Foundation spelling names the same mode, and d stays for the custom mode.
  EXPECT_EQ(loop->runInMode(kTrackingRunLoopMode, 0, true), RunLoop::RunResult::HandledSource);
  EXPECT_EQ(ran, (std::vector<std::string>{"b", "e", "f"}));
  ran.clear();
  EXPECT_EQ(loop->runInMode(kDefaultRunLoopMode, 0, true), RunLoop::RunResult::HandledSource);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "c"}));
  ran.clear();
  EXPECT_EQ(loop->runInMode(custom, 0, true), RunLoop::RunResult::HandledSource);
  EXPECT_EQ(ran, (std::vector<std::string>{"d"}));
  // After one pass per mode every queue is empty, so each reports TimedOut.
  for (const auto& mode : {kDefaultRunLoopMode, kTrackingRunLoopMode, custom}) {
    EXPECT_EQ(loop->runInMode(mode, 0, true), RunLoop::RunResult::TimedOut) << mode;
  }
}

TEST(RunLoopSources, ARunEndedByAThrowingSourceLeavesNoRunBehind) {
  auto loop = RunLoop::current();
  bool later = false;
  // Both blocks go to the common modes, so the tracking run picks up the throwing one first.
  loop->perform([] { throw std::runtime_error("source failed"); });
  loop->perform([&] { later = true; });
  // The exception leaves runInMode unchanged.
  EXPECT_THROW(loop->runInMode(kTrackingRunLoopMode, 0, true), std::runtime_error);
  // No run is in progress any more, and the source after the throwing one is still queued.
  EXPECT_EQ(loop->currentMode(), "");
  EXPECT_FALSE(later);
  // A later default-mode pass runs the block that was left queued.
  EXPECT_EQ(loop->runInMode(kDefaultRunLoopMode, 0, true), RunLoop::RunResult::HandledSource);
  EXPECT_TRUE(later);
}

TEST(RunLoopSources, RunInModeWaitsOnTheManualClockNotRealTime) {
  // A worker waits in its loop with a 10 s limit; only moving the clock ends it.
  Event entered;
  Event done;
  std::atomic<double> elapsed{0};
  // Starts as Finished so the check fails unless the run reports TimedOut.
  RunLoop::RunResult result = RunLoop::RunResult::Finished;
  // Written on the worker and read from the test thread, so it is atomic.
  std::atomic<std::shared_ptr<RunLoop>> workerLoop;
  Thread::detachNewThread([&] {
    auto loop = RunLoop::current();
    workerLoop = loop;
    loop->addObserver(
        RunLoopObserver::create(kRunLoopEntry, false, 0, [&](RunLoopObserver&, unsigned) { entered.set(); }),
        kDefaultRunLoopMode);
    double start = mono();
    result = loop->runInMode(kDefaultRunLoopMode, 10, false);
    elapsed = mono() - start;
    done.set();
  });
  // The entry observer proves the worker is inside its run before the clock moves.
  ASSERT_TRUE(entered.wait());
  tollivance_test::clock().advance(9.5);
  // The round trip proves the worker has made a pass after the 9.5 s advance, so done still unset
  // shows the run kept waiting past it.
  ASSERT_TRUE(workerLoop.load()->performAndWait([] {}));
  EXPECT_FALSE(done.isSet());
  // No block follows this advance, so the clock's move itself must end the worker's wait; elapsed
  // is then exactly the 10 s limit.
  tollivance_test::clock().advance(0.5);
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(result, RunLoop::RunResult::TimedOut);
  EXPECT_DOUBLE_EQ(elapsed.load(), 10.0);
}

TEST(RunLoopSources, PerformAndWaitAcrossThreads) {
  LoopThread worker;
  std::shared_ptr<Thread> ranOn;
  // With true, performOnThread returns only after the block has run on the worker.
  ASSERT_TRUE(performOnThread(
      worker.thread, [&] { ranOn = Thread::current(); }, true));
  EXPECT_EQ(ranOn, worker.thread);

  // The other way: a worker waits for the main thread while the test drives the main loop.
  Event back;
  bool onMain = false;
  Thread::detachNewThread([&] {
    // This blocks the worker until the main loop runs the block, which happens only because
    // runMainUntil below drives that loop.
    performOnMainThread([&] { onMain = Thread::isMainThread(); }, true);
    back.set();
  });
  ASSERT_TRUE(runMainUntil([&] { return back.isSet(); }));
  EXPECT_TRUE(onMain);
}

TEST(RunLoopSources, PerformAndWaitOnOwnThreadRunsAtOnce) {
  bool ran = false;
  // On its own thread performAndWait runs the block at once, without the loop being run.
  EXPECT_TRUE(RunLoop::current()->performAndWait([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST(RunLoopSources, PerformAndWaitOnAGoneThreadDoesNotHang) {
  auto t = Thread::create([] {});
  Event started;
  // The loop is taken before start so it can still be checked after the thread is gone.
  auto loop = t->runLoop();
  t->start();
  // Wait until the thread has ended: its loop shuts down with it.
  ASSERT_TRUE(runMainUntil([&] { return !loop->isAlive(); }));
  // With the loop no longer alive, performOnThread returns false and the block never runs, rather
  // than waiting forever.
  EXPECT_FALSE(performOnThread(
      t, [] { ADD_FAILURE() << "ran on a finished thread"; }, true));
}

TEST(RunLoopSources, StopEndsRunUntilStopped) {
  Event entered, returned;
  std::shared_ptr<RunLoop> loop;
  // Starts as TimedOut so only a Stopped result passes.
  RunLoop::RunResult result = RunLoop::RunResult::TimedOut;
  auto t = Thread::detachNewThread([&] {
    auto l = RunLoop::current();
    l->addObserver(RunLoopObserver::create(kRunLoopEntry, false, 0, [&](RunLoopObserver&, unsigned) { entered.set(); }),
                   kDefaultRunLoopMode);
    result = l->runUntilStopped();
    returned.set();
  });
  // Waiting for entry makes the stop land on a run that is in progress.
  ASSERT_TRUE(entered.wait());
  t->runLoop()->stop();
  ASSERT_TRUE(returned.wait());
  EXPECT_EQ(result, RunLoop::RunResult::Stopped);
}

TEST(RunLoopSources, StopFromAPerformedBlockEndsTheRunItIsIn) {
  auto loop = RunLoop::current();
  // The block stops the run it executes in, on the test thread itself.
  loop->perform([] { RunLoop::current()->stop(); });
  EXPECT_EQ(loop->runUntilStopped(), RunLoop::RunResult::Stopped);
}

TEST(RunLoopObservers, NonRepeatingBeforeWaitingObserverRunsOnceWhenTheLoopGoesIdle) {
  auto loop = RunLoop::main();
  std::vector<std::string> calls;
  // Order values decide callout order: 1 runs before 2000000, whatever order they were added in.
  auto late = RunLoopObserver::create(kRunLoopBeforeWaiting | kRunLoopExit, false, 2000000,
                                      [&](RunLoopObserver&, unsigned) { calls.push_back("late"); });
  auto early = RunLoopObserver::create(kRunLoopBeforeWaiting | kRunLoopExit, false, 1,
                                       [&](RunLoopObserver&, unsigned) { calls.push_back("early"); });
  loop->addObserver(late, kRunLoopCommonModes);
  loop->addObserver(early, kRunLoopCommonModes);
  loop->perform([&] { calls.push_back("source"); });
  // The source runs first, then the before-waiting callouts as the loop goes idle.
  runMainUntilIdle();
  EXPECT_EQ(calls, (std::vector<std::string>{"source", "early", "late"}));
  // A non-repeating observer is invalidated after its first callout and removed from the loop, so
  // the second drain calls nothing.
  EXPECT_FALSE(late->isValid());
  EXPECT_FALSE(loop->containsObserver(late, kRunLoopCommonModes));
  runMainUntilIdle();
  EXPECT_EQ(calls.size(), 3u);
}

TEST(RunLoopObservers, RepeatingObserverSeesEntryAndExitOfEachRun) {
  auto loop = RunLoop::current();
  Counter entries, exits;
  // The activity argument tells entry from exit.
  auto obs = RunLoopObserver::create(kRunLoopEntry | kRunLoopExit, true, 0, [&](RunLoopObserver&, unsigned a) {
    if (a == kRunLoopEntry) entries.increment();
    if (a == kRunLoopExit) exits.increment();
  });
  loop->addObserver(obs, kDefaultRunLoopMode);
  loop->runInMode(kDefaultRunLoopMode, 0, false);
  loop->runInMode(kDefaultRunLoopMode, 0, false);
  // The observer was added for the default mode only, so this run is not counted.
  loop->runInMode(kTrackingRunLoopMode, 0, false);  // not observed in this mode
  EXPECT_EQ(entries.value(), 2);
  EXPECT_EQ(exits.value(), 2);
  // After invalidation further default-mode runs reach no callout.
  obs->invalidate();
  loop->runInMode(kDefaultRunLoopMode, 0, false);
  EXPECT_EQ(entries.value(), 2);
}

TEST(RunLoopObservers, IsWaitingWhileBlockedForWork) {
  LoopThread worker;
  auto loop = worker.thread->runLoop();
  // Observed from inside: the loop waits after its before-waiting callout.
  Event sawWaiting;
  // The worker's loop has no work, so it ends up blocked and reports isWaiting.
  ASSERT_TRUE(runMainUntil([&] { return loop->isWaiting(); }));
  EXPECT_TRUE(loop->isWaiting());
  // The perform wakes the blocked loop and the block runs there.
  loop->perform([&] { sawWaiting.set(); });
  ASSERT_TRUE(sawWaiting.wait());
}

TEST(DelayedPerform, RunsAfterTheDelayAndCanBeCancelledByTarget) {
  int a = 0, b = 0;
  int targetA = 0, targetB = 0;
  // The addresses of the ints serve only as targets for cancellation.
  performAfterDelay([&] { ++a; }, 1.0, &targetA);
  performAfterDelay([&] { ++a; }, 2.0, &targetA);
  performAfterDelay([&] { ++b; }, 1.0, &targetB);
  tollivance_test::clock().advance(0.5);
  runMainUntilIdle();
  EXPECT_EQ(a + b, 0);
  // Cancels both requests with targetA, including the 2 s one that has not come due; the request
  // for targetB is untouched.
  cancelPreviousPerformRequests(&targetA);
  tollivance_test::clock().advance(5);
  runMainUntilIdle();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
}

TEST(DelayedPerform, OnAWorkerThreadLoop) {
  LoopThread worker;
  Event fired;
  double firedAt = 0;
  double start = mono();
  performOnThread(
      worker.thread,
      [&] {
        // Issued from inside a block on the worker, so the delayed block is scheduled there.
        performAfterDelay(
            [&] {
              firedAt = mono();
              fired.set();
            },
            3.0);
      },
      true);
  // Each check moves the clock 0.25 s, so the 3 s delay passes after about twelve checks.
  ASSERT_TRUE(runMainUntil([&] {
    tollivance_test::clock().advance(0.25);
    return fired.isSet();
  }));
  EXPECT_GE(firedAt - start, 3.0);
}

TEST(RunMain, RunMainUntilGivesUpAfterItsRealTimeLimit) {
  // The second argument is a real-time limit in seconds; a predicate that never holds gives false
  // once it passes.
  EXPECT_FALSE(runMainUntil([] { return false; }, 0.05));
  // A predicate that already holds gives true even with a limit of 0.
  EXPECT_TRUE(runMainUntil([] { return true; }, 0));
}

TEST(ThreadObject, NameAndStates) {
  Event go, done;
  auto t = Thread::create([&] {
    go.wait();
    done.set();
  });
  t->setName("worker-x");
  EXPECT_FALSE(t->isExecuting());
  t->start();
  ASSERT_TRUE(runMainUntil([&] { return t->isExecuting(); }));
  EXPECT_EQ(t->name(), "worker-x");
  EXPECT_FALSE(t->isMain());
  // cancel only marks the thread: its body still runs to the end once go is set.
  t->cancel();
  EXPECT_TRUE(t->isCancelled());
  go.set();
  ASSERT_TRUE(done.wait());
  ASSERT_TRUE(runMainUntil([&] { return t->isFinished(); }));
}

namespace {

// Sleeps on a condition of its own and counts what its loop asks of it. A service pass after
// `deliver` was set hands a block back to the loop, as a transfer engine hands over callbacks.
class CountingWaiter : public RunLoopWaiter {
 public:
  // Each pass is counted; when deliver was set it is cleared atomically and one block is handed to
  // the loop, which sets delivered when the loop runs it.
  void service() override {
    ++services;
    if (deliver.exchange(false)) {
      // The loop is held weakly; once it is gone the lock fails and nothing is delivered.
      if (auto l = loop.lock()) l->perform([this] { delivered.set(); });
    }
  }
  // Sleeps until woken or until the limit, capped at 60 s, then clears woken so each wake-up ends
  // one wait; a wake-up sent before the wait leaves woken set and the wait returns at once.
  void wait(double seconds) override {
    std::unique_lock<std::mutex> lock(mutex);
    ++waits;
    // Bounded only so that a broken wake-up fails the test instead of hanging it.
    cv.wait_for(lock, std::chrono::duration<double>(std::min(seconds, 60.0)), [&] { return woken; });
    woken = false;
  }
  // woken is set under the lock, so a wake-up cannot slip between the predicate check in wait and
  // its sleep.
  void wake() override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      woken = true;
      ++wakes;
    }
    cv.notify_all();
  }
  int waitCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return waits;
  }
  int wakeCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return wakes;
  }

  // Set by the thread that installs the waiter, before the loop runs.
  std::weak_ptr<RunLoop> loop;
  std::atomic<int> services{0};
  std::atomic<bool> deliver{false};
  Event delivered;

 private:
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;
  int waits = 0;
  int wakes = 0;
};

}  // namespace

TEST(RunLoopWaiter, TheLoopSleepsInItsWaiterAndWorkFromOtherThreadsWakesIt) {
  auto waiter = std::make_shared<CountingWaiter>();
  auto quit = std::make_shared<std::atomic<bool>>(false);
  Event finished;
  auto thread = Thread::create([waiter, quit, &finished] {
    auto loop = RunLoop::current();
    waiter->loop = loop;
    loop->setWaiter(waiter);
    while (!*quit) loop->runMode(kDefaultRunLoopMode, distantFuture());
    finished.set();
  });
  thread->start();
  // A counted wait shows the loop is asleep in the waiter.
  ASSERT_TRUE(runMainUntil([&] { return waiter->waitCount() > 0; }));

  // A performed block: the sleeping waiter is woken and the block runs on the loop's thread.
  std::shared_ptr<Thread> ranOn;
  ASSERT_TRUE(performOnThread(
      thread, [&] { ranOn = Thread::current(); }, true));
  EXPECT_EQ(ranOn, thread);
  EXPECT_GE(waiter->wakeCount(), 1);

  // A timer on the manual clock fires once the clock reaches it, though the loop sleeps in the
  // waiter with no real-time limit.
  Event fired;
  thread->runLoop()->addTimer(Timer::create(5, false, [&](Timer&) { fired.set(); }), kDefaultRunLoopMode);
  // A second wait shows the loop went back to sleep after the timer was added.
  ASSERT_TRUE(runMainUntil([&] { return waiter->waitCount() > 1; }));
  tollivance_test::clock().advance(4);
  // The empty round trip makes the loop pass once at the 4 s mark; the 5 s timer must not fire
  // there.
  ASSERT_TRUE(performOnThread(
      thread, [] {}, true));
  EXPECT_FALSE(fired.isSet());
  tollivance_test::clock().advance(1);
  // Nothing is sent after this advance, so the clock's move must reach the loop through the
  // waiter.
  EXPECT_TRUE(fired.wait());

  // Work of the waiter's own that it hands to the loop from its service pass runs there.
  int servicesBefore = waiter->services.load();
  waiter->deliver = true;
  // The wake-up gets the loop out of its wait so a service pass sees deliver and hands the block
  // over.
  waiter->wake();
  EXPECT_TRUE(waiter->delivered.wait());
  EXPECT_GT(waiter->services.load(), servicesBefore);

  *quit = true;
  // The empty block wakes the loop so the while loop sees quit.
  thread->runLoop()->perform([] {});
  EXPECT_TRUE(finished.wait());
}

namespace {

// Sleeps until the test lets it go, whatever wakes it; counts the wake-ups it was sent.
class GatedWaiter : public RunLoopWaiter {
 public:
  void service() override {}
  // Counts the wait, tells waitsReach, then holds until letGo has opened the gate; each wait uses
  // up one opening.
  void wait(double) override {
    std::unique_lock<std::mutex> lock(mutex);
    ++waits;
    cv.notify_all();
    cv.wait(lock, [&] { return open > 0; });
    --open;
  }
  // Only counts: a wake-up does not end a wait, so the loop stays asleep while the test sends work
  // and reads the count.
  void wake() override { ++wakes; }
  // Adds openings; more than one lets that many later waits pass without blocking.
  void letGo(int times = 1) {
    std::lock_guard<std::mutex> lock(mutex);
    open += times;
    cv.notify_all();
  }
  bool waitsReach(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    // Gives up after the kSafety limit and reports whether the count was reached.
    return cv.wait_for(lock, std::chrono::duration<double>(dispatch_test::kSafety), [&] { return waits >= count; });
  }
  std::atomic<int> wakes{0};

 private:
  std::mutex mutex;
  std::condition_variable cv;
  int waits = 0;
  int open = 0;
};

}  // namespace

TEST(RunLoopWaiter, ABurstOfWorkFromOtherThreadsWakesTheSleepingLoopOnce) {
  auto waiter = std::make_shared<GatedWaiter>();
  auto quit = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> ran{0};
  Event finished;
  auto thread = Thread::create([waiter, quit, &finished] {
    auto loop = RunLoop::current();
    loop->setWaiter(waiter);
    while (!*quit) loop->runMode(kDefaultRunLoopMode, distantFuture());
    finished.set();
  });
  thread->start();
  auto loop = thread->runLoop();
  // However the test ends, the loop's thread is let go and ends before the test's locals go.
  struct Ending {
    GatedWaiter& waiter;
    std::atomic<bool>& quit;
    RunLoop& loop;
    Event& finished;
    ~Ending() {
      quit = true;
      loop.perform([] {});
      // 1000 openings let the loop pass any waits it makes on the way to quitting.
      waiter.letGo(1000);
      EXPECT_TRUE(finished.wait());
      loop.setWaiter(nullptr);
    }
  } ending{*waiter, *quit, *loop, finished};
  for (int round = 1; round <= 2; ++round) {
    // The loop sleeps in its waiter (held there by the gate) while 20 blocks arrive.
    ASSERT_TRUE(waiter->waitsReach(round));
    const int before = waiter->wakes.load();
    for (int i = 0; i < 20; ++i) loop->perform([&ran] { ++ran; });
    // Twenty blocks sent while the loop sleeps must produce one wake-up, not one each.
    EXPECT_EQ(waiter->wakes.load() - before, 1) << "round " << round;
    waiter->letGo();
    // The single opening must be enough for all twenty blocks to run before the loop sleeps again.
    ASSERT_TRUE(runMainUntil([&] { return ran.load() == 20 * round; }, dispatch_test::kSafety));
  }
}

TEST(RunLoopWaiter, WorkAddedOnTheLoopsOwnThreadNeedsNoWakeUp) {
  auto waiter = std::make_shared<CountingWaiter>();
  auto loop = RunLoop::current();
  waiter->loop = loop;
  loop->setWaiter(waiter);
  int ran = 0;
  loop->perform([&] { ++ran; });
  loop->perform([&] { ++ran; });
  runMainUntilIdle();
  EXPECT_EQ(ran, 2);
  // Blocks queued on the loop's own thread are found by the loop itself, so the waiter is never
  // woken, though its service pass still runs.
  EXPECT_EQ(waiter->wakeCount(), 0);
  EXPECT_GT(waiter->services.load(), 0);
  // The test thread's loop is shared with later tests, so the waiter is removed.
  loop->setWaiter(nullptr);
}

TEST(RunLoopMain, TheMainLoopSleepsInItsWakePipeAndWorkFromOtherThreadsWakesIt) {
  auto main = RunLoop::main();
  EXPECT_TRUE(RunLoopAccess::hasWaiter(*main));
  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> ran{false};
    std::thread other([&] {
      while (!main->isWaiting()) std::this_thread::yield();
      main->perform([&] { ran = true; });
    });
    // With no wake-up the run would last its whole real-time limit and handle nothing.
    EXPECT_TRUE(main->runOnce(dispatch_test::kSafety));
    other.join();
    EXPECT_TRUE(ran.load());
  }
}

// Work from another thread is never left waiting for some later wake-up: one block at a time, each
// sent only once the one before has run, so that every block meets the loop going back to sleep in
// its wake pipe (deciding to sleep, draining the pipe, back from a wait), thousands of times.
TEST(RunLoopMain, EachBlockFromAnotherThreadRunsWithoutALaterWakeUp) {
  auto main = RunLoop::main();
  constexpr int kRounds = 3000;
  std::atomic<int> ran{0};
  std::atomic<int> stuckAt{-1};
  std::atomic<bool> done{false};
  // Each block is sent only after the one before has run, so every send meets the loop on its way
  // back to sleep.
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      main->perform([&ran] { ++ran; });
      // The safety net only: a lost wake-up leaves the block waiting until then.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(dispatch_test::kSafety);
      while (ran.load() <= i && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
      if (ran.load() <= i) {
        // Records the first round whose block did not run within the limit and stops sending.
        stuckAt = i;
        break;
      }
    }
    done = true;
    // Wakes the final runOnce so the loop below can see done.
    main->perform([] {});  // ends the run below
  });
  while (!done.load()) main->runOnce(dispatch_test::kSafety);
  other.join();
  EXPECT_EQ(stuckAt.load(), -1) << "a block waited for a later wake-up";
  EXPECT_EQ(ran.load(), kRounds);
}

// What a loop's before-waiting observers start after they looked, before the loop sleeps, has its
// turn before that sleep rather than at whatever wakes the loop next: a stop flag set with a
// wakeUp() from another thread, and an observer added (on the loop's thread or another one) that
// stops the loop.
TEST(RunLoopWaiter, WhatComesAfterTheObserversLookedIsNotSleptThrough) {
  // Each case names a way that work appears just after the before-waiting observer has looked.
  const struct {
    const char* name;
    bool fromAnotherThread;
    bool addsAnObserver;
  } cases[] = {{"a flag and a wake-up", true, false},
               {"an observer added on the loop's thread", false, true},
               {"an observer added from another thread", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto waiter = std::make_shared<CountingWaiter>();
    auto loop = RunLoop::current();
    waiter->loop = loop;
    loop->setWaiter(waiter);
    std::atomic<bool> flag{false};
    bool acted = false;
    int looks = 0;
    // Added only in the cases that add an observer; its callout stops the loop.
    auto added = RunLoopObserver::create(kRunLoopBeforeWaiting, true, 0, [&](RunLoopObserver&, unsigned) {
      acted = true;
      loop->stop();
    });
    auto late = [&] {
      if (c.addsAnObserver) {
        loop->addObserver(added, kRunLoopCommonModes);
        return;
      }
      flag = true;
      loop->wakeUp();
    };
    auto observer = RunLoopObserver::create(kRunLoopBeforeWaiting | kRunLoopAfterWaiting, true, 0,
                                            [&](RunLoopObserver&, unsigned activity) {
                                              // A later callout that finds the flag stops the
                                              // loop; such a callout only happens if the loop
                                              // looks again before sleeping.
                                              if (flag) {
                                                acted = true;
                                                return loop->stop();
                                              }
                                              // The first look finds nothing; what it would have found comes right
                                              // after it.
                                              if (activity != kRunLoopBeforeWaiting || looks++ > 0) return;
                                              // join makes the other thread finish before the
                                              // callout returns, so the work is in place before
                                              // the loop decides to sleep.
                                              if (c.fromAnotherThread) std::thread(late).join();
                                              else late();
                                            });
    loop->addObserver(observer, kRunLoopCommonModes);
    // Any sleep in this run would be counted by the waiter, and the count must stay 0.
    loop->runOnce(dispatch_test::kSafety);
    // Both observers and the waiter are removed because the same loop serves the next case and
    // later tests.
    observer->invalidate();
    added->invalidate();
    loop->setWaiter(nullptr);
    EXPECT_TRUE(acted);
    EXPECT_EQ(waiter->waitCount(), 0) << "the loop slept through it";
  }
}
