/*
 * Checks that executorFor turns three kinds of target into the executor a NotificationCenter
 * observer is delivered through. The main operation queue delays delivery until the main loop is
 * pumped, a dispatch queue runs the observer on that queue, and a null operation queue calls the
 * observer on the posting thread during post.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/NotificationExecutors.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/dispatch/RunMain.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/NotificationCenter.h"
#include "tests/platform/dispatch/TestSync.h"

using namespace platform;
using dispatch_test::Event;

TEST(NotificationExecutors, MainOperationQueueDeliversOnTheMainThread) {
  auto& center = NotificationCenter::defaultCenter();
  bool onMain = false;
  int calls = 0;
  center.addObserverForName("n", Value(), executorFor(OperationQueue::mainQueue()), [&](const Notification&) {
    ++calls;
    onMain = Thread::isMainThread();
  });
  Event posted;
  Thread::detachNewThread([&] {
    center.post("n");
    posted.set();
  });
  ASSERT_TRUE(posted.wait());
  // post has returned on the detached thread, yet the observer has not run; it runs only once this
  // thread pumps the main loop.
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(runMainUntil([&] { return calls == 1; }));
  EXPECT_TRUE(onMain);
}

TEST(NotificationExecutors, DispatchQueueDeliversOnThatQueue) {
  NotificationCenter center;
  DispatchQueue q("com.tollivance.test.observer");
  Event delivered;
  std::atomic<bool> onQueue{false};
  center.addObserverForName("n", Value(), executorFor(q), [&](const Notification&) {
    onQueue = q.isCurrent();
    delivered.set();
  });
  center.post("n");
  ASSERT_TRUE(delivered.wait());
  EXPECT_TRUE(onQueue.load());
}

TEST(NotificationExecutors, NullOperationQueueMeansThePostingThread) {
  NotificationCenter center;
  bool called = false;
  center.addObserverForName("n", Value(), executorFor(std::shared_ptr<OperationQueue>()),
                            [&](const Notification&) { called = true; });
  center.post("n");
  // No waiting is needed here, because a null queue delivers before post returns.
  EXPECT_TRUE(called);
}
