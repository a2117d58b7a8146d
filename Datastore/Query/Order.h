/*
 * Declares one sort key that carries a chain of further keys and the join state (a flag and the
 * joined class) that Join writes before rendering. Copies are deep through the chain, but they
 * point to the same joined class.
 */
#pragma once

// One sort key of a Query2 and the keys after it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

class ModelClass;

class Order {
 public:
  // ordering 0: ascending; any other value: descending.
  Order(std::optional<std::string> field, int ordering);
  static std::shared_ptr<Order> create(std::optional<std::string> field, int ordering) {
    return std::make_shared<Order>(std::move(field), ordering);
  }

  // Followers render after this key in insertion order. Null entries are skipped when rendering
  // and stay null in copies.
  void addOrder(std::shared_ptr<Order> order) { orders_.push_back(std::move(order)); }
  // "column DESC,column2 ASC"; empty without a field.
  std::string toSqlFromSchema(const ModelClass* cls) const;
  std::shared_ptr<Order> copy() const;

  // Delegates to Where's field-to-column lookup, so conditions and orderings map names alike.
  static std::optional<std::string> databaseField(const std::string& field, const ModelClass* cls);
  bool hasExternalSchemaForField(const std::string& field, std::string& tableName, std::string& outputField,
                                 const ModelClass*& cls) const;

  const std::optional<std::string>& field() const { return field_; }
  void setField(std::optional<std::string> field) { field_ = std::move(field); }
  int ordering() const { return ordering_; }
  void setOrdering(int ordering) { ordering_ = ordering; }
  std::vector<std::shared_ptr<Order>>& orders() { return orders_; }
  const std::vector<std::shared_ptr<Order>>& orders() const { return orders_; }
  bool hasJoinComponent() const { return hasJoinComponent_; }
  void setHasJoinComponent(bool on) { hasJoinComponent_ = on; }
  const ModelClass* schema() const { return schema_; }
  void setSchema(const ModelClass* cls) { schema_ = cls; }

 private:
  // When the field is absent, the key renders nothing, and neither do its followers.
  std::optional<std::string> field_;
  // 0 means ascending; any other value means descending.
  int ordering_ = 0;
  std::vector<std::shared_ptr<Order>> orders_;
  // Set by Join::rewrite together with the rewritten field and schema_.
  bool hasJoinComponent_ = false;
  // The class of the joined table that the field now names; not owned.
  const ModelClass* schema_ = nullptr;
};
