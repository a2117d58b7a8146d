/*
 * Tests of the Db handle, the shared DbPool and DbCache. Each test builds its databases through
 * the fixture's makeDatabase and fillPool, and checks a failing call by the reason text that
 * reasonOf returns for it. The pool is a process-wide singleton, so each pool test first fills or
 * clears it rather than relying on what an earlier test left there.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "Datastore/Database/DBError.h"
#include "Datastore/Database/Db.h"
#include "Datastore/Database/DbCache.h"
#include "Datastore/Database/DbPool.h"
#include "Datastore/Database/SqlDatabase.h"
#include "Datastore/Database/SqlResultSet.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Sandbox.h"
#include "tests/Datastore/fixtures/PersistenceFixture.h"

using platform::Array;
using platform::Value;
using namespace persistence_test;

// Opening an absent path must raise without creating the file, and the handle must stay closed.
// existDb given no path raises a reason of its own.
TEST(Db, OpeningAMissingFileRaisesAndCreatesNothing) {
  std::string path = platform::Sandbox::documents() + "/absent.db";
  Db db(path);
  EXPECT_EQ(reasonOf([&] { db.openDb(); }), "Database file " + path + " not exist.");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(db.isOpen());
  EXPECT_EQ(reasonOf([] { Db::existDb(std::nullopt); }), "Bad data type.");
}

// With the main bundle pointed at the fixture bundle, the same failure yields a different text, so
// reasons are read from the bundle's strings.
TEST(Db, ReasonsGoThroughTheBundleStrings) {
  platform::Bundle::setMainBundlePath(fixtureBundle());
  std::string path = platform::Sandbox::documents() + "/absent.db";
  Db db(path);
  EXPECT_EQ(reasonOf([&] { db.openDb(); }), "No database file at " + path + ".");
}

// A second createDb on an existing file raises. Opening is expected to turn foreign keys on, set
// cache_size to 100 and temp_store to 2. The rejected child insert must leave the table empty.
TEST(Db, CreateMakesTheFileOnceAndOpeningSetsThePragmas) {
  std::string path = platform::Sandbox::documents() + "/made.db";
  Db db(path);
  db.createDb();
  EXPECT_TRUE(db.existDb());
  EXPECT_EQ(reasonOf([&] { db.createDb(); }), "The database file " + path + " already exist.");

  db.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  db.execute("CREATE TABLE child (id INTEGER PRIMARY KEY, parentId INTEGER REFERENCES parent(id))");
  EXPECT_EQ(db.intValue("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(db.intValue("PRAGMA cache_size"), 100);
  EXPECT_EQ(db.intValue("PRAGMA temp_store"), 2);  // sorts stay in memory under the small cache
  EXPECT_EQ(reasonOf([&] { db.execute("INSERT INTO child VALUES (1, 42)"); }), "FOREIGN KEY constraint failed");
  EXPECT_EQ(db.count("child"), 0);
  EXPECT_EQ(db.userDatabaseVersion(), 0);
}

// trusted_schema is expected to be 0. Even with writable_schema turned on, an update of
// sqlite_master must fail and leave the schema as it was. A SqlDatabase created without a path
// returns false from setUntrustedFileProtection until it has been opened.
TEST(Db, HandlesTreatTheFileAsUntrusted) {
  // Content databases are downloaded: SQL may not rewrite their schema, and their views and
  // triggers may not call functions with side effects.
  std::string path = platform::Sandbox::documents() + "/outside.db";
  Db db(path);
  db.createDb();
  db.execute("CREATE TABLE channels (id INTEGER PRIMARY KEY)");
  EXPECT_EQ(db.intValue("PRAGMA trusted_schema"), 0);
  db.execute("PRAGMA writable_schema = ON");
  EXPECT_FALSE(reasonOf([&] { db.execute("UPDATE sqlite_master SET sql = 'CREATE TABLE x (y)'"); }).empty());
  EXPECT_EQ(db.count("channels"), 0);

  auto plain = SqlDatabase::databaseWithPath(std::nullopt);
  EXPECT_FALSE(plain->setUntrustedFileProtection());  // not open
  ASSERT_TRUE(plain->open());
  EXPECT_TRUE(plain->setUntrustedFileProtection());
  EXPECT_EQ(plain->intForQuery("PRAGMA trusted_schema"), 0);
}

// The value 1 << 40 (1099511627776) exceeds 32 bits and must come back whole through lastRowId and
// intValue. loadAsDictArray is expected to give lowercase keys ("RoleId" is read as "roleid"),
// text values, and "" for NULL.
TEST(Db, RunOperationsRaiseSQLiteErrorsAndKeep64BitValues) {
  Db db(makeDatabase());
  EXPECT_EQ(reasonOf([&] { db.execute("INSERT INTO nowhere VALUES (1)"); }), "no such table: nowhere");
  EXPECT_EQ(reasonOf([&] { db.load("SELEC"); }), "near \"SELEC\": syntax error");

  db.execute("INSERT INTO roles (roleId, description) VALUES (?, ?)", Array{Value::int64(1LL << 40), Value("big")});
  EXPECT_EQ(db.lastRowId(), 1LL << 40);
  EXPECT_EQ(db.count("roles"), 1);
  EXPECT_EQ(db.intValue("SELECT roleId FROM roles"), 1LL << 40);
  EXPECT_EQ(db.countOfSchema("roles", std::string("WHERE description = ?"), Array{Value("big")}), 1);
  EXPECT_EQ(db.numericValue("SELECT 2.5").value_or(0), 2.5);
  EXPECT_EQ(db.decimalValue("SELECT 2.5").description(), "2.5");

  auto rows = db.loadAsDictArray("SELECT roleId AS RoleId, description, NULL AS empty FROM roles");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get("roleid"), Value("1099511627776"));
  EXPECT_EQ(rows[0].get("empty"), Value(""));
}

// A nested beginTransaction is a no-op, and one rollback undoes the insert. The second rollback
// and the commit, made outside any transaction, must change nothing.
TEST(Db, TransactionCallsOnlyActWhenTheStateDiffers) {
  std::string path = makeDatabase();
  Db db(path);
  db.beginTransaction();
  EXPECT_TRUE(db.inTransaction());
  db.beginTransaction();  // already open: nothing happens
  db.execute("INSERT INTO roles (roleId) VALUES (1)");
  db.rollbackTransaction();
  EXPECT_FALSE(db.inTransaction());
  db.rollbackTransaction();
  db.commitTransaction();
  EXPECT_EQ(db.count("roles"), 0);
}

// addConn under a name already in the pool returns the existing handle, and its path stays
// "/tmp/a.db". A clone is a new handle with the same path. clear empties the pool, after which
// dbIsSet reports false.
TEST(DbPool, AddKeepsAnExistingHandleAndClonesRecordedPaths) {
  DbPool& pool = DbPool::sharedInstance();
  auto first = pool.addConn("default", "/tmp/a.db");
  EXPECT_EQ(pool.addConn("default", "/tmp/b.db"), first);
  EXPECT_EQ(first->path(), "/tmp/a.db");
  EXPECT_TRUE(Db::dbIsSet());
  auto clone = pool.cloneConn("default", "db1");
  EXPECT_EQ(clone->path(), "/tmp/a.db");
  EXPECT_NE(clone, first);
  EXPECT_EQ(reasonOf([&] { pool.cloneConn("nothing", "db2"); }), "The database is not set globally");
  EXPECT_EQ(reasonOf([&] { pool.getConn("db9"); }), "The database is not set in the pool of connections");
  pool.clear();
  EXPECT_FALSE(Db::dbIsSet());
  EXPECT_EQ(reasonOf([&] { pool.getConn(); }), "The database is not set in the pool of connections");
}

// fillPool with 8 gives "default" plus db1 through db8, listed in name order. Nine borrows take
// each handle once, in that order, and mark it unavailable. A handle set available again is the
// next one lent.
TEST(DbPool, LendsEachFreeHandleOnceInNameOrder) {
  fillPool(makeDatabase(), 8);
  std::vector<std::string> names;
  for (const auto& [name, db] : DbPool::sharedInstance().pool()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"default", "db1", "db2", "db3", "db4", "db5", "db6", "db7", "db8"}));

  std::vector<std::shared_ptr<Db>> lent;
  for (int i = 0; i < 9; ++i) {
    lent.push_back(Db::availableDb());
    EXPECT_FALSE(lent.back()->isAvailable());
  }
  EXPECT_EQ(lent[0], DbPool::sharedInstance().getConn("default"));
  EXPECT_EQ(lent[8], DbPool::sharedInstance().getConn("db8"));
  lent[3]->setIsAvailable(true);
  EXPECT_EQ(Db::availableDb(), lent[3]);
}

// A handle inside a transaction still reports itself available, yet availableDb skips it and lends
// db1.
TEST(DbPool, AHandleInsideATransactionIsNeverLent) {
  fillPool(makeDatabase(), 1);
  auto first = DbPool::sharedInstance().getConn("default");
  first->beginTransaction();
  ASSERT_TRUE(first->isAvailable());
  auto lent = Db::availableDb();
  EXPECT_EQ(lent, DbPool::sharedInstance().getConn("db1"));
  first->commitTransaction();
}

// Both handles are lent, so the third borrower blocks. Handing b back must wake it, give it b, and
// mark b unavailable again.
TEST(DbPool, ABorrowerWaitsUntilAHandleIsHandedBack) {
  fillPool(makeDatabase(), 1);
  auto a = Db::availableDb();
  auto b = Db::availableDb();
  std::promise<void> started;
  auto waiting = std::async(std::launch::async, [&] {
    started.set_value();
    return Db::availableDb();
  });
  started.get_future().wait();
  b->setIsAvailable(true);
  EXPECT_EQ(waiting.get(), b);
  EXPECT_FALSE(b->isAvailable());
}

TEST(DbPool, BorrowingFromAnEmptyPoolRaises) {
  DbPool::sharedInstance().clear();
  EXPECT_EQ(reasonOf([] { Db::availableDb(); }), "The database is not set in the pool of connections");
}

// While default is idle, currentDb returns it. Once default is inside a transaction, currentDb
// returns a new clone registered as "default3". Naming a handle returns that handle directly.
TEST(DbPool, CurrentDbClonesDefaultWhileItIsBusy) {
  fillPool(makeDatabase(), 2);
  auto primary = DbPool::sharedInstance().getConn("default");
  EXPECT_EQ(Db::currentDb(), primary);
  primary->beginTransaction();
  auto clone = Db::currentDb();
  EXPECT_NE(clone, primary);
  EXPECT_TRUE(DbPool::sharedInstance().existConn("default3"));
  EXPECT_EQ(DbPool::sharedInstance().getConn("default3"), clone);
  EXPECT_EQ(Db::currentDb("db2"), DbPool::sharedInstance().getConn("db2"));
  primary->commitTransaction();
}

// A saved value stays readable until clear; after clear the same key reads as null.
TEST(DbCache, KeepsValuesUntilCleared) {
  DbCache& cache = DbCache::currentDbCache();
  cache.save("roles", Value("x"));
  EXPECT_EQ(cache.value("roles"), Value("x"));
  cache.clear();
  EXPECT_TRUE(cache.value("roles").isNull());
}
