/*
 * Checks that QueryBuilder turns Query, Query2 and sub-query trees into exact SQL text plus an
 * ordered argument array, then runs that text in SQLite against seeded tables t, f, g, h and k.
 * build wraps one toSqlStatement call, and check compares the text and arguments byte for byte,
 * runs the statement and returns the first column of the rows. Queries the builder cannot
 * translate must give no statement at all. The last test captures the network log to check that
 * argument values never appear in it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Datastore/Query/Query.h"
#include "Datastore/Query/Query2.h"
#include "Datastore/Query/QueryBuilder.h"
#include "Datastore/Query/SubQuery.h"
#include "Datastore/Query/SubQuery2.h"
#include "network/http/NetLog.h"
#include "store_test_models.h"

using platform::Array;
using platform::Dictionary;
using platform::Value;
using store_test::RawDb;

namespace {

class QueryBuilderTest : public ::testing::Test {
 protected:
  // Models and schema come first because the inserts need the tables. Some NULLs matter to later
  // tests: t row 3 has no title_col, t row 4 has no g_id, and f row 3 has no h_id.
  void SetUp() override {
    store_test::useStoreModels();
    ASSERT_TRUE(db.exec(store_test::kSchemaSql));
    ASSERT_TRUE(
        db.exec("INSERT INTO t (id, a, b, c, channel, title_col, x, g_id, t_id) VALUES"
                " (1,'x',1,10,5,'one',1,1,1),(2,'y',2,20,5,'two',2,2,2),(3,'z',3,30,6,NULL,1,2,3),"
                " (4,'w',4,40,6,'four',3,NULL,4);"
                "INSERT INTO f (y, d_col, h_id) VALUES (1,'dx',1),(2,'dy',2),(3,'dx',NULL);"
                "INSERT INTO g (gid, e) VALUES (1,'ex'),(2,'ey');"
                "INSERT INTO h (hid, name) VALUES (1,'hx'),(2,'hy');"
                "INSERT INTO k (kid, kname, t_id) VALUES (1,'n',2),(2,'m',3),(3,'n',4);"));
  }

  // An empty sql means the builder refused the query; arguments holds the bound values in
  // placeholder order.
  struct Built {
    std::optional<std::string> sql;
    Array arguments;
  };

  // Each call makes a fresh QueryBuilder. arguments is an out parameter, so a refusal still shows
  // what was appended.
  static Built build(const std::string& schema, std::shared_ptr<Query> query) {
    Built built;
    QueryBuilder builder(schema, std::move(query));
    built.sql = builder.toSqlStatement(built.arguments);
    return built;
  }

  // Builds, checks text and values byte for byte, then runs the statement in SQLite and answers
  // the first column of the rows.
  std::vector<std::string> check(const std::shared_ptr<Query>& query, const std::string& sql, const Array& values,
                                 const std::string& schema = "StoreT") {
    Built built = build(schema, query);
    EXPECT_TRUE(built.sql.has_value());
    if (!built.sql) return {};
    EXPECT_EQ(*built.sql, sql);
    EXPECT_EQ(built.arguments, values);
    auto result = db.run(*built.sql, built.arguments);
    EXPECT_TRUE(result.ok) << result.error << " in " << *built.sql;
    // SQLite's parameter count must equal the argument count, so each placeholder, including the
    // named :limit and :offset, gets exactly one value.
    EXPECT_EQ(static_cast<std::size_t>(result.parameterCount), built.arguments.size());
    return result.firstColumn;
  }

  RawDb db;
};

using Ids = std::vector<std::string>;

// Arguments follow the text: condition values for :1 to :3, then the limit, then the offset.
// Offset 20 is past the four rows, so the statement is valid but returns nothing.
TEST_F(QueryBuilderTest, QueryStatementWithEveryPart) {
  auto q = Query::create();
  q->fieldIsEqualTo("a", Value("x"));
  q->fieldIsIn("b", Array{Value(1), Value(2)});
  q->fieldIsOrderedBy("c", 1);
  q->limitResultsTo(10);
  q->offsetResultsBy(20);
  EXPECT_EQ(check(q,
                  "SELECT   t.* FROM t   WHERE (t.a = :1 AND t.b IN (:2,:3)) ORDER BY t.c DESC  LIMIT :limit "
                  "OFFSET :offset",
                  Array{Value("x"), Value(1), Value(2), Value(10), Value(20)}),
            Ids{});

  // Offset 0 still emits OFFSET :offset. Only row 1 has a = 'x' with b in 1 or 2.
  q->offsetResultsBy(0);
  EXPECT_EQ(check(q,
                  "SELECT   t.* FROM t   WHERE (t.a = :1 AND t.b IN (:2,:3)) ORDER BY t.c DESC  LIMIT :limit "
                  "OFFSET :offset",
                  Array{Value("x"), Value(1), Value(2), Value(10), Value(0)}),
            Ids{"1"});
}

TEST_F(QueryBuilderTest, QueryHeadsAndRanges) {
  EXPECT_EQ(check(Query::create(), "SELECT   t.* FROM t   ", Array{}), (Ids{"1", "2", "3", "4"}));

  // An offset without a limit adds no OFFSET clause and no argument, so all four rows come back.
  auto offsetOnly = Query::create();
  offsetOnly->offsetResultsBy(2);
  EXPECT_EQ(check(offsetOnly, "SELECT   t.* FROM t   ", Array{}).size(), 4u);

  // b > 1 matches rows 2, 3 and 4, so the single count value is 3.
  auto count = Query::create();
  count->selectCount(true);
  count->fieldIsGreaterThan("b", Value(1));
  EXPECT_EQ(check(count, "SELECT  COUNT(*) AS ja_count_column  FROM t   WHERE (t.b > :1) ", Array{Value(1)}), Ids{"3"});

  // With distinct set, the count becomes COUNT(DISTINCT t.id), which is 4 because each id is
  // unique.
  auto distinctCount = Query::create();
  distinctCount->selectCount(true);
  distinctCount->selectDistinct(true);
  EXPECT_EQ(check(distinctCount, "SELECT  COUNT(DISTINCT t.id) AS ja_count_column  FROM t   ", Array{}), Ids{"4"});

  // DISTINCT on channel collapses 5, 5, 6, 6 into 5 and 6.
  auto distinct = Query::create();
  distinct->selectDistinct(true);
  distinct->selectFields(Dictionary{{"channel", Value(1)}});
  distinct->fieldIsOrderedBy("channel", 0);
  EXPECT_EQ(check(distinct, "SELECT DISTINCT  t.channel FROM t   ORDER BY t.channel ASC ", Array{}), (Ids{"5", "6"}));

  // title_col holds 'one', 'two', NULL and 'four'. Descending order gives 'two', 'one', 'four',
  // then NULL, so LIMIT 2 yields ids 2 and 1.
  auto limited = Query::create();
  limited->limitResultsTo(2);
  limited->fieldIsOrderedBy("headline", 1);  // orderings name the mapped column
  EXPECT_EQ(check(limited, "SELECT   t.* FROM t   ORDER BY t.title_col DESC  LIMIT :limit", Array{Value(2)}),
            (Ids{"2", "1"}));
}

// kids/name becomes an inner JOIN on t_id and the column k.kname. The k rows named n point at t_id
// 2 and 4.
TEST_F(QueryBuilderTest, QueryJoinsThroughTheMapping) {
  auto q = Query::create();
  q->fieldIsEqualTo("kids/name", Value("n"));
  EXPECT_EQ(check(q, "SELECT   t.* FROM t JOIN k ON t.t_id=k.t_id  WHERE (k.kname = :1) ", Array{Value("n")}),
            (Ids{"2", "4"}));

  // k gives the name m for row 3 and n for rows 2 and 4. Ordering by name ascending, then id
  // descending, gives 3, 4, 2. Row 1 has no k row, so the inner join drops it.
  auto ordered = Query::create();
  ordered->fieldIsOrderedBy("kids/name", 0);
  ordered->fieldIsOrderedBy("id", 1);
  EXPECT_EQ(check(ordered, "SELECT   t.* FROM t JOIN k ON t.t_id=k.t_id  ORDER BY k.kname ASC, t.id DESC ", Array{}),
            (Ids{"3", "4", "2"}));

  JoinInfo empty(&StoreT::staticModelClass());
  EXPECT_EQ(empty.getJoinStatement(), "");
}

// Sub-query placeholders continue the outer numbering. c > 15 keeps rows 2 to 4, the sub-select
// yields 2 and 4, and b < 4 drops 4, leaving 2.
TEST_F(QueryBuilderTest, SubQueryContinuesTheNumbering) {
  auto sub = SubQuery::create();
  sub->setSchema("StoreK");
  sub->fieldIsEqualTo("name", Value("n"));
  sub->selectFields(Dictionary{{"t_id", Value(1)}});
  auto q = Query::create();
  q->fieldIsGreaterThan("c", Value(15));
  q->fieldIsInQuery("id", sub);
  q->fieldIsLessThan("b", Value(4));
  EXPECT_EQ(check(q,
                  "SELECT   t.* FROM t   WHERE (t.c > :1 AND t.id IN (SELECT   k.t_id FROM k   WHERE (k.kname = :2) ) "
                  "AND t.b < :3) ",
                  Array{Value(15), Value("n"), Value(4)}),
            Ids{"2"});

  // A sub-query with its own limit keeps the parameter order of the text.
  sub->limitResultsTo(1);
  // The sub-query's LIMIT :limit takes position 3 in the array, so the next outer condition
  // becomes :4 and its value comes last.
  q->fieldIsInQuery("id", sub);
  EXPECT_EQ(check(q,
                  "SELECT   t.* FROM t   WHERE (t.c > :1 AND t.id IN (SELECT   k.t_id FROM k   WHERE (k.kname = :2)  "
                  "LIMIT :limit) AND t.b < :4) ",
                  Array{Value(15), Value("n"), Value(1), Value(4)}),
            Ids{"2"});

  // ... but one statement cannot carry two limits.
  q->limitResultsTo(5);
  // Outer and inner limits would both need the one named :limit placeholder, so no statement is
  // built.
  EXPECT_FALSE(build("StoreT", q).sql);
}

// OR joins whole parenthesised clauses: a = 'x' selects row 1 and b = 3 selects row 3.
TEST_F(QueryBuilderTest, CombinedQueries) {
  auto q = Query::create();
  q->fieldIsEqualTo("a", Value("x"));
  auto orQuery = Query::create();
  orQuery->fieldIsEqualTo("b", Value(3));
  q->combineQuery(orQuery);
  EXPECT_EQ(check(q, "SELECT   t.* FROM t   WHERE (t.a = :1) OR (t.b = :2) ", Array{Value("x"), Value(3)}),
            (Ids{"1", "3"}));

  auto andQuery = Query::create();
  andQuery->fieldIsGreaterThan("c", Value(15));
  // The AND wraps the earlier OR group in its own parentheses. Of rows 1 and 3, only row 3 has c
  // above 15.
  q->combineAndQuery(andQuery);
  EXPECT_EQ(check(q, "SELECT   t.* FROM t   WHERE ((t.a = :1) OR (t.b = :2)) AND (t.c > :3) ",
                  Array{Value("x"), Value(3), Value(15)}),
            Ids{"3"});

  // Combined clauses need conditions of the query itself, and mapped fields.
  auto bare = Query::create();
  bare->combineQuery(orQuery);
  EXPECT_FALSE(build("StoreT", bare).sql);
  auto unmapped = Query::create();
  // title_col is the column behind the mapped field, not a mapped field name, so a combined clause
  // using it fails the whole build.
  unmapped->fieldIsEqualTo("title_col", Value("one"));
  auto withUnmapped = Query::create();
  withUnmapped->fieldIsEqualTo("a", Value("x"));
  withUnmapped->combineQuery(unmapped);
  EXPECT_FALSE(build("StoreT", withUnmapped).sql);
}

TEST_F(QueryBuilderTest, UntranslatableQueriesGiveNoStatement) {
  // A path through a plain field, an ordering on an unknown path, a field with no column and an
  // unknown schema each yield no statement.
  auto badPath = Query::create();
  badPath->fieldIsEqualTo("a/b", Value(1));
  EXPECT_FALSE(build("StoreT", badPath).sql);

  auto badOrdering = Query::create();
  badOrdering->fieldIsOrderedBy("zz/y", 0);
  EXPECT_FALSE(build("StoreT", badOrdering).sql);

  // A refused unknown field leaves the argument array untouched.
  auto noColumn = Query::create();
  noColumn->fieldIsEqualTo("nothing", Value(1));
  Built built = build("StoreT", noColumn);
  EXPECT_FALSE(built.sql);
  EXPECT_TRUE(built.arguments.empty());

  EXPECT_FALSE(build("NoSuchModel", Query::create()).sql);
}

// Query2 text uses its own spacing, with a space after each placeholder. Channel 5 holds rows 1
// and 2.
TEST_F(QueryBuilderTest, Query2Statements) {
  auto q = Query2::create();
  q->setWhere(Where::create("channel", Value(5), "="));
  EXPECT_EQ(check(q, "SELECT   t.* FROM t  WHERE (t.channel = :1 )  ", Array{Value(5)}), (Ids{"1", "2"}));

  // Query2 orders plain fields by the bare column name. b descending runs 4, 3, 2, 1; offset 1
  // with limit 2 leaves 3 and 2.
  auto plain = Query2::create();
  plain->fieldIsOrderedBy("b", 1);
  plain->limitResultsTo(2);
  plain->offsetResultsBy(1);
  EXPECT_EQ(
      check(plain, "SELECT   t.* FROM t   ORDER BY b DESC  LIMIT :limit OFFSET :offset", Array{Value(2), Value(1)}),
      (Ids{"3", "2"}));
}

// Both f/d conditions share alias t1 and g gets t2, each through a LEFT JOIN. Rows 1, 3 and 4
// reach d 'dx', but only row 3 also reaches e 'ey', since row 4's g_id is NULL.
TEST_F(QueryBuilderTest, Query2JoinsOneTablePerPath) {
  auto same = Query2::create();
  auto where = Where::create("f/d", Value("dx"), "=");
  where->fieldIsNotEqualTo("f/d", Value("dy"), 0);
  where->fieldIsEqualTo("g/e", Value("ey"), 0);
  same->setWhere(where);
  EXPECT_EQ(check(same,
                  "SELECT   t.* FROM t LEFT JOIN f t1 ON t.x = t1.y LEFT JOIN g t2 ON t.g_id = t2.gid  WHERE "
                  "(t1.d_col = :1  AND (t1.d_col != :2 )  AND (t2.e = :3 ) )  ",
                  Array{Value("dx"), Value("dy"), Value("ey")}),
            Ids{"3"});
  // The query's own tree has been rewritten to the aliases.
  EXPECT_EQ(*same->where()->field(), "t1.d");
  // Besides the alias, the root Where records that it needs a join and points at the joined
  // model's class.
  EXPECT_TRUE(same->where()->hasJoinComponent());
  EXPECT_EQ(same->where()->schema(), &StoreF::staticModelClass());

  // f/h/name chains two joins, the second starting from t1. Rows 1 and 3 reach h 'hx'; row 4's f
  // row has no h_id.
  auto nested = Query2::create();
  nested->setWhere(Where::create("f/h/name", Value("hx"), "="));
  EXPECT_EQ(check(nested,
                  "SELECT   t.* FROM t LEFT JOIN f t1 ON t.x = t1.y LEFT JOIN h t2 ON t1.h_id = t2.hid  WHERE "
                  "(t2.name = :1 )  ",
                  Array{Value("hx")}),
            (Ids{"1", "3"}));
}

// The path ordering adds a LEFT JOIN while c stays bare. Rows 2 to 4 pass c > 10. 'dy' (row 2)
// comes first, and the two 'dx' rows fall back to c ascending, giving 3 then 4.
TEST_F(QueryBuilderTest, Query2OrderingOnAPath) {
  auto q = Query2::create();
  q->setWhere(Where::create("c", Value(10), ">"));
  q->fieldIsOrderedBy("f/d", 1);
  q->fieldIsOrderedBy("c", 0);
  EXPECT_EQ(
      check(q, "SELECT   t.* FROM t LEFT JOIN f t1 ON t.x = t1.y  WHERE (t.c > :1 ) ORDER BY t1.d_col DESC,c ASC ",
            Array{Value(10)}),
      (Ids{"2", "3", "4"}));

  // When only the second ordering needs a join, that table still takes alias t1.
  auto secondOnPath = Query2::create();
  secondOnPath->fieldIsOrderedBy("b", 0);
  secondOnPath->fieldIsOrderedBy("g/e", 1);
  EXPECT_EQ(
      check(secondOnPath, "SELECT   t.* FROM t LEFT JOIN g t1 ON t.g_id = t1.gid   ORDER BY b ASC,t1.e DESC ", Array{}),
      (Ids{"1", "2", "3", "4"}));
}

// The sub-select's value takes :2, between the outer :1 and the outer limit. The k rows named n
// point at 2 and 4, leaving 1 and 3.
TEST_F(QueryBuilderTest, Query2SubSelects) {
  auto sub = SubQuery2::create();
  sub->setSchema("StoreK");
  sub->setWhere(Where::create("name", Value("n"), "="));
  sub->selectFields(Dictionary{{"t_id", Value(1)}});
  auto q = Query2::create();
  auto where = Where::create("c", Value(5), ">");
  where->fieldNotInQuery("id", sub, 0);
  q->setWhere(where);
  q->limitResultsTo(5);
  EXPECT_EQ(check(q,
                  "SELECT   t.* FROM t  WHERE (t.c > :1  AND (t.id NOT IN (SELECT   k.t_id FROM k  WHERE (k.kname = "
                  ":2 )  ) ) )   LIMIT :limit",
                  Array{Value(5), Value("n"), Value(5)}),
            (Ids{"1", "3"}));

  // A sub-select's own range could not be bound by position: refused.
  sub->limitResultsTo(1);
  auto limited = Query2::create();
  limited->setWhere(Where::create("id", Value(sub), "IN Q"));
  EXPECT_FALSE(build("StoreT", limited).sql);

  // A joined field with no column is refused too.
  auto unmapped = Query2::create();
  unmapped->setWhere(Where::create("f/nothing", Value(1), "="));
  EXPECT_FALSE(build("StoreT", unmapped).sql);
}

// Trimming a one-component path gives an empty string. isEqual ignores the aliases but compares
// the join column names.
TEST(JoinPieces, PathTrimmingAndPairEquality) {
  EXPECT_EQ(Join::pathByTrimmingLastPathComponent("a/b/c"), "a/b");
  EXPECT_EQ(Join::pathByTrimmingLastPathComponent("a"), "");
  JoinPair one;
  one.primaryJoinColumnName = "x";
  one.primaryAlias = "t";
  JoinPair two = one;
  two.primaryAlias = "t1";
  EXPECT_TRUE(one.isEqual(two));
  two.secondaryJoinColumnName = "y";
  EXPECT_FALSE(one.isEqual(two));
}

// The builder describes the arguments of every part it translates; the values never reach the
// log, whatever their fields are called, while the fields and operators still do.
TEST_F(QueryBuilderTest, LoggedArgumentsAreMasked) {
  std::vector<std::string> lines;
  NetSetLogEnabled(true);
  NetSetLogSink([&lines](const std::string& line) { lines.push_back(line); });
  auto q = Query::create();
  q->fieldIsEqualTo("a", Value("hunter2"));
  q->fieldIsIn("b", Array{Value(4711), Value(4712)});
  auto orQuery = Query::create();
  orQuery->fieldIsEqualTo("a", Value("staff-0815"));
  q->combineQuery(orQuery);
  auto andQuery = Query::create();
  andQuery->fieldIsEqualTo("a", Value("s3cret"));
  q->combineAndQuery(andQuery);
  EXPECT_TRUE(build("StoreT", q).sql.has_value());
  // The sink is cleared before lines goes out of scope, so no later log line reaches the local
  // vector.
  NetSetLogSink(nullptr);

  std::vector<std::string> argumentLines;
  for (const auto& line : lines) {
    for (const char* value : {"hunter2", "4711", "4712", "staff-0815", "s3cret"})
      EXPECT_EQ(line.find(value), std::string::npos) << line;
    if (line.find("argument") != std::string::npos) argumentLines.push_back(line);
  }
  ASSERT_EQ(argumentLines.size(), 3u);  // final, or, and
  // Masking hides only the values; the field and operator text stays readable.
  for (const auto& line : argumentLines) {
    EXPECT_NE(line.find("a = "), std::string::npos) << line;
    EXPECT_NE(line.find("<masked>"), std::string::npos) << line;
  }
}

}  // namespace
