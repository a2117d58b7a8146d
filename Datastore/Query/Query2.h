#pragma once

#include <memory>
#include <string>

#include "Datastore/Query/Order.h"
#include "Datastore/Query/Query.h"
#include "Datastore/Query/Where.h"

// A Query whose conditions are one condition tree and whose ordering is one ordering list.
// The translators read these two, not the per-field tables.
class Query2 : public Query {
 public:
  Query2() = default;
  static std::shared_ptr<Query2> create() { return std::make_shared<Query2>(); }

  std::string className() const override { return "Query2"; }
  std::shared_ptr<Query> copy() const override;

  // Any ordering (0 ascending, other values descending); the first becomes the order, later
  // ones are appended to it.
  void fieldIsOrderedBy(const std::string& field, int ordering) override;

  const std::shared_ptr<Where>& where() const { return where_; }
  void setWhere(const std::shared_ptr<Where>& where);  // keeps a copy
  const std::shared_ptr<Order>& order() const { return order_; }
  void setOrder(const std::shared_ptr<Order>& order);  // keeps a copy

 protected:
  void copyInto(Query2& other) const;

 private:
  std::shared_ptr<Where> where_;
  std::shared_ptr<Order> order_;
};
