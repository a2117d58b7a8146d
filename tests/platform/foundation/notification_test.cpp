/*
 * Tests NotificationCenter, where each observer has a name filter (empty means every name), a
 * sender filter (an empty Value means any sender), an optional executor and a block. post delivers
 * to matching observers in registration order, before it returns, unless an executor takes the
 * delivery. Observers are removed by token, or by target pointer with an optional name and sender.
 * The tests also cover removal and posting from inside a delivery, and the shared default centre
 * that resetProcessState clears.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Sandbox.h"

using namespace platform;

namespace {

// An empty Object subtype, so each make_shared gives a sender with its own identity.
struct Sender : Object {};

// Collects deliveries as "observer:name".
struct Recorder {
  std::vector<std::string> seen;
  // The block captures this, so the Recorder must outlive every post that can reach it.
  NotificationCenter::Block as(const std::string& who) {
    return [this, who](const Notification& n) { seen.push_back(who + ":" + n.name); };
  }
};

}  // namespace

TEST(NotificationCenterFilters, ByNameAndBySender) {
  NotificationCenter center;
  Recorder r;
  auto a = std::make_shared<Sender>();
  auto b = std::make_shared<Sender>();
  // Object senders match by identity: a post from b skips "only a". A number sender matches by
  // value: 42.5f reaches "value 42.5" but 10.0f does not.
  center.addObserverForName("ping", Value(), nullptr, r.as("any sender"));
  center.addObserverForName("ping", Value(a), nullptr, r.as("only a"));
  center.addObserverForName("", Value(), nullptr, r.as("everything"));
  center.addObserverForName("update_progress", Value(42.5f), nullptr, r.as("value 42.5"));

  struct Post {
    std::string name;
    Value object;
    std::vector<std::string> expected;
  };
  // The expected lists follow registration order, which is why "everything" comes before "value
  // 42.5".
  std::vector<Post> table = {
      {"ping", Value(a), {"any sender:ping", "only a:ping", "everything:ping"}},
      {"ping", Value(b), {"any sender:ping", "everything:ping"}},
      {"ping", Value(), {"any sender:ping", "everything:ping"}},
      {"pong", Value(a), {"everything:pong"}},
      {"update_progress", Value(42.5f), {"everything:update_progress", "value 42.5:update_progress"}},
      {"update_progress", Value(10.0f), {"everything:update_progress"}},
  };
  for (const auto& p : table) {
    SCOPED_TRACE(p.name + " " + p.object.description());
    r.seen.clear();
    center.post(p.name, p.object);
    EXPECT_EQ(r.seen, p.expected);
  }
}

TEST(NotificationCenterFilters, DeliversObjectAndUserInfoSynchronously) {
  NotificationCenter center;
  auto sender = std::make_shared<Sender>();
  Notification got;
  bool delivered = false;
  center.addObserverForName("changed", Value(), nullptr, [&](const Notification& n) {
    got = n;
    delivered = true;
  });
  center.post("changed", Value(sender), Dictionary{{"key", Value("value")}});
  ASSERT_TRUE(delivered);  // before post returned
  // The delivered notification carries the very sender object posted, compared by pointer.
  EXPECT_EQ(got.object.asObject().get(), sender.get());
  EXPECT_EQ(got.userInfo.get("key"), Value("value"));
}

TEST(NotificationCenterFilters, SenderIsHeldWeaklyAndADeadSenderMatchesNoNewObject) {
  NotificationCenter center;
  int calls = 0;
  std::weak_ptr<Sender> weak;
  {
    auto sender = std::make_shared<Sender>();
    weak = sender;
    // The registration must not keep the sender alive. Once it expires, a new object, even at a
    // reused address, must not match the old filter.
    center.addObserverForName("n", Value(sender), nullptr, [&](const Notification&) { ++calls; });
    center.post("n", Value(sender));
    EXPECT_EQ(calls, 1);
  }
  EXPECT_TRUE(weak.expired()) << "the centre kept the sender alive";
  auto other = std::make_shared<Sender>();
  center.post("n", Value(other));
  EXPECT_EQ(calls, 1);
}

TEST(NotificationCenterRemoval, ByTokenByObserverAndByName) {
  NotificationCenter center;
  Recorder r;
  int targetA = 0, targetB = 0;
  auto token = center.addObserverForName("x", Value(), nullptr, r.as("block"));
  // The target pointer only identifies the observer for later removal. One target may hold several
  // registrations under different names.
  center.addObserver(&targetA, r.as("A"), "x");
  center.addObserver(&targetA, r.as("A"), "y");
  center.addObserver(&targetB, r.as("B"), "x");

  center.removeObserver(token);
  // Drops only targetA's "y" registration; its "x" one stays until the name-less removal below.
  center.removeObserver(&targetA, "y");
  center.post("x");
  center.post("y");
  EXPECT_EQ(r.seen, (std::vector<std::string>{"A:x", "B:x"}));

  r.seen.clear();
  center.removeObserver(&targetA);
  center.post("x");
  EXPECT_EQ(r.seen, (std::vector<std::string>{"B:x"}));
}

TEST(NotificationCenterRemoval, RemovalBySenderLeavesOtherSenders) {
  NotificationCenter center;
  Recorder r;
  int target = 0;
  auto a = std::make_shared<Sender>();
  auto b = std::make_shared<Sender>();
  center.addObserver(&target, r.as("a"), "n", Value(a));
  center.addObserver(&target, r.as("b"), "n", Value(b));
  // With a sender given, only the registration for a is dropped, and b's entry under the same
  // target and name survives.
  center.removeObserver(&target, "n", Value(a));
  center.post("n", Value(a));
  center.post("n", Value(b));
  EXPECT_EQ(r.seen, (std::vector<std::string>{"b:n"}));
}

TEST(NotificationCenterReentrancy, ObserverRemovedDuringDeliveryIsNotCalled) {
  NotificationCenter center;
  std::vector<std::string> seen;
  int second = 0;
  center.addObserverForName("n", Value(), nullptr, [&](const Notification&) {
    seen.push_back("first");
    // Removes "second" while "first" is running. The expected output shows the centre checks each
    // observer is still registered just before calling it.
    center.removeObserver(&second);
  });
  center.addObserver(
      &second, [&](const Notification&) { seen.push_back("second"); }, "n");
  center.post("n");
  EXPECT_EQ(seen, (std::vector<std::string>{"first"}));
}

TEST(NotificationCenterReentrancy, ObserversMayPostAndAddObservers) {
  NotificationCenter center;
  std::vector<std::string> seen;
  center.addObserverForName("outer", Value(), nullptr, [&](const Notification&) {
    seen.push_back("outer");
    // Adding an observer and posting from inside a block both work. The nested post is delivered
    // before the outer post returns.
    center.addObserverForName("inner", Value(), nullptr, [&](const Notification&) { seen.push_back("inner"); });
    center.post("inner");
  });
  center.post("outer");
  EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
}

TEST(NotificationCenterExecutor, BlockGoesToTheExecutorAndSkipsIfRemovedMeanwhile) {
  NotificationCenter center;
  std::vector<std::function<void()>> queued;
  // The executor only queues the delivery closure, so the block runs when the test calls it.
  auto executor = [&](std::function<void()> delivery) { queued.push_back(std::move(delivery)); };
  int calls = 0;
  std::string name;
  auto token = center.addObserverForName("n", Value(), executor, [&](const Notification& n) {
    ++calls;
    name = n.name;
  });
  center.post("n");
  EXPECT_EQ(calls, 0);  // handed over, not run on the posting thread
  ASSERT_EQ(queued.size(), 1u);
  queued[0]();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(name, "n");

  center.post("n");
  // The token is removed after the post but before the queued closure runs. The closure then skips
  // the block, so calls stays 1.
  center.removeObserver(token);
  queued[1]();
  EXPECT_EQ(calls, 1);
}

TEST(NotificationCenterDefault, ResetDropsEveryObserver) {
  auto& center = NotificationCenter::defaultCenter();
  EXPECT_EQ(&center, &NotificationCenter::defaultCenter());
  int calls = 0;
  center.addObserverForName("n", Value(), nullptr, [&](const Notification&) { ++calls; });
  // postNotificationName delivers just as post does.
  center.postNotificationName("n");
  EXPECT_EQ(calls, 1);
  // Clears the default centre's observers, so the later post reaches nobody.
  resetProcessState();
  center.post("n");
  EXPECT_EQ(calls, 1);
}
