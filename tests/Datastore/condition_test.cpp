/*
 * Checks how Where, Order and SubQuery2 trees become SQL fragments with numbered :n placeholders
 * and an argument list in matching order. The fixture loads the store schema with four rows of t
 * and three of k. ids() runs each fragment inside a real SELECT on t. Each test therefore checks
 * the text, the bound values, that the statement's parameter count equals getArgumentCount, and
 * which ids match. The tests also cover the field-to-column mapping through the model, nodes that
 * write nothing, sub-selects numbered in place, and deep copies.
 */
#include <gtest/gtest.h>

#include "Datastore/Query/AndStatement.h"
#include "Datastore/Query/OrStatement.h"
#include "Datastore/Query/Order.h"
#include "Datastore/Query/SubQuery2.h"
#include "Datastore/Query/Where.h"
#include "store_test_models.h"

using platform::Array;
using platform::Value;
using store_test::RawDb;

namespace {

class ConditionTest : public ::testing::Test {
 protected:
  // Row 3 has a NULL title_col, which the IS and IS NOT cases depend on. Rows 2 and 4 are the t
  // rows whose k entries have kname 'n'.
  void SetUp() override {
    store_test::useStoreModels();
    ASSERT_TRUE(db.exec(store_test::kSchemaSql));
    ASSERT_TRUE(
        db.exec("INSERT INTO t (id, a, b, c, channel, title_col) VALUES (1,'x',1,10,5,'one'),(2,'y',2,20,5,'two'),"
                "(3,'z',3,30,6,NULL),(4,'w',4,40,6,'four');"
                "INSERT INTO k (kid, kname, t_id) VALUES (1,'n',2),(2,'m',3),(3,'n',4);"));
  }

  // Field names resolve against this model, which maps serialized names such as headline onto
  // columns such as title_col.
  const ModelClass* t() const { return &StoreT::staticModelClass(); }

  // Runs the fragment as the condition of a SELECT of t's ids, binding the node's values.
  std::vector<std::string> ids(Where& where) {
    const std::string fragment = where.toSqlFromSchema(t());
    auto result = db.run("SELECT id FROM t WHERE " + fragment + " ORDER BY id", where.getArguments());
    EXPECT_TRUE(result.ok) << result.error << " in " << fragment;
    // A mismatch would mean the fragment's placeholders and the argument array disagree, so
    // binding would shift values.
    EXPECT_EQ(static_cast<std::size_t>(result.parameterCount), where.getArgumentCount()) << fragment;
    return result.firstColumn;
  }

  RawDb db;
};

TEST_F(ConditionTest, FragmentsAndTheirValues) {
  auto andNode = Where::create("a", Value("x"), "=");
  andNode->andField("b", Value(2), ">");
  // andField nests the second condition inside the root's parentheses and numbers placeholders in
  // the order they are written. No row has a='x' with b>2 (row 1 has b=1), so nothing matches.
  EXPECT_EQ(andNode->toSqlFromSchema(t()), "(t.a = :1  AND (t.b > :2 ) )");
  EXPECT_EQ(andNode->getArguments(), (Array{Value("x"), Value(2)}));
  EXPECT_TRUE(ids(*andNode).empty());

  auto orTree = Where::create("a", Value(Array{Value("x"), Value("y")}), "IN");
  orTree->orWhere(Where::create("c", Value("4%"), "LIKE"));
  EXPECT_EQ(orTree->toSqlFromSchema(t()), "(t.a IN (:1,:2) ) OR (t.c LIKE :3 )");
  EXPECT_EQ(orTree->getArguments(), (Array{Value("x"), Value("y"), Value("4%")}));
  // a IN ('x','y') picks rows 1 and 2, and c LIKE '4%' picks row 4 (c=40), giving 1, 2, 4.
  EXPECT_EQ(ids(*orTree), (std::vector<std::string>{"1", "2", "4"}));
}

TEST_F(ConditionTest, OperatorFamily) {
  struct Case {
    const char* name;
    std::shared_ptr<Where> node;
    const char* sql;
    Array values;
    std::vector<std::string> ids;
  };
  // BETWEEN takes a dictionary with low and high, bound as two parameters in that order.
  auto between = Where::create("b", Value(platform::Dictionary{{"low", Value(2)}, {"high", Value(3)}}), "BETWEEN");
  auto isNull = Where::create("title", Value(), "IS");
  // The field name is replaced after creation, so the mapping is applied when the SQL is written,
  // not when the node is built.
  isNull->setField("headline");  // serialized name of title_col
  // An empty IN list writes "IN ()" and binds nothing. A null argument is still bound, so "IS :1"
  // with null matches only row 3. A column name that is not a serialized name passes through
  // unchanged.
  const Case cases[] = {
      {"Between", between, "(t.b BETWEEN :1 AND :2 )", Array{Value(2), Value(3)}, {"2", "3"}},
      {"EmptyIn", Where::create("a", Value(Array{}), "IN"), "(t.a IN () )", Array{}, {}},
      {"IsNull", isNull, "(t.title_col IS :1 )", Array{Value()}, {"3"}},
      {"IsNotNull",
       Where::create("headline", Value(), "IS NOT"),
       "(t.title_col IS NOT :1 )",
       Array{Value()},
       {"1", "2", "4"}},
      {"UnmappedFieldKeepsItsName",
       Where::create("title_col", Value("two"), "="),
       "(t.title_col = :1 )",
       Array{Value("two")},
       {"2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.node->toSqlFromSchema(t()), c.sql);
    EXPECT_EQ(c.node->getArguments(), c.values);
    EXPECT_EQ(ids(*c.node), c.ids);
  }
}

TEST_F(ConditionTest, BuildingFamilyChoosesAndOrOr) {
  auto root = Where::create("channel", Value(5), "=");
  // The last argument picks the joiner: 0 adds an And condition and 1 an Or. fieldIsBetween with
  // no upper bound adds nothing, so three conditions remain. SQL binds AND tighter, so the query
  // reads (channel=5 AND c>15) OR a='z' OR b IN (4). That gives row 2 (c=20), row 3 and row 4.
  root->fieldIsGreaterThan("c", Value(15), 0);
  root->fieldIsEqualTo("a", Value("z"), 1);
  root->fieldIsBetween("b", Value(1), std::nullopt, 0);  // nothing added
  root->fieldIsIn("b", Array{Value(4)}, 1);
  ASSERT_EQ(root->conditions().size(), 3u);
  EXPECT_EQ(root->conditions()[0]->type(), Condition::And);
  EXPECT_EQ(root->conditions()[1]->type(), Condition::Or);
  EXPECT_TRUE(std::dynamic_pointer_cast<OrStatement>(root->conditions()[2]));
  EXPECT_EQ(root->toSqlFromSchema(t()), "(t.channel = :1  AND (t.c > :2 )  OR (t.a = :3 )  OR (t.b IN (:4) ) )");
  EXPECT_EQ(ids(*root), (std::vector<std::string>{"2", "3", "4"}));
}

TEST_F(ConditionTest, NodesWithoutFieldOrArgumentWriteAndBindNothing) {
  auto root = Where::create("a", Value("y"), "=");
  // An AndStatement without a field writes nothing and binds nothing. So does the nested Where
  // with no field, together with its own b=9 child. Numbering stays contiguous: y, 20, 4 become
  // :1, :2, :3. a='y' AND c=20 picks row 2, and b=4 picks row 4.
  root->conditions().push_back(std::make_shared<AndStatement>(std::nullopt, Value(7), "="));
  root->andField("c", Value(20), "=");
  auto empty = Where::create(std::nullopt, Value(8), "=");
  empty->andField("b", Value(9), "=");
  root->andWhere(empty);
  root->orWhere(Where::create("b", Value(4), "="));
  EXPECT_EQ(root->toSqlFromSchema(t()), "(t.a = :1   AND (t.c = :2 ) ) OR (t.b = :3 )");
  EXPECT_EQ(root->getArguments(), (Array{Value("y"), Value(20), Value(4)}));
  EXPECT_EQ(ids(*root), (std::vector<std::string>{"2", "4"}));
  // A field without an argument yields an empty fragment.
  EXPECT_EQ(Where::create("a", std::nullopt, "=")->toSqlFromSchema(t()), "");
}

TEST_F(ConditionTest, SubSelectsNumberTheirParametersInPlace) {
  auto sub = SubQuery2::create();
  // The sub-select returns the t_id of k rows named 'n', which are 2 and 4.
  sub->setSchema("StoreK");
  sub->setWhere(Where::create("name", Value("n"), "="));
  sub->selectFields(platform::Dictionary{{"t_id", Value(1)}});

  auto root = Where::create("c", Value(5), ">");
  root->fieldIsInQuery("id", sub, 0);
  root->fieldIsLessThan("c", Value(35), 0);
  // The sub-select's own parameter takes number :2 between the outer :1 and :3. Only row 2 has an
  // id in {2,4} with c between 5 and 35, since row 4 has c=40.
  EXPECT_EQ(root->toSqlFromSchema(t()),
            "(t.c > :1  AND (t.id IN (SELECT   k.t_id FROM k  WHERE (k.kname = :2 )  ) )  AND (t.c < :3 ) )");
  EXPECT_EQ(root->getArguments(), (Array{Value(5), Value("n"), Value(35)}));
  EXPECT_EQ(ids(*root), (std::vector<std::string>{"2"}));

  // The same sub-select, now placed first, numbers its parameter :1. Ids outside {2,4} are 1 and
  // 3.
  auto notIn = Where::create("id", Value(sub), "NOT IN Q");
  EXPECT_EQ(notIn->toSqlFromSchema(t()), "(t.id NOT IN (SELECT   k.t_id FROM k  WHERE (k.kname = :1 )  ) )");
  EXPECT_EQ(ids(*notIn), (std::vector<std::string>{"1", "3"}));
  // operatorFromOperation strips the sub-query marker and keeps plain operators as they are.
  EXPECT_EQ(Where::operatorFromOperation("IN Q"), "IN");
  EXPECT_EQ(Where::operatorFromOperation("NOT IN Q"), "NOT IN");
  EXPECT_EQ(Where::operatorFromOperation("<="), "<=");
}

TEST_F(ConditionTest, WhereCopyIsDeep) {
  auto sub = SubQuery2::create();
  sub->setSchema("StoreK");
  auto root = Where::create("a", Value(sub), "IN Q");
  root->andField("b", Value(1), "=");
  root->andWhere(Where::create("c", Value(2), "="));
  root->setInitialArgumentIndex(7);
  root->setHasJoinComponent(true);
  root->setSchema(t());

  // The copy resets the initial argument index to 0 but keeps the join flag and schema. The
  // sub-query, the conditions and the andWheres are new objects, so edits to the copy must not
  // reach the original.
  auto copy = root->copy();
  EXPECT_EQ(copy->initialArgumentIndex(), 0);
  EXPECT_TRUE(copy->hasJoinComponent());
  EXPECT_EQ(copy->schema(), t());
  ASSERT_TRUE(copy->subQueryArgument());
  EXPECT_NE(copy->subQueryArgument(), sub);
  EXPECT_EQ(copy->subQueryArgument()->schema(), "StoreK");
  ASSERT_EQ(copy->conditions().size(), 1u);
  EXPECT_NE(copy->conditions()[0]->where(), root->conditions()[0]->where());
  copy->conditions()[0]->where()->setField("changed");
  copy->andWheres()[0]->setArgument(Value(9));
  EXPECT_EQ(*root->conditions()[0]->where()->field(), "b");
  EXPECT_EQ(*root->andWheres()[0]->argument(), Value(2));
}

TEST_F(ConditionTest, OrderTerms) {
  // 0 writes ASC while 1 and 5 write DESC, and headline maps to title_col. b is unique, so b DESC
  // alone orders the rows 4, 3, 2, 1.
  auto order = Order::create("b", 5);
  order->addOrder(Order::create("headline", 0));
  order->addOrder(Order::create("c", 1));
  EXPECT_EQ(order->toSqlFromSchema(t()), "b DESC,title_col ASC,c DESC");
  EXPECT_EQ(Order::create(std::nullopt, 1)->toSqlFromSchema(t()), "");
  auto result = db.run("SELECT id FROM t ORDER BY " + order->toSqlFromSchema(t()), {});
  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.firstColumn, (std::vector<std::string>{"4", "3", "2", "1"}));

  // The copy holds new Order objects in its list, so renaming or appending on the copy leaves the
  // original's two terms untouched.
  auto copy = order->copy();
  ASSERT_EQ(copy->orders().size(), 2u);
  EXPECT_NE(copy->orders()[0], order->orders()[0]);
  copy->orders()[0]->setField("x");
  copy->addOrder(Order::create("y", 0));
  EXPECT_EQ(*order->orders()[0]->field(), "headline");
  EXPECT_EQ(order->orders().size(), 2u);
}

}  // namespace
