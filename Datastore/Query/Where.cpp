/*
 * Builds and writes one node of a condition tree: a field, an operator and an argument, followed
 * by its AndStatement/OrStatement conditions and nested AND/OR subtrees. The fieldIs… helpers add
 * conditions to a node, joined with AND when the condition flag is 0 and with OR for any other
 * value. toSqlFromSchema writes the node as "(column op placeholders conditions)" and then appends
 * " AND subtree" and " OR subtree" pieces. It numbers the ":n" placeholders upward from
 * initialArgumentIndex_ and hands each child the next free index. getArguments lists the values in
 * that same order, so an array built from it binds by position, and the two methods must change
 * together.
 */
#include "Datastore/Query/Where.h"

#include "Datastore/Query/AndStatement.h"
#include "Datastore/Model/ModelClass.h"
#include "Datastore/Query/OrStatement.h"
#include "Datastore/Query/Query.h"
#include "Datastore/Query/QueryBuilder.h"
#include "Datastore/Query/QueryText.h"
#include "Datastore/Model/Schema.h"
#include "Datastore/Query/SubQuery2.h"

using platform::Array;
using platform::Dictionary;
using platform::Value;

Where::Where(std::optional<std::string> field, std::optional<Value> argument, std::string operation)
    : field_(std::move(field)), argument_(std::move(argument)), operation_(std::move(operation)) {}

void Where::andField(const std::string& field, std::optional<Value> argument, const std::string& operation) {
  conditions_.push_back(std::make_shared<AndStatement>(field, std::move(argument), operation));
}

void Where::orField(const std::string& field, std::optional<Value> argument, const std::string& operation) {
  conditions_.push_back(std::make_shared<OrStatement>(field, std::move(argument), operation));
}

void Where::andWhere(std::shared_ptr<Where> where) { andWheres_.push_back(std::move(where)); }
void Where::orWhere(std::shared_ptr<Where> where) { orWheres_.push_back(std::move(where)); }

// Any nonzero flag means OR; for example, condition 1 adds an OrStatement.
void Where::addQueryOperation(const std::string& op, const std::string& field, std::optional<Value> value,
                              int condition) {
  if (condition != 0) orField(field, std::move(value), op);
  else andField(field, std::move(value), op);
}

void Where::fieldIsEqualTo(const std::string& field, Value value, int condition) {
  addQueryOperation(QueryOperator::kEqual, field, std::move(value), condition);
}
void Where::fieldIsLessThan(const std::string& field, Value value, int condition) {
  addQueryOperation(QueryOperator::kLess, field, std::move(value), condition);
}
void Where::fieldIsGreaterThan(const std::string& field, Value value, int condition) {
  addQueryOperation(QueryOperator::kGreater, field, std::move(value), condition);
}
void Where::fieldIsLessThanEqualTo(const std::string& field, Value value, int condition) {
  addQueryOperation(QueryOperator::kLessOrEqual, field, std::move(value), condition);
}
void Where::fieldIsGreaterThanEqualTo(const std::string& field, Value value, int condition) {
  addQueryOperation(QueryOperator::kGreaterOrEqual, field, std::move(value), condition);
}
void Where::fieldIsNotEqualTo(const std::string& field, Value value, int condition) {
  addQueryOperation(QueryOperator::kNotEqual, field, std::move(value), condition);
}
void Where::fieldIsIn(const std::string& field, Array values, int condition) {
  addQueryOperation(QueryOperator::kIn, field, Value(std::move(values)), condition);
}
void Where::fieldIsNotIn(const std::string& field, Array values, int condition) {
  addQueryOperation(QueryOperator::kNotIn, field, Value(std::move(values)), condition);
}
void Where::fieldIsInQuery(const std::string& field, const std::shared_ptr<SubQuery2>& query, int condition) {
  // A null sub-select leaves the argument empty, so the condition later writes no text and binds
  // nothing.
  addQueryOperation(QueryOperator::kInQuery, field, query ? std::optional<Value>(Value(query)) : std::nullopt,
                    condition);
}
void Where::fieldNotInQuery(const std::string& field, const std::shared_ptr<SubQuery2>& query, int condition) {
  addQueryOperation(QueryOperator::kNotInQuery, field, query ? std::optional<Value>(Value(query)) : std::nullopt,
                    condition);
}
// The argument is a default Value rather than none, so the node is still written ("IS :n") and
// that Value is bound.
void Where::fieldIsNull(const std::string& field, int condition) {
  addQueryOperation(QueryOperator::kIs, field, Value(), condition);
}
void Where::fieldIsNotNull(const std::string& field, int condition) {
  addQueryOperation(QueryOperator::kIsNot, field, Value(), condition);
}
void Where::fieldIsBetween(const std::string& field, std::optional<Value> low, std::optional<Value> high,
                           int condition) {
  // With either bound missing, no condition is added at all; the dictionary needs both "low" and
  // "high", because toSqlFromSchema writes two placeholders for it.
  if (!low || !high) return;
  addQueryOperation(QueryOperator::kBetween, field, Value(Dictionary{{"low", *low}, {"high", *high}}), condition);
}
void Where::fieldIsLike(const std::string& field, Value pattern, int condition) {
  addQueryOperation(QueryOperator::kLike, field, std::move(pattern), condition);
}

// Sub-select operations are stored apart so the argument can be told apart, but they are written
// as plain IN / NOT IN.
std::string Where::operatorFromOperation(const std::string& operation) {
  if (operation == QueryOperator::kInQuery) return QueryOperator::kIn;
  if (operation == QueryOperator::kNotInQuery) return QueryOperator::kNotIn;
  return operation;
}

std::optional<std::string> Where::databaseField(const std::string& field, const ModelClass* cls) {
  if (!cls) return std::nullopt;
  auto attributes = Schema::getAttributes(*cls);
  if (!attributes) return std::nullopt;
  return attributes->getColumnName(field);
}

bool Where::hasExternalSchemaForField(const std::string& field, std::string& tableName, std::string& outputField,
                                      const ModelClass*& cls) const {
  if (!datastore::query_text::splitJoinedField(field, tableName, outputField)) return false;
  // The class comes from schema_, which is the class recorded for the rewritten path's last step,
  // not from the alias text.
  cls = schema_;
  return true;
}

// Empty unless the argument holds a SubQuery2 object; arrays, ranges and scalars give nullptr.
std::shared_ptr<SubQuery2> Where::subQueryArgument() const {
  if (!argument_) return nullptr;
  return argument_->asObject<SubQuery2>();
}

std::string Where::columnReference(const ModelClass* cls) const {
  std::string alias, outputField;
  const ModelClass* joined = nullptr;
  // A joined field looks like "t2.name", and its column is resolved on the joined class, giving
  // for example "t2.name_col".
  if (hasJoinComponent_ && hasExternalSchemaForField(*field_, alias, outputField, joined)) {
    auto column = databaseField(outputField, joined);
    if (!column) throw QueryBuildError("no column for joined field " + *field_);
    return alias + "." + *column;
  }
  auto attributes = cls ? Schema::getAttributes(*cls) : nullptr;
  auto table = attributes ? attributes->getTableName() : std::nullopt;
  auto column = databaseField(*field_, cls);
  // Only joined fields must resolve; a plain field without a mapping falls back to its own name as
  // the column and to an empty table name.
  if (hasJoinComponent_ && (!table || !column)) throw QueryBuildError("no column for joined field " + *field_);
  return table.value_or("") + "." + column.value_or(*field_);
}

namespace {
std::string parameter(std::int64_t n) {
  std::string text(1, ':');
  text += std::to_string(n);
  return text;
}
}  // namespace

std::string Where::toSqlFromSchema(const ModelClass* cls) {
  if (!field_ || !argument_) return "";
  // n is the last placeholder number used so far, so the first placeholder here is n + 1.
  std::int64_t n = initialArgumentIndex_;
  std::string sql(1, '(');
  sql += columnReference(cls);
  sql += ' ';
  sql += operatorFromOperation(operation_);
  sql += ' ';

  const Value& argument = *argument_;
  // Each element gets its own placeholder; for example, a start index of 2 and three values give
  // "(:3,:4,:5)" and leave n at 5.
  if (const Array* values = argument.asArray()) {
    sql += "(";
    for (std::size_t i = 0; i < values->size(); ++i) {
      if (i) sql += ",";
      sql += parameter(++n);
    }
    sql += ")";
  } else if (auto subQuery = subQueryArgument()) {
    if (subQuery->range()) throw QueryBuildError("a sub-select with a limit or offset cannot be bound");
    // The sub-select continues this statement's numbering, because its values are bound in the
    // same argument array.
    if (subQuery->where()) subQuery->where()->setInitialArgumentIndex(n);
    QueryBuilder builder(subQuery->schema(), subQuery);
    Array unused;
    // The sub-select's own argument array is discarded, because getArguments collects the same
    // values from the sub-select's tree.
    auto statement = builder.toSql2Statement(unused);
    if (!statement) throw QueryBuildError("sub-select on " + subQuery->schema() + " cannot be written");
    sql += "(" + *statement + ")";
    // Skips past the sub-select's placeholders so that the next term does not reuse them.
    if (subQuery->where()) n += static_cast<std::int64_t>(subQuery->where()->getArgumentCount());
  } else if (argument.isDictionary()) {
    // A between range takes two numbers, low first and then high, matching the order in which
    // getArguments pushes them; for example, n = 4 gives ":5 AND :6".
    sql += parameter(n + 1) + " AND " + parameter(n + 2);
    n += 2;
  } else {
    sql += parameter(++n);
  }
  sql += " ";

  for (const auto& condition : conditions_) {
    if (!condition) continue;
    // Each condition starts numbering where the previous term stopped; its count then moves n past
    // it.
    if (condition->where()) condition->where()->setInitialArgumentIndex(n);
    sql += condition->toSqlFromSchema(cls);
    sql += " ";
    n += static_cast<std::int64_t>(condition->getArgumentCount());
  }
  sql += ")";

  // Subtrees are written after the closing parenthesis, so their AND/OR joins the whole node
  // rather than its last condition.
  for (const auto& tree : andWheres_) {
    if (!tree) continue;
    tree->setInitialArgumentIndex(n);
    std::string fragment = tree->toSqlFromSchema(cls);
    // An empty fragment means the subtree had no field or argument; it adds no placeholders, so n
    // stays put.
    if (!fragment.empty()) {
      sql += " AND " + fragment;
      n += static_cast<std::int64_t>(tree->getArgumentCount());
    }
  }
  for (const auto& tree : orWheres_) {
    if (!tree) continue;
    tree->setInitialArgumentIndex(n);
    std::string fragment = tree->toSqlFromSchema(cls);
    if (!fragment.empty()) {
      sql += " OR " + fragment;
      n += static_cast<std::int64_t>(tree->getArgumentCount());
    }
  }
  return sql;
}

// Values come in the order of toSqlFromSchema's placeholders: this node's values, then its
// conditions, then the AND subtrees, then the OR subtrees.
Array Where::getArguments() const {
  Array values;
  // A node without field or argument writes no text, so none of its values are bound.
  if (!field_ || !argument_) return values;
  {
    if (auto subQuery = subQueryArgument()) {
      if (subQuery->where()) {
        Array inner = subQuery->where()->getArguments();
        values.insert(values.end(), inner.begin(), inner.end());
      }
    } else if (const Array* array = argument_->asArray()) {
      values.insert(values.end(), array->begin(), array->end());
    } else if (const Dictionary* range = argument_->asDictionary()) {
      // Low is pushed before high to match ":n+1 AND :n+2".
      values.push_back(range->get("low"));
      values.push_back(range->get("high"));
    } else {
      values.push_back(*argument_);
    }
  }
  auto append = [&values](const std::shared_ptr<Where>& where) {
    if (!where) return;
    Array inner = where->getArguments();
    values.insert(values.end(), inner.begin(), inner.end());
  };
  // Only the condition's tree contributes values, in the same order in which the conditions were
  // written.
  for (const auto& condition : conditions_)
    if (condition) append(condition->where());
  for (const auto& tree : andWheres_) append(tree);
  for (const auto& tree : orWheres_) append(tree);
  return values;
}

std::shared_ptr<Where> Where::copy() const {
  std::optional<Value> argument;
  // The sub-select is cloned, so the copy does not share the original's SubQuery2 object.
  if (auto subQuery = subQueryArgument()) {
    argument = Value(std::static_pointer_cast<SubQuery2>(subQuery->copy()));
  } else {
    argument = argument_;
  }
  auto other = std::make_shared<Where>(field_, std::move(argument), operation_);
  // initialArgumentIndex_ is not carried over; only the join rewrite state and the structure are
  // copied, and null children stay null.
  other->hasJoinComponent_ = hasJoinComponent_;
  other->schema_ = schema_;
  for (const auto& condition : conditions_) other->conditions_.push_back(condition ? condition->copy() : nullptr);
  for (const auto& tree : andWheres_) other->andWheres_.push_back(tree ? tree->copy() : nullptr);
  for (const auto& tree : orWheres_) other->orWheres_.push_back(tree ? tree->copy() : nullptr);
  return other;
}
