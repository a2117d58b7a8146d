#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

class ModelClass;
class Where;

// A member of a Where node's conditions: a condition tree joined by AND (type 0) or OR (type 1).
class Condition {
 public:
  enum Type { And = 0, Or = 1 };

  Condition() = default;
  Condition(std::optional<std::string> field, std::optional<platform::Value> argument, std::string operation);
  virtual ~Condition() = default;

  std::size_t getArgumentCount() const;
  // " AND " or " OR " and the condition's fragment; empty when it writes nothing.
  std::string toSqlFromSchema(const ModelClass* cls) const;
  std::shared_ptr<Condition> copy() const;

  const std::shared_ptr<Where>& where() const { return where_; }
  void setWhere(std::shared_ptr<Where> where) { where_ = std::move(where); }
  int type() const { return type_; }
  void setType(int type) { type_ = type; }

 protected:
  std::shared_ptr<Where> where_;
  int type_ = And;
};
