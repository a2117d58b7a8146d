/*
 * Tests the other set-up entry points: a plain stack without migration options, an in-memory
 * stack, and the cloud container set-up with and without an account.
 * CD_setUbiquityContainerRootForTesting chooses the container root, and an empty root means no
 * account. The cloud tests wait for completion callbacks and notifications with runMainUntil.
 * Changes between two coordinators on one container reach the other side only after the test clock
 * is advanced.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "coredata/NSManagedObject+CDRecord.h"
#include "coredata/NSPersistentStoreCoordinator+CDRecord.h"
#include "platform/dispatch/RunMain.h"
#include "tests/coredata/CDRecordTestSupport.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using coredata_test::kPeopleModel;

namespace {

class SetupsTest : public coredata_test::CDRecordTest {
 protected:
  // Every test here uses the Tollo bundle with the people model.
  void SetUp() override { useBundle("Tollo", kPeopleModel); }
};

TEST_F(SetupsTest, PlainAndInMemoryStacks) {
  CDRecord::setupCoreDataStack();
  auto coordinator = CD_defaultStoreCoordinator();
  ASSERT_TRUE(coordinator);
  auto store = coordinator->persistentStores().at(0);
  EXPECT_EQ(store->URL()->path(), Sandbox::applicationSupport() + "/Tollo/Tollo.sqlite");
  // The plain set-up passes no options, so there is no automatic migration.
  EXPECT_TRUE(store->options().empty());  // no migration options
  CDRecord::setupCoreDataStackWithStoreNamed("Other.sqlite");
  EXPECT_EQ(CD_defaultStoreCoordinator(), coordinator);
  // cleanUp is needed first, since set-up does nothing while a stack exists.
  CDRecord::cleanUp();

  CDRecord::setupCoreDataStackWithInMemoryStore();
  ASSERT_TRUE(CD_defaultContext());
  EXPECT_EQ(CD_defaultStoreCoordinator()->persistentStores().at(0)->type(), kInMemoryStoreType);
  CD_createEntity("Person")->setValueForKey(Value("Ann"), "name");
  CD_saveToPersistentStoreAndWait(CD_defaultContext());
  EXPECT_EQ(CD_countOfEntitiesWithContext("Person", CD_rootSavingContext()), 1u);
  // The default local store URL falls back to CoreDataStore.sqlite under the bundle's folder, even
  // though the stack in use is in memory.
  EXPECT_EQ(CD_defaultLocalStoreUrl().path(), Sandbox::applicationSupport() + "/Tollo/CoreDataStore.sqlite");
}

TEST_F(SetupsTest, CloudSetUpWithoutAnAccountAddsTheLocalStore) {
  // An empty container root stands for a device with no account.
  CD_setUbiquityContainerRootForTesting("");
  bool completed = false, notified = false;
  NotificationCenter::defaultCenter().addObserverForName(kCDRecordPSCDidCompleteiCloudSetupNotification, Value(),
                                                         nullptr, [&](const Notification&) { notified = true; });
  CDRecord::setupCoreDataStackWithiCloudContainer("com.example.container", "Content", "Local.sqlite", "",
                                                  [&] { completed = true; });
  ASSERT_TRUE(CD_defaultContext());  // contexts exist at once; the store follows
  ASSERT_TRUE(runMainUntil([&] { return notified; }));
  EXPECT_TRUE(completed);
  // Without an account, the local store is added without a ubiquitous content name.
  EXPECT_FALSE(CDRecord::isICloudEnabled());
  auto store = CD_defaultPersistentStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->URL()->path(), Sandbox::applicationSupport() + "/Tollo/Local.sqlite");
  EXPECT_TRUE(store->options().get(kPersistentStoreUbiquitousContentNameKey).isNull());
}

TEST_F(SetupsTest, TwoStacksOnOneContainerSeeEachOthersSaves) {
  std::string container = Sandbox::root() + "/Cloud";
  CD_setUbiquityContainerRootForTesting(container);
  bool ready = false;
  CDRecord::setupCoreDataStackWithiCloudContainer("com.example.container", "Staff", "Local.sqlite", "Stores",
                                                  [&] { ready = true; });
  ASSERT_TRUE(runMainUntil([&] { return ready; }));
  ASSERT_TRUE(CDRecord::isICloudEnabled());
  // The content file lies under <root>/<container id>/<subfolder>/<content name>.
  EXPECT_TRUE(std::filesystem::exists(container + "/com.example.container/Stores/Staff/" + kUbiquitousContentFileName));

  // A second stack (another device's, in the stand-in) on the same container and content.
  bool otherReady = false;
  // A second coordinator with its own local store name but the same container and content name.
  auto other = CD_coordinatorWithiCloudContainerID("com.example.container", "Staff", "Elsewhere.sqlite", "Stores",
                                                   [&] { otherReady = true; });
  ASSERT_TRUE(runMainUntil([&] { return otherReady; }));
  auto otherContext = NSManagedObjectContext::create(ManagedObjectContextConcurrencyType::MainQueue);
  otherContext->setPersistentStoreCoordinator(other);
  // Observing the coordinator lets changes imported from the container be merged into
  // otherContext.
  CD_observeiCloudChangesInCoordinator(otherContext, other);

  Notification merged;
  bool mergedHere = false, mergedThere = false;
  NotificationCenter::defaultCenter().addObserverForName(
      kCDRecordDidMergeChangesFromiCloudNotification, Value(), nullptr, [&](const Notification& n) {
        // The notification's object tells which context merged, so each side is tracked on its
        // own.
        if (n.object.asObject<NSManagedObjectContext>() == otherContext) mergedThere = true;
        if (n.object.asObject<NSManagedObjectContext>() == CD_defaultContext()) mergedHere = true;
        merged = n;
      });

  // Saved by the first stack, seen by the second.
  auto ann = CD_createEntity("Person");
  ann->setValueForKey(Value("Ann"), "name");
  CD_saveToPersistentStoreAndWait(CD_defaultContext());
  // One second on the test clock lets the change reach the other coordinator.
  tollivance_test::clock().advance(1.0);
  ASSERT_TRUE(runMainUntil([&] { return mergedThere; }));
  // The merge notification's "inserted" set holds the one saved Person.
  ASSERT_EQ(merged.userInfo.get("inserted").asSet()->size(), 1u);
  auto seen = otherContext->fetchObjects(NSFetchRequest("Person"), nullptr);
  ASSERT_TRUE(seen && seen->size() == 1);
  auto theirs = (*seen)[0];
  EXPECT_EQ(theirs->valueForKey("name"), Value("Ann"));

  // Changed by the second stack, merged into the first's registered object.
  theirs->setValueForKey(Value("Anna"), "name");
  ASSERT_TRUE(otherContext->save(nullptr));
  tollivance_test::clock().advance(1.0);
  ASSERT_TRUE(runMainUntil([&] { return mergedHere; }));
  EXPECT_EQ(ann->valueForKey("name"), Value("Anna"));
}

}  // namespace
