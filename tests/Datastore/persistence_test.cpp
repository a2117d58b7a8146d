/*
 * Exercises the datastore's save, delete and load paths against a real database file, checking
 * both the rows left on disk and the exact statement texts the handle ran. Each test in the
 * Persistence fixture first runs the pooled fixture's setup and then attaches a statement trace,
 * so trace assertions see what that test's calls sent to the database. Saves are checked for key
 * assignment, change-log rows, date stamping, rollback and failure reasons. Loads are checked for
 * how column storage maps to property kinds and how a handled-object list shares instances. The
 * last test calls the SQL text builders directly, with no database.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Datastore/Database/DBError.h"
#include "Datastore/Database/DbCache.h"
#include "Datastore/Database/SqlResultSet.h"
#include "Datastore/Model/Db+JA.h"
#include "Datastore/Model/Db+Loading.h"
#include "Datastore/Support/NSDate+DateFunctions.h"
#include "Datastore/Model/SqlGenerator.h"
#include "tests/Datastore/fixtures/PersistenceFixture.h"
#include "tests/Datastore/fixtures/TestModels.h"

using platform::Array;
using platform::Date;
using platform::Dictionary;
using platform::Value;
using namespace persistence_test;
using Rows = std::vector<std::vector<std::string>>;

namespace {

class Persistence : public PooledDbTest {
 protected:
  // The base setup runs first and *db is dereferenced only after it, so the trace records the
  // statements each test issues through that handle.
  void SetUp() override {
    PooledDbTest::SetUp();
    trace.attach(*db);
  }

  // Reads the change log in logId order, four columns as text, so tests compare whole rows: target
  // class, key, action code and creation second.
  Rows logRows() { return rows(path, "SELECT target, identifier, action, createdDate FROM logs ORDER BY logId"); }
  // True if any traced statement contains text as a substring. Used to prove that a statement kind
  // or a literal never reached the SQL text.
  bool ranStatementContaining(const std::string& text) const {
    return std::any_of(trace.statements.begin(), trace.statements.end(),
                       [&](const std::string& s) { return s.find(text) != std::string::npos; });
  }

  // Filled by the attached handle. Tests clear its statements to look at a single call.
  StatementTrace trace;
};

}  // namespace

// The seeded row's key is 2^40, beyond 32 bits. The new row receiving 1099511627777, one more,
// shows that the insert reads back the full 64-bit row id. A nil key is treated as new, so no
// existence count runs, and the log row records action 0.
TEST_F(Persistence, InsertTakesThe64BitRowIdAndLogsTheChange) {
  exec(path, "INSERT INTO roles VALUES (1099511627776, 'old')");
  auto role = DbObject::create<TestRoles>();
  role->description = Value("admin");
  ASSERT_TRUE(datastore::save(*db, role));
  EXPECT_EQ(role->roleId, Value::int64(1099511627777LL));
  EXPECT_TRUE(trace.contains("INSERT OR REPLACE INTO [roles] (roleId, description) VALUES (:roleId, :description)"));
  EXPECT_FALSE(ranStatementContaining("SELECT COUNT(*)")) << "a nil key is new without asking";
  EXPECT_EQ(logRows(), (Rows{{"TestRoles", "1099511627777", "0", "1700000000"}}));
  EXPECT_EQ(rows(path, "SELECT description FROM roles WHERE roleId = 1099511627777"), (Rows{{"admin"}}));
}

// The first save inserts (log action 0). The second save sees a key, so it asks whether the row
// exists, updates it with the key bound and writes a log row with action 2.
TEST_F(Persistence, UpdateBindsTheKeyAndLogsAnUpdate) {
  auto role = DbObject::create<TestRoles>();
  role->description = Value("admin");
  ASSERT_TRUE(datastore::save(*db, role));
  // Advancing the clock 60 seconds gives the update's log row a distinct creation second,
  // 1700000060 against 1700000000.
  tollivance_test::clock().advance(60);
  // The apostrophe in the value must reach the row unchanged, which it can only do through a bound
  // parameter.
  role->description = Value("it's changed");
  // Clearing here leaves exactly the second save's three statements for the comparison below.
  trace.statements.clear();
  ASSERT_TRUE(datastore::save(*db, role));
  EXPECT_EQ(trace.statements,
            (std::vector<std::string>{
                "SELECT COUNT(*) FROM roles WHERE roleId = :roleId",
                "UPDATE roles SET roleId = :roleId,description = :description WHERE roleId = :roleId",
                "INSERT OR REPLACE INTO [logs] (logId, target, identifier, action, createdDate) VALUES (:logId, "
                ":target, :identifier, :action, :createdDate)",
            }));
  EXPECT_EQ(rows(path, "SELECT roleId, description FROM roles"), (Rows{{"1", "it's changed"}}));
  EXPECT_EQ(logRows(), (Rows{{"TestRoles", "1", "0", "1700000000"}, {"TestRoles", "1", "2", "1700000060"}}));

  // Saving a change-log row writes no row about itself.
  auto log = DbObject::create<Log>();
  log->target = Value("X");
  log->action = Value(3);
  ASSERT_TRUE(datastore::save(*db, log));
  // Three rows: the two role changes plus the saved log record itself. Saving it added no fourth
  // row describing that save.
  EXPECT_EQ(logRows().size(), 3u);
}

// A nil text key is given a generated 36-character UUID with four hyphens and no lowercase
// letters, and the row is stored under it.
TEST_F(Persistence, TextKeysGetAUUIDAndStayOutOfTheStatementText) {
  auto article = DbObject::create<TestArticles>();
  article->title = Value("first");
  ASSERT_TRUE(datastore::save(*db, article));
  const std::string* key = article->articleId.asString();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 36u);
  EXPECT_EQ(std::count(key->begin(), key->end(), '-'), 4);
  EXPECT_TRUE(std::none_of(key->begin(), key->end(), [](char c) { return c >= 'a' && c <= 'z'; }));
  EXPECT_EQ(rows(path, "SELECT title FROM articles WHERE articleId = '" + *key + "'"), (Rows{{"first"}}));

  auto quoted = DbObject::create<TestArticles>();
  // This key holds quotes and statement text. It must be bound rather than spliced, so the row is
  // stored with the key verbatim and no traced statement contains it.
  quoted->articleId = Value("O'Brien'); DROP TABLE articles; --");
  quoted->title = Value("a");
  ASSERT_TRUE(datastore::save(*db, quoted));
  quoted->title = Value("b");
  // The second save finds the row by the same bound key and updates it, so the title becomes "b"
  // rather than a second row appearing.
  ASSERT_TRUE(datastore::save(*db, quoted));
  // The quote is doubled inside the LIKE literal to match the stored prefix.
  EXPECT_EQ(rows(path, "SELECT title FROM articles WHERE articleId LIKE 'O''Brien%'"), (Rows{{"b"}}));
  EXPECT_FALSE(ranStatementContaining("O'Brien"));
  EXPECT_TRUE(datastore::del(*db, quoted));
  EXPECT_TRUE(trace.contains("DELETE FROM [articles] WHERE (articleId = :articleId)"));
  // After the delete, only the first article remains.
  EXPECT_EQ(rows(path, "SELECT count(*) FROM articles"), (Rows{{"1"}}));
}

// A statement that fails makes the save fail: no key from an older insert, no change-log row.
TEST_F(Persistence, AFailingStatementIsAFailedSave) {
  // The trigger aborts only inserts whose description is 'bad'. The first save therefore succeeds
  // and leaves an earlier row id that the failed save must not pick up.
  exec(path,
       "CREATE TRIGGER refuse BEFORE INSERT ON roles WHEN NEW.description = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto good = DbObject::create<TestRoles>();
  good->description = Value("good");
  ASSERT_TRUE(datastore::save(*db, good));
  ASSERT_EQ(logRows().size(), 1u);

  auto bad = DbObject::create<TestRoles>();
  bad->description = Value("bad");
  // The save raises, and the reason carries the trigger's abort message.
  EXPECT_EQ(reasonOf([&] { datastore::save(*db, bad); }), "refused");
  EXPECT_TRUE(bad->roleId.isNull()) << "the key of the earlier insert is not taken";
  EXPECT_EQ(logRows().size(), 1u);

  // A foreign-key failure is also a failed save: no article row and no log row.
  auto orphan = DbObject::create<TestArticles>();
  orphan->channelId = Value(999);  // no such channel: foreign keys are on
  EXPECT_EQ(reasonOf([&] { datastore::save(*db, orphan); }), "FOREIGN KEY constraint failed");
  EXPECT_EQ(logRows().size(), 1u);
  EXPECT_EQ(rows(path, "SELECT count(*) FROM articles"), (Rows{{"0"}}));
}

// The key matches an existing row, but no other property is set, so save reports false, runs no
// UPDATE and leaves the stored description alone.
TEST_F(Persistence, AnExistingRecordWithNothingButItsKeyIsNotSaved) {
  exec(path, "INSERT INTO roles VALUES (5, 'five')");
  auto role = DbObject::create<TestRoles>();
  role->roleId = Value(5);
  EXPECT_FALSE(datastore::save(*db, role));
  EXPECT_FALSE(ranStatementContaining("UPDATE"));
  EXPECT_TRUE(logRows().empty());
  EXPECT_EQ(rows(path, "SELECT description FROM roles"), (Rows{{"five"}}));
}

// A date of 100.9 seconds is stored as the integer 100, so fractional seconds are dropped. The
// save also stamps lastModifiedDate with the clock's current second.
TEST_F(Persistence, SavesStampDatesAndStoreWholeSeconds) {
  auto channel = DbObject::create<TestChannels>();
  channel->channelId = Value(1);
  channel->name = Value("News");
  channel->updated = Value(Date{100.9});
  ASSERT_TRUE(datastore::save(*db, channel));
  EXPECT_EQ(channel->lastModifiedDate, Value(Date{1700000000}));
  EXPECT_EQ(rows(path, "SELECT updated, typeof(updated) FROM channels"), (Rows{{"100", "integer"}}));

  auto article = DbObject::create<TestArticles>();
  article->title = Value("t");
  ASSERT_TRUE(datastore::save(*db, article));
  EXPECT_EQ(article->createdDate, Value(Date{1700000000})) << "new rows get a creation date";
  // The clock moves 5 seconds before the update, so an overwritten creation date would differ.
  tollivance_test::clock().advance(5);
  article->title = Value("u");
  ASSERT_TRUE(datastore::save(*db, article));
  EXPECT_EQ(article->createdDate, Value(Date{1700000000})) << "updates keep it";

  auto loaded =
      std::static_pointer_cast<TestChannels>(datastore::objectWithId(*db, Value(1), TestChannels::staticModelClass()));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->updated, Value(Date{100}));
  // Replacing the stored number with day text exercises the text-date read path. The result must
  // equal dateFromString's value for the same text.
  exec(path, "UPDATE channels SET updated = '2024-03-05'");
  loaded =
      std::static_pointer_cast<TestChannels>(datastore::objectWithId(*db, Value(1), TestChannels::staticModelClass()));
  EXPECT_EQ(loaded->updated, Value(*datastore::dateFromString("2024-03-05"))) << "a day text is read as local midnight";
}

// The seeded columns deliberately differ from the property kinds. 9007199254740993 is 2^53+1,
// which a double would round. The price text '12.50' must read as decimal 12.5. 4294967297 is
// 2^32+1, past 32 bits. Row y points at editor 77, which has no author row.
TEST_F(Persistence, RowsBecomeRecordsByPropertyKind) {
  exec(path,
       "INSERT INTO channels (channelId, name) VALUES (2, 'Two');"
       "INSERT INTO authors VALUES (5, 'Ann', 'A'), (6, 'Bob', 'B');"
       "INSERT INTO articles (articleId, title, sequence, channelId, authorId, editorId, publishedAt, price, flag,"
       " rating, pinned) VALUES ('x', 'X', 9007199254740993, 2, 5, 6, 86400, '12.50', 'true', 0.25, 4294967297),"
       " ('y', 'Y', 1.5, 2, 5, 77, NULL, NULL, '1', NULL, NULL);");
  auto x = std::static_pointer_cast<TestArticles>(
      datastore::objectWithId(*db, Value("x"), TestArticles::staticModelClass()));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->title, Value("X"));
  EXPECT_EQ(x->sequence.asNumber()->asInt64(), 9007199254740993LL) << "whole numbers keep 64 bits";
  EXPECT_EQ(x->publishedAt, Value(Date{86400}));
  EXPECT_EQ(x->price, Value(*platform::Decimal::parse("12.5")));
  EXPECT_FLOAT_EQ(x->rating, 0.25f);
  EXPECT_TRUE(x->flag) << "the text \"true\" reaches the boolean property as text";
  auto author = x->author.asObject<TestAuthors>();
  ASSERT_TRUE(author);
  EXPECT_EQ(author->name, Value("Ann")) << "autoRefresh reads the related row in full";
  auto editor = x->editor.asObject<TestAuthors>();
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->authorId, Value(6));
  EXPECT_TRUE(editor->name.isNull()) << "without autoRefresh only the identity is read";
  // The channel relation and the plain channelId property both come from the same column value, 2.
  auto channel = x->channel.asObject<TestChannels>();
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->channelId, Value(2));
  EXPECT_EQ(x->channelId, Value(2));

  auto y = std::static_pointer_cast<TestArticles>(
      datastore::objectWithId(*db, Value("y"), TestArticles::staticModelClass()));
  ASSERT_TRUE(y);
  // A fractional value in the sequence column stays a double, 1.5.
  EXPECT_EQ(y->sequence, Value(1.5));
  EXPECT_TRUE(y->editor.isNull()) << "a related row that does not exist stays nil";
  EXPECT_TRUE(y->publishedAt.isNull());

  // The kinds of the columns, read directly.
  auto rs = db->load("SELECT * FROM articles WHERE articleId = 'x'");
  ASSERT_TRUE(rs->next());
  auto& cls = TestArticles::staticModelClass();
  // Read directly with type code "B", the flag column comes back as its raw text. Code "i" keeps
  // all 64 bits, and "f" yields a float.
  EXPECT_EQ(datastore::valueForField(*db, *rs, "flag", "B", cls, nullptr, nullptr), Value("true"));
  EXPECT_EQ(datastore::valueForField(*db, *rs, "pinned", "i", cls, nullptr, nullptr), Value::int64(4294967297LL));
  EXPECT_EQ(datastore::valueForField(*db, *rs, "rating", "f", cls, nullptr, nullptr), Value(0.25f));
  rs->close();

  // An unknown key yields no object rather than an empty one.
  EXPECT_FALSE(datastore::objectWithId(*db, Value("none"), cls));
  // The kind numbers come from standard type encodings: an object class, an unsigned 64-bit
  // integer and a void pointer.
  EXPECT_EQ(datastore::typeForField("x", "@\"NSMutableDictionary\""), 6);
  EXPECT_EQ(datastore::typeForField("x", "Q"), 2);
  EXPECT_EQ(datastore::typeForField("x", "^v"), 1);
}

// Two loads that share one handled list return the same instances row for row, and both articles
// share one author instance.
TEST_F(Persistence, OneHandledListKeepsOneInstancePerRow) {
  exec(path,
       "INSERT INTO channels (channelId, name) VALUES (2, 'Two');"
       "INSERT INTO authors VALUES (5, 'Ann', 'A');"
       "INSERT INTO articles (articleId, channelId, authorId) VALUES ('a', 2, 5), ('b', 2, 5);");
  HandledObjects handled;
  auto& cls = TestArticles::staticModelClass();
  auto first = datastore::loadAndFill(*db, "SELECT * FROM [articles] ORDER BY articleId", cls, Array{}, true, &handled);
  auto second =
      datastore::loadAndFill(*db, "SELECT * FROM [articles] ORDER BY articleId", cls, Array{}, true, &handled);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], second[0]);
  EXPECT_EQ(first[1], second[1]);
  auto a = std::static_pointer_cast<TestArticles>(first[0]);
  auto b = std::static_pointer_cast<TestArticles>(first[1]);
  EXPECT_EQ(a->author.asObject<TestAuthors>(), b->author.asObject<TestAuthors>());

  // This overload takes no handled list, so it builds new instances that differ from the earlier
  // ones.
  auto fresh = datastore::loadAndFill(*db, "SELECT * FROM [articles] ORDER BY articleId", Array{}, true, cls);
  EXPECT_NE(fresh[0], first[0]);
}

TEST_F(Persistence, DateColumnsReadTheSameWhateverTheirStorage) {
  // The same date column is stored as a negative integer, numeric text, a real, day text, NULL and
  // zero.
  exec(path,
       "INSERT INTO channels (channelId, updated) VALUES (1, -86400), (2, '1700000000'), (3, 12.75),"
       " (4, '2024-03-05'), (5, NULL), (6, 0);");
  struct Case {
    long long channelId;
    Value expected;
  };
  // 12.75 reads as 12 whole seconds. Zero is a real epoch date, not nil, and only NULL gives an
  // empty value.
  const Case cases[] = {{1, Value(Date{-86400})},
                        {2, Value(Date{1700000000})},
                        {3, Value(Date{12})},
                        {4, Value(*datastore::dateFromString("2024-03-05"))},
                        {5, Value()},
                        {6, Value(Date{0})}};
  auto loaded = datastore::loadAndFill(*db, "SELECT * FROM [channels] ORDER BY channelId",
                                       TestChannels::staticModelClass(), Array{}, true, nullptr);
  ASSERT_EQ(loaded.size(), std::size(cases));
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    auto channel = std::static_pointer_cast<TestChannels>(loaded[i]);
    EXPECT_EQ(channel->channelId, Value(cases[i].channelId));
    EXPECT_EQ(channel->updated, cases[i].expected) << "channel " << cases[i].channelId;
  }
}

// Lookup in a handled list is by class plus key, where numeric keys of equal value match across
// integer, double, decimal and unsigned forms.
TEST_F(Persistence, HandledListFindsRecordsByClassAndEveryFormOfTheirKey) {
  auto role = DbObject::create<TestRoles>();
  role->roleId = Value(5);
  auto big = DbObject::create<TestRoles>();
  // 1<<60 equals the decimal 1152921504606846976 looked up below, so a large decimal must still
  // match the integer exactly.
  big->roleId = Value::int64(1LL << 60);
  auto half = DbObject::create<TestRoles>();
  half->roleId = Value(0.5);
  auto author = DbObject::create<TestAuthors>();
  author->authorId = Value(5);
  auto keyless = DbObject::create<TestRoles>();
  // The list also holds a record with no key, which no key lookup can return.
  HandledObjects handled{role, big, half, author, keyless};
  const ModelClass& roles = TestRoles::staticModelClass();

  EXPECT_EQ(handled.find(roles, Value(5)), role);
  EXPECT_EQ(handled.find(roles, Value(5.0)), role) << "an equal double finds an integer key";
  EXPECT_EQ(handled.find(roles, Value(*platform::Decimal::parse("5"))), role);
  EXPECT_EQ(handled.find(roles, Value(static_cast<unsigned long long>(5))), role);
  EXPECT_EQ(handled.find(roles, Value(*platform::Decimal::parse("1152921504606846976"))), big);
  EXPECT_EQ(handled.find(roles, Value(*platform::Decimal::parse("0.5"))), half);
  EXPECT_EQ(handled.find(TestAuthors::staticModelClass(), Value(5)), author) << "the class is part of the key";
  EXPECT_EQ(handled.find(roles, Value(6)), nullptr);
  EXPECT_EQ(handled.find(roles, Value("5")), nullptr) << "a text never equals a number";
  EXPECT_EQ(handled.find(roles, Value()), nullptr);

  auto again = DbObject::create<TestRoles>();
  again->roleId = Value(5);
  // findEqual matches by class and key, returning the listed instance rather than the new one.
  EXPECT_EQ(handled.findEqual(*again), role);
  EXPECT_TRUE(handled.containsRecord(*keyless)) << "the record itself is in the list, key or not";
  EXPECT_FALSE(handled.containsRecord(*DbObject::create<TestRoles>()));

  // A second record with key 5 is appended. find still returns the earlier one and reports through
  // count that two match.
  handled.push_back(again);
  std::size_t count = 0;
  EXPECT_EQ(handled.find(roles, Value(5), &count), role) << "the first in list order";
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(handled.size(), 6u);
}

// A cached property list for a table narrows which properties a load reads, and clearing the cache
// restores the full read.
TEST_F(Persistence, ChangedPropertyListsReachTheNextLoad) {
  exec(path, "INSERT INTO roles VALUES (1, 'one');");
  const std::string sql = "SELECT * FROM [roles]";
  auto& cls = TestRoles::staticModelClass();
  auto before =
      std::static_pointer_cast<TestRoles>(datastore::loadAndFill(*db, sql, cls, Array{}, true, nullptr).at(0));
  EXPECT_EQ(before->description, Value("one"));

  // For roles, only roleId is listed, as a number.
  DbCache::currentDbCache().save("roles", Value(Dictionary{{"roleId", Value(model_type::Number)}}));
  auto narrowed =
      std::static_pointer_cast<TestRoles>(datastore::loadAndFill(*db, sql, cls, Array{}, true, nullptr).at(0));
  EXPECT_EQ(narrowed->roleId, Value(1));
  EXPECT_TRUE(narrowed->description.isNull()) << "a property no longer listed is not read";

  DbCache::currentDbCache().clear();
  auto restored =
      std::static_pointer_cast<TestRoles>(datastore::loadAndFill(*db, sql, cls, Array{}, true, nullptr).at(0));
  EXPECT_EQ(restored->description, Value("one"));
}

TEST_F(Persistence, ClassQueriesAnswerRecordsOrCounts) {
  exec(path, "INSERT INTO roles VALUES (1, 'a'), (2, 'b'), (3, 'c');");
  auto& cls = TestRoles::staticModelClass();
  // A query whose count column uses this alias yields the count as a one-element array instead of
  // records.
  Array counted =
      DbObject::objectsWithQuery("SELECT COUNT(*) AS ja_count_column FROM roles", db.get(), cls, Array{}, nullptr);
  EXPECT_EQ(counted, (Array{Value(3)}));

  db->setIsAvailable(true);  // the class queries borrow from the pool themselves
  // Arguments: order column, ascending flag, start, count. With start -1 no LIMIT applies, and
  // descending order puts roleId 3 first.
  Array all = DbObject::objectsWithQuery(std::string("SELECT * FROM roles"), "roleId", false, -1, 2, cls, Array{});
  ASSERT_EQ(all.size(), 3u) << "no LIMIT while start or count is -1";
  EXPECT_EQ(all[0].asObject<TestRoles>()->roleId, Value(3));
  // Ascending, start 1, count 1: the second row, roleId 2.
  Array page = DbObject::objectsWithQuery(std::string("SELECT * FROM roles"), "roleId", true, 1, 1, cls, Array{});
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].asObject<TestRoles>()->roleId, Value(2));
  Array byField = DbObject::objectsWithFieldName(cls, "description", Value("c"), nullptr);
  ASSERT_EQ(byField.size(), 1u);
  EXPECT_EQ(byField[0].asObject<TestRoles>()->roleId, Value(3));
  // Borrows a handle from the pool again for the rest of the test.
  db = Db::availableDb();

  auto role = DbObject::create<TestRoles>();
  role->roleId = Value(2);
  // refreshWithDb fills the other properties from the row with the record's key.
  role->refreshWithDb(db.get(), nullptr);
  EXPECT_EQ(role->description, Value("b"));
}

TEST_F(Persistence, DeletingNeedsASavedRecordAndWritesNoLogRow) {
  auto role = DbObject::create<TestRoles>();
  // Both a nil key and a key with no matching row raise the same reason.
  EXPECT_EQ(reasonOf([&] { datastore::del(*db, role); }), "Try to delete a non-existant record");
  role->roleId = Value(8);
  EXPECT_EQ(reasonOf([&] { datastore::del(*db, role); }), "Try to delete a non-existant record")
      << "no row with that key";
  exec(path, "INSERT INTO roles VALUES (8, 'x')");
  EXPECT_TRUE(datastore::del(*db, role));
  EXPECT_EQ(rows(path, "SELECT count(*) FROM roles"), (Rows{{"0"}}));
  // A successful delete writes no change-log row.
  EXPECT_TRUE(logRows().empty());
}

// Related records are saved before the article: the log order shows channel, then author, then
// article. The author's generated key 1 and the channel's key 4 end up in the article's columns.
TEST_F(Persistence, RecursiveSaveWritesRelatedRecordsFirst) {
  auto author = DbObject::create<TestAuthors>();
  author->name = Value("Ann");
  auto channel = DbObject::create<TestChannels>();
  channel->channelId = Value(4);
  channel->name = Value("Four");
  auto article = DbObject::create<TestArticles>();
  article->title = Value("t");
  article->author = Value(author);
  article->channel = Value(channel);
  HandledObjects handled;
  article->updateRecursiveWithDb(*db, &handled);
  EXPECT_TRUE(db->isAvailable()) << "the handle is back in the pool when the save is done";
  // The recursive save returned its handle to the pool, so another is borrowed.
  db = Db::availableDb();

  EXPECT_EQ(author->authorId, Value(1));
  EXPECT_EQ(article->channelId, Value(4)) << "the property named by the relation's column takes the key";
  EXPECT_EQ(rows(path, "SELECT title, channelId, authorId FROM articles"), (Rows{{"t", "4", "1"}}));
  EXPECT_EQ(rows(path, "SELECT target, action FROM logs ORDER BY logId"),
            (Rows{{"TestChannels", "0"}, {"TestAuthors", "0"}, {"TestArticles", "0"}}));
  // Each of the three saved records is added to the handled list.
  EXPECT_EQ(handled.size(), 3u);
}

// A validation error from any record in the list rolls back the whole list. The error text is
// returned, no role or log row is left, and no transaction stays open.
TEST_F(Persistence, SaveListIsAllOrNothing) {
  auto ok = DbObject::create<TestRoles>();
  ok->description = Value("ok");
  auto refused = DbObject::create<TestStrictRoles>();
  refused->description = Value("no");
  refused->giveError = true;
  auto errors = datastore::saveList(*db, {ok, refused});
  EXPECT_EQ(errors, std::vector<std::string>{"bad description\n\n"});
  EXPECT_EQ(rows(path, "SELECT count(*) FROM roles"), (Rows{{"0"}}));
  EXPECT_TRUE(logRows().empty());
  EXPECT_FALSE(db->inTransaction());

  auto again = DbObject::create<TestRoles>();
  again->description = Value("again");
  // A list with no failing record saves every record and returns no errors.
  EXPECT_TRUE(datastore::saveList(*db, {ok, again}).empty());
  EXPECT_EQ(rows(path, "SELECT count(*) FROM roles"), (Rows{{"2"}}));
}

// A record whose statement fails rolls the whole list back, and the answer says so.
TEST_F(Persistence, ListsReportAFailingStatement) {
  // The trigger aborts only the second record's insert. That failure rolls back the first record's
  // insert too.
  exec(path,
       "CREATE TRIGGER refuse_boom BEFORE INSERT ON roles WHEN NEW.description = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
  auto ok = DbObject::create<TestRoles>();
  ok->description = Value("ok");
  auto boom = DbObject::create<TestRoles>();
  boom->description = Value("boom");
  auto errors = datastore::saveList(*db, {ok, boom});
  ASSERT_EQ(errors.size(), 1u);
  // The returned error carries the trigger's message.
  EXPECT_NE(errors.front().find("boom refused"), std::string::npos) << errors.front();
  EXPECT_EQ(rows(path, "SELECT count(*) FROM roles"), (Rows{{"0"}}));
  EXPECT_TRUE(logRows().empty());
  EXPECT_FALSE(db->inTransaction());

  // Deleting a saved record and one that was never saved: nothing is deleted, and the
  // answer names the failure.
  auto saved = DbObject::create<TestRoles>();
  saved->description = Value("saved");
  ASSERT_TRUE(datastore::saveList(*db, {saved}).empty());
  auto neverSaved = DbObject::create<TestRoles>();
  // The record with no key fails to delete, so the saved record's delete is rolled back as well
  // and its row stays.
  errors = datastore::deleteList(*db, {saved, neverSaved});
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(rows(path, "SELECT description FROM roles"), (Rows{{"saved"}}));
  EXPECT_FALSE(db->inTransaction());
}

// The builders wrap table names in brackets, join filters with AND, each in parentheses, and join
// orderings with commas.
TEST(SqlGenerator, TextsAndQuotedLiterals) {
  std::vector<std::string> filters{"a = 1", "b = 2"};
  std::vector<std::string> orders{"a", "b DESC"};
  EXPECT_EQ(SqlGenerator::buildSelect("t", nullptr, &filters, &orders),
            "SELECT * FROM [t] WHERE (a = 1) AND (b = 2) ORDER BY a, b DESC");
  std::vector<std::string> fields{"a", "b"};
  EXPECT_EQ(SqlGenerator::buildSelect("t", &fields, nullptr, nullptr), "SELECT a, b FROM [t]");
  EXPECT_EQ(SqlGenerator::buildDelete("t", nullptr), "DELETE FROM [t]");
  // Quotes inside text are doubled, nil becomes NULL, and date 0 is written as epoch date text.
  EXPECT_EQ(SqlGenerator::quoteValue(Value("it's")), "'it''s'");
  EXPECT_EQ(SqlGenerator::quoteValue(Value()), "NULL");
  EXPECT_EQ(SqlGenerator::quoteValue(Value(Date{0})), "'1970-01-01 00:00:00'");
  EXPECT_EQ(SqlGenerator::quoteValue(Value(42)), "42");

  Array params;
  // A LIKE on prefix "ab" becomes the range name > "ab" AND name < "ab~", plus equality, with the
  // initial column compared to the uppercased first letter. The four parameters are appended in
  // placeholder order.
  EXPECT_EQ(SqlGenerator::optimizeLike("name", "ab", std::string("initial"), params),
            "(initial = ?) AND (name > ? AND name < ?) OR name = ?");
  EXPECT_EQ(params, (Array{Value("A"), Value("ab"), Value("ab~"), Value("ab")}));

  Dictionary columns{{"Id", Value()}, {"name", Value("x")}};
  params.clear();
  EXPECT_EQ(SqlGenerator::buildInsertUpdate("t", columns, params),
            "INSERT OR REPLACE INTO [t] (Id, name) VALUES (?, ?)");
  EXPECT_EQ(params, (Array{Value(1), Value("x")})) << "without a uuid column the new row gets Id 1";
}
