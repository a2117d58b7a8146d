/*
 * Tests how Reachability maps flag sets to a network status, and how the static override flags
 * replace the machine's flags for every instance. Further tests cover loopback targets, targets
 * that get no object, and notifier posts on the main run loop. The override is shared by all
 * objects, so each test sets it before reading a status.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>

#include "Datastore/Store/Reachability.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/NotificationCenter.h"

namespace {

// Short aliases keep the case table readable.
constexpr std::uint32_t R = kReachabilityFlagsReachable;
constexpr std::uint32_t kRequired = kReachabilityFlagsConnectionRequired;
constexpr std::uint32_t kOnTraffic = kReachabilityFlagsConnectionOnTraffic;
constexpr std::uint32_t kOnDemand = kReachabilityFlagsConnectionOnDemand;
constexpr std::uint32_t kIntervention = kReachabilityFlagsInterventionRequired;
constexpr std::uint32_t kDirect = kReachabilityFlagsIsDirect;
constexpr std::uint32_t kWWAN = kReachabilityFlagsIsWWAN;

TEST(Reachability, NetworkStatusFromFlags) {
  struct Case {
    std::uint32_t flags;
    NetworkStatus status;
  };
  // Without Reachable the status is NotReachable. A required connection stays unreachable unless
  // it starts on traffic or demand without intervention. The WWAN bit gives ReachableViaWWAN even
  // when a connection is required.
  const Case cases[] = {
      {0, NotReachable},
      {R, ReachableViaWiFi},
      {R | kRequired, NotReachable},
      {R | kRequired | kOnTraffic, ReachableViaWiFi},
      {R | kRequired | kOnDemand, ReachableViaWiFi},
      {R | kRequired | kOnTraffic | kIntervention, NotReachable},
      {R | kRequired | kWWAN, ReachableViaWWAN},
      {kWWAN | kOnTraffic, NotReachable},
      {kDirect, NotReachable},
  };
  auto internet = Reachability::reachabilityForInternetConnection();
  ASSERT_TRUE(internet);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(internet->networkStatusForFlags(c.flags), c.status);
  }
  // Local Wi-Fi status needs both Reachable and IsDirect.
  EXPECT_EQ(internet->localWiFiStatusForFlags(R | kDirect), ReachableViaWiFi);
  EXPECT_EQ(internet->localWiFiStatusForFlags(R), NotReachable);
  EXPECT_EQ(internet->localWiFiStatusForFlags(kDirect | kWWAN), NotReachable);
}

TEST(Reachability, OverrideStandsInForTheMachine) {
  auto internet = Reachability::reachabilityForInternetConnection();
  auto host = Reachability::reachabilityWithHostName("localhost");
  auto wifi = Reachability::reachabilityForLocalWiFi();
  ASSERT_TRUE(wifi);
  EXPECT_TRUE(wifi->isLocalWiFi());
  EXPECT_FALSE(internet->isLocalWiFi());

  // The override stands in for the machine in the internet, host and Wi-Fi objects alike. The
  // Wi-Fi object stays NotReachable without IsDirect.
  Reachability::setOverrideFlags(0);
  EXPECT_EQ(internet->currentReachabilityStatus(), NotReachable);
  EXPECT_EQ(host->currentReachabilityStatus(), NotReachable);
  EXPECT_EQ(wifi->currentReachabilityStatus(), NotReachable);

  Reachability::setOverrideFlags(R);
  EXPECT_EQ(internet->currentReachabilityStatus(), ReachableViaWiFi);
  EXPECT_EQ(wifi->currentReachabilityStatus(), NotReachable);  // not direct
  EXPECT_FALSE(internet->connectionRequired());

  Reachability::setOverrideFlags(R | kRequired);
  EXPECT_EQ(internet->currentReachabilityStatus(), NotReachable);
  EXPECT_TRUE(internet->connectionRequired());

  // Clearing the override gives back the machine's own flags for the host target.
  Reachability::setOverrideFlags(std::nullopt);
  EXPECT_EQ(host->currentFlags(), Reachability::machineFlags({Reachability::Target::Kind::Host, "localhost", {}}));
}

TEST(Reachability, LoopbackIsReachableDirectly) {
  auto byName = Reachability::reachabilityWithHostName("localhost");
  ASSERT_TRUE(byName);
  ASSERT_TRUE(byName->currentFlags());
  // Only the Reachable and IsDirect bits are compared; other bits may be set.
  EXPECT_EQ(*byName->currentFlags() & (R | kDirect), R | kDirect);
  EXPECT_EQ(byName->currentReachabilityStatus(), ReachableViaWiFi);

  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &loopback.sin_addr);
  auto byAddress = Reachability::reachabilityWithAddress(loopback);
  ASSERT_TRUE(byAddress);
  EXPECT_EQ(*byAddress->currentFlags() & (R | kDirect), R | kDirect);
}

TEST(Reachability, NoHandleForUnusableTargets) {
  // An empty host name and a non-IPv4 address family give no object.
  EXPECT_FALSE(Reachability::reachabilityWithHostName(""));
  sockaddr_in notIPv4{};
  notIPv4.sin_family = AF_INET6;
  EXPECT_FALSE(Reachability::reachabilityWithAddress(notIPv4));
}

TEST(Reachability, NotifierPostsChangesOnItsRunLoop) {
  auto internet = Reachability::reachabilityForInternetConnection();
  Reachability::setOverrideFlags(R);
  int posted = 0;
  platform::Value sender;
  auto& center = platform::NotificationCenter::defaultCenter();
  center.addObserverForName(kNetworkReachabilityChangedNotification, platform::Value(), {},
                            [&](const platform::Notification& n) {
                              ++posted;
                              sender = n.object;
                            });
  // The observer counts posts and keeps the sender. Changes are watched only after startNotifier
  // succeeds.
  ASSERT_TRUE(internet->startNotifier());

  Reachability::setOverrideFlags(0);
  // A change from Reachable to 0 posts once on the main run loop, with the Reachability object as
  // sender.
  ASSERT_TRUE(platform::runMainUntil([&] { return posted == 1; }));
  EXPECT_EQ(sender.asObject().get(), internet.get());

  // The same flags again: nothing changed, nothing posted.
  Reachability::setOverrideFlags(0);
  platform::runMainUntilIdle();
  EXPECT_EQ(posted, 1);

  // Reachable with WWAN differs from 0, so a second post arrives.
  Reachability::setOverrideFlags(R | kWWAN);
  ASSERT_TRUE(platform::runMainUntil([&] { return posted == 2; }));

  internet->stopNotifier();
  Reachability::setOverrideFlags(0);
  platform::runMainUntilIdle();
  EXPECT_EQ(posted, 2);

  // A destroyed object stops its notifier.
  auto other = Reachability::reachabilityForInternetConnection();
  ASSERT_TRUE(other->startNotifier());
  other.reset();
  Reachability::setOverrideFlags(R);
  platform::runMainUntilIdle();
  EXPECT_EQ(posted, 2);
}

}  // namespace
