#pragma once

// One condition of a Query2 with its children: further conditions joined by AND/OR inside
// its parentheses, and whole trees joined by AND and OR after them. Writes its own SQL
// fragment with numbered parameters ":1", ":2", ... and lists the values to bind to them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

class Condition;
class ModelClass;
class SubQuery2;

class Where : public platform::Object {
 public:
  // Field: a serialized field name or a "/" path; argument: a value, an array ("IN",
  // "NOT IN"), {"low","high"} ("BETWEEN"), null ("IS", "IS NOT") or a SubQuery2 ("IN Q",
  // "NOT IN Q"); operation: the SQL operator.
  Where(std::optional<std::string> field, std::optional<platform::Value> argument, std::string operation);
  static std::shared_ptr<Where> create(std::optional<std::string> field, std::optional<platform::Value> argument,
                                       std::string operation) {
    return std::make_shared<Where>(std::move(field), std::move(argument), std::move(operation));
  }

  std::string className() const override { return "Where"; }

  void andField(const std::string& field, std::optional<platform::Value> argument, const std::string& operation);
  void orField(const std::string& field, std::optional<platform::Value> argument, const std::string& operation);
  void andWhere(std::shared_ptr<Where> where);
  void orWhere(std::shared_ptr<Where> where);

  // condition 0: an AND condition; any other value: an OR condition.
  void addQueryOperation(const std::string& op, const std::string& field, std::optional<platform::Value> value,
                         int condition = 0);
  void fieldIsEqualTo(const std::string& field, platform::Value value, int condition);
  void fieldIsLessThan(const std::string& field, platform::Value value, int condition);
  void fieldIsGreaterThan(const std::string& field, platform::Value value, int condition);
  void fieldIsLessThanEqualTo(const std::string& field, platform::Value value, int condition);
  void fieldIsGreaterThanEqualTo(const std::string& field, platform::Value value, int condition);
  void fieldIsNotEqualTo(const std::string& field, platform::Value value, int condition);
  void fieldIsIn(const std::string& field, platform::Array values, int condition);
  void fieldIsNotIn(const std::string& field, platform::Array values, int condition);
  void fieldIsInQuery(const std::string& field, const std::shared_ptr<SubQuery2>& query, int condition);
  void fieldNotInQuery(const std::string& field, const std::shared_ptr<SubQuery2>& query, int condition);
  void fieldIsNull(const std::string& field, int condition);
  void fieldIsNotNull(const std::string& field, int condition);
  void fieldIsBetween(const std::string& field, std::optional<platform::Value> low, std::optional<platform::Value> high,
                      int condition);
  void fieldIsLike(const std::string& field, platform::Value pattern, int condition);

  // "IN Q" -> "IN", "NOT IN Q" -> "NOT IN", anything else unchanged.
  static std::string operatorFromOperation(const std::string& operation);
  // The mapped column of a serialized field of `cls` (nullopt without class or column).
  static std::optional<std::string> databaseField(const std::string& field, const ModelClass* cls);
  // For a join-rewritten field "alias.field": the alias, the field and the node's schema.
  bool hasExternalSchemaForField(const std::string& field, std::string& tableName, std::string& outputField,
                                 const ModelClass*& cls) const;

  // The condition fragment for the statement's model class; empty without field or argument.
  // Throws QueryBuildError for a sub-select that cannot be written (see QueryBuilder.h).
  std::string toSqlFromSchema(const ModelClass* cls);
  // The values of the parameters, in parameter order.
  platform::Array getArguments() const;
  std::size_t getArgumentCount() const { return getArguments().size(); }

  // A deep copy; the parameter numbering starts again at 0.
  std::shared_ptr<Where> copy() const;

  const std::optional<std::string>& field() const { return field_; }
  void setField(std::optional<std::string> field) { field_ = std::move(field); }
  const std::optional<platform::Value>& argument() const { return argument_; }
  void setArgument(std::optional<platform::Value> argument) { argument_ = std::move(argument); }
  const std::string& operation() const { return operation_; }
  void setOperation(std::string operation) { operation_ = std::move(operation); }
  std::vector<std::shared_ptr<Condition>>& conditions() { return conditions_; }
  const std::vector<std::shared_ptr<Condition>>& conditions() const { return conditions_; }
  std::vector<std::shared_ptr<Where>>& andWheres() { return andWheres_; }
  const std::vector<std::shared_ptr<Where>>& andWheres() const { return andWheres_; }
  std::vector<std::shared_ptr<Where>>& orWheres() { return orWheres_; }
  const std::vector<std::shared_ptr<Where>>& orWheres() const { return orWheres_; }
  std::int64_t initialArgumentIndex() const { return initialArgumentIndex_; }
  void setInitialArgumentIndex(std::int64_t index) { initialArgumentIndex_ = index; }
  bool hasJoinComponent() const { return hasJoinComponent_; }
  void setHasJoinComponent(bool on) { hasJoinComponent_ = on; }
  const ModelClass* schema() const { return schema_; }
  void setSchema(const ModelClass* cls) { schema_ = cls; }

  // The sub-select argument, when the argument is one.
  std::shared_ptr<SubQuery2> subQueryArgument() const;

 private:
  std::string columnReference(const ModelClass* cls) const;

  std::optional<std::string> field_;
  std::optional<platform::Value> argument_;
  std::string operation_;
  std::vector<std::shared_ptr<Condition>> conditions_;
  std::vector<std::shared_ptr<Where>> andWheres_;
  std::vector<std::shared_ptr<Where>> orWheres_;
  std::int64_t initialArgumentIndex_ = 0;
  bool hasJoinComponent_ = false;
  const ModelClass* schema_ = nullptr;
};
