/*
 * Wraps one Where tree and renders it for its owner's condition list as a connector followed by
 * the tree's fragment.
 */
#include "Datastore/Query/Condition.h"

#include "Datastore/Query/Where.h"

Condition::Condition(std::optional<std::string> field, std::optional<platform::Value> argument, std::string operation)
    : where_(Where::create(std::move(field), std::move(argument), std::move(operation))) {}

// A condition without a tree binds no arguments.
std::size_t Condition::getArgumentCount() const { return where_ ? where_->getArgumentCount() : 0; }

std::string Condition::toSqlFromSchema(const ModelClass* cls) const {
  if (!where_) return "";
  std::string fragment = where_->toSqlFromSchema(cls);
  if (fragment.empty()) return "";
  // Type Or (1) gives " OR "; any other type gives " AND ".
  return (type_ == Or ? " OR " : " AND ") + fragment;
}

std::shared_ptr<Condition> Condition::copy() const {
  auto other = std::make_shared<Condition>();
  other->where_ = where_ ? where_->copy() : nullptr;
  other->type_ = type_;
  return other;
}
