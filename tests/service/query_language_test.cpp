/*
 * Checks that parseResourceQuery turns query text into conditions, options and refusals. Each term
 * gives a field, an operator, a decoded value and, for list operators, separate members. A raw "|"
 * marks the next condition as ORed with the one before it, and "&" starts a new term. Malformed
 * text must fail and fill in the error string, while empty text parses to a query with no
 * conditions.
 */
#include <gtest/gtest.h>

#include "service/QueryLanguage.h"

namespace {

using service::parseResourceQuery;
using service::QueryOperator;

// Members are split at raw commas only, so an escaped comma stays inside one member ("a%2Cb" gives
// "a,b"), while value holds the whole decoded text.
TEST(QueryLanguage, TermsWithEachOperatorDecodeFromEscapedText) {
  struct Case {
    const char* raw;
    const char* field;
    QueryOperator op;
    const char* value;
    // Empty for operators that take no list; bw always has two members here.
    std::vector<std::string> values;  // list operators: the members
  };
  const Case cases[] = {
      {"username=u1", "username", QueryOperator::Equal, "u1", {}},
      {"age%5Blt%5D=18", "age", QueryOperator::Less, "18", {}},
      {"age[gt]=18", "age", QueryOperator::Greater, "18", {}},
      {"age[lte]=18", "age", QueryOperator::LessOrEqual, "18", {}},
      {"age[gte]=18", "age", QueryOperator::GreaterOrEqual, "18", {}},
      {"age[ne]=18", "age", QueryOperator::NotEqual, "18", {}},
      {"status%5Bin%5D=0,1,2", "status", QueryOperator::In, "0,1,2", {"0", "1", "2"}},
      {"status[nin]=0,1", "status", QueryOperator::NotIn, "0,1", {"0", "1"}},
      {"tag[in]=a%2Cb,c%7Cd,%26%3D%25%2B", "tag", QueryOperator::In, "a,b,c|d,&=%+", {"a,b", "c|d", "&=%+"}},
      {"parent[null]=true", "parent", QueryOperator::Null, "true", {}},
      {"parent[null]=false", "parent", QueryOperator::Null, "false", {}},
      {"age[bw]=18,65", "age", QueryOperator::Between, "18,65", {"18", "65"}},
      {"name[bw]=a%2Cz,zz", "name", QueryOperator::Between, "a,z,zz", {"a,z", "zz"}},
      {"title=zzz%7Cid%3D1", "title", QueryOperator::Equal, "zzz|id=1", {}},
      {"title%5Blike%5D%3Dx%3Dy", "title", QueryOperator::Like, "x=y", {}},
      {"title[ne]%3D=", "title", QueryOperator::NotEqual, "=", {}},
      {"title[like]=%25a%25", "title", QueryOperator::Like, "%a%", {}},
      {"title=a%20b=c", "title", QueryOperator::Equal, "a b=c", {}},
  };
  // Every case must yield exactly one condition.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto q = parseResourceQuery(c.raw);
    ASSERT_TRUE(q);
    ASSERT_EQ(q->conditions.size(), 1u);
    EXPECT_EQ(q->conditions[0].field, c.field);
    EXPECT_EQ(q->conditions[0].op, c.op);
    EXPECT_EQ(q->conditions[0].value, c.value);
    EXPECT_EQ(q->conditions[0].values, c.values);
  }
}

// Only a raw "|" joins OR terms; an escaped one is a character of the value, so a value
// cannot add terms of its own.
TEST(QueryLanguage, OnlyARawBarJoinsOrTerms) {
  // Escaped brackets parse the same as raw ones; only the term after the raw "|" has
  // orWithPrevious set.
  for (const char* raw : {"a=1|b[gt]=2&c[lt]=3", "a=1|b%5Bgt%5D=2&c%5Blt%5D=3"}) {
    SCOPED_TRACE(raw);
    auto q = parseResourceQuery(raw);
    ASSERT_TRUE(q);
    ASSERT_EQ(q->conditions.size(), 3u);
    EXPECT_FALSE(q->conditions[0].orWithPrevious);
    EXPECT_TRUE(q->conditions[1].orWithPrevious);
    EXPECT_EQ(q->conditions[1].op, QueryOperator::Greater);
    EXPECT_FALSE(q->conditions[2].orWithPrevious);
    EXPECT_EQ(q->conditions[2].field, "c");
  }
  // The escaped "|" and "&" start no term, so everything after "a=" is one value.
  auto q = parseResourceQuery("a=1%7Cb%5Bgt%5D=2%26c=3");
  ASSERT_TRUE(q);
  ASSERT_EQ(q->conditions.size(), 1u);
  EXPECT_EQ(q->conditions[0].field, "a");
  EXPECT_EQ(q->conditions[0].value, "1|b[gt]=2&c=3");
}

// Repeated $orderby keys add up in order; a direction may follow "%20" or "+", and with none the
// order is ascending.
TEST(QueryLanguage, OptionsOrderRangeSelectExpand) {
  auto q = parseResourceQuery(
      "status=1&$orderby=date%20desc&$orderby=name+asc&$orderby=id&$limit=20&$offset=40"
      "&$select=a,b/c&$expand=task,task/usages");
  ASSERT_TRUE(q);
  ASSERT_EQ(q->orderBy.size(), 3u);
  EXPECT_EQ(q->orderBy[0].field, "date");
  EXPECT_FALSE(q->orderBy[0].ascending);
  EXPECT_EQ(q->orderBy[1].field, "name");
  EXPECT_TRUE(q->orderBy[1].ascending);
  EXPECT_TRUE(q->orderBy[2].ascending);
  EXPECT_EQ(q->limit, 20);
  EXPECT_EQ(q->offset, 40);
  EXPECT_EQ(q->select, (std::vector<std::string>{"a", "b/c"}));
  // An escaped "$" still names the option, and an escaped comma keeps "a,b" as a single $select
  // item.
  auto escapedName = parseResourceQuery("%24limit=5&$select=a%2Cb");
  ASSERT_TRUE(escapedName);
  EXPECT_EQ(escapedName->limit, 5);
  EXPECT_EQ(escapedName->select, (std::vector<std::string>{"a,b"}));
  EXPECT_EQ(q->expand, (std::vector<std::string>{"task", "task/usages"}));
  ASSERT_EQ(q->conditions.size(), 1u);
}

TEST(QueryLanguage, MalformedQueriesAreRefusedWithAReason) {
  for (const char* raw : {"a[xx]=1", "a<>1", "=1", "a[lt=1", "a[null]=maybe", "a[bw]=1", "$limit=-1", "$limit=ten",
                          "$orderby=a%20sideways", "$count=1", "a=%zz", "$limit", "a", "a%3D1", "a[in]=1,%zz", "a%zz=1",
                          "a[lt]x=1", "a]=1", "[lt]=1"}) {
    // Each refusal must also leave a non-empty reason.
    SCOPED_TRACE(raw);
    std::string error;
    EXPECT_FALSE(parseResourceQuery(raw, &error));
    EXPECT_FALSE(error.empty());
  }
  // Empty text is not an error: it parses to no conditions.
  auto empty = parseResourceQuery("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->conditions.empty());
}

}  // namespace
