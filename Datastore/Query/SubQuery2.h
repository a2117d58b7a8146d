#pragma once

#include <memory>
#include <string>

#include "Datastore/Query/Query2.h"

// A Query2 that names its model class; the sub-select of an "IN Q" / "NOT IN Q" condition.
class SubQuery2 : public Query2 {
 public:
  SubQuery2() = default;
  static std::shared_ptr<SubQuery2> create() { return std::make_shared<SubQuery2>(); }

  std::string className() const override { return "SubQuery2"; }
  std::shared_ptr<Query> copy() const override;

  const std::string& schema() const { return schema_; }
  void setSchema(std::string schema) { schema_ = std::move(schema); }

 private:
  std::string schema_;
};
