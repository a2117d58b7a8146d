/*
 * Checks the in-memory query builders. Query keeps a dictionary of operator→value per field, plus
 * orderings, paging, field expansion trees, and one combined query and one sub-query. Query2
 * instead chains ordering nodes and holds a Where tree. The tests pin down which calls are ignored
 * (empty field, missing value, invalid ordering, negative limit) and show that copy and the
 * query-taking setters detach the result from the caller's objects. No database is used; every
 * assertion reads the builder's own accessors.
 */
#include <gtest/gtest.h>

#include "Datastore/Query/Query.h"
#include "Datastore/Query/Query2.h"
#include "Datastore/Query/SubQuery.h"
#include "Datastore/Query/SubQuery2.h"

using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

// Returns the operators stored for field. It dereferences without a check, so the field must
// already have a condition.
const Dictionary& opsOf(const Query& q, const std::string& field) { return *q.arguments()[field].asDictionary(); }

// range stays absent until a limit is set. Then high is the limit and low is the offset, and low
// is omitted while the offset is still -1.
TEST(Query, RangeFollowsLimitAndOffset) {
  auto q = Query::create();
  EXPECT_EQ(q->limit(), -1);
  EXPECT_EQ(q->offset(), -1);
  EXPECT_FALSE(q->range());

  q->offsetResultsBy(20);
  EXPECT_FALSE(q->range());  // no range without a limit

  q->limitResultsTo(10);
  EXPECT_EQ(*q->range(), (Dictionary{{"high", Value(10)}, {"low", Value(20)}}));

  auto only = Query::create();
  only->limitResultsTo(10);
  EXPECT_EQ(*only->range(), (Dictionary{{"high", Value(10)}}));
  EXPECT_FALSE(only->range()->contains("low"));

  // A negative limit is ignored, so the earlier 10 remains.
  only->limitResultsTo(-5);
  only->offsetResultsBy(-1);
  EXPECT_EQ(only->limit(), 10);
  EXPECT_EQ(only->offset(), -1);

  // Limits are 64-bit: nothing is cut to 32 bits.
  only->limitResultsTo(5000000000LL);
  EXPECT_EQ(only->limit(), 5000000000LL);
  EXPECT_EQ((*only->range())["high"].longLongValue(), 5000000000LL);
}

// Each field keeps one value per operator, so repeating "=" replaces 2 for 1. Fields and operators
// keep first-insertion order.
TEST(Query, ConditionsPerFieldAndOperator) {
  auto q = Query::create();
  q->fieldIsEqualTo("a", Value(1));
  q->fieldIsEqualTo("a", Value(2));  // replaces
  q->fieldIsGreaterThan("a", Value(0));
  q->fieldIsIn("b", Array{Value(1), Value(2)});
  q->fieldIsNotIn("b", Array{Value(3)});
  q->fieldIsNull("c");
  q->fieldIsNotNull("d");
  q->fieldIsBetween("e", Value(1), Value(9));
  q->fieldIsBetween("f", Value(1), std::nullopt);  // nothing
  q->fieldIsLike("g", Value("ab%"));
  q->fieldIsLessThan("h", Value(1));
  q->fieldIsLessThanEqualTo("h", Value(2));
  q->fieldIsGreaterThanEqualTo("h", Value(3));
  q->fieldIsNotEqualTo("h", Value(4));
  q->fieldIsEqualTo("", Value(1));               // nothing without a field
  q->addQueryOperation("=", "i", std::nullopt);  // nothing without a value

  // f and i are absent: a between with no high value and an operation with no value add nothing.
  EXPECT_EQ(q->arguments().keys(), (std::vector<std::string>{"a", "b", "c", "d", "e", "g", "h"}));
  EXPECT_EQ(opsOf(*q, "a"), (Dictionary{{"=", Value(2)}, {">", Value(0)}}));
  EXPECT_EQ(opsOf(*q, "b"), (Dictionary{{"IN", Value(Array{Value(1), Value(2)})}, {"NOT IN", Value(Array{Value(3)})}}));
  EXPECT_TRUE(opsOf(*q, "c").contains("IS"));
  // IS is present with a null value, which is how fieldIsNull is stored.
  EXPECT_TRUE(opsOf(*q, "c")["IS"].isNull());
  EXPECT_TRUE(opsOf(*q, "d")["IS NOT"].isNull());
  EXPECT_EQ(opsOf(*q, "e")["BETWEEN"], Value(Dictionary{{"low", Value(1)}, {"high", Value(9)}}));
  EXPECT_EQ(opsOf(*q, "g")["LIKE"], Value("ab%"));
  EXPECT_EQ(opsOf(*q, "h").keys(), (std::vector<std::string>{"<", "<=", ">=", "!="}));
}

// Only 0 and 1 are accepted as orderings, so 2 and -1 are dropped. For field a, the first accepted
// ordering wins over the later 0.
TEST(Query, OrderingsKeepTheFirstValidOne) {
  auto q = Query::create();
  q->fieldIsOrderedBy("a", 2);
  q->fieldIsOrderedBy("a", -1);
  EXPECT_TRUE(q->orderings().empty());
  q->fieldIsOrderedBy("a", 1);
  q->fieldIsOrderedBy("a", 0);
  q->fieldIsOrderedBy("b", 0);
  EXPECT_EQ(q->orderings(), (Dictionary{{"a", Value(1)}, {"b", Value(0)}}));
}

TEST(Query, ExpansionTreesMerge) {
  auto q = Query::create();
  // Slash-separated paths merge into nested dictionaries, with nil at each leaf.
  q->expandFieldWithPath("a/b");
  q->expandFieldWithPath("a/c");
  q->expandFieldWithPath("x");
  q->expandFieldsWithPaths({"a/c/d", "y/z"});
  const Dictionary expected{
      {"a", Value(Dictionary{{"b", Value()}, {"c", Value(Dictionary{{"d", Value()}})}})},
      {"x", Value()},
      {"y", Value(Dictionary{{"z", Value()}})},
  };
  EXPECT_EQ(q->fieldsExpanded(), expected);

  // selectFields merges keys with those already selected rather than replacing them.
  q->selectFields(Dictionary{{"a", Value(1)}});
  q->selectFields(Dictionary{{"b", Value(1)}});
  EXPECT_EQ(q->fieldsSelected().keys(), (std::vector<std::string>{"a", "b"}));
}

TEST(Query, CopyIsDeepAndKeepsOrderingLimitAndOffset) {
  auto sub = SubQuery::create();
  sub->setSchema("StoreK");
  sub->fieldIsEqualTo("name", Value("n"));

  auto q = Query::create();
  q->fieldIsEqualTo("a", Value(1));
  q->fieldIsOrderedBy("c", 1);
  q->limitResultsTo(10);
  q->offsetResultsBy(20);
  q->selectDistinct(true);
  q->selectCount(true);
  q->expandFieldWithPath("kids");
  q->fieldIsInQuery("b", sub);
  auto orQuery = Query::create();
  orQuery->fieldIsEqualTo("b", Value(2));
  q->combineQueryOperator(orQuery, "OR");

  auto copy = q->copy();
  EXPECT_EQ(copy->arguments(), q->arguments());
  EXPECT_EQ(copy->orderings(), q->orderings());
  EXPECT_EQ(copy->limit(), 10);
  EXPECT_EQ(copy->offset(), 20);
  EXPECT_TRUE(copy->isSelectDistinct());
  EXPECT_TRUE(copy->isSelectCount());
  EXPECT_EQ(copy->fieldsExpanded(), q->fieldsExpanded());
  EXPECT_EQ(copy->combineCondition(), "OR");
  ASSERT_TRUE(copy->combineQuery());
  // The copy holds its own combined query and sub-query, not the original instances.
  EXPECT_NE(copy->combineQuery(), q->combineQuery());
  EXPECT_EQ(copy->combineQuery()->arguments(), orQuery->arguments());
  ASSERT_TRUE(copy->subQuery());
  EXPECT_EQ(copy->subQuery()->schema(), "StoreK");
  EXPECT_NE(copy->subQuery(), q->subQuery());

  // Changing the copy leaves the original alone.
  copy->arguments().find("a")->asDictionary()->set("=", Value(99));
  copy->fieldIsEqualTo("z", Value(0));
  EXPECT_EQ(opsOf(*q, "a")["="], Value(1));
  EXPECT_FALSE(q->arguments().contains("z"));
}

TEST(Query, SettersThatTakeAQueryKeepCopies) {
  auto other = Query::create();
  other->fieldIsEqualTo("a", Value(1));
  auto q = Query::create();

  q->combineQuery(other);  // held itself
  EXPECT_EQ(q->combineQuery(), other);
  EXPECT_EQ(q->combineCondition(), "OR");
  q->setCombineQuery(other);  // a copy
  EXPECT_NE(q->combineQuery(), other);
  q->combineAndQuery(other);
  EXPECT_NE(q->combineAndQuery(), other);
  other->fieldIsEqualTo("b", Value(2));
  // The held copy was taken before b was added to other, so it does not see the change.
  EXPECT_FALSE(q->combineAndQuery()->arguments().contains("b"));

  auto first = SubQuery::create();
  first->setSchema("First");
  auto second = SubQuery::create();
  second->setSchema("Second");
  q->fieldIsInQuery("x", first);
  q->fieldIsInQuery("y", second);
  // IN Q stores only a placeholder value. The sub-query is held separately, and the later call
  // replaces the earlier one.
  EXPECT_EQ(opsOf(*q, "x")["IN Q"], Value("__NA__"));
  EXPECT_EQ(opsOf(*q, "y")["IN Q"], Value("__NA__"));
  EXPECT_EQ(q->subQuery()->schema(), "Second");  // one sub-query per query
  // Changing the passed sub-query afterwards does not reach the one the query holds.
  second->setSchema("Changed");
  EXPECT_EQ(q->subQuery()->schema(), "Second");
}

TEST(Query2, OrderingsChainAndTreesAreCopied) {
  // The first ordering becomes the head node, with no 0/1 check, and later ones are appended to
  // its orders list, even for a repeated field. Query2 leaves the Query orderings dictionary
  // empty.
  auto q = Query2::create();
  q->fieldIsOrderedBy("a", 5);
  q->fieldIsOrderedBy("b", 0);
  q->fieldIsOrderedBy("a", 1);  // no check for repeats
  ASSERT_TRUE(q->order());
  EXPECT_EQ(*q->order()->field(), "a");
  EXPECT_EQ(q->order()->ordering(), 5);
  ASSERT_EQ(q->order()->orders().size(), 2u);
  EXPECT_EQ(*q->order()->orders()[0]->field(), "b");
  EXPECT_TRUE(q->orderings().empty());

  auto where = Where::create("a", Value(1), "=");
  // setWhere keeps a copy, so the edits made to where afterwards are not seen.
  q->setWhere(where);
  where->setField("changed");
  where->fieldIsEqualTo("b", Value(2), 0);
  EXPECT_EQ(*q->where()->field(), "a");
  EXPECT_TRUE(q->where()->conditions().empty());

  q->limitResultsTo(3);
  // copy keeps the dynamic type, which is what lets the cast to Query2 succeed.
  auto copy = std::dynamic_pointer_cast<Query2>(q->copy());
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->where(), q->where());
  EXPECT_EQ(*copy->where()->field(), "a");
  EXPECT_NE(copy->order(), q->order());
  EXPECT_EQ(copy->order()->orders().size(), 2u);
  EXPECT_EQ(copy->limit(), 3);

  auto sub = SubQuery2::create();
  sub->setSchema("StoreK");
  sub->setWhere(Where::create("name", Value("n"), "="));
  // A SubQuery2 copy keeps its schema and its Where condition.
  auto subCopy = std::dynamic_pointer_cast<SubQuery2>(sub->copy());
  ASSERT_TRUE(subCopy);
  EXPECT_EQ(subCopy->schema(), "StoreK");
  EXPECT_EQ(*subCopy->where()->field(), "name");
}

}  // namespace
