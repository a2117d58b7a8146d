/*
 * A Condition built from one field test, rendered with a leading " AND ".
 */
#pragma once

#include "Datastore/Query/Condition.h"

class AndStatement : public Condition {
 public:
  AndStatement(std::optional<std::string> field, std::optional<platform::Value> argument, std::string operation)
      : Condition(std::move(field), std::move(argument), std::move(operation)) {
    type_ = And;
  }
};
