/*
 * Extends Query's copy with the condition tree and the order chain. It also replaces the
 * table-based ordering: the first fieldIsOrderedBy call becomes the head Order, and each later
 * call is appended to that head. An empty field gives an Order without a field.
 */
#include "Datastore/Query/Query2.h"

std::shared_ptr<Query> Query2::copy() const {
  auto other = std::make_shared<Query2>();
  copyInto(*other);
  return other;
}

void Query2::copyInto(Query2& other) const {
  Query::copyInto(other);
  other.where_ = where_ ? where_->copy() : nullptr;
  other.order_ = order_ ? order_->copy() : nullptr;
}

void Query2::fieldIsOrderedBy(const std::string& field, int ordering) {
  auto order = Order::create(field.empty() ? std::nullopt : std::optional<std::string>(field), ordering);
  if (!order_) setOrder(order);
  else order_->addOrder(order);
}

void Query2::setWhere(const std::shared_ptr<Where>& where) { where_ = where ? where->copy() : nullptr; }

void Query2::setOrder(const std::shared_ptr<Order>& order) { order_ = order ? order->copy() : nullptr; }
