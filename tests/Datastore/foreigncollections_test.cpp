/*
 * Tests the to-many relation list `ForeignCollections` against a seeded database. It covers which
 * members a list accepts, how a list loads and orders its rows, and how shared `HandledObjects`
 * reuse records across loads. It also covers what saving inserts and deletes, depending on whether
 * the list was loaded first, and how a cancelled thread stops the save. Each test gets a fresh
 * database from `SetUp`, leases connections from the pool, and checks results with raw queries
 * through `articlesOf`.
 */
#include <gtest/gtest.h>

#include <future>

#include "Datastore/Model/Db+JA.h"
#include "platform/dispatch/Thread.h"
#include "tests/Datastore/fixtures/PersistenceFixture.h"
#include "tests/Datastore/fixtures/TestModels.h"

using platform::Array;
using platform::Value;
using namespace persistence_test;
using Rows = std::vector<std::vector<std::string>>;

namespace {

class ToMany : public ::testing::Test {
 protected:
  // Channel 1 gets articles a, b and c with sequences 1, 3 and 2, so ordering by sequence differs
  // from ordering by key. Channel 2 gets z, which lets the tests show that deletes stay within one
  // owner.
  void SetUp() override {
    platform::Bundle::setMainBundlePath(fixtureBundle());
    path = makeDatabase();
    fillPool(path, 2);
    exec(path,
         "INSERT INTO channels (channelId, name) VALUES (1, 'One'), (2, 'Two');"
         "INSERT INTO articles (articleId, title, sequence, channelId) VALUES"
         " ('a', 'A', 1, 1), ('b', 'B', 3, 1), ('c', 'C', 2, 1), ('z', 'Z', 1, 2);");
  }

  // Builds an unsaved article with only its key and sequence set. Lists match members by class and
  // key, so the sequence passed for removals does not matter.
  std::shared_ptr<TestArticles> article(const char* id, int sequence) {
    auto a = DbObject::create<TestArticles>();
    a->articleId = Value(id);
    a->sequence = Value(sequence);
    return a;
  }

  // The lease holds a pooled `Db` only for the lookup and gives it back when the function returns.
  std::shared_ptr<TestChannels> loadChannel(int id) {
    DbLease db(Db::availableDb());
    return std::static_pointer_cast<TestChannels>(
        datastore::objectWithId(*db, Value(id), TestChannels::staticModelClass()));
  }

  // Reads keys straight from the table, sorted by key, so assertions see what was stored
  // regardless of the list's own order.
  Rows articlesOf(int channel) {
    return rows(path,
                "SELECT articleId FROM articles WHERE channelId = " + std::to_string(channel) + " ORDER BY articleId");
  }

  std::string path;
};

}  // namespace

TEST_F(ToMany, MembersMustBeOfTheRelatedClass) {
  ForeignCollections list;
  list.setObjectClass("TestArticles");
  EXPECT_EQ(list.count(), 0u);
  EXPECT_EQ(list.objectAtIndex(0), nullptr);
  auto a = article("a", 1);
  list.addObject(a);
  EXPECT_EQ(list.count(), 1u);
  EXPECT_EQ(list.objectAtIndex(1), nullptr) << "an index equal to count answers nothing";

  // Each of the next four calls tries to add a `TestAuthors`. The mixed array is refused whole, so
  // the valid article "b" in it is not added either.
  list.addObject(DbObject::create<TestAuthors>());
  list.addObjectsFromArray({article("b", 2), DbObject::create<TestAuthors>()});
  list.replaceObjectAtIndex(0, DbObject::create<TestAuthors>());
  list.setArray({DbObject::create<TestAuthors>()});
  EXPECT_EQ(list.count(), 1u) << "records of another class are refused, lists as a whole";
  EXPECT_EQ(list.objectAtIndex(0), a);
  list.addObjectsFromArray({});
  EXPECT_EQ(list.count(), 1u);

  // Inserting b at 0 gives [b, a]. Inserting c and d at indices 1 and 3 then gives [b, c, a, d].
  list.insertObject(article("b", 2), 0);
  list.insertObjects({article("c", 3), article("d", 4)}, {1, 3});
  std::vector<std::string> ids;
  for (const auto& m : list.objects()) ids.push_back(m->identityValue().stringValue());
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a", "d"}));
  // The range starting at 1 with length 2 covers c and a, giving [b, e, d]. Removing b gives [e,
  // d], and removing the last member leaves [e].
  list.replaceObjectsInRange({1, 2}, {article("e", 5)});
  list.removeObject(article("b", 0));  // equal by class and key
  list.removeLastObject();
  ids.clear();
  for (const auto& m : list.objects()) ids.push_back(m->identityValue().stringValue());
  EXPECT_EQ(ids, (std::vector<std::string>{"e"}));
  // Index 3 is past the single member. Removal throws here, while `objectAtIndex` answers null for
  // an out-of-range index.
  EXPECT_THROW(list.removeObjectAtIndex(3), std::out_of_range);

  ForeignCollections anything;
  anything.setObjectClass("NoSuchClass");
  anything.addObject(DbObject::create<TestAuthors>());
  anything.addObject(article("x", 1));
  EXPECT_EQ(anything.count(), 2u) << "a related class that does not exist accepts any member";
}

// A list from a loaded owner starts empty and unrefreshed. `refresh` loads channel 1's rows by
// sequence descending: b (3), c (2), a (1).
TEST_F(ToMany, LoadingOrdersByTheAnnotatedColumn) {
  auto channel = loadChannel(1);
  ASSERT_TRUE(channel);
  auto list = channel->articleList();
  EXPECT_EQ(list->foreignIdentifier(), Value(1)) << "loading the owner gives the relation its key";
  EXPECT_FALSE(list->isRefreshed());
  EXPECT_EQ(list->count(), 0u);
  list->refresh();
  EXPECT_TRUE(list->isRefreshed());
  std::vector<std::string> ids;
  for (const auto& m : list->objects()) ids.push_back(m->identityValue().stringValue());
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a"})) << "sequence, highest first";

  ForeignCollections nothing;
  nothing.refresh();
  EXPECT_FALSE(nothing.isRefreshed()) << "no key and no class: nothing to load";
}

// Because both refreshes share one `HandledObjects`, the second refresh reuses the records made by
// the first, so both lists hold the same pointers.
TEST_F(ToMany, LoadsSharingAHandledListShareInstances) {
  auto first = loadChannel(1)->articleList();
  auto second = loadChannel(1)->articleList();
  DbLease db(Db::availableDb());
  HandledObjects handled;
  first->refreshWithDb(db.get().get(), &handled);
  second->refreshWithDb(db.get().get(), &handled);
  ASSERT_EQ(first->count(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(first->objectAtIndex(i), second->objectAtIndex(i));
}

// The list was never refreshed, so the save only inserts n; rows a, b and c survive.
TEST_F(ToMany, SavingAnUnloadedRelationInsertsAndDeletesNothing) {
  std::weak_ptr<TestChannels> owner;
  std::weak_ptr<TestArticles> member;
  {
    auto channel = loadChannel(1);
    auto list = channel->articleList();
    list->addObject(article("n", 9));
    DbLease db(Db::availableDb());
    HandledObjects handled;
    channel->updateRecursiveWithDb(*db, &handled);
    EXPECT_EQ(articlesOf(1), (Rows{{"a"}, {"b"}, {"c"}, {"n"}}));
    auto saved = std::static_pointer_cast<TestArticles>(list->objectAtIndex(0));
    EXPECT_EQ(saved->channelId, Value(1)) << "the member's column property takes the owner's key";
    EXPECT_EQ(saved->valueForKey("channel").asObject<TestChannels>(), channel)
        << "the foreign property points back at the owner";
    // The weak pointers are taken inside the scope. Both expire once the scope ends, which shows
    // the owner and member do not keep each other alive.
    owner = channel;
    member = saved;
  }
  EXPECT_TRUE(owner.expired()) << "the back reference does not keep the owner";
  EXPECT_TRUE(member.expired());
}

// Removing c from a refreshed list makes the save delete the owner's rows whose keys are not among
// the two that remain.
TEST_F(ToMany, SavingALoadedRelationDeletesExactlyTheRemovedMembers) {
  auto channel = loadChannel(1);
  auto list = channel->articleList();
  list->refresh();
  list->removeObject(article("c", 0));
  DbLease db(Db::availableDb());
  StatementTrace trace;
  trace.attach(*db);
  HandledObjects handled;
  channel->updateRecursiveWithDb(*db, &handled);
  EXPECT_EQ(articlesOf(1), (Rows{{"a"}, {"b"}}));
  EXPECT_EQ(articlesOf(2), (Rows{{"z"}})) << "other owners' rows stay";
  EXPECT_TRUE(trace.contains("DELETE FROM articles WHERE channelId = ? AND articleId NOT IN (?,?)"));
  EXPECT_TRUE(list->isRefreshed());

  // After emptying the loaded list, the second save removes every channel 1 row, while channel 2's
  // z is untouched.
  list->removeAllObjects();
  db->setIsAvailable(false);
  channel->updateRecursiveWithDb(*db, &handled);
  EXPECT_TRUE(articlesOf(1).empty()) << "an emptied loaded relation deletes all of the owner's rows";
  EXPECT_EQ(articlesOf(2), (Rows{{"z"}}));
}

// The worker cancels its own thread before saving. `updateRecursiveWithDb` then throws
// `OperationCancelled`, whose message the lambda returns, and the table stays as seeded.
TEST_F(ToMany, ACancelledThreadStopsTheSave) {
  auto channel = loadChannel(1);
  auto list = channel->articleList();
  list->refresh();
  list->addObject(article("n", 9));
  auto result = std::async(std::launch::async, [&] {
    platform::Thread::current()->cancel();
    DbLease db(Db::availableDb());
    try {
      list->updateRecursiveWithDb(*db, nullptr);
    } catch (const OperationCancelled& e) {
      return std::string(e.what());
    }
    return std::string("saved");
  });
  EXPECT_EQ(result.get(), "Operation cancelled");
  EXPECT_EQ(articlesOf(1), (Rows{{"a"}, {"b"}, {"c"}})) << "nothing saved, nothing deleted";
}
