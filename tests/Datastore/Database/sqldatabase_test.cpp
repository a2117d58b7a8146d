#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "Datastore/Database/SqlDatabase.h"
#include "Datastore/Database/SqlResultSet.h"
#include "Datastore/Database/SqlStatement.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Sandbox.h"
#include "tests/Datastore/fixtures/PersistenceFixture.h"

using persistence_test::exec;
using platform::Array;
using platform::Data;
using platform::Date;
using platform::Dictionary;
using platform::Value;

namespace {

std::shared_ptr<SqlDatabase> openFile(const std::string& path) {
  auto db = SqlDatabase::databaseWithPath(path);
  EXPECT_TRUE(db->open());
  return db;
}

std::string dbPath(const char* name = "wrapper.db") { return platform::Sandbox::documents() + "/" + name; }

}  // namespace

// A failed open leaves its error readable but is not taken for an open connection: the next
// open tries again, and succeeds once the file can be made.
TEST(SqlDatabase, OpenAfterAFailedOpenTriesAgain) {
  const std::string folder = platform::Sandbox::documents() + "/later";
  auto db = SqlDatabase::databaseWithPath(folder + "/again.db");
  EXPECT_FALSE(db->open());
  EXPECT_EQ(db->lastErrorCode(), SQLITE_CANTOPEN);
  EXPECT_FALSE(db->open());
  EXPECT_FALSE(db->goodConnection());

  std::filesystem::create_directories(folder);
  ASSERT_TRUE(db->open());
  EXPECT_TRUE(db->executeUpdate("CREATE TABLE t (a)"));
  EXPECT_TRUE(db->goodConnection());
  sqlite3* handle = db->sqliteHandle();
  EXPECT_TRUE(db->open());
  EXPECT_EQ(db->sqliteHandle(), handle);

  // Opening anew with flags replaces the handle (the old one is closed, not leaked).
  EXPECT_TRUE(db->openWithFlags(SQLITE_OPEN_READWRITE));
  EXPECT_TRUE(db->goodConnection());
}

TEST(SqlDatabase, NoPathOpensInMemoryAndOpenKeepsTheHandle) {
  auto db = SqlDatabase::databaseWithPath(std::nullopt);
  ASSERT_TRUE(db->open());
  sqlite3* handle = db->sqliteHandle();
  ASSERT_NE(handle, nullptr);
  EXPECT_STREQ(sqlite3_db_filename(handle, "main"), "");  // in memory
  EXPECT_TRUE(db->open());
  EXPECT_EQ(db->sqliteHandle(), handle);
  EXPECT_TRUE(db->executeUpdate("CREATE TABLE t (a)"));
  EXPECT_TRUE(db->goodConnection());
  EXPECT_TRUE(db->close());
  EXPECT_EQ(db->sqliteHandle(), nullptr);
  EXPECT_FALSE(db->goodConnection());
}

// Every kind of value lands in SQLite with the storage class and value the binding table gives.
TEST(SqlDatabase, BindsEachKindOfValueByTheBindingTable) {
  auto db = openFile(dbPath());
  ASSERT_TRUE(db->executeUpdate("CREATE TABLE t (k INTEGER, v)"));
  struct Case {
    const char* name;
    Value value;
    const char* storage;
    const char* text;
  };
  const Case cases[] = {
      {"null", Value(), "null", nullptr},
      {"data", Value(Data{0x01, 0x02, 0xff}), "blob", "\x01\x02\xff"},
      {"date", Value(Date{1.5}), "real", "1.5"},
      {"bool", Value(true), "integer", "1"},
      {"int32", Value::int32(-7), "integer", "-7"},
      {"int64", Value::int64(1099511627776LL), "integer", "1099511627776"},
      {"float", Value(1.25f), "real", "1.25"},
      {"double", Value(2.5), "real", "2.5"},
      {"char", Value::fromChar('A'), "text", "65"},
      {"unsigned", Value(18446744073709551615ULL), "text", "18446744073709551615"},
      {"decimal", Value(*platform::Decimal::parse("12.5")), "real", "12.5"},
      {"string", Value("h\xC3\xA9llo 'x'"), "text", "h\xC3\xA9llo 'x'"},
  };
  int k = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(db->executeUpdate("INSERT INTO t (k, v) VALUES (?, ?)", Array{Value(k), c.value})) << c.name;
    auto rs = db->executeQuery("SELECT typeof(v), v FROM t WHERE k = ?", Array{Value(k)});
    ASSERT_TRUE(rs && rs->next()) << c.name;
    EXPECT_EQ(rs->stringForColumnIndex(0).value_or(""), c.storage) << c.name;
    if (c.text) {
      EXPECT_EQ(rs->stringForColumnIndex(1).value_or("<null>"), c.text) << c.name;
    } else {
      EXPECT_TRUE(rs->columnIndexIsNull(1)) << c.name;
    }
    rs->close();
    ++k;
  }
}

TEST(SqlDatabase, ResultDictLeavesNullsOutAndKeeps64BitIntegers) {
  auto db = openFile(dbPath());
  ASSERT_TRUE(db->executeUpdate("CREATE TABLE t (id INTEGER, name TEXT, score REAL, pic BLOB, gone TEXT)"));
  ASSERT_TRUE(db->executeUpdate("INSERT INTO t VALUES (?, ?, ?, ?, NULL)",
                                Array{Value::int64(8589934597LL), Value("ann"), Value(0.5), Value(Data{9})}));
  auto rs = db->executeQuery("SELECT * FROM t");
  ASSERT_TRUE(rs);
  EXPECT_FALSE(rs->resultDict()) << "no current row yet";
  ASSERT_TRUE(rs->next());
  auto row = rs->resultDict();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->keys(), (std::vector<std::string>{"id", "name", "score", "pic"}));
  EXPECT_EQ(row->get("id").asNumber()->asInt64(), 8589934597LL);
  EXPECT_EQ(row->get("name"), Value("ann"));
  EXPECT_EQ(row->get("score"), Value(0.5));
  EXPECT_EQ(*row->get("pic").asData(), Data{9});
}

TEST(SqlDatabase, CursorReadsColumnsByNameInAnyCaseAndClosesAtTheEnd) {
  auto db = openFile(dbPath());
  ASSERT_TRUE(db->executeUpdate("CREATE TABLE t (Name TEXT, Born REAL, n INTEGER)"));
  ASSERT_TRUE(db->executeUpdate("INSERT INTO t VALUES ('a', 86400.5, 3)"));
  auto rs = db->executeQuery("SELECT Name, Born, n FROM t");
  ASSERT_TRUE(rs->next());
  EXPECT_EQ(rs->stringForColumn("NAME").value_or(""), "a");
  EXPECT_EQ(rs->dateForColumn("born")->timeIntervalSince1970, 86400.5);
  EXPECT_EQ(rs->intForColumn("N"), 3);
  EXPECT_TRUE(rs->boolForColumn("n"));
  EXPECT_FALSE(rs->stringForColumn("missing"));
  EXPECT_EQ(rs->intForColumn("missing"), 0);
  EXPECT_EQ(rs->UTF8StringForColumnName("missing"), nullptr);
  EXPECT_FALSE(db->hadError()) << "reading an absent column leaves the connection's error alone";
  EXPECT_EQ(rs->columnCount(), 3);
  EXPECT_EQ(rs->columnsName(), (std::vector<std::string>{"name", "born", "n"}));
  EXPECT_TRUE(rs->hasAnotherRow());
  EXPECT_FALSE(rs->next());
  EXPECT_EQ(rs->statement(), nullptr) << "the cursor closed itself";
  EXPECT_FALSE(rs->next());
  EXPECT_FALSE(db->hadError()) << "code 101 (done) is no error";
}

// The row reader reads every kind of stored value (and columns that are not there) exactly
// as the cursor's own calls do, including conversions between kinds.
TEST(SqlDatabase, RowReaderAnswersAsTheCursorForEveryKindOfColumn) {
  auto db = openFile(dbPath());
  ASSERT_TRUE(db->executeUpdate("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, z TEXT, w TEXT)"));
  ASSERT_TRUE(db->executeUpdate("INSERT INTO t VALUES (?, ?, ?, ?, NULL, ?)",
                                Array{Value::int64(-8589934597LL), Value(2.75), Value(std::string("a\0b", 3)),
                                      Value(Data{1, 0, 2}), Value("42.5e1")}));
  auto rs = db->executeQuery("SELECT i, r, s, b, z, w FROM t");
  ASSERT_TRUE(rs->next());
  using Type = SqlResultSet::ColumnType;
  const struct {
    int index;
    Type type;
  } cases[] = {{0, Type::Integer}, {1, Type::Float}, {2, Type::Text},  {3, Type::Blob},
               {4, Type::Null},    {5, Type::Text},  {-1, Type::Null}, {6, Type::Null}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    // Types first: reading a column as text may change how SQLite keeps it.
    Type cursorType = rs->columnTypeForColumnIndex(c.index);
    Type readerType;
    {
      const SqlResultSet::RowReader row(*rs);
      readerType = row.columnTypeForColumnIndex(c.index);
      EXPECT_EQ(row.columnIndexIsNull(c.index), rs->columnIndexIsNull(c.index));
    }
    EXPECT_EQ(readerType, c.type);
    EXPECT_EQ(cursorType, c.type);
    std::int64_t integer;
    double real;
    std::optional<std::string> text;
    {
      const SqlResultSet::RowReader row(*rs);
      integer = row.longLongIntForColumnIndex(c.index);
      real = row.doubleForColumnIndex(c.index);
      text = row.stringForColumnIndex(c.index);
    }
    EXPECT_EQ(integer, rs->longLongIntForColumnIndex(c.index));
    EXPECT_EQ(real, rs->doubleForColumnIndex(c.index));
    EXPECT_EQ(text, rs->stringForColumnIndex(c.index));
  }
  {
    const SqlResultSet::RowReader row(*rs);
    EXPECT_EQ(row.stringForColumnIndex(2), std::string("a\0b", 3)) << "text keeps its bytes past a NUL";
    EXPECT_EQ(row.longLongIntForColumnIndex(0), -8589934597LL);
  }
  EXPECT_FALSE(db->hadError()) << "reading an absent column leaves the connection's error alone";
  EXPECT_FALSE(rs->next());
  const SqlResultSet::RowReader closed(*rs);
  EXPECT_EQ(closed.columnTypeForColumnIndex(0), Type::Null) << "a closed cursor has no columns";
  EXPECT_FALSE(closed.stringForColumnIndex(0));
}

TEST(SqlDatabase, OneValueQueriesAndSchemaQuestions) {
  auto db = openFile(dbPath());
  ASSERT_TRUE(db->executeUpdate("CREATE TABLE People (Name TEXT, n INTEGER)"));
  EXPECT_EQ(db->intForQuery("SELECT n FROM People"), 0);
  EXPECT_FALSE(db->stringForQuery("SELECT Name FROM People"));
  ASSERT_TRUE(db->executeUpdate("INSERT INTO People VALUES ('x', 4294967298)"));
  EXPECT_EQ(db->longForQuery("SELECT n FROM People"), 4294967298LL);
  EXPECT_EQ(db->intForQuery("SELECT count(*) FROM People WHERE Name = ?", Array{Value("x")}), 1);
  EXPECT_EQ(db->stringForQuery("SELECT Name FROM People").value_or(""), "x");
  EXPECT_FALSE(db->hadError()) << "code 100 (row) is no error";

  EXPECT_TRUE(db->tableExists("people"));
  EXPECT_TRUE(db->tableExists("PEOPLE"));
  EXPECT_FALSE(db->tableExists("nobody"));
  EXPECT_TRUE(db->columnExists("PEOPLE", "name"));
  EXPECT_TRUE(db->columnExists("people", "N"));
  EXPECT_FALSE(db->columnExists("people", "age"));
  EXPECT_FALSE(db->columnExists("x\"); DROP TABLE People; --", "name"));
  EXPECT_TRUE(db->tableExists("people"));

  auto schema = db->getSchema();
  ASSERT_TRUE(schema && schema->next());
  EXPECT_EQ(schema->stringForColumn("tbl_name").value_or(""), "People");
  schema->close();
}

TEST(SqlDatabase, FailuresAreAnsweredAndLeaveTheLastError) {
  auto db = openFile(dbPath());
  EXPECT_FALSE(db->executeQuery("SELECT * FROM nowhere"));
  EXPECT_TRUE(db->hadError());
  EXPECT_EQ(db->lastErrorCode(), SQLITE_ERROR);
  EXPECT_EQ(db->lastErrorMessage(), "no such table: nowhere");

  platform::Error error;
  EXPECT_FALSE(db->executeUpdate("INSERT INTO nowhere VALUES (1)", &error, Array{}));
  EXPECT_EQ(error.domain, "no such table: nowhere");
  EXPECT_EQ(error.code, SQLITE_ERROR);

  // A statement that yields rows does not belong to the update path.
  ASSERT_TRUE(db->executeUpdate("CREATE TABLE t (a)"));
  ASSERT_TRUE(db->executeUpdate("INSERT INTO t VALUES (1)"));
  EXPECT_FALSE(db->executeUpdate("SELECT a FROM t"));
  EXPECT_FALSE(db->inUse());

  // Too few arguments leave the rest unbound (NULL) and the connection free.
  EXPECT_TRUE(db->executeUpdate("INSERT INTO t VALUES (?)", Array{}));
  EXPECT_FALSE(db->inUse());
  EXPECT_EQ(db->intForQuery("SELECT count(*) FROM t WHERE a IS NULL"), 1);
}

TEST(SqlDatabase, ACallWhileInUseIsRefusedQuietly) {
  auto db = openFile(dbPath());
  ASSERT_TRUE(db->executeUpdate("CREATE TABLE t (a)"));
  ASSERT_TRUE(db->executeUpdate("INSERT INTO t VALUES (1)"));
  db->setInUse(true);
  EXPECT_FALSE(db->executeQuery("SELECT a FROM t"));
  EXPECT_FALSE(db->executeUpdate("INSERT INTO t VALUES (2)"));
  EXPECT_EQ(db->lastInsertRowId(), 0);
  EXPECT_EQ(db->changes(), 0);
  db->setInUse(false);
  EXPECT_EQ(db->lastInsertRowId(), 1);
  EXPECT_EQ(db->intForQuery("SELECT count(*) FROM t"), 1);
}

TEST(SqlDatabase, TransactionsAreExclusiveAndTrackTheirState) {
  std::string path = dbPath();
  auto db = openFile(path);
  ASSERT_TRUE(db->executeUpdate("CREATE TABLE t (a)"));
  ASSERT_TRUE(db->beginTransaction());
  EXPECT_TRUE(db->inTransaction());
  EXPECT_TRUE(db->inUse()) << "an open transaction counts as in use";

  // An exclusive transaction keeps even readers out.
  auto other = openFile(path);
  other->setBusyRetryTimeout(1);
  EXPECT_FALSE(other->executeQuery("SELECT a FROM t"));
  EXPECT_EQ(other->lastErrorCode(), SQLITE_BUSY);

  ASSERT_TRUE(db->commit());
  EXPECT_FALSE(db->inTransaction());

  // A commit with no transaction open fails and leaves the flag as it was.
  db->setInTransaction(true);
  EXPECT_FALSE(db->commit());
  EXPECT_TRUE(db->inTransaction());
  EXPECT_FALSE(db->rollback());
  EXPECT_TRUE(db->inTransaction());
  db->setInTransaction(false);

  ASSERT_TRUE(db->beginDeferredTransaction());
  ASSERT_TRUE(db->executeUpdate("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(db->rollback());
  EXPECT_FALSE(db->inTransaction());
  EXPECT_EQ(db->intForQuery("SELECT count(*) FROM t"), 0);
}

// Busy retry against a file locked from a second connection: with a limit of 3 retries a
// prepare is tried 5 times and fails; without a limit the call waits until the lock goes.
TEST(SqlDatabase, BusyRetryWaitsOutALockedFile) {
  std::string path = dbPath();
  {
    auto setup = openFile(path);
    ASSERT_TRUE(setup->executeUpdate("CREATE TABLE t (a)"));
  }
  auto locker = openFile(path);
  ASSERT_TRUE(locker->beginTransaction());

  auto db = openFile(path);  // its schema is not read yet, so preparing needs the file
  int retries = 0;
  db->setBusyRetryObserver([&] { ++retries; });
  db->setBusyRetryTimeout(3);
  EXPECT_FALSE(db->executeQuery("SELECT a FROM t"));
  EXPECT_EQ(retries, 4) << "5 attempts in all";
  EXPECT_EQ(db->lastErrorCode(), SQLITE_BUSY);
  EXPECT_FALSE(db->inUse());

  // No limit: the lock is released from the retry itself, after the third retry.
  retries = 0;
  db->setBusyRetryTimeout(0);
  db->setBusyRetryObserver([&] {
    if (++retries == 3) locker->commit();
  });
  auto rs = db->executeQuery("SELECT count(*) FROM t");
  ASSERT_TRUE(rs);
  ASSERT_TRUE(rs->next());
  EXPECT_EQ(rs->intForColumnIndex(0), 0);
  rs->close();
  EXPECT_EQ(retries, 3);

  // An update's step waits the same way.
  ASSERT_TRUE(locker->beginTransaction());
  retries = 0;
  db->setBusyRetryObserver([&] {
    if (++retries == 2) locker->rollback();
  });
  EXPECT_TRUE(db->executeUpdate("INSERT INTO t VALUES (2)"));
  EXPECT_EQ(retries, 2);
  EXPECT_EQ(db->intForQuery("SELECT count(*) FROM t WHERE a = 2"), 1);
}

TEST(SqlDatabase, CachedStatementsAreReusedAndCounted) {
  auto db = openFile(dbPath());
  ASSERT_TRUE(db->executeUpdate("CREATE TABLE t (a)"));
  db->setShouldCacheStatements(true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->executeUpdate("INSERT INTO t VALUES (?)", Array{Value(i)}));
  auto statement = db->cachedStatementForQuery("INSERT INTO t VALUES (?)");
  ASSERT_TRUE(statement);
  EXPECT_EQ(statement->useCount(), 3);
  EXPECT_NE(statement->description().find("3 hit(s) for query INSERT INTO t VALUES (?)"), std::string::npos);

  for (int round = 0; round < 2; ++round) {
    auto rs = db->executeQuery("SELECT a FROM t WHERE a >= ?", Array{Value(1)});
    int n = 0;
    while (rs->next()) ++n;
    EXPECT_EQ(n, 2) << "round " << round;
  }
  EXPECT_EQ(db->cachedStatementForQuery("SELECT a FROM t WHERE a >= ?")->useCount(), 2);
  db->setShouldCacheStatements(false);
  EXPECT_EQ(db->cachedStatements(), nullptr);
}

namespace {

std::vector<int> column0(const std::shared_ptr<SqlResultSet>& rs, int rows = -1) {
  std::vector<int> values;
  while ((rows < 0 || int(values.size()) < rows) && rs && rs->next()) values.push_back(rs->intForColumnIndex(0));
  return values;
}

}  // namespace

// A cursor that is still stepping keeps its statement: the same text asked for meanwhile (a
// relation looked up per row of a query on its own table) runs on a statement of its own, at
// any depth, and the cached one is reused once it is handed back.
TEST(SqlDatabase, CachedStatementInUseIsNotHandedOutAgain) {
  auto db = openFile(dbPath());
  ASSERT_TRUE(db->executeUpdate("CREATE TABLE t (a)"));
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(db->executeUpdate("INSERT INTO t VALUES (?)", Array{Value(i)}));
  db->setShouldCacheStatements(true);
  const std::string sql = "SELECT a FROM t WHERE a >= ? ORDER BY a";

  auto outer = db->executeQuery(sql, Array{Value(1)});
  ASSERT_EQ(column0(outer, 1), std::vector<int>{1});
  auto cached = db->cachedStatementForQuery(sql);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->inUse());
  {
    auto middle = db->executeQuery(sql, Array{Value(2)});
    ASSERT_NE(middle->statement(), cached);
    ASSERT_EQ(column0(middle, 1), std::vector<int>{2});
    auto inner = db->executeQuery(sql, Array{Value(4)});
    EXPECT_EQ(column0(inner), std::vector<int>{4});
    EXPECT_EQ(column0(middle), (std::vector<int>{3, 4}));
  }
  EXPECT_EQ(column0(outer), (std::vector<int>{2, 3, 4}));
  EXPECT_FALSE(cached->inUse());

  // Handed back: the next run takes the cached statement again, with its new value.
  auto again = db->executeQuery(sql, Array{Value(3)});
  EXPECT_EQ(again->statement(), cached);
  EXPECT_EQ(column0(again), (std::vector<int>{3, 4}));
  EXPECT_EQ(db->cachedStatements()->size(), 1u);

  // A cursor dropped half-way hands its statement back too.
  db->executeQuery(sql, Array{Value(1)})->next();
  EXPECT_FALSE(cached->inUse());
  EXPECT_EQ(column0(db->executeQuery(sql, Array{Value(2)})), (std::vector<int>{2, 3, 4}));

  // An update of a text whose cached statement a cursor holds runs on its own statement.
  ASSERT_TRUE(db->executeUpdate("CREATE TABLE u (a)"));
  const std::string insert = "INSERT INTO u VALUES (?)";
  ASSERT_TRUE(db->executeUpdate(insert, Array{Value(1)}));
  auto holder = db->executeQuery(insert, Array{Value(2)});  // not stepped: holds the statement
  EXPECT_TRUE(db->executeUpdate(insert, Array{Value(3)}));
  holder->close();
  EXPECT_EQ(column0(db->executeQuery("SELECT a FROM u ORDER BY a")), (std::vector<int>{1, 3}));
}

// What a statement was last given never carries over to its next run: values left out are
// NULL, and an earlier failure is not reported again.
TEST(SqlDatabase, CachedStatementsStartEachRunAfresh) {
  auto db = openFile(dbPath());
  ASSERT_TRUE(db->executeUpdate("CREATE TABLE t (a, b)"));
  db->setShouldCacheStatements(true);

  struct Case {
    const char* name;
    bool update;
  };
  for (const Case& c : {Case{"query", false}, Case{"update", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->executeUpdate("DELETE FROM t"));
    const std::string sql = c.update ? "INSERT INTO t VALUES (?, ?)" : "SELECT ? IS NULL, ? IS NULL";
    if (c.update) {
      ASSERT_TRUE(db->executeUpdate(sql, Array{Value(1), Value(2)}));
      ASSERT_TRUE(db->executeUpdate(sql, Array{Value(3)}));
      EXPECT_EQ(db->intForQuery("SELECT count(*) FROM t WHERE a = 3 AND b IS NULL"), 1);
    } else {
      auto first = db->executeQuery(sql, Array{Value(1), Value(2)});
      ASSERT_TRUE(first->next());
      EXPECT_EQ(first->intForColumnIndex(1), 0);
      first->close();
      auto second = db->executeQuery(sql, Array{Value(3)});
      ASSERT_TRUE(second->next());
      EXPECT_EQ(second->intForColumnIndex(0), 0);
      EXPECT_EQ(second->intForColumnIndex(1), 1);
      second->close();
    }
    ASSERT_NE(db->cachedStatementForQuery(sql), nullptr);
  }

  // A statement without parameters, cached, after a failed one: the connection reports no error,
  // as it does after a fresh prepare.
  const std::string count = "SELECT count(*) FROM t";
  EXPECT_EQ(db->intForQuery(count), 2);
  EXPECT_FALSE(db->executeUpdate("INSERT INTO nowhere VALUES (1)"));
  EXPECT_TRUE(db->hadError());
  auto rs = db->executeQuery(count);
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->statement(), db->cachedStatementForQuery(count));
  EXPECT_FALSE(db->hadError());
  EXPECT_EQ(db->lastErrorCode(), SQLITE_OK);
}

// Emptying the cache (or switching it off) while a cursor steps one of its statements leaves
// that cursor its remaining rows; the cache does not grow without end.
TEST(SqlDatabase, DroppingTheCacheSparesOpenCursorsAndTheCacheIsBounded) {
  auto db = openFile(dbPath());
  ASSERT_TRUE(db->executeUpdate("CREATE TABLE t (a)"));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(db->executeUpdate("INSERT INTO t VALUES (?)", Array{Value(i)}));
  for (bool switchOff : {false, true}) {
    SCOPED_TRACE(switchOff ? "switched off" : "cleared");
    db->setShouldCacheStatements(true);
    auto rs = db->executeQuery("SELECT a FROM t ORDER BY a");
    ASSERT_EQ(column0(rs, 1), std::vector<int>{1});
    if (switchOff) {
      db->setShouldCacheStatements(false);
    } else {
      db->clearCachedStatements();
    }
    EXPECT_EQ(column0(rs), (std::vector<int>{2, 3}));
  }

  db->setShouldCacheStatements(true);
  for (int n = 1; n <= 200; ++n) {
    std::string sql = "SELECT count(*) FROM t WHERE a IN (?";
    for (int i = 1; i < n; ++i) sql += ",?";
    EXPECT_EQ(db->intForQuery(sql + ")", Array{Value(2)}), 1);
  }
  EXPECT_LE(db->cachedStatements()->size(), 64u);
  EXPECT_GE(db->cachedStatements()->size(), 1u);
}

// What callers work out from a statement's columns is kept for the next run of the cached
// statement, and dropped once a schema change has moved the columns.
TEST(SqlDatabase, ColumnStateOfACachedStatementLastsUntilTheColumnsChange) {
  auto db = openFile(dbPath());
  ASSERT_TRUE(db->executeUpdate("CREATE TABLE t (a, b)"));
  ASSERT_TRUE(db->executeUpdate("INSERT INTO t VALUES (1, 2)"));
  db->setShouldCacheStatements(true);
  const std::string sql = "SELECT * FROM t";
  int key = 0;

  auto first = db->executeQuery(sql);
  ASSERT_TRUE(first->next());
  EXPECT_EQ(first->rowState(&key), nullptr);
  first->setRowState(&key, std::make_shared<int>(7));
  EXPECT_EQ(first->columnIndexForName("B"), 1);
  first->close();

  auto second = db->executeQuery(sql);
  ASSERT_TRUE(second->next());
  ASSERT_NE(second->rowState(&key), nullptr);
  EXPECT_EQ(*static_cast<int*>(second->rowState(&key)), 7);
  second->close();

  ASSERT_TRUE(db->executeUpdate("DROP TABLE t"));
  ASSERT_TRUE(db->executeUpdate("CREATE TABLE t (c, b, a)"));
  ASSERT_TRUE(db->executeUpdate("INSERT INTO t VALUES (3, 2, 1)"));
  auto third = db->executeQuery(sql);
  ASSERT_TRUE(third->next());
  EXPECT_EQ(third->statement(), db->cachedStatementForQuery(sql));
  EXPECT_EQ(third->rowState(&key), nullptr);
  EXPECT_EQ(third->columnIndexForName("a"), 2);
  EXPECT_EQ(third->intForColumn("a"), 1);
  EXPECT_EQ(third->columnsName(), (std::vector<std::string>{"c", "b", "a"}));

  // A statement given another handle forgets what it knew of the old one's columns.
  SqlStatement statement;
  sqlite3_stmt* handle = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db->sqliteHandle(), "SELECT 1 AS x", -1, &handle, nullptr), SQLITE_OK);
  statement.setStatement(handle);
  statement.setColumnState(&key, std::make_shared<int>(1));
  EXPECT_EQ(statement.columnNames()->inOrder, std::vector<std::string>{"x"});
  ASSERT_EQ(sqlite3_prepare_v2(db->sqliteHandle(), "SELECT 1 AS y, 2 AS z", -1, &handle, nullptr), SQLITE_OK);
  sqlite3_finalize(statement.statement());
  statement.setStatement(handle);
  EXPECT_EQ(statement.columnState(&key), nullptr);
  EXPECT_EQ(statement.columnNames()->inOrder, (std::vector<std::string>{"y", "z"}));

  // A cursor without a statement keeps its own.
  third->close();
  third->setRowState(&key, std::make_shared<int>(9));
  ASSERT_NE(third->rowState(&key), nullptr);
  EXPECT_EQ(*static_cast<int*>(third->rowState(&key)), 9);
}

TEST(SqlDatabase, NamedParameterUpdateBindsByName) {
  auto db = openFile(dbPath());
  ASSERT_TRUE(db->executeUpdate("CREATE TABLE t (a, b, c)"));
  Dictionary parameters{{":b", Value("two")}, {":a", Value(1)}, {":unused", Value(9)}};
  ASSERT_TRUE(db->executeUpdate("INSERT INTO t VALUES (:a, :b, :c)", nullptr, parameters));
  auto rs = db->executeQuery("SELECT a, b, c FROM t");
  ASSERT_TRUE(rs->next());
  EXPECT_EQ(rs->intForColumn("a"), 1);
  EXPECT_EQ(rs->stringForColumn("b").value_or(""), "two");
  EXPECT_TRUE(rs->columnIsNull("c"));
}

TEST(SqlDatabase, WholeFileEncryptionIsRefusedWithoutACipherAndLeavesTheFile) {
  std::string path = dbPath("plain.db");
  exec(path, "CREATE TABLE t (a); INSERT INTO t VALUES ('secret');");
  auto read = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string before = read();
  EXPECT_FALSE(SqlDatabase::encryptDBWithPath(path, "k'ey"));
  EXPECT_FALSE(SqlDatabase::decryptDbWithPath(path, "key"));
  EXPECT_EQ(read(), before);
  EXPECT_EQ(persistence_test::rows(path, "SELECT a FROM t"), (std::vector<std::vector<std::string>>{{"secret"}}));
  EXPECT_FALSE(SqlDatabase::databaseWithPath(path)->setKey("key"));
}
