/*
 * Drives the Core Data layer end to end against People.sqlite in the sandbox's documents folder.
 * Each check compares what the framework returns with what raw SQLite reads from the same file.
 * The fixture opens the store with the people-and-pets model and the migration options, then gives
 * each test a private-queue root context on that coordinator. Tests create rows through person(),
 * save them, and check the result with fetches, rawKeys or direct SQL. Tests that migrate first
 * drop the fixture's context and coordinator, then reopen the file with an edited model.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>

#include "platform/coredata/NSFetchedResultsController.h"
#include "platform/coredata/NSManagedObjectContext.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/Sandbox.h"
#include "tests/platform/coredata/CoreDataTestModels.h"

using namespace platform;
using coredata_test::kPeopleModel;

namespace {

Dictionary migratingOptions() {
  return Dictionary{{kMigratePersistentStoresAutomaticallyOption, Value(true)},
                    {kInferMappingModelAutomaticallyOption, Value(true)},
                    {kSQLitePragmasOption, Value(Dictionary{{"journal_mode", Value("WAL")}})}};
}

// SetUp rebuilds path, coordinator and root for each test. Tests that reopen the file with a
// different model reset root and coordinator before doing so.
class CoreDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = Sandbox::documents() + "/People.sqlite";
    coordinator = NSPersistentStoreCoordinator::create(coredata_test::model(kPeopleModel));
    Error error;
    // In SetUp a fatal failure skips the test body. The error description is streamed so the
    // failure message gives the reason the store would not open.
    ASSERT_TRUE(coordinator->addPersistentStoreWithType(kSQLiteStoreType, "", Url::fileURLWithPath(path, false),
                                                        migratingOptions(), &error))
        << error.description();
    root = NSManagedObjectContext::create(ManagedObjectContextConcurrencyType::PrivateQueue);
    root->setPersistentStoreCoordinator(coordinator);
  }

  // Inserts without saving, so the object lives only in ctx until a save. The id goes through
  // Value::int64 to match the integer64 personID attribute. The age uses the plain int Value,
  // which matches integer32.
  ManagedObjectPtr person(const std::shared_ptr<NSManagedObjectContext>& ctx, long long id, const std::string& name,
                          int age) {
    auto p = ctx->insertNewObjectForEntityForName("Person");
    p->setValueForKey(Value::int64(id), "personID");
    p->setValueForKey(Value(name), "name");
    p->setValueForKey(Value(age), "age");
    return p;
  }

  // Raw SQLite on the same file: the keys a plain query finds.
  std::vector<long long> rawKeys(const std::string& where, const std::vector<std::string>& texts = {}) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    // The where text is spliced in as raw SQL. Values that need binding go in texts and fill the ?
    // placeholders in order, starting at index 1. ORDER BY keeps the keys ascending so they line
    // up with fetchKeys.
    std::string sql = "SELECT \"A_personID\" FROM \"Z_Person\" WHERE " + where + " ORDER BY \"A_personID\"";
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. If prepare
    // fails, st stays null, the step loop ends at once, and the result is empty.
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    for (std::size_t i = 0; i < texts.size(); ++i)
      sqlite3_bind_text(st, static_cast<int>(i + 1), texts[i].c_str(), -1, SQLITE_TRANSIENT);
    std::vector<long long> keys;
    while (sqlite3_step(st) == SQLITE_ROW) keys.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return keys;
  }

  // Runs the same query through the framework and sorts by personID ascending so the result
  // compares element by element with rawKeys. If the predicate or the fetch fails, it records a
  // nonfatal failure and returns an empty vector.
  std::vector<long long> fetchKeys(const std::shared_ptr<NSManagedObjectContext>& ctx, const std::string& format,
                                   const Array& args = {}) {
    NSFetchRequest request("Person");
    Error error;
    auto predicate = NSPredicate::predicateWithFormat(format, args, &error);
    EXPECT_TRUE(predicate) << format << ": " << error.description();
    request.setPredicate(predicate);
    request.setSortDescriptors({{"personID", true}});
    auto objects = ctx->fetchObjects(request, &error);
    EXPECT_TRUE(objects) << format << ": " << error.description();
    std::vector<long long> keys;
    if (objects)
      for (const auto& o : *objects) keys.push_back(o->valueForKey("personID").longLongValue());
    return keys;
  }

  std::string path;
  std::shared_ptr<NSPersistentStoreCoordinator> coordinator;
  std::shared_ptr<NSManagedObjectContext> root;
};

TEST_F(CoreDataTest, StoreRunsInWriteAheadModeAndKeepsRowsAcrossOpenings) {
  person(root, 1, "Ann", 30);
  Error error;
  ASSERT_TRUE(root->save(&error)) << error.description();
  EXPECT_TRUE(std::filesystem::exists(path + "-wal"));

  // A second coordinator opens the same path while the fixture's is still open, and it must see
  // the saved row.
  auto again = NSPersistentStoreCoordinator::create(coredata_test::model(kPeopleModel));
  ASSERT_TRUE(again->addPersistentStoreWithType(kSQLiteStoreType, "", Url::fileURLWithPath(path, false),
                                                migratingOptions(), &error));
  auto ctx = NSManagedObjectContext::create(ManagedObjectContextConcurrencyType::PrivateQueue);
  ctx->setPersistentStoreCoordinator(again);
  auto found = ctx->fetchObjects(NSFetchRequest("Person"), &error);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0]->valueForKey("name"), Value("Ann"));
  EXPECT_EQ((*found)[0]->valueForKey("active"), Value(true));  // the model's default
}

TEST_F(CoreDataTest, MigrationAddsAnAttributeAndKeepsRows) {
  person(root, 7, "Bo", 41);
  ASSERT_TRUE(root->save(nullptr));
  // Releases the fixture's context and coordinator, so the file is next opened only with the
  // edited model.
  root.reset();
  coordinator.reset();

  std::string newer = kPeopleModel;
  std::string anchor = R"({"name": "active", "type": "boolean", "default": true})";
  // Adds a nickname attribute with a default right after active, the last Person attribute in
  // kPeopleModel.
  newer.replace(newer.find(anchor), anchor.size(),
                anchor + R"(, {"name": "nickname", "type": "string", "default": "none"})");
  auto model = coredata_test::model(newer.c_str());
  ASSERT_TRUE(model);

  // Without the migration options the older file does not open.
  Error error;
  auto strict = NSPersistentStoreCoordinator::create(model);
  // Empty options mean no automatic migration, so the changed schema is refused with the version
  // hash error.
  EXPECT_FALSE(strict->addPersistentStoreWithType(kSQLiteStoreType, "", Url::fileURLWithPath(path, false), {}, &error));
  EXPECT_EQ(error.code, kPersistentStoreIncompatibleVersionHashError);
  strict.reset();

  auto migrating = NSPersistentStoreCoordinator::create(model);
  ASSERT_TRUE(migrating->addPersistentStoreWithType(kSQLiteStoreType, "", Url::fileURLWithPath(path, false),
                                                    migratingOptions(), &error))
      << error.description();
  auto ctx = NSManagedObjectContext::create(ManagedObjectContextConcurrencyType::PrivateQueue);
  ctx->setPersistentStoreCoordinator(migrating);
  auto found = ctx->fetchObjects(NSFetchRequest("Person"), &error);
  ASSERT_TRUE(found && found->size() == 1);
  EXPECT_EQ((*found)[0]->valueForKey("name"), Value("Bo"));
  EXPECT_EQ((*found)[0]->valueForKey("age"), Value(41));
  // The row saved before the migration gets the new attribute's default, "none".
  EXPECT_EQ((*found)[0]->valueForKey("nickname"), Value("none"));
}

TEST_F(CoreDataTest, MigrationThatCannotBeInferredFailsAndLeavesTheFile) {
  person(root, 1, "Ann", 30);
  ASSERT_TRUE(root->save(nullptr));
  std::string changed = kPeopleModel;
  std::string from = R"({"name": "age", "type": "integer32", "default": 0})";
  // Changes age from integer32 to string, a change the test expects inference to refuse even with
  // the migration options on.
  changed.replace(changed.find(from), from.size(), R"({"name": "age", "type": "string"})");
  auto other = NSPersistentStoreCoordinator::create(coredata_test::model(changed.c_str()));
  Error error;
  EXPECT_FALSE(other->addPersistentStoreWithType(kSQLiteStoreType, "", Url::fileURLWithPath(path, false),
                                                 migratingOptions(), &error));
  EXPECT_EQ(error.code, kMigrationMissingSourceModelError);
  // The failed open must leave the store file in place.
  EXPECT_TRUE(std::filesystem::exists(path));
}

// Lightweight migration runs forward only: a model that lacks what the store keeps fails the
// add and changes nothing, unless it says it is newer (a higher "version").
TEST_F(CoreDataTest, MigrationRunsForwardOnly) {
  // Inserts a top-level version key right after the opening brace. Version 0 leaves the JSON
  // unversioned.
  auto withVersion = [](std::string json, int version) {
    if (version) json.insert(1, "\"version\": " + std::to_string(version) + ", ");
    return json;
  };
  std::string newer = kPeopleModel;
  std::string anchor = R"({"name": "active", "type": "boolean", "default": true})";
  newer.replace(newer.find(anchor), anchor.size(), anchor + R"(, {"name": "nickname", "type": "string"})");
  // The Tag entity goes just before the final ]}, which closes the entities array and the root
  // object.
  newer.insert(newer.rfind("]}"), R"(, {"name": "Tag", "attributes": [{"name": "label", "type": "string"}]})");
  root.reset();
  coordinator.reset();
  // Removes the store and its WAL and shared-memory side files so the first case starts from an
  // empty path.
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");

  struct Case {
    int storeVersion;     // of the model that writes the store (with nickname and Tag)
    std::string opening;  // the model that opens it next
    int openingVersion;
    bool opens;
  };
  // Trace {2, kPeopleModel, 3, true}: the store is written by version 2 with nickname and Tag,
  // then opened by version 3 without them, and the higher version lets the open drop both. With
  // {2, kPeopleModel, 2, false}, equal versions refuse the open.
  const Case cases[] = {
      {0, kPeopleModel, 0, false},  // unversioned: an older build must not drop what it lacks
      {2, kPeopleModel, 1, false}, {2, kPeopleModel, 2, false}, {2, newer, 1, false},  // same schema, older model
      {2, kPeopleModel, 3, true},  // a newer model may drop what it no longer has
      {0, newer, 1, true},
  };
  for (const auto& c : cases) {
    std::string label = std::to_string(c.storeVersion) + " -> " + std::to_string(c.openingVersion);
    std::filesystem::remove(path);
    {
      // The writer and its context live in a block so both are gone before the reader opens the
      // file.
      auto writer =
          NSPersistentStoreCoordinator::create(coredata_test::model(withVersion(newer, c.storeVersion).c_str()));
      Error error;
      ASSERT_TRUE(writer->addPersistentStoreWithType(kSQLiteStoreType, "", Url::fileURLWithPath(path, false),
                                                     migratingOptions(), &error))
          << label << error.description();
      auto ctx = NSManagedObjectContext::create(ManagedObjectContextConcurrencyType::Confinement);
      ctx->setPersistentStoreCoordinator(writer);
      auto p = person(ctx, 3, "Cy", 30);
      p->setValueForKey(Value("C"), "nickname");
      ctx->insertNewObjectForEntityForName("Tag")->setValueForKey(Value("kept"), "label");
      ASSERT_TRUE(ctx->save(&error)) << label << error.description();
    }
    auto model = coredata_test::model(withVersion(c.opening, c.openingVersion).c_str());
    ASSERT_TRUE(model) << label;
    auto reader = NSPersistentStoreCoordinator::create(model);
    Error error;
    bool opened = static_cast<bool>(reader->addPersistentStoreWithType(
        kSQLiteStoreType, "", Url::fileURLWithPath(path, false), migratingOptions(), &error));
    EXPECT_EQ(opened, c.opens) << label << " " << error.description();
    reader.reset();
    if (!c.opens) {
      EXPECT_EQ(error.code, kMigrationMissingSourceModelError) << label;
      // After a refused open the nickname column still holds "C" for row 3, so nothing was
      // migrated.
      EXPECT_EQ(rawKeys("\"A_nickname\" = 'C'"), (std::vector<long long>{3})) << label << ": the column is kept";
      sqlite3* db = nullptr;
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
      // With no callback, sqlite3_exec only checks that Z_Tag and its A_label column still exist.
      EXPECT_EQ(sqlite3_exec(db, "SELECT \"A_label\" FROM \"Z_Tag\"", nullptr, nullptr, nullptr), SQLITE_OK) << label;
      sqlite3_close(db);
    }
  }
}

TEST_F(CoreDataTest, SavesTravelUpTheParentChainToTheStore) {
  auto main = NSManagedObjectContext::create(ManagedObjectContextConcurrencyType::MainQueue);
  main->setParentContext(root);
  auto child = NSManagedObjectContext::create(ManagedObjectContextConcurrencyType::PrivateQueue);
  child->setParentContext(main);

  // Objects inserted in the grandchild carry temporary IDs until the chain saves down to the
  // store.
  auto p = person(child, 5, "Cy", 22);
  auto pet = child->insertNewObjectForEntityForName("Pet");
  pet->setValueForKey(Value("Rex"), "name");
  // Adding on the to-many side sets the inverse to-one side, which the next line checks.
  ASSERT_TRUE(p->addObjectForKey(pet, "pets"));
  EXPECT_EQ(pet->objectForKey("owner"), p);

  Error error;
  ASSERT_TRUE(child->save(&error)) << error.description();
  EXPECT_TRUE(rawKeys("1").empty());  // only handed to the parent
  // The parent sees the child's objects before anything reaches the store.
  auto inMain = main->fetchObjects(NSFetchRequest("Person"), &error);
  ASSERT_TRUE(inMain && inMain->size() == 1);
  ASSERT_EQ((*inMain)[0]->objectsForKey("pets").size(), 1u);

  // Each save moves changes one level only. main's save reaches root, and only root's save writes
  // rows.
  ASSERT_TRUE(main->save(&error));
  ASSERT_TRUE(root->save(&error)) << error.description();
  EXPECT_EQ(rawKeys("1"), (std::vector<long long>{5}));
  EXPECT_FALSE(p->objectID()->isTemporaryID());  // ids became permanent everywhere

  // A fresh context reads the relationship back from the store.
  auto fresh = NSManagedObjectContext::create(ManagedObjectContextConcurrencyType::PrivateQueue);
  fresh->setPersistentStoreCoordinator(coordinator);
  auto people = fresh->fetchObjects(NSFetchRequest("Person"), &error);
  ASSERT_TRUE(people && people->size() == 1);
  auto pets = (*people)[0]->objectsForKey("pets");
  ASSERT_EQ(pets.size(), 1u);
  EXPECT_EQ(pets[0]->valueForKey("name"), Value("Rex"));

  // Cascade: deleting the person deletes the pet.
  fresh->deleteObject((*people)[0]);
  // The cascade delete rule on pets removes Rex along with the person.
  ASSERT_TRUE(fresh->save(&error));
  EXPECT_EQ(fresh->countForFetchRequest(NSFetchRequest("Pet"), &error), 0u);
}

TEST_F(CoreDataTest, FetchesAnswerWhatSQLiteAloneAnswers) {
  // Names mix case and accents so the [c] and [d] options, and case-sensitive LIKE and BEGINSWITH,
  // have rows to tell apart.
  const char* names[] = {"Ann", "anna", "Bob", "Émile", "emile", "Zoë", "Carl", "carla", "Dan", "Eve"};
  for (int i = 0; i < 10; ++i) {
    // Ids run 1 to 10. Ages are 20 + 3i, so 20, 23, … 47. Heights go from 1.5 to 10.5.
    auto p = person(root, i + 1, names[i], 20 + i * 3);
    p->setValueForKey(Value(1.5 + i), "height");
  }
  ASSERT_TRUE(root->save(nullptr));
  struct Case {
    std::string format;
    Array args;
    std::string sql;
    std::vector<std::string> texts;
  };
  // Each case pairs a predicate with plain SQL that should yield the same keys. For example, "age
  // > 30" keeps ages 32 through 47, which are ids 5 to 10. The [cd] case finds both emile
  // spellings. The IN case skips "nobody", which is absent.
  std::vector<Case> cases = {
      {"age > 30", {}, "\"A_age\" > 30", {}},
      {"age >= %@ AND age <= %@", {Value(26), Value(35)}, "\"A_age\" BETWEEN 26 AND 35", {}},
      {"age BETWEEN {26, 35}", {}, "\"A_age\" BETWEEN 26 AND 35", {}},
      {"%K = %@", {Value("name"), Value("Bob")}, "\"A_name\" = ?", {"Bob"}},
      {"name != 'Bob'", {}, "\"A_name\" <> 'Bob' OR \"A_name\" IS NULL", {}},
      {"name BEGINSWITH 'Car'", {}, "substr(\"A_name\", 1, 3) = 'Car'", {}},
      {"name BEGINSWITH[c] 'car'", {}, "lower(substr(\"A_name\", 1, 3)) = 'car'", {}},
      {"name ENDSWITH 'a'", {}, "substr(\"A_name\", -1) = 'a'", {}},
      {"name CONTAINS 'nn'", {}, "instr(\"A_name\", 'nn') > 0", {}},
      {"name LIKE 'Ca*'", {}, "\"A_name\" GLOB 'Ca*'", {}},
      {"name LIKE[c] 'an?'", {}, "lower(\"A_name\") GLOB 'an?'", {}},
      {"name ==[cd] %@", {Value("emile")}, "\"A_name\" IN (?, ?)", {"Émile", "emile"}},
      {"name IN %@", {Value(Array{Value("Ann"), Value("Eve"), Value("nobody")})}, "\"A_name\" IN ('Ann', 'Eve')", {}},
      {"NOT (age < 30) OR name = 'Ann'", {}, "NOT (\"A_age\" < 30) OR \"A_name\" = 'Ann'", {}},
      {"height < 4 && !(name == 'anna')", {}, "\"A_height\" < 4 AND \"A_name\" <> 'anna'", {}},
  };
  // The format is streamed into each failure so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(fetchKeys(root, c.format, c.args), rawKeys(c.sql, c.texts)) << c.format;

  // A context with unsaved changes answers with them; sort, offset and limit apply after.
  auto child = NSManagedObjectContext::create(ManagedObjectContextConcurrencyType::PrivateQueue);
  child->setParentContext(root);
  // Abe exists only in the child and is never saved.
  person(child, 100, "Abe", 99);
  NSFetchRequest request("Person");
  request.setPredicate(NSPredicate::predicateWithFormat("age > 40"));
  request.setSortDescriptors({{"age", false}});
  request.setFetchLimit(2);
  // Trace: ages above 40 are ids 8, 9 and 10 from the store plus unsaved id 100. Sorted by age
  // descending they are 100, 10, 9, 8. Offset 1 with limit 2 leaves 10 and 9.
  request.setFetchOffset(1);
  Error error;
  auto objects = child->fetchObjects(request, &error);
  ASSERT_TRUE(objects);
  ASSERT_EQ(objects->size(), 2u);
  EXPECT_EQ((*objects)[0]->valueForKey("personID"), Value(10));
  EXPECT_EQ((*objects)[1]->valueForKey("personID"), Value(9));
  // 10 saved rows plus one unsaved gives 11, so the count includes unsaved inserts.
  EXPECT_EQ(child->countForFetchRequest(NSFetchRequest("Person"), &error), 11u);
}

TEST_F(CoreDataTest, PredicateTextNeverBecomesSQL) {
  // A name holding a quote and SQL text must match only as a literal value.
  person(root, 1, "x' OR 1=1 --", 1);
  person(root, 2, "plain", 1);
  ASSERT_TRUE(root->save(nullptr));
  // Bound through %@, the string matches only row 1.
  EXPECT_EQ(fetchKeys(root, "name = %@", {Value("x' OR 1=1 --")}), (std::vector<long long>{1}));
  // A double quote inside a single-quoted literal stays part of the value, which no row has.
  EXPECT_EQ(fetchKeys(root, "name = 'nobody\" OR 1=1 --'"), (std::vector<long long>{}));
  Error error;
  // Through %K, a key containing quotes is refused at parse time.
  EXPECT_FALSE(NSPredicate::predicateWithFormat("%K = 1", {Value("name\" = 1 OR \"x")}, &error));
  // Refused: a missing right-hand side, a %@ with no argument, and unbalanced parentheses.
  EXPECT_FALSE(NSPredicate::predicateWithFormat("name = ", {}, &error));
  EXPECT_FALSE(NSPredicate::predicateWithFormat("name = %@", {}, &error));
  EXPECT_FALSE(NSPredicate::predicateWithFormat("(((name = 1)", {}, &error));
  // A key path the store cannot answer is an error, not a crash.
  NSFetchRequest bad("Person");
  // A key path through the to-many pets relationship fails the fetch with an operation error.
  bad.setPredicate(NSPredicate::predicateWithFormat("pets.name = 'x'"));
  EXPECT_FALSE(root->fetchObjects(bad, &error));
  EXPECT_EQ(error.code, kPersistentStoreOperationError);
}

TEST_F(CoreDataTest, CountsAggregatesAndSections) {
  // Ids 1 and 2 are named A and ids 3 to 6 are named B. Ages are 10 to 60 in steps of 10.
  for (int i = 1; i <= 6; ++i) person(root, i, i <= 2 ? "A" : "B", i * 10);
  ASSERT_TRUE(root->save(nullptr));
  NSFetchRequest request("Person");
  request.setResultType(FetchRequestResultType::Dictionary);
  // The sum of ages above 20 is 30 + 40 + 50 + 60 = 180. Only the first row's "result" is read.
  request.setPropertiesToFetch({{"", NSExpressionDescription{"result", "sum:", "age", AttributeType::Integer64}}});
  request.setPredicate(NSPredicate::predicateWithFormat("age > 20"));
  Error error;
  auto rows = root->executeFetchRequest(request, &error);
  ASSERT_TRUE(rows) << error.description();
  EXPECT_EQ((*rows)[0]["result"], Value(180));
  request.setPropertiesToFetch({{"", NSExpressionDescription{"result", "max:", "age", AttributeType::Integer32}}});
  EXPECT_EQ((*root->executeFetchRequest(request, &error))[0]["result"], Value(60));

  auto sorted = NSFetchRequest::fetchRequestWithEntityName("Person");
  sorted->setSortDescriptors({{"name", true}, {"age", false}});
  // Sections group by name, and the sort by name first keeps each group contiguous. Age descending
  // puts 60 first in B.
  NSFetchedResultsController controller(sorted, root, "name");
  ASSERT_TRUE(controller.performFetch(&error));
  ASSERT_EQ(controller.sections().size(), 2u);
  EXPECT_EQ(controller.sections()[0].name, "A");
  EXPECT_EQ(controller.sections()[1].numberOfObjects(), 4u);
  EXPECT_EQ(controller.objectAtIndexPath(1, 0)->valueForKey("age"), Value(60));
  // Section index 2 is past the two sections, so the lookup gives nullptr.
  EXPECT_EQ(controller.objectAtIndexPath(2, 0), nullptr);
}

TEST_F(CoreDataTest, ConflictingSavesFollowTheMergePolicy) {
  person(root, 1, "Ann", 30);
  ASSERT_TRUE(root->save(nullptr));
  auto other = NSManagedObjectContext::create(ManagedObjectContextConcurrencyType::PrivateQueue);
  other->setPersistentStoreCoordinator(coordinator);
  // Both contexts load the same row. other saves first, which leaves root's copy stale.
  auto mine = (*root->fetchObjects(NSFetchRequest("Person"), nullptr))[0];
  auto theirs = (*other->fetchObjects(NSFetchRequest("Person"), nullptr))[0];
  theirs->setValueForKey(Value("Theirs"), "name");
  ASSERT_TRUE(other->save(nullptr));

  mine->setValueForKey(Value(31), "age");
  Error error;
  // With the default merge policy, root's save of the stale object fails with a merge error.
  EXPECT_FALSE(root->save(&error));
  EXPECT_EQ(error.code, kManagedObjectMergeError);
  // Under this policy, properties changed in memory win and the rest take the stored values. So
  // the stored name "Theirs" survives beside the new age 31.
  root->setMergePolicy(MergePolicy::MergeByPropertyObjectTrump);
  ASSERT_TRUE(root->save(&error)) << error.description();
  auto fresh = NSManagedObjectContext::create(ManagedObjectContextConcurrencyType::PrivateQueue);
  fresh->setPersistentStoreCoordinator(coordinator);
  auto stored = (*fresh->fetchObjects(NSFetchRequest("Person"), nullptr))[0];
  EXPECT_EQ(stored->valueForKey("name"), Value("Theirs"));  // untouched property kept
  EXPECT_EQ(stored->valueForKey("age"), Value(31));
}

TEST_F(CoreDataTest, MissingRequiredValuesAndBadFilesAreErrors) {
  auto strictModel = coredata_test::model(
      R"({"entities": [{"name": "Tag", "attributes": [{"name": "label", "type": "string", "optional": false}]}]})");
  auto c = NSPersistentStoreCoordinator::create(strictModel);
  // An in-memory store needs no URL.
  ASSERT_TRUE(c->addPersistentStoreWithType(kInMemoryStoreType, "", std::nullopt, {}, nullptr));
  auto ctx = NSManagedObjectContext::create(ManagedObjectContextConcurrencyType::PrivateQueue);
  ctx->setPersistentStoreCoordinator(c);
  ctx->insertNewObjectForEntityForName("Tag");
  Error error;
  EXPECT_FALSE(ctx->save(&error));
  EXPECT_EQ(error.code, kValidationMissingMandatoryPropertyError);

  std::string junk = Sandbox::documents() + "/junk.sqlite";
  // Fills junk.sqlite with 4096 copies of one byte, which is not a SQLite database, so opening it
  // must fail.
  FileManager::defaultManager().createFileAtPath(junk, Data(4096, 0x41));
  auto j = NSPersistentStoreCoordinator::create(strictModel);
  EXPECT_FALSE(j->addPersistentStoreWithType(kSQLiteStoreType, "", Url::fileURLWithPath(junk, false), {}, &error));

  // Pragmas are names and values only.
  auto p = NSPersistentStoreCoordinator::create(strictModel);
  Dictionary options{{kSQLitePragmasOption, Value(Dictionary{{"journal_mode", Value("WAL; DROP TABLE x")}})}};
  EXPECT_FALSE(
      p->addPersistentStoreWithType(kSQLiteStoreType, "", Url::fileURLWithPath(junk + "2", false), options, &error));

  // Models: missing inverses and unplain names are refused.
  EXPECT_FALSE(coredata_test::model(R"({"entities": [{"name": "A b"}]})"));
  EXPECT_FALSE(
      coredata_test::model(R"({"entities": [{"name": "A", "relationships": [{"name": "b", "destination": "A"}]}]})"));
}

}  // namespace
