// The data service sets up the object store of the application bundle when it is made.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/services/DataManager.h"
#include "coredata/NSManagedObjectContext+CDRecord.h"
#include "coredata/NSPersistentStoreCoordinator+CDRecord.h"
#include "platform/foundation/Sandbox.h"

using namespace platform;

TEST(ObjectStoreSetUp, TheDataServiceSetUpMakesTheApplicationsStoreOnce) {
  setupAutoMigratingCoreDataStack();
  std::string path = Sandbox::applicationSupport() + "/Tollivance/Tollivance.sqlite";
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
  auto coordinator = CD_defaultStoreCoordinator();
  ASSERT_TRUE(coordinator);
  EXPECT_TRUE(coordinator->managedObjectModel()->entities().empty());  // the app defines no entities for it
  ASSERT_TRUE(CD_defaultContext());
  EXPECT_EQ(CD_defaultContext()->parentContext(), CD_rootSavingContext());
  setupAutoMigratingCoreDataStack();
  EXPECT_EQ(CD_defaultStoreCoordinator(), coordinator);
}
