// Fetching from the SQLite store: predicates and sort descriptors as SQL (to-one key paths as
// joins, string operators through the store's SQL functions), rows, counts and dictionaries.
#include <sqlite3.h>

#include <map>
#include <set>

#include "platform/coredata/NSPersistentStoreCoordinator.h"
#include "platform/coredata/NSPersistentStoreSQL.h"
#include "platform/foundation/JSONSerialization.h"

namespace platform {

using sqlstore::attrColumn;
using sqlstore::bindValue;
using sqlstore::columnValue;
using sqlstore::relColumn;
using sqlstore::storeError;
using sqlstore::tableName;

namespace {

struct SqlParam {
  Value value;
  AttributeType type;
};

struct Operand {
  enum class Kind { Column, Reference, Constant, Invalid } kind = Kind::Invalid;
  std::string sql;
  const NSAttributeDescription* attribute = nullptr;
  Value constant;
};

class SqlBuilder {
 public:
  SqlBuilder(const NSEntityDescription& entity) : entity_(entity) {}

  std::string joins;
  std::vector<SqlParam> params;
  std::string error;

  // Resolves a key path to a column, joining through to-one relationships.
  Operand keyPath(const std::string& path) {
    Operand o;
    const NSEntityDescription* entity = &entity_;
    std::string alias = "t0";
    std::size_t start = 0;
    while (true) {
      std::size_t dot = path.find('.', start);
      std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      bool last = dot == std::string::npos;
      if (key == "self" || key == "SELF") {
        if (!last) {
          start = dot + 1;
          continue;
        }
        o.kind = Operand::Kind::Reference;
        o.sql = alias + ".Z_PK";
        return o;
      }
      if (auto a = entity->attributeNamed(key)) {
        if (!last) break;
        o.kind = Operand::Kind::Column;
        o.attribute = a;
        o.sql = alias + "." + attrColumn(key);
        if (a->attributeType() == AttributeType::Decimal) o.sql = "CAST(" + o.sql + " AS REAL)";
        return o;
      }
      auto r = entity->relationshipNamed(key);
      if (!r || r->isToMany()) break;
      if (last) {
        o.kind = Operand::Kind::Reference;
        o.sql = alias + "." + relColumn(key);
        return o;
      }
      std::string joinKey = alias + "." + key;
      auto it = aliases_.find(joinKey);
      if (it == aliases_.end()) {
        std::string next = "j" + std::to_string(aliases_.size() + 1);
        joins += " LEFT JOIN " + tableName(*r->destinationEntity()) + " " + next + " ON " + next + ".Z_PK = " + alias +
                 "." + relColumn(key);
        it = aliases_.emplace(joinKey, next).first;
      }
      alias = it->second;
      entity = r->destinationEntity();
      start = dot + 1;
    }
    if (error.empty()) error = "Unsupported key path in a fetch: " + path;
    return o;
  }

  Operand operand(const NSExpression& e) {
    switch (e.kind) {
      case NSExpression::Kind::KeyPath: return keyPath(e.keyPath);
      case NSExpression::Kind::EvaluatedObject: return keyPath("self");
      case NSExpression::Kind::Constant: {
        Operand o;
        o.kind = Operand::Kind::Constant;
        o.constant = e.constant;
        return o;
      }
      case NSExpression::Kind::Aggregate: {
        Operand o;
        o.kind = Operand::Kind::Constant;
        o.constant = e.evaluate(Value());
        return o;
      }
    }
    return Operand();
  }

  static Value keyOf(const Value& v) {
    Value n = v;
    if (auto kv = v.asObject<KeyValueObject>()) n = kv->identity();
    if (auto id = n.asObject<NSManagedObjectID>()) return Value::int64(id->isTemporaryID() ? -1 : id->primaryKey());
    return n;
  }

  // The SQL of an operand; constants become parameters typed after the other side.
  std::string sqlOf(const Operand& o, const Operand& other, unsigned options) {
    if (o.kind != Operand::Kind::Constant) {
      if (options && o.kind == Operand::Kind::Column) return "cd_fold(" + o.sql + ", " + std::to_string(options) + ")";
      return o.sql;
    }
    Value v = o.constant;
    AttributeType type = AttributeType::Undefined;
    if (other.kind == Operand::Kind::Reference) {
      v = keyOf(v);
      type = AttributeType::Integer64;
    } else if (other.attribute) {
      type = other.attribute->attributeType();
      if (type == AttributeType::Decimal) type = AttributeType::Double;
    }
    if (v.isBool()) v = Value::int64(v.boolValue() ? 1 : 0);
    params.push_back({v, type});
    if (options) return "cd_fold(?, " + std::to_string(options) + ")";
    return "?";
  }

  std::string listParam(const Value& list, const Operand& other, unsigned options) {
    const std::vector<Value>* values = list.asArray();
    if (!values && list.asSet()) values = &list.asSet()->values();
    Array json;
    if (values) {
      for (const auto& v : *values) {
        Value k = other.kind == Operand::Kind::Reference ? keyOf(v) : v;
        if (k.isBool()) k = Value::int64(k.boolValue() ? 1 : 0);
        if (k.isDate()) k = Value(k.asDate()->timeIntervalSince1970);
        if (k.isDecimal()) k = Value(k.doubleValue());
        if (k.isString() || k.isNumber()) json.push_back(k);
      }
    }
    auto data = JSONSerialization::dataWithJSONObject(Value(std::move(json)));
    params.push_back(
        {Value(std::string(data ? std::string(data->begin(), data->end()) : "[]")), AttributeType::String});
    if (options) return "(SELECT cd_fold(value, " + std::to_string(options) + ") FROM json_each(?))";
    return "(SELECT value FROM json_each(?))";
  }

  std::string predicate(const NSPredicate& p) {
    switch (p.kind()) {
      case NSPredicate::Kind::True: return "1";
      case NSPredicate::Kind::False: return "0";
      case NSPredicate::Kind::Not:
        return p.subpredicates().empty() ? "0" : "NOT (" + predicate(*p.subpredicates()[0]) + ")";
      case NSPredicate::Kind::And:
      case NSPredicate::Kind::Or: {
        if (p.subpredicates().empty()) return p.kind() == NSPredicate::Kind::And ? "1" : "0";
        std::string s = "(";
        for (std::size_t i = 0; i < p.subpredicates().size(); ++i) {
          if (i) s += p.kind() == NSPredicate::Kind::And ? " AND " : " OR ";
          s += predicate(*p.subpredicates()[i]);
        }
        return s + ")";
      }
      case NSPredicate::Kind::Comparison: break;
    }
    Operand l = operand(p.leftExpression()), r = operand(p.rightExpression());
    if (!error.empty()) return "0";
    if (l.kind == Operand::Kind::Constant && r.kind == Operand::Kind::Constant)
      return p.evaluateWithObject(Value()) ? "1" : "0";
    unsigned opts = p.options();
    bool textual = (l.attribute && l.attribute->attributeType() == AttributeType::String) ||
                   (r.attribute && r.attribute->attributeType() == AttributeType::String) || l.constant.isString() ||
                   r.constant.isString();
    if (!textual) opts = 0;
    auto op = p.predicateOperator();
    switch (op) {
      case PredicateOperator::EqualTo:
      case PredicateOperator::NotEqualTo: {
        std::string a = sqlOf(l, r, opts), b = sqlOf(r, l, opts);
        return "(" + a + (op == PredicateOperator::EqualTo ? " IS " : " IS NOT ") + b + ")";
      }
      case PredicateOperator::LessThan:
      case PredicateOperator::LessThanOrEqual:
      case PredicateOperator::GreaterThan:
      case PredicateOperator::GreaterThanOrEqual: {
        static const char* sym[] = {"<", "<=", ">", ">="};
        std::string a = sqlOf(l, r, opts), b = sqlOf(r, l, opts);
        return "(" + a + " " + sym[static_cast<int>(op)] + " " + b + ")";
      }
      case PredicateOperator::Like:
      case PredicateOperator::BeginsWith:
      case PredicateOperator::EndsWith:
      case PredicateOperator::Contains: {
        if (l.kind == Operand::Kind::Reference || r.kind == Operand::Kind::Reference) break;
        std::string a = sqlOf(l, r, 0), b = sqlOf(r, l, 0);
        return "cd_strop(" + std::to_string(static_cast<int>(op)) + ", " + std::to_string(p.options()) + ", " + a +
               ", " + b + ")";
      }
      case PredicateOperator::In: {
        if (r.kind != Operand::Kind::Constant || !(r.constant.isArray() || r.constant.isSet())) break;
        std::string a = sqlOf(l, r, opts);
        return "(" + a + " IN " + listParam(r.constant, l, opts) + ")";
      }
      case PredicateOperator::Between: {
        const Array* bounds = r.constant.asArray();
        if (r.kind != Operand::Kind::Constant || !bounds || bounds->size() != 2) break;
        std::string a = sqlOf(l, r, 0);
        Operand lo, hi;
        lo.kind = hi.kind = Operand::Kind::Constant;
        lo.constant = (*bounds)[0];
        hi.constant = (*bounds)[1];
        std::string x = sqlOf(lo, l, 0), y = sqlOf(hi, l, 0);
        return "(" + a + " BETWEEN " + x + " AND " + y + ")";
      }
    }
    if (error.empty()) error = "Unsupported predicate in a fetch: " + p.predicateFormat();
    return "0";
  }

  std::string orderBy(const std::vector<NSSortDescriptor>& sorts) {
    std::string s;
    for (const auto& d : sorts) {
      Operand o = keyPath(d.key);
      if (o.kind == Operand::Kind::Invalid) return "";
      s += (s.empty() ? " ORDER BY " : ", ") + o.sql + (d.ascending ? " ASC" : " DESC");
    }
    s += s.empty() ? " ORDER BY t0.Z_PK" : ", t0.Z_PK";
    return s;
  }

  void bindAll(sqlite3_stmt* st, int first = 1) {
    for (std::size_t i = 0; i < params.size(); ++i)
      bindValue(st, first + static_cast<int>(i), params[i].value, params[i].type);
  }

 private:
  const NSEntityDescription& entity_;
  std::map<std::string, std::string> aliases_;
};

std::string selectColumns(const NSEntityDescription& e) {
  std::string s = "t0.Z_PK, t0.Z_OPT";
  for (const auto& a : e.attributes()) s += ", t0." + attrColumn(a->name());
  for (const auto& r : e.relationships())
    if (!r->isToMany()) s += ", t0." + relColumn(r->name());
  return s;
}

// Binds the request's limit and offset after the predicate's parameters, when the statement has them.
void bindLimit(sqlite3_stmt* st, int params, const NSFetchRequest& request) {
  if (!request.fetchLimit() && !request.fetchOffset()) return;
  sqlite3_bind_int64(st, params + 1, request.fetchLimit() ? static_cast<std::int64_t>(request.fetchLimit()) : -1);
  sqlite3_bind_int64(st, params + 2, static_cast<std::int64_t>(request.fetchOffset()));
}

StoreRow readRow(sqlite3_stmt* st, const NSEntityDescription& e) {
  StoreRow row;
  row.pk = sqlite3_column_int64(st, 0);
  row.version = sqlite3_column_int64(st, 1);
  int col = 2;
  row.attributes.reserve(e.attributes().size());
  for (const auto& a : e.attributes()) row.attributes.push_back(columnValue(st, col++, a->attributeType()));
  row.toOne.assign(e.relationships().size(), 0);
  for (const auto& r : e.relationships())
    if (!r->isToMany()) row.toOne[r->index()] = sqlite3_column_int64(st, col++);
  return row;
}

}  // namespace

bool NSPersistentStoreCoordinator::fetchRows(const NSFetchRequest& request, bool applyLimit,
                                             std::vector<StoreRow>& rows, Error* error) {
  std::lock_guard lock(mutex_);
  auto store = storeLocked(error);
  if (!store) return false;
  auto entity = model_->entityNamed(request.entityName());
  if (!entity) {
    if (error) *error = storeError(kPersistentStoreOperationError, "No entity named " + request.entityName());
    return false;
  }
  SqlBuilder b(*entity);
  std::string where = request.predicate() ? b.predicate(*request.predicate()) : "1";
  std::string order = b.orderBy(request.sortDescriptors());
  if (!b.error.empty()) {
    if (error) *error = storeError(kPersistentStoreOperationError, b.error);
    return false;
  }
  std::string sql =
      "SELECT " + selectColumns(*entity) + " FROM " + tableName(*entity) + " t0" + b.joins + " WHERE " + where + order;
  if (applyLimit && (request.fetchLimit() || request.fetchOffset())) sql += " LIMIT ? OFFSET ?";
  sqlite3_stmt* st = store->impl_->prepare(sql, error);
  if (!st) return false;
  b.bindAll(st);
  if (applyLimit) bindLimit(st, static_cast<int>(b.params.size()), request);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) rows.push_back(readRow(st, *entity));
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) {
    if (error) *error = storeError(kPersistentStoreOperationError, "SQL error: " + store->impl_->lastError());
    return false;
  }
  return true;
}

std::optional<StoreRow> NSPersistentStoreCoordinator::loadRow(const NSEntityDescription& entity, std::int64_t pk,
                                                              Error* error) {
  std::lock_guard lock(mutex_);
  auto store = storeLocked(error);
  if (!store) return std::nullopt;
  sqlite3_stmt* st = store->impl_->prepare(
      "SELECT " + selectColumns(entity) + " FROM " + tableName(entity) + " t0 WHERE t0.Z_PK = ?", error);
  if (!st) return std::nullopt;
  sqlite3_bind_int64(st, 1, pk);
  std::optional<StoreRow> row;
  if (sqlite3_step(st) == SQLITE_ROW) row = readRow(st, entity);
  sqlite3_reset(st);
  return row;
}

std::vector<std::int64_t> NSPersistentStoreCoordinator::relatedKeys(const NSRelationshipDescription& toMany,
                                                                    std::int64_t pk) {
  std::lock_guard lock(mutex_);
  std::vector<std::int64_t> keys;
  auto store = storeLocked(nullptr);
  if (!store || !toMany.inverseRelationship()) return keys;
  sqlite3_stmt* st = store->impl_->prepare("SELECT Z_PK FROM " + tableName(*toMany.destinationEntity()) + " WHERE " +
                                               relColumn(toMany.inverseRelationship()->name()) + " = ? ORDER BY Z_PK",
                                           nullptr);
  if (!st) return keys;
  sqlite3_bind_int64(st, 1, pk);
  while (sqlite3_step(st) == SQLITE_ROW) keys.push_back(sqlite3_column_int64(st, 0));
  sqlite3_reset(st);
  return keys;
}

std::optional<std::size_t> NSPersistentStoreCoordinator::count(const NSFetchRequest& request, Error* error) {
  std::lock_guard lock(mutex_);
  auto store = storeLocked(error);
  if (!store) return std::nullopt;
  auto entity = model_->entityNamed(request.entityName());
  if (!entity) {
    if (error) *error = storeError(kPersistentStoreOperationError, "No entity named " + request.entityName());
    return std::nullopt;
  }
  SqlBuilder b(*entity);
  std::string where = request.predicate() ? b.predicate(*request.predicate()) : "1";
  if (!b.error.empty()) {
    if (error) *error = storeError(kPersistentStoreOperationError, b.error);
    return std::nullopt;
  }
  std::string inner = "SELECT t0.Z_PK FROM " + tableName(*entity) + " t0" + b.joins + " WHERE " + where;
  if (request.fetchLimit() || request.fetchOffset()) inner += " LIMIT ? OFFSET ?";
  sqlite3_stmt* st = store->impl_->prepare("SELECT count(*) FROM (" + inner + ")", error);
  if (!st) return std::nullopt;
  b.bindAll(st);
  bindLimit(st, static_cast<int>(b.params.size()), request);
  std::optional<std::size_t> n;
  if (sqlite3_step(st) == SQLITE_ROW) n = static_cast<std::size_t>(sqlite3_column_int64(st, 0));
  else if (error) *error = storeError(kPersistentStoreOperationError, "SQL error: " + store->impl_->lastError());
  sqlite3_reset(st);
  return n;
}

std::optional<Array> NSPersistentStoreCoordinator::fetchDictionaries(const NSFetchRequest& request, Error* error) {
  std::lock_guard lock(mutex_);
  auto store = storeLocked(error);
  if (!store) return std::nullopt;
  auto entity = model_->entityNamed(request.entityName());
  auto fail = [&](const std::string& why) -> std::optional<Array> {
    if (error) *error = storeError(kPersistentStoreOperationError, why);
    return std::nullopt;
  };
  if (!entity) return fail("No entity named " + request.entityName());
  SqlBuilder b(*entity);
  std::string where = request.predicate() ? b.predicate(*request.predicate()) : "1";
  struct Column {
    std::string name;
    AttributeType type;
  };
  std::vector<Column> columns;
  std::string select;
  bool aggregate = false;
  std::vector<PropertyToFetch> props = request.propertiesToFetch();
  if (props.empty())
    for (const auto& a : entity->attributes()) props.push_back({a->name(), std::nullopt});
  for (const auto& p : props) {
    if (!select.empty()) select += ", ";
    if (p.expression) {
      static const std::map<std::string, std::string> functions = {
          {"sum:", "sum"}, {"min:", "min"}, {"max:", "max"}, {"average:", "avg"}, {"count:", "count"}};
      auto f = functions.find(p.expression->function);
      if (f == functions.end()) return fail("Unsupported function " + p.expression->function);
      Operand o = b.keyPath(p.expression->keyPath);
      if (o.kind == Operand::Kind::Invalid) return fail(b.error);
      select += f->second + "(" + o.sql + ")";
      columns.push_back({p.expression->name, p.expression->resultType});
      aggregate = true;
    } else {
      Operand o = b.keyPath(p.name);
      if (o.kind != Operand::Kind::Column) return fail("Unsupported property to fetch: " + p.name);
      select += o.sql;
      columns.push_back({p.name, o.attribute->attributeType()});
    }
  }
  std::string order = aggregate ? "" : b.orderBy(request.sortDescriptors());
  if (!b.error.empty()) return fail(b.error);
  std::string sql = "SELECT " + select + " FROM " + tableName(*entity) + " t0" + b.joins + " WHERE " + where + order;
  if (request.fetchLimit() || request.fetchOffset()) sql += " LIMIT ? OFFSET ?";
  sqlite3_stmt* st = store->impl_->prepare(sql, error);
  if (!st) return std::nullopt;
  b.bindAll(st);
  bindLimit(st, static_cast<int>(b.params.size()), request);
  Array out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    Dictionary d;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      Value v = columnValue(st, static_cast<int>(i), columns[i].type);
      if (!v.isNull()) d.set(columns[i].name, std::move(v));
    }
    out.push_back(Value(std::move(d)));
  }
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) return fail("SQL error: " + store->impl_->lastError());
  return out;
}

}  // namespace platform
