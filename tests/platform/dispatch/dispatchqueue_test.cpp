/*
 * Exercises the dispatch layer: the main queue, global and private serial or concurrent queues,
 * delayed blocks, barriers, suspension, apply, groups, once-only execution, queue identity, global
 * pool growth and main-queue batches. Each test posts blocks and then synchronises through the
 * Event and Counter helpers, whose bounded waits return a bool that the test asserts on.
 * Main-queue work runs only while the test drives the main loop on this thread with
 * runMainUntilIdle or runMainUntil, so any test that posts to main must pump it afterwards. Delays
 * are measured on a clock that the test advances by hand, so a timed block can fire only after an
 * advance.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/MainThread.h"
#include "platform/dispatch/RunMain.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/Clock.h"
#include "tests/platform/dispatch/TestSync.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using dispatch_test::Counter;
using dispatch_test::Event;

namespace {
// Reads the current Clock, so the difference between two readings shows how far the test advanced
// its clock; the After and Group tests compare such differences with the delay they asked for.
double mono() { return Clock::current()->monotonic(); }
}  // namespace

// async only queues the block, even when it is called on the main thread, so ran stays false until
// the loop is pumped; inside the block the thread, isCurrent and the current label must all
// identify the main queue.
TEST(MainQueue, RunsOnTheMainThreadOnlyWhileTheMainLoopRuns) {
  bool ran = false, onMain = false, current = false;
  std::string label;
  DispatchQueue::main().async([&] {
    ran = true;
    onMain = Thread::isMainThread();
    current = DispatchQueue::main().isCurrent();
    label = DispatchQueue::currentQueueLabel();
  });
  EXPECT_FALSE(ran);
  runMainUntilIdle();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(onMain);
  EXPECT_TRUE(current);
  EXPECT_EQ(label, DispatchQueue::main().label());
}

// From the main thread, sync runs the block before returning, since waiting for a loop that this
// same thread must drive could never end. From a worker, sync blocks that worker until the main
// loop runs the block, so the test has to pump with runMainUntil.
TEST(MainQueue, SyncFromAWorkerWaitsForTheMainThreadAndFromMainRunsInline) {
  bool inline_ = false;
  DispatchQueue::main().sync([&] { inline_ = Thread::isMainThread(); });
  EXPECT_TRUE(inline_);

  Event done;
  bool onMain = false;
  DispatchQueue::global().async([&] {
    DispatchQueue::main().sync([&] { onMain = Thread::isMainThread(); });
    done.set();
  });
  // runMainUntil keeps running main-loop turns until the predicate holds and reports whether it
  // did; ASSERT stops the test rather than reading onMain too early.
  ASSERT_TRUE(runMainUntil([&] { return done.isSet(); }));
  EXPECT_TRUE(onMain);
}

// On the main thread, both runOnMain and runOnMainAndWait execute their block before returning, so
// the flags are set without pumping. From a worker, runOnMain only posts the block, while
// runOnMainAndWait also blocks the worker until the main thread has run it.
TEST(RunOnMain, RunsAtOnceOnTheMainThreadAndFromAWorkerQueuesOrWaits) {
  bool inlineAsync = false, inlineWait = false;
  runOnMain([&] { inlineAsync = true; });
  runOnMainAndWait([&] { inlineWait = true; });
  EXPECT_TRUE(inlineAsync);
  EXPECT_TRUE(inlineWait);

  Event done;
  std::atomic<bool> queuedRan{false}, waitedOnMain{false}, waitedBeforeReturn{false};
  DispatchQueue::global().async([&] {
    runOnMain([&] { queuedRan = Thread::isMainThread(); });
    runOnMainAndWait([&] { waitedOnMain = Thread::isMainThread(); });
    // Read right after runOnMainAndWait returns: it is true only if the main thread had already
    // run the block by then, which proves the call waited.
    waitedBeforeReturn = waitedOnMain.load();
    done.set();
  });
  // Pumping also continues until queuedRan is set, because the block posted by runOnMain can still
  // be pending after done is set.
  ASSERT_TRUE(runMainUntil([&] { return done.isSet() && queuedRan; }));
  EXPECT_TRUE(queuedRan);
  EXPECT_TRUE(waitedBeforeReturn) << "the caller waited for the main thread";
}

// After advancing 1.9 s there is still 0.1 s to go and nothing fires; the second advance brings
// the total to 2.0 s and the block fires exactly once.
TEST(After, MainQueueBlockFiresWhenTheManualClockPassesTheDelay) {
  int fired = 0;
  DispatchQueue::main().after(2.0, [&] { ++fired; });
  runMainUntilIdle();
  tollivance_test::clock().advance(1.9);
  runMainUntilIdle();
  EXPECT_EQ(fired, 0);
  tollivance_test::clock().advance(0.1);
  runMainUntilIdle();
  EXPECT_EQ(fired, 1);
}

// Runs the same check for the global, a serial and a concurrent queue. Each runMainUntil check
// advances the clock by 0.25 s, so 12 checks reach 3.0 s; firedAt - start >= 3.0 shows the block
// did not fire early on any queue.
TEST(After, OtherQueuesFireOnTheOneClock) {
  struct Case {
    const char* name;
    DispatchQueue queue;
  };
  std::vector<Case> cases = {
      {"global", DispatchQueue::global()},
      {"serial", DispatchQueue("com.tollivance.test.after-serial")},
      {"concurrent", DispatchQueue("com.tollivance.test.after-concurrent", DispatchQueue::Attribute::Concurrent)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event fired;
    // Atomics, because the queue's thread writes these values and the test thread reads them.
    std::atomic<double> firedAt{0};
    std::atomic<bool> onQueue{false};
    double start = mono();
    DispatchQueue q = c.queue;
    // q is captured by value so the block holds its own handle; isCurrent inside it then checks
    // that the block ran on that queue and not only at the right time.
    q.after(3.0, [&, q] {
      firedAt = mono();
      onQueue = q.isCurrent();
      fired.set();
    });
    ASSERT_TRUE(runMainUntil([&] {
      tollivance_test::clock().advance(0.25);
      return fired.isSet();
    }));
    EXPECT_GE(firedAt - start, 3.0);
    EXPECT_TRUE(onQueue);
  }
}

// Queues 200 blocks. The order check proves they ran in FIFO order, and a Counter maximum of 1
// proves that no two blocks ever overlapped.
TEST(SerialQueue, RunsBlocksOneAtATimeInOrder) {
  DispatchQueue q("com.tollivance.test.serial");
  std::vector<int> order;
  Counter inFlight;
  for (int i = 0; i < 200; ++i) {
    q.async([&, i] {
      inFlight.increment();
      order.push_back(i);
      inFlight.decrement();
    });
  }
  // An empty sync on a serial queue returns only after every block queued before it has run, so it
  // drains the queue before order is read.
  q.sync([] {});
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
  EXPECT_EQ(inFlight.max(), 1);
}

// Nesting a, then b, then a again on one thread: isCurrent stays true for every queue whose block
// encloses the current one, and the inner a.sync runs inline instead of waiting on a, which this
// same thread already holds.
TEST(SerialQueue, SyncOnTheSameQueueRunsInlineAndOnAnotherQueueDoesNotDeadlock) {
  DispatchQueue a("com.tollivance.test.a");
  DispatchQueue b("com.tollivance.test.b");
  std::vector<std::string> trace;
  a.sync([&] {
    trace.push_back("a");
    b.sync([&] {
      trace.push_back("b");
      EXPECT_TRUE(b.isCurrent());
      EXPECT_TRUE(a.isCurrent());  // still inside a's block
      a.sync([&] { trace.push_back("a again"); });
    });
  });
  EXPECT_EQ(trace, (std::vector<std::string>{"a", "b", "a again"}));
}

TEST(SerialQueue, SuspendedQueueHoldsBlocksUntilResumed) {
  DispatchQueue q("com.tollivance.test.suspend");
  Event firstRunning, release, firstDone;
  std::atomic<bool> secondRan{false};
  q.async([&] {
    firstRunning.set();
    release.wait();
    firstDone.set();
  });
  // Suspending only once the first block is running makes the test check that suspension holds
  // back the next block while leaving the current one to run.
  ASSERT_TRUE(firstRunning.wait());
  q.suspend();  // the running block goes on; the next one must wait for resume
  q.async([&] { secondRan = true; });
  release.set();
  ASSERT_TRUE(firstDone.wait());
  // Give a wrongly scheduled block every chance: a full round through another queue.
  DispatchQueue("com.tollivance.test.other").sync([] {});
  DispatchQueue::global().sync([] {});
  EXPECT_FALSE(secondRan.load());
  q.resume();
  // After resume, this empty sync queues behind the second block, so secondRan must be set by the
  // time sync returns.
  q.sync([] {});
  EXPECT_TRUE(secondRan.load());
}

// Two blocks each wait for the counter to reach 2, which can happen only if both run at the same
// time; run one after the other, each bounded wait would fail and sawOther would stay below 2.
TEST(ConcurrentQueue, RunsBlocksTogether) {
  DispatchQueue q("com.tollivance.test.concurrent", DispatchQueue::Attribute::Concurrent);
  Counter arrived;
  Event bothIn;
  std::atomic<int> sawOther{0};
  for (int i = 0; i < 2; ++i) {
    q.async([&] {
      arrived.increment();
      // Each waits for the other: only possible when they run at the same time.
      if (arrived.waitAtLeast(2)) sawOther++;
    });
  }
  // A barrier waits for every earlier block, so once barrierSync returns both blocks have updated
  // sawOther.
  q.barrierSync([] {});
  EXPECT_EQ(sawOther.load(), 2);
}

// A plain sync block on a concurrent queue runs at once only when nothing holds the queue: a
// running barrier, an earlier block still waiting (a barrier behind a running block) and a
// suspension each make it wait its turn.
TEST(ConcurrentQueue, SyncWaitsForARunningBarrierAnEarlierWaitingBlockAndASuspension) {
  enum class Hold { RunningBarrier, WaitingBarrier, Suspension };
  for (Hold hold : {Hold::RunningBarrier, Hold::WaitingBarrier, Hold::Suspension}) {
    DispatchQueue q("com.tollivance.test.sync-turn", DispatchQueue::Attribute::Concurrent);
    Event holding, release, done;
    std::mutex mutex;
    std::vector<std::string> trace;
    auto note = [&](const char* what) {
      std::lock_guard<std::mutex> lock(mutex);
      trace.push_back(what);
    };
    auto holdUntilReleased = [&] {
      holding.set();
      release.wait();
      note("held");
    };
    if (hold == Hold::RunningBarrier) {
      // As a barrier, holdUntilReleased runs alone, so the queue is held for as long as the
      // barrier runs.
      q.barrierAsync(holdUntilReleased);
    } else if (hold == Hold::WaitingBarrier) {
      // A plain block runs and holds; the barrier queued after it must wait for it, and a later
      // sync must not overtake that waiting barrier even though a plain block is running.
      q.async(holdUntilReleased);
      ASSERT_TRUE(holding.wait());
      q.barrierAsync([&] { note("barrier"); });
    } else {
      // Nothing runs while the queue is suspended; holding is set by hand so that the shared wait
      // below passes in this case too.
      q.suspend();
      holding.set();
    }
    ASSERT_TRUE(holding.wait());
    // sync is called from a separate thread so that this thread stays free to release the hold;
    // called here, it would block the only thread that can end the hold.
    std::thread caller([&] {
      q.sync([&] { note("sync"); });
      done.set();
    });
    // Give a wrongly started block every chance: a full round through another queue.
    DispatchQueue("com.tollivance.test.sync-other").sync([] {});
    EXPECT_FALSE(done.isSet()) << static_cast<int>(hold);
    if (hold == Hold::Suspension) {
      // The suspension case has no held block, so "held" is noted by hand before resume, which
      // gives the trace the same shape as the running-barrier case.
      note("held");
      q.resume();
    } else {
      release.set();
    }
    caller.join();
    // With a waiting barrier, the order is the held block, then the barrier it delayed, then sync;
    // in the other two cases sync follows the hold directly.
    const std::vector<std::string> expected = hold == Hold::WaitingBarrier
                                                  ? std::vector<std::string>{"held", "barrier", "sync"}
                                                  : std::vector<std::string>{"held", "sync"};
    EXPECT_EQ(trace, expected) << static_cast<int>(hold);
  }
}

// Two readers hold the queue, a barrier is queued after them, and two more blocks are queued after
// the barrier. The barrier must find nothing else running, and the later blocks must both see it
// finished and then run together.
TEST(ConcurrentQueue, BarrierRunsAloneBetweenEarlierAndLaterBlocks) {
  DispatchQueue q("com.tollivance.test.barrier", DispatchQueue::Attribute::Concurrent);
  Counter inFlight;
  Counter readersBefore;
  Event releaseReaders;
  std::atomic<bool> barrierDone{false};
  std::atomic<int> barrierSawOthers{-1};
  std::atomic<int> laterSawBarrier{0};
  Counter laterArrived;
  std::atomic<int> laterTogether{0};

  for (int i = 0; i < 2; ++i) {
    q.async([&] {
      inFlight.increment();
      readersBefore.increment();
      releaseReaders.wait();
      inFlight.decrement();
    });
  }
  // Queuing the barrier only after both readers are inside makes it a barrier that has to wait for
  // blocks that are already running.
  ASSERT_TRUE(readersBefore.waitAtLeast(2));
  q.barrierAsync([&] {
    // increment returns the count including this block, so subtracting one gives the number of
    // other blocks in flight; 0 means the barrier ran alone.
    barrierSawOthers = inFlight.increment() - 1;
    inFlight.decrement();
    barrierDone = true;
  });
  for (int i = 0; i < 2; ++i) {
    q.async([&] {
      if (barrierDone) laterSawBarrier++;
      laterArrived.increment();
      if (laterArrived.waitAtLeast(2)) laterTogether++;
    });
  }
  releaseReaders.set();
  // An empty barrierSync returns only after everything queued before it has finished, which makes
  // the counters final.
  q.barrierSync([] {});
  EXPECT_EQ(barrierSawOthers.load(), 0);
  EXPECT_EQ(laterSawBarrier.load(), 2);
  EXPECT_EQ(laterTogether.load(), 2);
}

// Eight writers each add 50 entries through barrierSync, 400 in all. Meanwhile, plain sync reads
// from this thread must never see more than 400, and once every writer is done they must see
// exactly 400.
TEST(ConcurrentQueue, BarrierSyncReadsAConsistentTable) {
  // The image downloader's pattern: writes as barriers, reads as plain sync blocks.
  DispatchQueue q("com.tollivance.test.table", DispatchQueue::Attribute::Concurrent);
  std::vector<int> table;
  Event done;
  std::atomic<int> writers{0};
  for (int w = 0; w < 8; ++w) {
    DispatchQueue::global().async([&, w] {
      for (int i = 0; i < 50; ++i) q.barrierSync([&] { table.push_back(w); });
      // Each ++writers returns the new count, so only the last writer to finish sees 8 and sets
      // done.
      if (++writers == 8) done.set();
    });
  }
  for (int r = 0; r < 100; ++r) {
    size_t n = 0;
    q.sync([&] { n = table.size(); });
    EXPECT_LE(n, 400u);
  }
  ASSERT_TRUE(done.wait());
  size_t n = 0;
  q.sync([&] { n = table.size(); });
  EXPECT_EQ(n, 400u);
}

// On the high-priority global queue, a concurrent queue and a serial queue, apply calls the block
// once for each of 1000 indices and returns only after all calls have run, since the checks follow
// directly. On a serial queue, indices 0 to 4 run in order.
TEST(Apply, VisitsEveryIndexOnceAndReturnsWhenAllRan) {
  struct Case {
    const char* name;
    DispatchQueue queue;
  };
  std::vector<Case> cases = {
      {"global", DispatchQueue::global(DispatchQueue::Priority::High)},
      {"concurrent", DispatchQueue("com.tollivance.test.apply-c", DispatchQueue::Attribute::Concurrent)},
      {"serial", DispatchQueue("com.tollivance.test.apply-s")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Atomic elements, because concurrent queues run several indices at the same time.
    std::vector<std::atomic<int>> hits(1000);
    c.queue.apply(hits.size(), [&](size_t i) { hits[i]++; });
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  }
  std::vector<size_t> order;
  DispatchQueue("com.tollivance.test.apply-order").apply(5, [&](size_t i) { order.push_back(i); });
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4}));
}

// The group counts 20 async blocks plus one manual enter. notify waits for all of them: seen == 20
// shows it ran after every block, and it could not run before leave was called from the serial
// queue.
TEST(Group, NotifyRunsAfterEveryBlockAndLeave) {
  DispatchGroup group;
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) group.async(DispatchQueue::global(), [&] { done++; });
  group.enter();
  bool notified = false;
  int seen = -1;
  group.notify(DispatchQueue::main(), [&] {
    notified = true;
    seen = done.load();
  });
  Event left;
  DispatchQueue("com.tollivance.test.leave").async([&] {
    group.leave();
    left.set();
  });
  ASSERT_TRUE(runMainUntil([&] { return notified; }));
  ASSERT_TRUE(left.wait());
  EXPECT_EQ(seen, 20);
  // A zero timeout only checks whether the group is empty, which it is after the last leave.
  EXPECT_TRUE(group.wait(0));

  // An empty group notifies at once (on the next main-loop turn).
  bool again = false;
  group.notify(DispatchQueue::main(), [&] { again = true; });
  runMainUntilIdle();
  EXPECT_TRUE(again);
}

// The group is entered and never left while the waiter runs, so wait(5.0) must time out on the
// manual clock: each check advances 0.5 s, so the fifth second passes after 10 checks. Once leave
// is called, the same wait returns true at once.
TEST(Group, WaitTimesOutOnTheManualClock) {
  DispatchGroup group;
  group.enter();
  Event returned;
  std::atomic<bool> result{true};
  std::atomic<double> waited{0};
  // The waiter needs its own thread, because this thread has to keep advancing the clock; waiting
  // here would advance nothing.
  Thread::detachNewThread([&] {
    double start = mono();
    result = group.wait(5.0);
    waited = mono() - start;
    returned.set();
  });
  ASSERT_TRUE(runMainUntil([&] {
    tollivance_test::clock().advance(0.5);
    return returned.isSet();
  }));
  EXPECT_FALSE(result.load());
  EXPECT_GE(waited.load(), 5.0);
  group.leave();
  EXPECT_TRUE(group.wait(5.0));
}

// A wait with no timeout blocks the detached thread until the only block leaves, and then returns
// true.
TEST(Group, WaitReturnsWhenTheLastBlockLeaves) {
  DispatchGroup group;
  Event release;
  group.async(DispatchQueue::global(), [&] { release.wait(); });
  Event returned;
  std::atomic<bool> result{false};
  Thread::detachNewThread([&] {
    result = group.wait();
    returned.set();
  });
  release.set();
  ASSERT_TRUE(returned.wait());
  EXPECT_TRUE(result.load());
}

// Eight threads race on one DispatchOnce token; the block must run exactly once.
TEST(Once, RunsExactlyOnceAcrossThreads) {
  DispatchOnce once;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { dispatchOnce(once, [&] { runs++; }); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
}

// Copies of a queue compare equal, while two queues created with the same label do not. global()
// equals global(0L), and the Background priority equals global(-32768L). Inside its own block, q
// reports itself as current and provides the current label. On the test thread afterwards, the
// current label is the main queue's, since the test body runs on the main thread.
TEST(QueueIdentity, LabelsCurrentQueueAndEquality) {
  DispatchQueue q("com.tollivance.test.identity");
  DispatchQueue copy = q;
  EXPECT_EQ(q, copy);
  EXPECT_NE(q, DispatchQueue("com.tollivance.test.identity"));
  EXPECT_EQ(DispatchQueue::global(), DispatchQueue::global(0L));
  EXPECT_EQ(DispatchQueue::global(DispatchQueue::Priority::Background), DispatchQueue::global(-32768L));
  EXPECT_TRUE(DispatchQueue::main().isMain());
  EXPECT_FALSE(q.isConcurrent());
  EXPECT_TRUE(DispatchQueue::global().isConcurrent());

  std::string label;
  bool isCurrent = false, mainIsCurrent = true;
  q.sync([&] {
    label = DispatchQueue::currentQueueLabel();
    isCurrent = q.isCurrent();
  });
  Event done;
  q.async([&] {
    mainIsCurrent = DispatchQueue::main().isCurrent();
    done.set();
  });
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(label, "com.tollivance.test.identity");
  EXPECT_TRUE(isCurrent);
  EXPECT_FALSE(mainIsCurrent);
  EXPECT_FALSE(q.isCurrent());
  EXPECT_EQ(DispatchQueue::currentQueueLabel(), DispatchQueue::main().label());
}

TEST(GlobalQueue, BlocksThatWaitForEachOtherDoNotStarveThePool) {
  // More mutually waiting blocks than cores: the pool must grow instead of deadlocking.
  const int n = static_cast<int>(std::max(4u, std::thread::hardware_concurrency())) * 3;
  Counter arrived;
  std::atomic<int> ok{0};
  DispatchGroup group;
  for (int i = 0; i < n; ++i) {
    group.async(DispatchQueue::global(), [&] {
      arrived.increment();
      if (arrived.waitAtLeast(n)) ok++;
    });
  }
  EXPECT_TRUE(group.wait());
  EXPECT_EQ(ok.load(), n);
}

// 2000 blocks each add up 20000 numbers and record their thread id; fewer than 100 distinct ids
// (2000 / 20) must appear.
TEST(GlobalQueue, ABurstOfShortBlocksDoesNotStartAThreadForEachBlock) {
  // Blocks that compute a little and never wait: the workers take them one after another, so the
  // pool stays near the number of cores instead of growing with the burst (a thread is added
  // only when the busy ones stop taking blocks).
  const int n = 2000;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  DispatchGroup group;
  for (int i = 0; i < n; ++i) {
    group.async(DispatchQueue::global(), [&] {
      // volatile keeps the summing loop from being optimised away, so each block really takes some
      // time.
      volatile unsigned sum = 0;
      for (unsigned k = 0; k < 20000; ++k) sum = sum + k;
      std::lock_guard<std::mutex> lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
  }
  EXPECT_TRUE(group.wait());
  EXPECT_LT(threads.size(), static_cast<std::size_t>(n / 20)) << threads.size() << " threads";
}

// While a MainQueueBatch lives, blocks posted to main are held; the nested batch does not release
// them when it ends. "one", "two" and "three" are handed over when the outer batch ends. Inside
// the second batch, sync first hands over "four" and then queues its own block behind it, since
// otherwise it would wait on a main queue that holds nothing.
TEST(MainQueue, ABatchHandsItsBlocksOverTogetherInOrderAndSyncGoesAfterThem) {
  std::vector<std::string> order;
  Event posted, release;
  DispatchQueue::global().async([&] {
    {
      MainQueueBatch batch;
      DispatchQueue::main().async([&] { order.push_back("one"); });
      {
        MainQueueBatch inner;  // only the outermost batch hands over
        DispatchQueue::main().async([&] { order.push_back("two"); });
      }
      posted.set();
      release.wait();
      DispatchQueue::main().async([&] { order.push_back("three"); });
    }
    MainQueueBatch batch;
    DispatchQueue::main().async([&] { order.push_back("four"); });
    DispatchQueue::main().sync([&] { order.push_back("sync"); });
  });
  ASSERT_TRUE(posted.wait());
  // Pumping while the first batch still lives must run nothing; release then lets the worker
  // finish the batch.
  runMainUntilIdle();
  EXPECT_TRUE(order.empty());  // held while the batch lasts
  release.set();
  ASSERT_TRUE(runMainUntil([&] { return order.size() == 5; }));
  EXPECT_EQ(order, (std::vector<std::string>{"one", "two", "three", "four", "sync"}));
}

// Work that a thread in a batch hands to another queue, and that posts to main there, reaches main
// after what the thread posted before handing it over (a network callback's finished notice, held,
// and the completion it hands to a processing queue, which posts the success block).
TEST(MainQueue, WorkHandedOnFromABatchPostsToMainAfterWhatTheBatchHeld) {
  DispatchQueue serial("test.handed.serial");
  DispatchQueue concurrent("test.handed.concurrent", DispatchQueue::Attribute::Concurrent);
  // Each road hands a block to a different kind of queue: the global pool, a serial queue, or a
  // barrier on a concurrent queue.
  const struct {
    const char* name;
    std::function<void(std::function<void()>)> hand;
  } roads[] = {{"a global queue", [](auto block) { DispatchQueue::global().async(std::move(block)); }},
               {"a serial queue", [&](auto block) { serial.async(std::move(block)); }},
               {"a barrier", [&](auto block) { concurrent.barrierAsync(std::move(block)); }}};
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    std::vector<std::string> order;
    Event handedPosted, batchEnded;
    DispatchQueue::global().async([&] {
      {
        MainQueueBatch batch;
        DispatchQueue::main().async([&] { order.push_back("held"); });
        road.hand([&] {
          DispatchQueue::main().async([&] { order.push_back("handed"); });
          handedPosted.set();
        });
        // The handed work has posted while the batch still lasts.
        handedPosted.wait();
      }
      batchEnded.set();
    });
    // Waiting for batchEnded makes sure both posts exist before main is pumped, so the order
    // checked is the order in which they were handed over.
    ASSERT_TRUE(batchEnded.wait());
    ASSERT_TRUE(runMainUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"held", "handed"}));
  }
}
