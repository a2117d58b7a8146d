#pragma once

#include <memory>
#include <string>

#include "Datastore/Query/Query.h"

// A Query that names the model class it selects from; used by "IN Q" conditions.
class SubQuery : public Query {
 public:
  SubQuery() = default;
  static std::shared_ptr<SubQuery> create() { return std::make_shared<SubQuery>(); }

  std::string className() const override { return "SubQuery"; }
  std::shared_ptr<Query> copy() const override;

  const std::string& schema() const { return schema_; }
  void setSchema(std::string schema) { schema_ = std::move(schema); }

 private:
  std::string schema_;
};
