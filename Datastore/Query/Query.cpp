/*
 * Implements the store-neutral query description. Conditions live in arguments[field][operator] =
 * value, orderings in field → 0 or 1, and selections and expansions in merged dictionaries, next
 * to the limit, the offset, the count and distinct flags, an OR-combined query, an AND-combined
 * query and one sub-query. Every fieldIs helper funnels into addQueryOperation, so repeating a
 * field with the same operator replaces the earlier value. copy() builds a fresh object through
 * copyInto, which assigns the tables and copies the linked queries through their own copy().
 */
#include "Datastore/Query/Query.h"

#include "Datastore/Support/NSDictionary+JA.h"
#include "Datastore/Query/QueryText.h"
#include "Datastore/Query/SubQuery.h"

using platform::Array;
using platform::Dictionary;
using platform::Value;

std::shared_ptr<Query> Query::copy() const {
  auto other = std::make_shared<Query>();
  copyInto(*other);
  return other;
}

// Lists every member by hand: a member added to Query must be added here, or copies made by Query
// and its subclasses will lose it.
void Query::copyInto(Query& other) const {
  other.arguments_ = arguments_;
  other.orderings_ = orderings_;
  other.fieldsSelected_ = fieldsSelected_;
  other.fieldsExpanded_ = fieldsExpanded_;
  other.limit_ = limit_;
  other.offset_ = offset_;
  other.selectCount_ = selectCount_;
  other.selectDistinct_ = selectDistinct_;
  // Copied here even though combineQuery() keeps the caller's pointer, so the copy does not share
  // that query with the original.
  other.combineQuery_ = combineQuery_ ? combineQuery_->copy() : nullptr;
  other.combineCondition_ = combineCondition_;
  other.combineAndQuery_ = combineAndQuery_ ? combineAndQuery_->copy() : nullptr;
  // The static cast assumes that SubQuery::copy yields a SubQuery object.
  other.subQuery_ = subQuery_ ? std::static_pointer_cast<SubQuery>(subQuery_->copy()) : nullptr;
}

void Query::addQueryOperation(const std::string& op, const std::string& field, std::optional<Value> value) {
  // Rejects an empty operator, an empty field or an absent value. The null Value() passed by
  // fieldIsNull is still a present value, so it is recorded.
  if (op.empty() || field.empty() || !value) return;
  Value* ops = arguments_.find(field);
  // A field with no entry, or with an entry that is not a dictionary, gets a fresh operator table;
  // any old value is discarded.
  if (!ops || !ops->isDictionary()) {
    arguments_.set(field, Value(Dictionary{}));
    ops = arguments_.find(field);
  }
  // Different operators on one field coexist, e.g. {">": 1, "<": 9}; the same operator twice keeps
  // the later value.
  ops->asDictionary()->set(op, std::move(*value));
}

void Query::fieldIsEqualTo(const std::string& field, Value value) {
  addQueryOperation(QueryOperator::kEqual, field, std::move(value));
}
void Query::fieldIsLessThan(const std::string& field, Value value) {
  addQueryOperation(QueryOperator::kLess, field, std::move(value));
}
void Query::fieldIsGreaterThan(const std::string& field, Value value) {
  addQueryOperation(QueryOperator::kGreater, field, std::move(value));
}
void Query::fieldIsLessThanEqualTo(const std::string& field, Value value) {
  addQueryOperation(QueryOperator::kLessOrEqual, field, std::move(value));
}
void Query::fieldIsGreaterThanEqualTo(const std::string& field, Value value) {
  addQueryOperation(QueryOperator::kGreaterOrEqual, field, std::move(value));
}
void Query::fieldIsNotEqualTo(const std::string& field, Value value) {
  addQueryOperation(QueryOperator::kNotEqual, field, std::move(value));
}
void Query::fieldIsIn(const std::string& field, Array values) {
  addQueryOperation(QueryOperator::kIn, field, Value(std::move(values)));
}
void Query::fieldIsNotIn(const std::string& field, Array values) {
  addQueryOperation(QueryOperator::kNotIn, field, Value(std::move(values)));
}
// The stored value is a null Value; the operator (IS or IS NOT) carries the meaning.
void Query::fieldIsNull(const std::string& field) { addQueryOperation(QueryOperator::kIs, field, Value()); }
void Query::fieldIsNotNull(const std::string& field) { addQueryOperation(QueryOperator::kIsNot, field, Value()); }

void Query::fieldIsBetween(const std::string& field, std::optional<Value> low, std::optional<Value> high) {
  if (!low || !high) return;
  // Stored as {"low", "high"}; QueryBuilder binds low first, then high.
  addQueryOperation(QueryOperator::kBetween, field, Value(Dictionary{{"low", *low}, {"high", *high}}));
}

void Query::fieldIsLike(const std::string& field, Value pattern) {
  addQueryOperation(QueryOperator::kLike, field, std::move(pattern));
}

void Query::fieldIsInQuery(const std::string& field, const std::shared_ptr<SubQuery>& subQuery) {
  // Only one sub-query is kept, so a later fieldIsInQuery replaces it for every IN Q field of this
  // query.
  setSubQuery(subQuery);
  // The placeholder only marks the operator; the builder reads subQuery() for the statement.
  addQueryOperation(QueryOperator::kInQuery, field, Value(kQuerySubQueryPlaceholder));
}

void Query::fieldIsOrderedBy(const std::string& field, int ordering) {
  // The first ordering of a field wins: ordering "age" by 1 and then by 0 keeps 1.
  if (field.empty() || (ordering != 0 && ordering != 1) || orderings_.contains(field)) return;
  orderings_.set(field, Value(ordering));
}

void Query::limitResultsTo(std::int64_t limit) { setLimit(limit); }
void Query::offsetResultsBy(std::int64_t offset) { setOffset(offset); }

void Query::setLimit(std::int64_t limit) {
  // A negative value keeps the previous limit; limit() reports -1 while no limit is set.
  if (limit >= 0) limit_ = limit;
}

void Query::setOffset(std::int64_t offset) {
  if (offset >= 0) offset_ = offset;
}

// Limit 10 with offset 20 gives {high: 10, low: 20}; limit 10 alone gives {high: 10}; an offset
// without a limit gives nullopt.
std::optional<Dictionary> Query::range() const {
  if (limit() < 0) return std::nullopt;
  Dictionary range;
  range.set("high", Value::int64(limit()));
  if (offset() >= 0) range.set("low", Value::int64(offset()));
  return range;
}

void Query::selectFields(const Dictionary& fields) {
  // Combined with the earlier selection through dictionaryByMerging, not replaced.
  fieldsSelected_ = datastore::dictionaryByMerging(fieldsSelected_, fields);
}

void Query::expandFields(const Dictionary& tree) {
  fieldsExpanded_ = datastore::dictionaryByMerging(fieldsExpanded_, tree);
}

void Query::expandFieldWithPath(const std::string& path) {
  if (path.empty()) return;
  // For example, "a/b/c" becomes {"a": {"b": {"c": null}}}, which is then merged into the
  // expansion tree.
  const std::vector<std::string> steps = datastore::query_text::splitPath(path);
  // Built from the last step outwards: the last step maps to null.
  Value tree;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    Dictionary level;
    level.set(*it, std::move(tree));
    tree = Value(std::move(level));
  }
  expandFields(*tree.asDictionary());
}

void Query::expandFieldsWithPaths(const std::vector<std::string>& paths) {
  for (const auto& path : paths) expandFieldWithPath(path);
}

// Keeps the caller's object itself, not a copy, so later changes to it show through.
void Query::combineQuery(std::shared_ptr<Query> query) { combineQueryOperator(std::move(query), "OR"); }

void Query::combineQueryOperator(std::shared_ptr<Query> query, const std::string& op) {
  // The operator text is placed verbatim in the SQL between this query's terms and the combined
  // query's terms.
  combineCondition_ = op;
  combineQuery_ = std::move(query);
}

// Replaces the combined query with a copy and leaves the operator as it was.
void Query::setCombineQuery(const std::shared_ptr<Query>& query) { combineQuery_ = query ? query->copy() : nullptr; }

void Query::setCombineAndQuery(const std::shared_ptr<Query>& query) {
  combineAndQuery_ = query ? query->copy() : nullptr;
}

void Query::setSubQuery(const std::shared_ptr<SubQuery>& subQuery) {
  subQuery_ = subQuery ? std::static_pointer_cast<SubQuery>(subQuery->copy()) : nullptr;
}
