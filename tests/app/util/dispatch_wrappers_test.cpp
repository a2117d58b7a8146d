/*
 * Tests the GCDispatchQueue wrapper and the GCDispatch helpers by pumping the main loop from the
 * test thread until a condition holds. Block chains must run in order on serial, concurrent, main
 * and background queues, with the completion on the main thread. Queues compare equal by their
 * wrapped queue, not by label. Once-tokens run a block a single time even when four threads race.
 * Delays and condition polls follow the test clock rather than real time, so timing checks advance
 * it by hand.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "app/util/GCDispatch.h"
#include "platform/foundation/Clock.h"
#include "platform/dispatch/RunMain.h"
#include "platform/dispatch/Thread.h"
#include "tests/support/TestSupport.h"

namespace {

using platform::runMainUntil;

TEST(GCDispatchQueue, ChainsRunInOrderThenTheCompletionOnMain) {
  struct Case {
    const char* name;
    std::shared_ptr<GCDispatchQueue> queue;
  };
  // A second constructor argument of 1 makes a concurrent queue, so the ordered result shows
  // performBlocks keeps order even where the queue alone would not.
  const Case cases[] = {
      {"serial", std::make_shared<GCDispatchQueue>("test.serial")},
      {"concurrent", std::make_shared<GCDispatchQueue>("test.concurrent", 1)},
      {"main", GCDispatchQueue::mainQueue()},
      {"background", GCDispatchQueue::backgroundQueue()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Blocks may run on worker threads, so the record is shared through a pointer and written
    // under a mutex.
    auto order = std::make_shared<std::vector<int>>();
    auto lock = std::make_shared<std::mutex>();
    std::atomic<bool> done{false};
    bool completionOnMain = false;
    std::vector<GCDispatchQueue::Block> blocks;
    for (int i = 1; i <= 3; ++i)
      blocks.push_back([order, lock, i] {
        std::lock_guard<std::mutex> g(*lock);
        order->push_back(i);
      });
    c.queue->performBlocks(std::move(blocks), [&] {
      completionOnMain = platform::Thread::isMainThread();
      std::lock_guard<std::mutex> g(*lock);
      order->push_back(0);
      done = true;
    });
    // Pumping the main thread until the flag is set also lets the completion, queued to main, run.
    ASSERT_TRUE(runMainUntil([&] { return done.load(); }));
    EXPECT_EQ(*order, (std::vector<int>{1, 2, 3, 0}));
    EXPECT_TRUE(completionOnMain);
  }

  bool ran = false;
  // An empty chain must still call its completion.
  GCDispatchQueue("test.empty").performBlocks({}, [&] { ran = true; });
  EXPECT_TRUE(runMainUntil([&] { return ran; }));
}

TEST(GCDispatchQueue, SingleBlocksLabelsAndEquality) {
  GCDispatchQueue serial("test.label");
  EXPECT_EQ(serial.label(), "test.label");
  EXPECT_FALSE(serial.internalQueue().isConcurrent());
  EXPECT_TRUE(GCDispatchQueue("c", 1).internalQueue().isConcurrent());
  // Only 1 gives a concurrent queue; 2 gives a serial one.
  EXPECT_FALSE(GCDispatchQueue("s", 2).internalQueue().isConcurrent());

  GCDispatchQueue a(serial.internalQueue());
  GCDispatchQueue b(serial.internalQueue());
  EXPECT_TRUE(a.isEqual(b));
  EXPECT_EQ(a.label(), "test.label");
  // A separate queue with the same label is not equal, so equality follows the wrapped queue.
  EXPECT_FALSE(a.isEqual(GCDispatchQueue("test.label")));
  // Test bodies run on the main thread, which the checks below rely on to tell main from
  // background.
  EXPECT_TRUE(GCDispatchQueue::currentQueueIsMainQueue());

  std::atomic<bool> ranOffMain{false};
  bool completed = false;
  GCDispatch::performBlockInBackgroundQueue([&] { ranOffMain = !platform::Thread::isMainThread(); },
                                            [&] { completed = true; });
  ASSERT_TRUE(runMainUntil([&] { return completed; }));
  EXPECT_TRUE(ranOffMain);
}

TEST(GCDispatch, OnceKeepsItsToken) {
  GCDispatchOnceToken token{0};
  int runs = 0;
  // Only the call that runs the block returns true, and the token ends at kGCDispatchOnceDone.
  EXPECT_TRUE(GCDispatch::performBlockOnceInMainQueueWithToken([&] { ++runs; }, token));
  EXPECT_FALSE(GCDispatch::performBlockOnceInMainQueueWithToken([&] { ++runs; }, token));
  EXPECT_FALSE(GCDispatch::performBlockOnceInMainQueueWithToken([&] { ++runs; }, token));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(token.load(), kGCDispatchOnceDone);

  // From a worker thread the block goes to the main queue, still once.
  GCDispatchOnceToken other{0};
  std::atomic<int> offMainRuns{0};
  bool onMain = false;
  std::atomic<int> finished{0};
  for (int i = 0; i < 4; ++i)
    platform::DispatchQueue::global().async([&] {
      GCDispatch::performBlockOnceInMainQueueWithToken(
          [&] {
            onMain = platform::Thread::isMainThread();
            ++offMainRuns;
          },
          other);
      ++finished;
    });
  ASSERT_TRUE(runMainUntil([&] { return finished == 4 && offMainRuns == 1; }));
  // Draining the main queue first lets any second run show up before the count is checked.
  platform::runMainUntilIdle();
  EXPECT_EQ(offMainRuns, 1);
  EXPECT_TRUE(onMain);
}

TEST(GCDispatch, DelaysRepeatsAndConditions) {
  bool delayed = false;
  GCDispatch::performBlockInMainQueueAfterDelay([&] { delayed = true; }, 1.0);
  // The fake clock moves only by hand: at 0.5 s the 1.0 s delay has not passed and idling must not
  // run the block, and another 0.6 s brings it to 1.1 s.
  tollivance_test::clock().advance(0.5);
  platform::runMainUntilIdle();
  EXPECT_FALSE(delayed);
  tollivance_test::clock().advance(0.6);
  EXPECT_TRUE(runMainUntil([&] { return delayed; }));

  std::atomic<int> sum{0};
  GCDispatch::performBlockNumberOfTimes([&](std::size_t i) { sum += static_cast<int>(i); },
                                        *GCDispatchQueue::backgroundQueue(), 5);
  // Indices 0 through 4 sum to 10, checked straight after the call, so it is expected to return
  // only once all five runs finish.
  EXPECT_EQ(sum, 10);
  std::vector<std::size_t> onMain;
  GCDispatch::performBlockInMainQueueNumberOfTimes([&](std::size_t i) { onMain.push_back(i); }, 3);
  EXPECT_EQ(onMain, (std::vector<std::size_t>{0, 1, 2})) << "from the main thread it runs in place";
  // A negative count runs nothing.
  GCDispatch::performBlockInMainQueueNumberOfTimes([&](std::size_t i) { onMain.push_back(i); }, -1);
  EXPECT_EQ(onMain.size(), 3u);

  // A condition that holds at once runs the block without waiting for the clock.
  bool immediate = false;
  GCDispatch::performBlockInMainQueueWhen([&] { immediate = true; }, [] { return true; });
  EXPECT_TRUE(runMainUntil([&] { return immediate; }));

  // Otherwise it is asked again once a second. The clock moves in small steps until the next
  // ask: the next wait is set up on the condition's queue after the ask returns, so a single
  // step taken too early would pass before it.
  std::atomic<bool> ready{false};
  std::mutex timesMutex;
  std::vector<double> askedAt;
  // The condition runs on another queue, so reads of askedAt take the same mutex.
  auto asked = [&] {
    std::lock_guard lock(timesMutex);
    return askedAt.size();
  };
  bool ran = false;
  GCDispatch::performBlockInMainQueueWhen([&] { ran = true; },
                                          [&] {
                                            std::lock_guard lock(timesMutex);
                                            askedAt.push_back(platform::Clock::current()->monotonic());
                                            return ready.load();
                                          });
  // Each pump that finds done() false advances the clock a quarter second, so time moves only
  // while the loop waits.
  auto stepUntil = [&](auto done) {
    return runMainUntil([&] {
      if (done()) return true;
      tollivance_test::clock().advance(0.25);
      return false;
    });
  };
  ASSERT_TRUE(runMainUntil([&] { return asked() >= 1; }));
  ASSERT_TRUE(stepUntil([&] { return asked() >= 2; }));
  EXPECT_FALSE(ran);
  ready = true;
  EXPECT_TRUE(stepUntil([&] { return ran; }));
  std::lock_guard lock(timesMutex);
  ASSERT_GE(askedAt.size(), 3u);
  // At least three asks are needed: the first, a false repeat and the one that saw ready set;
  // consecutive asks must be at least one clock second apart.
  for (std::size_t i = 1; i < askedAt.size(); ++i) EXPECT_GE(askedAt[i] - askedAt[i - 1], 1.0) << "ask " << i;
}

}  // namespace
