/*
 * Checks the record finders against five Person rows: sorting, attribute and predicate matches,
 * counts and aggregates, deletes, moving an object to another context, and fetched-results
 * sections. Each test starts from an in-memory store that SetUp fills and saves, so every expected
 * ID order below follows from the rows table.
 */
#include <gtest/gtest.h>

#include "coredata/NSManagedObject+CDRecord.h"
#include "platform/dispatch/RunMain.h"
#include "tests/coredata/CDRecordTestSupport.h"

using namespace platform;
using coredata_test::kPeopleModel;

namespace {

class FindersTest : public coredata_test::CDRecordTest {
 protected:
  void SetUp() override {
    useBundle("Tollo", kPeopleModel);
    CDRecord::setupCoreDataStackWithInMemoryStore();
    context = CD_defaultContext();
    ASSERT_TRUE(context);
    struct Row {
      long long id;
      const char* name;
      int age;
    };
    // Two Anns and two people aged 25 make sorts need a second key and matches return several
    // rows; the ages sum to 30+25+41+25+52 = 173.
    for (const Row& r :
         {Row{1, "Ann", 30}, Row{2, "Bob", 25}, Row{3, "Ann", 41}, Row{4, "Cy", 25}, Row{5, "Dee", 52}}) {
      auto p = CD_createEntity("Person");
      p->setValueForKey(Value::int64(r.id), "personID");
      p->setValueForKey(Value(r.name), "name");
      p->setValueForKey(Value(r.age), "age");
    }
    // Saved so that counts in the root saving context and in other contexts see these rows.
    CD_saveToPersistentStoreAndWait(context);
  }
  // Answers an empty vector when the fetch answered nothing, so a failed fetch and no match both
  // compare as empty.
  static std::vector<long long> ids(const std::optional<Objects>& objects) {
    std::vector<long long> out;
    if (objects)
      for (const auto& o : *objects) out.push_back(o->valueForKey("personID").longLongValue());
    return out;
  }
  ContextPtr context;
};

TEST_F(FindersTest, FindersAnswerTheMatchingObjectsInOrder) {
  // Age then personID, ascending: the 25s (2, 4), then 30 (1), 41 (3) and 52 (5).
  EXPECT_EQ(ids(CD_findAllSortedBy("Person", "age,personID", true)), (std::vector<long long>{2, 4, 1, 3, 5}));
  // The space after the comma is accepted, and descending holds for both keys: Dee 5, Cy 4, Bob 2,
  // then Ann 41 (3) before Ann 30 (1).
  EXPECT_EQ(ids(CD_findAllSortedBy("Person", "name, age", false)), (std::vector<long long>{5, 4, 2, 3, 1}));
  EXPECT_EQ(ids(CD_findByAttribute("Person", "name", Value("Ann"), "age", false, context)),
            (std::vector<long long>{3, 1}));
  EXPECT_EQ(ids(CD_findAllWithPredicate("Person", NSPredicate::predicateWithFormat("age < %@", {Value(30)}))),
            (std::vector<long long>{2, 4}));
  EXPECT_EQ(CD_findFirstByAttribute("Person", "name", Value("Cy"))->valueForKey("personID"), Value(4));
  EXPECT_EQ(CD_findFirstOrderedByAttribute("Person", "age", false, context)->valueForKey("name"), Value("Dee"));
  EXPECT_EQ(CD_findAll("Person")->size(), 5u);
  // A request built this way carries a fetch batch size of 20.
  EXPECT_EQ(CD_requestAllSortedBy("Person", "age", true, nullptr, context)->fetchBatchSize(), 20u);
}

TEST_F(FindersTest, NoMatchIsNilAndAFailedFetchGoesToTheErrorHandler) {
  std::vector<long long> reported;
  // The handler records each error code it receives; the int it is given is only a target to pass.
  CDRecord::setErrorHandlerTarget(std::make_shared<int>(0),
                                  [&](const std::shared_ptr<void>&, const Error& e) { reported.push_back(e.code); });
  // No match answers null without reporting an error.
  EXPECT_EQ(CD_findFirstByAttribute("Person", "name", Value("Nobody")), nullptr);
  EXPECT_TRUE(reported.empty());
  // A predicate through pets.name makes the fetch fail: no result, and exactly one error code
  // reaches the handler.
  EXPECT_FALSE(CD_findAllWithPredicate("Person", NSPredicate::predicateWithFormat("pets.name = 'x'")));
  EXPECT_EQ(reported, (std::vector<long long>{kPersistentStoreOperationError}));
  EXPECT_FALSE(CD_findAll("Nothing"));
}

TEST_F(FindersTest, CountsAndAggregates) {
  EXPECT_EQ(CD_countOfEntities("Person"), 5u);
  EXPECT_EQ(CD_countOfEntitiesWithPredicate("Person", NSPredicate::predicateWithFormat("age = 25")), 2u);
  EXPECT_EQ(CD_numberOfEntitiesWithContext("Person", context), Value(5u));
  EXPECT_TRUE(CD_hasAtLeastOneEntity("Person"));
  EXPECT_FALSE(CD_hasAtLeastOneEntity("Pet"));
  EXPECT_EQ(CD_aggregateOperation("Person", "sum:", "age", nullptr), Value(173));
  // Among the two Anns (30 and 41) the max is 41.
  EXPECT_EQ(CD_aggregateOperation("Person", "max:", "age", NSPredicate::predicateWithFormat("name = 'Ann'")),
            Value(41));
  EXPECT_EQ(
      CD_aggregateOperation("Person", "average:", "age", NSPredicate::predicateWithFormat("age = 25")).doubleValue(),
      25.0);
  auto any = CD_findFirstByAttribute("Person", "personID", Value(1));
  // The max is taken over every Person (52), not just the object passed in.
  EXPECT_EQ(CD_maxValueFor(any, "age"), Value(52));
  // Ann at 30 is not the youngest, so nothing is answered; Bob at 25 answers himself.
  EXPECT_EQ(CD_objectWithMinValueFor(any, "age", context), nullptr);
  auto youngest = CD_findFirstByAttribute("Person", "personID", Value(2));
  EXPECT_EQ(CD_objectWithMinValueFor(youngest, "age", context), youngest);
}

TEST_F(FindersTest, DeletingTruncatingAndOtherContexts) {
  auto bob = CD_findFirstByAttribute("Person", "name", Value("Bob"));
  auto local = CD_context();
  // The same row fetched into another context, carrying its stored values.
  auto there = CD_inContext(bob, local);
  ASSERT_TRUE(there);
  EXPECT_EQ(there->managedObjectContext(), local);
  EXPECT_EQ(there->valueForKey("age"), Value(25));

  // Removes Ann 41 and Dee 52, leaving three before the save.
  EXPECT_TRUE(CD_deleteAllMatchingPredicate("Person", NSPredicate::predicateWithFormat("age > 40"), context));
  EXPECT_EQ(CD_countOfEntitiesWithContext("Person", context), 3u);
  EXPECT_TRUE(CD_deleteEntity(bob));
  CD_saveToPersistentStoreAndWait(context);
  // After Bob is deleted too and the save runs, the root saving context holds two.
  EXPECT_EQ(CD_countOfEntitiesWithContext("Person", CD_rootSavingContext()), 2u);
  EXPECT_TRUE(CD_truncateAll("Person"));
  EXPECT_EQ(CD_countOfEntities("Person"), 0u);
}

TEST_F(FindersTest, FetchedResultsGroupedBySections) {
  auto controller = CD_fetchAllGroupedBy("Person", "name", nullptr, "name,personID", true, {}, context);
  // One section per distinct name: Ann, Bob, Cy, Dee; Ann's holds two rows.
  ASSERT_EQ(controller->sections().size(), 4u);
  EXPECT_EQ(controller->sections()[0].name, "Ann");
  EXPECT_EQ(controller->sections()[0].numberOfObjects(), 2u);
  EXPECT_EQ(controller->cacheName(), "");
  auto cached = CD_fetchController(CD_requestAll("Person"), {}, true, "", context);
  // Asking for a cache with an empty name gives one named after the entity.
  EXPECT_EQ(cached->cacheName(), "CDRecord-Cache-Person");
}

}  // namespace
