/*
 * Renders an ordering chain as SQL. Each Order names its column in one of three ways: a
 * Join-rewritten "alias.field" resolved against the joined class, a base-table-qualified column
 * when the query has joins, or the mapped or raw field otherwise. It then adds ASC or DESC and
 * appends its followers after commas. A joined field without a column throws QueryBuildError,
 * which the Query2 statement builder catches.
 */
#include "Datastore/Query/Order.h"

#include "Datastore/Model/ModelClass.h"
#include "Datastore/Query/QueryBuilder.h"
#include "Datastore/Query/QueryText.h"
#include "Datastore/Model/Schema.h"
#include "Datastore/Query/Where.h"

Order::Order(std::optional<std::string> field, int ordering) : field_(std::move(field)), ordering_(ordering) {}

std::optional<std::string> Order::databaseField(const std::string& field, const ModelClass* cls) {
  return Where::databaseField(field, cls);
}

bool Order::hasExternalSchemaForField(const std::string& field, std::string& tableName, std::string& outputField,
                                      const ModelClass*& cls) const {
  // Only a field that splitJoinedField can split counts as joined; the class comes from schema_,
  // not from the caller.
  if (!datastore::query_text::splitJoinedField(field, tableName, outputField)) return false;
  cls = schema_;
  return true;
}

std::string Order::toSqlFromSchema(const ModelClass* cls) const {
  if (!field_) return "";
  std::string sql;
  std::string alias, outputField;
  const ModelClass* joined = nullptr;
  if (hasJoinComponent_ && hasExternalSchemaForField(*field_, alias, outputField, joined)) {
    auto column = databaseField(outputField, joined);
    if (!column) throw QueryBuildError("no column for joined field " + *field_);
    sql = alias + "." + *column;
  } else if (hasJoinComponent_) {
    auto attributes = cls ? Schema::getAttributes(*cls) : nullptr;
    auto table = attributes ? attributes->getTableName() : std::nullopt;
    auto column = databaseField(*field_, cls);
    if (!table || !column) throw QueryBuildError("no column for joined field " + *field_);
    sql = *table + "." + *column;
  } else {
    // Without joins, an unmapped field keeps its own name.
    sql = databaseField(*field_, cls).value_or(*field_);
  }
  // For example, ordering 1 or -1 gives DESC and 0 gives ASC.
  sql += ordering_ != 0 ? " DESC" : " ASC";
  for (const auto& order : orders_) {
    if (!order) continue;
    sql += ",";
    sql += order->toSqlFromSchema(cls);
  }
  return sql;
}

std::shared_ptr<Order> Order::copy() const {
  auto other = std::make_shared<Order>(field_, ordering_);
  other->hasJoinComponent_ = hasJoinComponent_;
  // The joined class travels with the rewritten field so that a copy names the same column.
  other->schema_ = schema_;
  for (const auto& order : orders_) other->orders_.push_back(order ? order->copy() : nullptr);
  return other;
}
