/*
 * A Condition built from one field test, rendered with a leading " OR ".
 */
#pragma once

#include "Datastore/Query/Condition.h"

class OrStatement : public Condition {
 public:
  OrStatement(std::optional<std::string> field, std::optional<platform::Value> argument, std::string operation)
      : Condition(std::move(field), std::move(argument), std::move(operation)) {
    type_ = Or;
  }
};
