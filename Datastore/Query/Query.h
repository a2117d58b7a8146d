#pragma once

// A query described once, translated by each store into its own language (SQL through
// QueryBuilder, a query string in the REST store). Field names are the models' serialized
// names, optionally "/" paths through relations. A plain value object: no I/O, no SQL.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

class SubQuery;

// Operator texts stored in a query's argument table.
namespace QueryOperator {
inline constexpr const char* kEqual = "=";
inline constexpr const char* kLess = "<";
inline constexpr const char* kGreater = ">";
inline constexpr const char* kLessOrEqual = "<=";
inline constexpr const char* kGreaterOrEqual = ">=";
inline constexpr const char* kNotEqual = "!=";
inline constexpr const char* kIn = "IN";
inline constexpr const char* kNotIn = "NOT IN";
inline constexpr const char* kIs = "IS";
inline constexpr const char* kIsNot = "IS NOT";
inline constexpr const char* kBetween = "BETWEEN";
inline constexpr const char* kLike = "LIKE";
inline constexpr const char* kInQuery = "IN Q";
inline constexpr const char* kNotInQuery = "NOT IN Q";
}  // namespace QueryOperator

// The placeholder value of an "IN Q" condition; the sub-query itself is kept in subQuery().
inline constexpr const char* kQuerySubQueryPlaceholder = "__NA__";

class Query : public platform::Object {
 public:
  Query() = default;
  ~Query() override = default;
  static std::shared_ptr<Query> create() { return std::make_shared<Query>(); }

  std::string className() const override { return "Query"; }

  // A deep copy of the description (tables, flags, limit, offset, combined queries and sub-query).
  virtual std::shared_ptr<Query> copy() const;

  // arguments[field][operator] = value. Does nothing when the operator or field is empty or
  // the value is absent.
  void addQueryOperation(const std::string& op, const std::string& field, std::optional<platform::Value> value);

  void fieldIsEqualTo(const std::string& field, platform::Value value);
  void fieldIsLessThan(const std::string& field, platform::Value value);
  void fieldIsGreaterThan(const std::string& field, platform::Value value);
  void fieldIsLessThanEqualTo(const std::string& field, platform::Value value);
  void fieldIsGreaterThanEqualTo(const std::string& field, platform::Value value);
  void fieldIsNotEqualTo(const std::string& field, platform::Value value);
  void fieldIsIn(const std::string& field, platform::Array values);
  void fieldIsNotIn(const std::string& field, platform::Array values);
  void fieldIsNull(const std::string& field);
  void fieldIsNotNull(const std::string& field);
  // Adds nothing when either bound is absent.
  void fieldIsBetween(const std::string& field, std::optional<platform::Value> low,
                      std::optional<platform::Value> high);
  // The pattern is kept as given; the caller writes its own "%" wildcards.
  void fieldIsLike(const std::string& field, platform::Value pattern);
  // Keeps a copy of the sub-query (one per query: a later one replaces it).
  void fieldIsInQuery(const std::string& field, const std::shared_ptr<SubQuery>& subQuery);

  // 0 ascending, 1 descending; other values and repeated fields are ignored.
  virtual void fieldIsOrderedBy(const std::string& field, int ordering);

  void limitResultsTo(std::int64_t limit);
  void offsetResultsBy(std::int64_t offset);
  void setLimit(std::int64_t limit);    // ignored when negative
  void setOffset(std::int64_t offset);  // ignored when negative
  std::int64_t limit() const { return limit_.value_or(-1); }
  std::int64_t offset() const { return offset_.value_or(-1); }
  // {"high": limit, "low": offset (only when set)}; nullopt while no limit is set.
  std::optional<platform::Dictionary> range() const;

  void selectFields(const platform::Dictionary& fields);
  void expandFields(const platform::Dictionary& tree);
  void expandFieldWithPath(const std::string& path);
  void expandFieldsWithPaths(const std::vector<std::string>& paths);

  void selectCount(bool on) { selectCount_ = on; }
  void selectDistinct(bool on) { selectDistinct_ = on; }
  bool isSelectCount() const { return selectCount_; }
  bool isSelectDistinct() const { return selectDistinct_; }

  // Holds the given query itself, joined by the operator ("OR" by default).
  void combineQuery(std::shared_ptr<Query> query);
  void combineQueryOperator(std::shared_ptr<Query> query, const std::string& op);
  void setCombineQuery(const std::shared_ptr<Query>& query);  // keeps a copy
  void combineAndQuery(const std::shared_ptr<Query>& query) { setCombineAndQuery(query); }
  void setCombineAndQuery(const std::shared_ptr<Query>& query);  // keeps a copy
  void setSubQuery(const std::shared_ptr<SubQuery>& subQuery);   // keeps a copy

  const std::shared_ptr<Query>& combineQuery() const { return combineQuery_; }
  const std::string& combineCondition() const { return combineCondition_; }
  void setCombineCondition(std::string condition) { combineCondition_ = std::move(condition); }
  const std::shared_ptr<Query>& combineAndQuery() const { return combineAndQuery_; }
  const std::shared_ptr<SubQuery>& subQuery() const { return subQuery_; }

  const platform::Dictionary& arguments() const { return arguments_; }
  platform::Dictionary& arguments() { return arguments_; }
  const platform::Dictionary& orderings() const { return orderings_; }
  platform::Dictionary& orderings() { return orderings_; }
  const platform::Dictionary& fieldsSelected() const { return fieldsSelected_; }
  platform::Dictionary& fieldsSelected() { return fieldsSelected_; }
  const platform::Dictionary& fieldsExpanded() const { return fieldsExpanded_; }
  platform::Dictionary& fieldsExpanded() { return fieldsExpanded_; }
  void setArguments(const platform::Dictionary& d) { arguments_ = d; }
  void setOrderings(const platform::Dictionary& d) { orderings_ = d; }
  void setFieldsSelected(const platform::Dictionary& d) { fieldsSelected_ = d; }
  void setFieldsExpanded(const platform::Dictionary& d) { fieldsExpanded_ = d; }

 protected:
  // Copies every field of this description into another (used by the subclasses' copies).
  void copyInto(Query& other) const;

 private:
  platform::Dictionary arguments_;
  platform::Dictionary orderings_;
  platform::Dictionary fieldsSelected_;
  platform::Dictionary fieldsExpanded_;
  std::optional<std::int64_t> limit_;
  std::optional<std::int64_t> offset_;
  bool selectCount_ = false;
  bool selectDistinct_ = false;
  std::shared_ptr<Query> combineQuery_;
  std::string combineCondition_ = "OR";
  std::shared_ptr<Query> combineAndQuery_;
  std::shared_ptr<SubQuery> subQuery_;
};
