/*
 * Tests how CDRecord sets up its stack and saves through it. The cases cover the store name taken
 * from the bundle name, where the store file is placed, the context chain, repeated set-up, failed
 * set-up with its delayed retry, model mismatch handling, error handler routing and saving through
 * the contexts. Each test first picks a bundle name and model with useBundle, then calls a set-up
 * entry point and checks the global coordinator, contexts and store that the CD_ helpers expose.
 * Errors are caught by registering a handler target whose callback records each one. Delayed and
 * asynchronous work is driven by advancing the test clock and by runMainUntil.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "coredata/CDRecord.h"
#include "coredata/NSManagedObjectContext+CDRecord.h"
#include "coredata/NSPersistentStoreCoordinator+CDRecord.h"
#include "platform/dispatch/RunMain.h"
#include "platform/dispatch/Thread.h"
#include "tests/coredata/CDRecordTestSupport.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using coredata_test::kPeopleModel;

namespace {

// Adds two helpers to the fixture. supportPath builds paths under the sandbox's application
// support folder, and recordErrors collects every error passed to the handler in `reported`, in
// the order it arrives.
class SetupTest : public coredata_test::CDRecordTest {
 protected:
  // For example, supportPath("Tollo/Tollo.sqlite") gives applicationSupport() +
  // "/Tollo/Tollo.sqlite".
  std::string supportPath(const std::string& name) { return Sandbox::applicationSupport() + "/" + name; }
  std::vector<Error> reported;
  void recordErrors() {
    // The callback ignores the target's value and only appends the error, so the int only has to
    // exist.
    auto target = std::make_shared<int>(0);
    CDRecord::setErrorHandlerTarget(target,
                                    [this](const std::shared_ptr<void>&, const Error& e) { reported.push_back(e); });
  }
};

TEST_F(SetupTest, StoreNameFollowsTheBundleName) {
  struct Case {
    std::string bundleName, expected;
  };
  // Rows and the rules they show: an empty name falls back to CoreDataStore.sqlite. A name already
  // ending in "sqlite", even without the dot, gets no suffix. Slashes, backslashes and tabs become
  // underscores ("../up" gives ".._up.sqlite"). 300 x's are cut to 200 before ".sqlite", while 100
  // x's plus one multi-byte character are kept whole.
  for (const auto& c : std::vector<Case>{{"Tollo", "Tollo.sqlite"},
                                         {"", "CoreDataStore.sqlite"},
                                         {"Archive.sqlite", "Archive.sqlite"},
                                         {"Archivesqlite", "Archivesqlite"},
                                         {"../up", ".._up.sqlite"},
                                         {"员工通", "员工通.sqlite"},
                                         {"员工录", "员工录.sqlite"},
                                         {"Café Ü", "Café Ü.sqlite"},
                                         {"a/b\\c", "a_b_c.sqlite"},
                                         {"tab\there", "tab_here.sqlite"},
                                         {std::string(300, 'x'), std::string(200, 'x') + ".sqlite"},
                                         {std::string(100, 'x') + "员", std::string(100, 'x') + "员.sqlite"}}) {
    // The bundle is switched on every row, and streaming the input names the failing row.
    useBundle(c.bundleName);
    EXPECT_EQ(CDRecord::defaultStoreName(), c.expected) << c.bundleName;
  }
  // A name in another script keeps its letters on disk, so two such names never share a store.
  useBundle("员工通", kPeopleModel);
  // The store goes into a folder named after the bundle, as "<name>/<name>.sqlite".
  CDRecord::setupAutoMigratingCoreDataStack();
  EXPECT_TRUE(std::filesystem::exists(supportPath("员工通/员工通.sqlite")));
}

TEST_F(SetupTest, NewInstallationCreatesTheStoreInApplicationSupportWithBothContexts) {
  useBundle("Tollo", kPeopleModel);
  CDRecord::setupAutoMigratingCoreDataStack();
  std::string path = supportPath("Tollo/Tollo.sqlite");
  EXPECT_TRUE(std::filesystem::exists(path));
  // A "-wal" file beside the store shows SQLite opened it in write-ahead-log mode.
  EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
  // Documents is used only when a store already exists there, as the next test shows.
  EXPECT_FALSE(std::filesystem::exists(Sandbox::documents() + "/Tollo.sqlite"));

  auto root = CD_rootSavingContext();
  auto main = CD_defaultContext();
  ASSERT_TRUE(root && main);
  EXPECT_EQ(root->concurrencyType(), ManagedObjectContextConcurrencyType::PrivateQueue);
  EXPECT_EQ(main->concurrencyType(), ManagedObjectContextConcurrencyType::MainQueue);
  // The default context runs on the main queue and saves into the private-queue root, and the root
  // is the one tied to the default coordinator.
  EXPECT_EQ(main->parentContext(), root);
  EXPECT_EQ(root->persistentStoreCoordinator(), CD_defaultStoreCoordinator());
  EXPECT_EQ(root->mergePolicy(), MergePolicy::MergeByPropertyObjectTrump);
  EXPECT_EQ(CD_workingName(root), "BACKGROUND SAVING (ROOT)");
  EXPECT_EQ(CD_workingName(main), "DEFAULT");
  EXPECT_EQ(CD_workingName(CD_contextWithoutParent()), "UNNAMED");
  ASSERT_TRUE(CD_defaultPersistentStore());
  EXPECT_EQ(CD_defaultPersistentStore()->URL()->path(), path);
  // currentStack describes the context chain starting at DEFAULT.
  EXPECT_NE(CDRecord::currentStack().find("Context Chain:   \n\n- DEFAULT ("), std::string::npos);

  // A second set-up changes nothing.
  auto coordinator = CD_defaultStoreCoordinator();
  CDRecord::setupAutoMigratingCoreDataStack();
  // Once a stack exists, a set-up with another store name is ignored, so no Other.sqlite is
  // created.
  CDRecord::setupCoreDataStackWithStoreNamed("Other.sqlite");
  EXPECT_EQ(CD_defaultStoreCoordinator(), coordinator);
  EXPECT_EQ(CD_defaultContext(), main);
  EXPECT_EQ(CD_rootSavingContext(), root);
  EXPECT_FALSE(std::filesystem::exists(supportPath("Tollo/Other.sqlite")));
}

TEST_F(SetupTest, AStoreFileInDocumentsIsUsedThere) {
  useBundle("Tollo", kPeopleModel);
  // Made by an earlier version in Documents.
  auto earlier = NSPersistentStoreCoordinator::create(coredata_test::model(kPeopleModel));
  // Adds a store in Documents with the auto-migration options, then releases the coordinator so
  // set-up finds an existing file there.
  ASSERT_TRUE(earlier->addPersistentStoreWithType(kSQLiteStoreType, "",
                                                  Url::fileURLWithPath(Sandbox::documents() + "/Tollo.sqlite", false),
                                                  CD_autoMigrationOptions(), nullptr));
  earlier.reset();
  CDRecord::setupAutoMigratingCoreDataStack();
  EXPECT_EQ(CD_defaultPersistentStore()->URL()->path(), Sandbox::documents() + "/Tollo.sqlite");
  EXPECT_FALSE(std::filesystem::exists(supportPath("Tollo/Tollo.sqlite")));

  // With a file in both places, Documents comes first.
  CDRecord::cleanUp();
  std::filesystem::create_directories(supportPath("Tollo"));
  // With the same store in application support as well, only the lookup order decides which path
  // CD_urlForStoreName returns.
  std::filesystem::copy_file(Sandbox::documents() + "/Tollo.sqlite", supportPath("Tollo/Tollo.sqlite"));
  EXPECT_EQ(CD_urlForStoreName("Tollo.sqlite").path(), Sandbox::documents() + "/Tollo.sqlite");
}

TEST_F(SetupTest, AStoreThatFailsTwiceIsReportedAndLeavesNoStack) {
  useBundle("Tollo", kPeopleModel);
  recordErrors();
  // A folder where the file should be: nothing can open it.
  std::filesystem::create_directories(supportPath("Tollo/Tollo.sqlite"));
  CDRecord::setupAutoMigratingCoreDataStack();
  // The first failure is reported at once and leaves no contexts behind.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_FALSE(CD_defaultContext());
  EXPECT_FALSE(CD_rootSavingContext());

  // Half a second on the test clock starts the delayed second attempt on the main queue. It fails
  // the same way, reports a second error, and leaves neither a coordinator nor the folder's
  // contents changed.
  tollivance_test::clock().advance(0.5);
  ASSERT_TRUE(runMainUntil([&] { return reported.size() == 2; }));
  EXPECT_FALSE(CD_defaultStoreCoordinator());
  EXPECT_FALSE(CD_defaultContext());
  EXPECT_TRUE(std::filesystem::is_directory(supportPath("Tollo/Tollo.sqlite")));  // nothing deleted
}

TEST_F(SetupTest, TheDelayedSecondTryBuildsTheContextsButNoDefaultStore) {
  useBundle("Tollo", kPeopleModel);
  recordErrors();
  std::filesystem::create_directories(supportPath("Tollo/Tollo.sqlite"));
  CDRecord::setupAutoMigratingCoreDataStack();
  ASSERT_EQ(reported.size(), 1u);
  // Removing the folder before the retry lets the second attempt open the store without a new
  // error.
  std::filesystem::remove(supportPath("Tollo/Tollo.sqlite"));
  tollivance_test::clock().advance(0.5);
  ASSERT_TRUE(runMainUntil([] { return CD_defaultContext() != nullptr; }));
  EXPECT_EQ(reported.size(), 1u);
  EXPECT_EQ(CD_defaultStoreCoordinator()->persistentStores().size(), 1u);
  // The retry adds a store to the coordinator but does not record it as the default persistent
  // store.
  EXPECT_FALSE(CD_defaultPersistentStore());
}

TEST_F(SetupTest, AnIncompatibleStoreIsKeptUnlessTheOptionSaysDelete) {
  useBundle("Tollo", kPeopleModel);
  std::string path = supportPath("Tollo/Tollo.sqlite");
  {
    // Person here has an "age" string attribute, unlike kPeopleModel, so the file no longer
    // matches the model. The block ends that coordinator before the check below.
    auto other = NSPersistentStoreCoordinator::create(coredata_test::model(
        R"({"entities": [{"name": "Person", "attributes": [{"name": "age", "type": "string"}]}]})"));
    std::filesystem::create_directories(supportPath("Tollo"));
    ASSERT_TRUE(other->addPersistentStoreWithType(kSQLiteStoreType, "", Url::fileURLWithPath(path, false),
                                                  CD_autoMigrationOptions(), nullptr));
  }
  recordErrors();
  // With deletion off, the mismatched add leaves the coordinator empty and keeps the file.
  auto kept = CD_coordinatorWithAutoMigratingSqliteStoreNamed("Tollo.sqlite");
  EXPECT_TRUE(kept->persistentStores().empty());
  EXPECT_TRUE(reported.empty());  // the add alone reports nothing with the option off
  EXPECT_TRUE(std::filesystem::exists(path));

  // With deletion on, the mismatched file is replaced by a new store, and still nothing is
  // reported.
  CDRecord::setShouldDeleteStoreOnModelMismatch(true);
  auto fresh = CD_coordinatorWithAutoMigratingSqliteStoreNamed("Tollo.sqlite");
  ASSERT_EQ(fresh->persistentStores().size(), 1u);
  EXPECT_TRUE(reported.empty());
}

TEST_F(SetupTest, ErrorsGoToTheTargetAndActionWhenBothAreSet) {
  int calls = 0;
  // An empty optional is not an error and reaches no handler.
  CDRecord::handleErrors(std::nullopt);
  CDRecord::handleErrors(Error("X", 1));  // default handler: nothing reported, nothing thrown
  auto target = std::make_shared<int>(7);
  // The handler gets back the registered target, so the cast recovers the 7.
  CDRecord::setErrorHandlerTarget(target, [&](const std::shared_ptr<void>& t, const Error& e) {
    EXPECT_EQ(*std::static_pointer_cast<int>(t), 7);
    EXPECT_EQ(e.code, 42);
    ++calls;
  });
  CDRecord::handleErrors(Error("X", 42));
  EXPECT_EQ(calls, 1);
  CDRecord::cleanUpErrorHanding();
  EXPECT_FALSE(CDRecord::errorHandlerTarget());
  CDRecord::handleErrors(Error("X", 42));
  EXPECT_EQ(calls, 1);
}

class SavingTest : public coredata_test::CDRecordTest {
 protected:
  // Every saving test starts with a stack for the Tollo bundle and the people model.
  void SetUp() override {
    useBundle("Tollo", kPeopleModel);
    CDRecord::setupAutoMigratingCoreDataStack();
    ASSERT_TRUE(CD_defaultContext());
  }
  std::size_t storedPeople() {
    // A fresh private-queue context on the coordinator sees only what reached the store, not
    // unsaved changes in the chain. A failed count reads as 0.
    auto fresh = NSManagedObjectContext::create(ManagedObjectContextConcurrencyType::PrivateQueue);
    fresh->setPersistentStoreCoordinator(CD_defaultStoreCoordinator());
    return fresh->countForFetchRequest(NSFetchRequest("Person"), nullptr).value_or(0);
  }
};

TEST_F(SavingTest, SavingTheDefaultContextAlsoSavesTheRootAndCompletesOnce) {
  auto main = CD_defaultContext();
  int completions = 0;
  bool success = false;
  CD_saveOnlySelfWithCompletion(main, [&](bool ok, const std::optional<Error>&) {
    ++completions;
    success = ok;
  });
  ASSERT_TRUE(runMainUntil([&] { return completions == 1; }));
  // With nothing to save, the completion still runs once and reports false.
  EXPECT_FALSE(success);  // nothing to save

  auto p = main->insertNewObjectForEntityForName("Person");
  p->setValueForKey(Value("Ann"), "name");
  CD_saveOnlySelfWithCompletion(main, [&](bool ok, const std::optional<Error>&) {
    ++completions;
    success = ok;
  });
  ASSERT_TRUE(runMainUntil([&] { return completions == 2; }));
  // Draining the main queue would catch a second call of the same completion, which the check
  // below rules out.
  runMainUntilIdle();
  EXPECT_EQ(completions, 2);
  EXPECT_TRUE(success);
  EXPECT_EQ(storedPeople(), 1u);
  // Once the save reaches the store, the object holds a permanent ID.
  EXPECT_FALSE(p->objectID()->isTemporaryID());
}

TEST_F(SavingTest, ABackgroundSaveWritesThroughAndTheDefaultContextMergesIt) {
  auto main = CD_defaultContext();
  auto p = main->insertNewObjectForEntityForName("Person");
  p->setValueForKey(Value("Ann"), "name");
  // The object is stored first so its permanent ID can be looked up from the background context.
  CD_saveToPersistentStoreAndWait(main);
  ASSERT_EQ(storedPeople(), 1u);
  auto id = p->objectID();

  bool done = false;
  CDRecord::saveWithBlock(
      [id](const ContextPtr& local) {
        // objectWithID gives the local context its own instance of the same row, so the change is
        // made in the background.
        auto mine = local->objectWithID(id);
        mine->setValueForKey(Value("Anna"), "name");
        auto q = local->insertNewObjectForEntityForName("Person");
        q->setValueForKey(Value("Bo"), "name");
      },
      [&](bool ok, const std::optional<Error>&) { done = ok; });
  ASSERT_TRUE(runMainUntil([&] { return done; }));
  runMainUntilIdle();
  EXPECT_EQ(storedPeople(), 2u);
  EXPECT_EQ(p->valueForKey("name"), Value("Anna"));  // merged into the default context on main
}

TEST_F(SavingTest, SaveActionsThatWaitAndThreadContexts) {
  // saveWithBlockAndWait returns only after the insert has reached the store.
  CDRecord::saveWithBlockAndWait([](const ContextPtr& local) {
    local->insertNewObjectForEntityForName("Person")->setValueForKey(Value("Cy"), "name");
  });
  EXPECT_EQ(storedPeople(), 1u);

  ContextPtr first, second;
  // Both calls on the worker thread must return the same context, so it is kept per thread. Its
  // parent is the default context, and the main thread gets the default context itself.
  std::thread worker([&] {
    first = CD_contextForCurrentThread();
    second = CD_contextForCurrentThread();
  });
  worker.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->parentContext(), CD_defaultContext());
  EXPECT_EQ(CD_contextForCurrentThread(), CD_defaultContext());  // the main thread's
  // Each line of the chain is "- NAME (pointer)", with "(*)" after the starting context, walking
  // from it up through its parents to the root. The pointers use the same %p format as the code
  // under test.
  EXPECT_EQ(
      CD_parentChain(first), "\n- UNNAMED (" +
                                 [&] {
                                   char b[32];
                                   std::snprintf(b, sizeof b, "%p", static_cast<void*>(first.get()));
                                   return std::string(b);
                                 }() +
                                 ") (*)\n- DEFAULT (" +
                                 [&] {
                                   char b[32];
                                   std::snprintf(b, sizeof b, "%p", static_cast<void*>(CD_defaultContext().get()));
                                   return std::string(b);
                                 }() +
                                 ") \n- BACKGROUND SAVING (ROOT) (" +
                                 [&] {
                                   char b[32];
                                   std::snprintf(b, sizeof b, "%p", static_cast<void*>(CD_rootSavingContext().get()));
                                   return std::string(b);
                                 }() +
                                 ") \n");

  // A failed save reaches the error callback and the error handler with the error.
  std::vector<long long> handled;
  auto target = std::make_shared<int>(0);
  CDRecord::setErrorHandlerTarget(target,
                                  [&](const std::shared_ptr<void>&, const Error& e) { handled.push_back(e.code); });
  auto adopted = CD_context();
  adopted->insertNewObjectForEntityForName("Person");
  // With no parent, the save of the adopted context has nowhere to go and fails.
  adopted->setParentContext(nullptr);  // now on nothing
  std::optional<Error> failure;
  // The error callback runs on the main queue, so runMainUntil waits for it.
  CD_saveWithErrorCallback(adopted, [&](const Error& e) { failure = e; });
  ASSERT_TRUE(runMainUntil([&] { return failure.has_value(); }));
  EXPECT_EQ(failure->code, kPersistentStoreSaveError);
  // The ids asked for before the save fail first, then the save itself.
  EXPECT_EQ(handled, (std::vector<long long>{kPersistentStoreOperationError, kPersistentStoreSaveError}));
}

}  // namespace
