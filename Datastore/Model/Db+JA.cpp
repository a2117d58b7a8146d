#include "Datastore/Model/Db+JA.h"

#include <algorithm>
#include <cmath>

#include "Datastore/Database/DBError.h"
#include "Datastore/Database/DbCache.h"
#include "Datastore/Database/SqlResultSet.h"
#include "Datastore/Model/DbObject.h"
#include "Datastore/Model/ForeignCollections.h"
#include "Datastore/Model/ChangeLogRecord.h"
#include "Datastore/Database/MetadataCache.h"
#include "Datastore/Support/NSDate+DateFunctions.h"
#include "Datastore/Support/NSString+Additions.h"
#include "Datastore/Model/SqlGenerator.h"
#include "Datastore/Support/StoreLog.h"
#include "platform/foundation/NumberParsing.h"

using platform::Array;
using platform::Date;
using platform::Dictionary;
using platform::Value;

namespace datastore {

namespace {

std::string typeOf(const Dictionary& properties, const std::string& name) { return properties.get(name).stringValue(); }

// Reads one column, by position, by value kind (the kinds whose value is the column itself),
// through the cursor or through a reader of the whole row.
template <class Columns>
Value readColumnAt(Columns& rs, int index, int kind) {
  using ColumnType = SqlResultSet::ColumnType;
  switch (kind) {
    case 0: {
      auto text = rs.stringForColumnIndex(index);
      return text ? Value(std::move(*text)) : Value();
    }
    case 1:
      if (rs.columnIndexIsNull(index)) return Value();
      return Value::int64(rs.longLongIntForColumnIndex(index));
    case 2: {
      const ColumnType stored = rs.columnTypeForColumnIndex(index);
      if (stored == ColumnType::Null) return Value();
      // A stored integer is whole: its text has no fraction and converts to the same double.
      if (stored == ColumnType::Integer) return Value::int64(rs.longLongIntForColumnIndex(index));
      // Whole numbers keep all 64 bits; other values read as doubles.
      auto text = rs.stringForColumnIndex(index);
      double d = rs.doubleForColumnIndex(index);
      std::int64_t i = rs.longLongIntForColumnIndex(index);
      bool whole = text && static_cast<double>(i) == d && text->find_first_of(".eE") == std::string::npos;
      return whole ? Value::int64(i) : Value(d);
    }
    case 3: {
      if (rs.columnIndexIsNull(index)) return Value();
      auto decimal = platform::Decimal::parse(rs.stringForColumnIndex(index).value_or(""));
      return Value(decimal.value_or(platform::Decimal::notANumber()));
    }
    case 4: {
      auto text = rs.stringForColumnIndex(index);
      if (!text) return Value();
      if (*text == "0") return Value(0);
      if (*text == "1") return Value(1);
      return Value(std::move(*text));
    }
    case 5: {
      // Dates are stored as whole seconds. The text of an integer (at most a leading minus
      // sign, no separators) is never a "yyyy-MM-dd" date, so it is read as seconds at once.
      if (rs.columnTypeForColumnIndex(index) == ColumnType::Integer) {
        return Value(Date{static_cast<double>(rs.longLongIntForColumnIndex(index))});
      }
      auto text = rs.stringForColumnIndex(index);
      if (!text) return Value();
      if (auto date = datastore::dateFromString(*text)) return Value(*date);
      return Value(Date{static_cast<double>(platform::stringLongLongValue(*text))});
    }
    case 7:
      if (rs.columnIndexIsNull(index)) return Value();
      return Value(static_cast<float>(rs.doubleForColumnIndex(index)));
    default: return Value();
  }
}

// Reads one column by name by value kind.
Value readColumn(SqlResultSet& rs, const std::string& column, int kind) {
  return readColumnAt(rs, rs.columnIndexForName(column), kind);
}

}  // namespace

// --- saving ---

bool save(Db& db, const std::shared_ptr<DbObject>& record) {
  HandledObjects handled;
  return save(db, record, &handled);
}

bool save(Db& db, const std::shared_ptr<DbObject>& record, HandledObjects* handled) {
  if (!record->isValid()) return false;
  db.openDb();
  const bool isNew = record->isNewWithDb(db, handled);
  const ModelClass& cls = record->modelClass();
  const std::optional<std::string> identity = cls.identity();

  if (!isNew) {
    bool hasValue = false;
    const auto properties = cls.sharedProperties();
    for (const auto& [name, type] : *properties) {
      if (identity && name == *identity) continue;
      if (!record->valueForKey(name).isNull()) hasValue = true;
    }
    if (!hasValue) return false;  // nothing to update
  }

  const Value now(Date::now());
  if (record->respondsTo("lastModifiedDate")) record->setValueForKey("lastModifiedDate", now);
  if (isNew && record->respondsTo("createdDate")) record->setValueForKey("createdDate", now);

  if (!record->beforeSave()) {
    db.checkError();
    return false;
  }

  const bool identityIsPrimitive = identity && fieldIsPrimitiveInClass(*identity, cls);
  const bool respondsToIdentity = identity && record->respondsTo(*identity);
  if (isNew && identity && !identityIsPrimitive && respondsToIdentity && record->valueForKey(*identity).isNull()) {
    record->setValueForKey(*identity, Value(datastore::createUUID()));
  }
  const bool keyFromDatabase =
      isNew && identityIsPrimitive && respondsToIdentity && record->valueForKey(*identity).isNull();

  // A statement that fails is the save's failure: logged, then raised to the caller, so that
  // nothing below (row id, change-log row) runs for a row that was not written.
  Array params;
  std::string sql;
  try {
    sql = buildUpdateSql(record, isNew, params);
    db.execute(sql, params);
    db.checkError();
  } catch (const DBError& e) {
    datastore::storeLog("exception: " + sql + " " + e.reason());
    throw;
  }

  if (keyFromDatabase) record->setValueForKey(*identity, Value::int64(db.lastRowId()));

  if (!dynamic_cast<Log*>(record.get())) {
    auto log = DbObject::create<Log>();
    log->target = Value(cls.name());
    log->identifier = datastore::logIdentifier(record->identityValue());
    log->action = Value(isNew ? static_cast<int>(Log::Created) : static_cast<int>(Log::Updated));
    log->createdDate = now;
    log->updateRecursiveWithDb(db, nullptr);
  }

  bool after = record->afterSave();
  if (!after) db.checkError();
  return after;
}

std::string buildUpdateSql(const std::shared_ptr<DbObject>& record, bool isNew, Array& params) {
  Dictionary columns = record->asDict();
  std::string identityColumn = record->modelClass().identityColumnName().value_or("");
  // An existing row is found by its key column; when the annotations do not map that column
  // the statement could only bind NULL there and change nothing.
  if (!isNew && !columns.contains(identityColumn))
    DBError::raise("Key column " + identityColumn + " of " + record->tableName() + " is not mapped");
  return SqlGenerator::buildInsertUpdate(record->tableName(), columns, identityColumn, isNew, params);
}

// --- deleting ---

bool del(Db& db, const std::shared_ptr<DbObject>& record) {
  db.openDb();
  if (!record->beforeDelete()) {
    db.checkError();
    return false;
  }
  Array params;
  std::string sql = buildDeleteSql(db, record, false, params);
  db.execute(sql, params);
  db.checkError();
  bool after = record->afterDelete();
  if (!after) db.checkError();
  return after;
}

std::string buildDeleteSql(Db& db, const std::shared_ptr<DbObject>& record, bool, Array& params) {
  if (record->isNewWithDb(db)) DBError::raise("Try to delete a non-existant record");
  std::string column = *record->modelClass().identityColumnName();
  params.push_back(record->identityValue());
  std::vector<std::string> filters{column + " = :" + column};
  return SqlGenerator::buildDelete(record->tableName(), &filters);
}

// --- loading ---

int typeForField(const std::string&, const std::string& type) {
  if (type == model_type::String) return 0;
  if (type == model_type::Number || type == "l" || type == "L" || type == "q" || type == "Q") return 2;
  if (type == model_type::Decimal) return 3;
  if (type == "B" || type == "c" || type == "C") return 4;
  if (type == model_type::Date) return 5;
  if (type == model_type::ForeignCollections) return 8;
  if (type == "d" || type == "f") return 7;
  if (type == "i" || type == "I" || type == "s" || type == "S" || type == model_type::Integer) return 1;
  if (!type.empty() && type[0] == '@') return 6;
  return 1;
}

bool fieldIsPrimitiveInClass(const std::string& name, const ModelClass& objectClass) {
  const auto properties = objectClass.sharedProperties();
  const Value* type = properties->find(name);
  if (!type) return false;
  int kind = typeForField(name, type->stringValue());
  return kind == 1 || kind == 2 || kind == 4 || kind == 7;
}

Value valueForField(Db& db, SqlResultSet& rs, const std::string& name, const std::string& type,
                    const ModelClass& objectClass, const std::shared_ptr<DbObject>& dataObject,
                    HandledObjects* handled) {
  const std::string column = objectClass.columnNameForProperty(name);
  const int kind = typeForField(name, type);
  if (kind != 6 && kind != 8) return readColumn(rs, column, kind);

  if (kind == 6) {
    const std::string className = model_type::className(type);
    if (className == "NSData") {
      auto bytes = rs.dataForColumn(column);
      return bytes ? Value(*bytes) : Value();
    }
    const ModelClass* related = ModelClass::named(className);
    if (!related || !related->isSubclassOf(DbObject::staticModelClass())) return Value();
    Value annotation = objectClass.infoForProperty(name);
    if (annotation.isNull()) return Value();

    auto relatedIdentity = related->identity();
    std::string identityType = relatedIdentity ? typeOf(*related->sharedProperties(), *relatedIdentity) : "";
    std::string keyColumn = column;
    if (!related->infoForProperty(column).isNull()) keyColumn = related->columnNameForProperty(column);
    Value key = readColumn(rs, keyColumn, typeForField(relatedIdentity.value_or(""), identityType));
    if (key.isNull()) return Value();
    if (handled) {
      if (auto record = handled->find(*related, key)) return Value(record);
    }
    auto record = objectWithId(db, key, *related, annotation["autoRefresh"].boolValue(), handled);
    return record ? Value(record) : Value();
  }

  // A to-many relation keeps the object made with the record; it learns the owner's key here.
  if (auto identity = objectClass.identity(); identity && dataObject) {
    Value ownerKey = valueForField(db, rs, *identity, typeOf(*objectClass.sharedProperties(), *identity), objectClass,
                                   nullptr, handled);
    if (auto collection = dataObject->valueForKey(name).asObject<ForeignCollections>()) {
      collection->setForeignIdentifier(ownerKey);
      if (objectClass.infoForProperty(name)["autoRefresh"].boolValue() && handled) {
        collection->refreshWithDb(&db, handled);
      }
    }
  }
  return Value();
}

namespace {

// How the rows of one result set become records of one class: every mapped property with its
// value kind, column position and accessor, worked out at the first row and kept with the
// result set while the annotation and property caches are unchanged.
struct RowPlan {
  struct Field {
    std::string name;
    std::string type;
    int kind = 0;
    int column = -1;                          // position in the result set; -1 when absent
    const ModelProperty* property = nullptr;  // the class's accessor; nullptr when undeclared
    bool direct = false;                      // read straight from the column (no relation)
  };

  std::uint64_t metadataGeneration = 0;
  std::uint64_t propertiesGeneration = 0;
  // False while the class has no annotation file: that is looked up afresh on every read.
  bool reusable = true;
  std::optional<std::string> identity;
  Field identityField;
  std::vector<Field> fields;  // every mapped property but the identity, in list order
  bool flat = true;           // no field is a relation

  bool current() const {
    return reusable && metadataGeneration == MetadataCache::sharedInstance().generation() &&
           propertiesGeneration == DbCache::currentDbCache().generation();
  }
};

RowPlan::Field planField(SqlResultSet& rs, const ModelClass& cls, const std::string& name, const std::string& type) {
  RowPlan::Field field;
  field.name = name;
  field.type = type;
  field.kind = typeForField(name, type);
  field.direct = field.kind != 6 && field.kind != 8;
  if (field.direct) field.column = rs.columnIndexForName(cls.columnNameForProperty(name));
  field.property = cls.findProperty(name);
  return field;
}

std::shared_ptr<RowPlan> buildRowPlan(SqlResultSet& rs, const ModelClass& cls) {
  auto plan = std::make_shared<RowPlan>();
  // Annotations and properties are loaded (and cached) first, so that the generations taken
  // afterwards are those of the caches the plan is made from; a change meanwhile shows as a
  // new generation once the plan is made.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto meta = cls.sharedMetadata();
    const auto properties = cls.sharedProperties();
    const std::uint64_t metadataGeneration = MetadataCache::sharedInstance().generation();
    const std::uint64_t propertiesGeneration = DbCache::currentDbCache().generation();
    plan->reusable = meta != nullptr;
    plan->identity = cls.identity();
    plan->fields.clear();
    if (plan->identity) {
      plan->identityField = planField(rs, cls, *plan->identity, typeOf(*properties, *plan->identity));
    }
    for (const auto& [name, typeValue] : *properties) {
      if (plan->identity && name == *plan->identity) continue;
      plan->fields.push_back(planField(rs, cls, name, typeValue.stringValue()));
    }
    plan->metadataGeneration = metadataGeneration;
    plan->propertiesGeneration = propertiesGeneration;
    plan->flat = !plan->identity || plan->identityField.direct;
    for (const auto& field : plan->fields) plan->flat = plan->flat && field.direct;
    if (plan->current() || !plan->reusable) break;
  }
  return plan;
}

const RowPlan& rowPlanFor(SqlResultSet& rs, const ModelClass& cls) {
  if (auto* plan = static_cast<RowPlan*>(rs.rowState(&cls)); plan && plan->current()) return *plan;
  auto plan = buildRowPlan(rs, cls);
  const RowPlan& result = *plan;
  rs.setRowState(&cls, std::move(plan));
  return result;
}

// Sets one field of a new record: through the plan's accessor when the record is of the
// plan's own class, else by name.
void assignField(DbObject& record, bool ownClass, const RowPlan::Field& field, Value&& value) {
  if (!ownClass) {
    record.setValueForKey(field.name, value);
  } else if (field.property) {
    field.property->assign(record, std::move(value));
  }
}

}  // namespace

bool rowsAreFlat(SqlResultSet& rs, const ModelClass& objectClass) {
  if (!objectClass.isSubclassOf(DbObject::staticModelClass())) return false;
  return rowPlanFor(rs, objectClass).flat;
}

std::shared_ptr<DbObject> objectWithResultSet(Db& db, SqlResultSet& rs, const ModelClass& objectClass, bool shouldFill,
                                              HandledObjects* handled) {
  db.openDb();
  if (!objectClass.isSubclassOf(DbObject::staticModelClass())) return nullptr;
  const RowPlan& plan = rowPlanFor(rs, objectClass);
  const std::optional<std::string>& identity = plan.identity;

  if (plan.flat && !handled && shouldFill) {
    // Only columns to read and no list to look the key up in: the record first, then the
    // whole row under one hold of the connection's lock.
    auto record = objectClass.create();
    const bool ownClass = &record->modelClass() == &objectClass;
    const SqlResultSet::RowReader row(rs);
    if (identity) {
      assignField(*record, ownClass, plan.identityField,
                  readColumnAt(row, plan.identityField.column, plan.identityField.kind));
    }
    for (const auto& field : plan.fields) {
      Value value = readColumnAt(row, field.column, field.kind);
      if (!value.isNull()) assignField(*record, ownClass, field, std::move(value));
    }
    return record;
  }

  auto read = [&](const RowPlan::Field& field, const std::shared_ptr<DbObject>& record) {
    if (field.direct) return readColumnAt(rs, field.column, field.kind);
    return valueForField(db, rs, field.name, field.type, objectClass, record, handled);
  };

  Value key;
  if (identity) {
    if (plan.identityField.kind == 8) return nullptr;
    if (plan.identityField.direct) {
      const SqlResultSet::RowReader row(rs);
      key = readColumnAt(row, plan.identityField.column, plan.identityField.kind);
    } else {
      key = read(plan.identityField, nullptr);
    }
    if (handled && !key.isNull()) {
      std::size_t matches = 0;
      auto found = handled->find(objectClass, key, &matches);
      if (matches == 1) return found;
    }
  }
  auto record = objectClass.create();
  // The accessors of the plan are the class's own; a record of another class goes by name.
  const bool ownClass = &record->modelClass() == &objectClass;
  auto set = [&](const RowPlan::Field& field, Value&& value) {
    assignField(*record, ownClass, field, std::move(value));
  };
  if (identity) set(plan.identityField, Value(key));
  if (handled) handled->push_back(record);
  if (!shouldFill) return record;
  if (plan.flat) {
    // Only columns to read: under one hold of the connection's lock.
    const SqlResultSet::RowReader row(rs);
    for (const auto& field : plan.fields) {
      Value value = readColumnAt(row, field.column, field.kind);
      if (!value.isNull()) set(field, std::move(value));
    }
    return record;
  }
  for (const auto& field : plan.fields) {
    Value value = read(field, record);
    if (!value.isNull()) set(field, std::move(value));
  }
  return record;
}

void fill(Db& db, const std::shared_ptr<DbObject>& record, SqlResultSet& rs, HandledObjects* handled) {
  const ModelClass& cls = record->modelClass();
  const auto properties = cls.sharedProperties();
  const std::optional<std::string> identity = cls.identity();
  if (identity) {
    record->setValueForKey(*identity,
                           valueForField(db, rs, *identity, typeOf(*properties, *identity), cls, nullptr, handled));
  }
  if (handled) {
    if (auto found = handled->findEqual(*record)) {
      for (const auto& [name, type] : *properties) {
        if (identity && name == *identity) continue;
        Value value = found->valueForKey(name);
        if (!value.isNull()) record->setValueForKey(name, value);
      }
      return;
    }
    handled->push_back(record);
  }
  for (const auto& [name, type] : *properties) {
    if (identity && name == *identity) continue;
    Value value = valueForField(db, rs, name, type.stringValue(), cls, record, handled);
    if (!value.isNull()) record->setValueForKey(name, value);
  }
}

void fill(Db& db, const std::shared_ptr<DbObject>& record, HandledObjects* handled) {
  const ModelClass& cls = record->modelClass();
  auto identity = cls.identity();
  if (!identity || !record->respondsTo(*identity)) return;
  Value key = record->valueForKey(*identity);
  if (key.isNull()) return;
  std::string column = *cls.identityColumnName();
  auto rs = db.load("SELECT * FROM [" + cls.tableName() + "] WHERE " + column + " = :" + column, Array{key});
  if (!rs) return;
  rs->next();
  fill(db, record, *rs, handled);
  rs->close();
}

std::shared_ptr<DbObject> objectWithId(Db& db, const Value& identity, const ModelClass& objectClass) {
  HandledObjects handled;
  return objectWithId(db, identity, objectClass, true, &handled);
}

std::shared_ptr<DbObject> objectWithId(Db& db, const Value& identity, const ModelClass& objectClass, bool shouldFill,
                                       HandledObjects* handled) {
  if (!objectClass.isSubclassOf(DbObject::staticModelClass())) return nullptr;
  auto column = objectClass.identityColumnName();
  if (!column) return nullptr;
  return loadByFieldAndValue(db, objectClass, *column, identity, shouldFill, handled);
}

std::shared_ptr<DbObject> loadById(Db& db, const ModelClass& objectClass, std::int64_t theId) {
  return loadById(db, objectClass, theId, nullptr);
}

std::shared_ptr<DbObject> loadById(Db& db, const ModelClass& objectClass, std::int64_t theId, HandledObjects* handled) {
  return objectWithId(db, Value::int64(theId), objectClass, true, handled);
}

std::shared_ptr<DbObject> loadByFieldAndValue(Db& db, const ModelClass& objectClass, const std::string& fieldName,
                                              bool shouldFill, const Value& value) {
  return loadByFieldAndValue(db, objectClass, fieldName, value, shouldFill, nullptr);
}

std::shared_ptr<DbObject> loadByFieldAndValue(Db& db, const ModelClass& objectClass, const std::string& fieldName,
                                              const Value& value, bool shouldFill, HandledObjects* handled) {
  std::string sql = "SELECT * FROM [" + objectClass.tableName() + "] WHERE " + fieldName + " = :" + fieldName;
  auto records = loadAndFill(db, sql, objectClass, Array{value}, shouldFill, handled);
  return records.size() == 1 ? records.front() : nullptr;
}

std::vector<std::shared_ptr<DbObject>> loadAndFill(Db& db, const std::string& sql, const Array& arguments,
                                                   bool shouldFill, const ModelClass& objectClass) {
  return loadAndFill(db, sql, objectClass, arguments, shouldFill, nullptr);
}

std::vector<std::shared_ptr<DbObject>> loadAndFill(Db& db, const std::string& sql, const ModelClass& objectClass,
                                                   const Array& arguments, bool shouldFill, HandledObjects* handled) {
  db.openDb();
  std::vector<std::shared_ptr<DbObject>> records;
  auto rs = db.load(sql, arguments);
  if (!rs) return records;
  while (rs->next()) {
    if (auto record = objectWithResultSet(db, *rs, objectClass, shouldFill, handled)) records.push_back(record);
  }
  rs->close();
  return records;
}

}  // namespace datastore
