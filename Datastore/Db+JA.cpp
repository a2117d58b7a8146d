// The object mapping of a database handle: saving, deleting and loading records.
#include <algorithm>
#include <cmath>

#include "Datastore/Database/DBError.h"
#include "Datastore/Database/Db.h"
#include "Datastore/Database/SqlResultSet.h"
#include "Datastore/DbObject.h"
#include "Datastore/ForeignCollections.h"
#include "Datastore/Log.h"
#include "Datastore/NSDate+DateFunctions.h"
#include "Datastore/NSString+Additions.h"
#include "Datastore/SqlGenerator.h"
#include "Datastore/StoreLog.h"
#include "platform/foundation/NumberParsing.h"

using platform::Array;
using platform::Date;
using platform::Dictionary;
using platform::Value;

namespace {

// Compares with DbObject::isEqual rather than by pointer, so a separate object that describes the
// same record still matches.
bool isSameRecord(const std::shared_ptr<DbObject>& a, const std::shared_ptr<DbObject>& b) { return a->isEqual(*b); }

std::string typeOf(const Dictionary& properties, const std::string& name) {
  return properties.get(name).stringValue();
}

// Reads one column by value kind (the kinds whose value is the column itself).
Value readColumn(SqlResultSet& rs, const std::string& column, int kind) {
  // Kinds come from typeForField: 0 string, 1 integer, 2 number, 3 decimal, 4 boolean or char, 5
  // date, and 7 float or double. Kinds 6 (object reference) and 8 (to-many collection) are
  // resolved by valueForField, so here they fall to default and read as null.
  switch (kind) {
    case 0: {
      auto text = rs.stringForColumn(column);
      return text ? Value(*text) : Value();
    }
    case 1:
      if (rs.columnIsNull(column)) return Value();
      return Value::int64(rs.longLongIntForColumn(column));
    case 2: {
      if (rs.columnIsNull(column)) return Value();
      // Whole numbers keep all 64 bits; other values read as doubles.
      auto text = rs.stringForColumn(column);
      double d = rs.doubleForColumn(column);
      std::int64_t i = rs.longLongIntForColumn(column);
      // Example: text "42" gives i 42 and d 42.0 with no '.', 'e' or 'E', so the result is int64
      // 42. "42.0" or "1e3" contains one of those characters and reads as a double. If the text
      // cannot be read, the value is also a double.
      bool whole = text && static_cast<double>(i) == d && text->find_first_of(".eE") == std::string::npos;
      return whole ? Value::int64(i) : Value(d);
    }
    case 3: {
      if (rs.columnIsNull(column)) return Value();
      // Text that does not parse becomes a not-a-number decimal instead of null.
      auto decimal = platform::Decimal::parse(rs.stringForColumn(column).value_or(""));
      return Value(decimal.value_or(platform::Decimal::notANumber()));
    }
    case 4: {
      auto text = rs.stringForColumn(column);
      if (!text) return Value();
      // Only the exact texts "0" and "1" become integers; any other text, such as "true", stays a
      // string.
      if (*text == "0") return Value(0);
      if (*text == "1") return Value(1);
      return Value(*text);
    }
    case 5: {
      auto text = rs.stringForColumn(column);
      if (!text) return Value();
      if (auto date = ja::dateFromString(*text)) return Value(*date);
      // When the text is not a date string, it is read as a whole number and that number becomes
      // the Date's value.
      return Value(Date{static_cast<double>(platform::stringLongLongValue(*text))});
    }
    case 7:
      if (rs.columnIsNull(column)) return Value();
      // The column is read as a double and narrowed to float.
      return Value(static_cast<float>(rs.doubleForColumn(column)));
    default:
      return Value();
  }
}

}  // namespace

// --- saving ---

bool Db::save(const std::shared_ptr<DbObject>& record) {
  HandledObjects handled;
  // Each top-level save gets its own handled list, which is passed to isNewWithDb.
  return save(record, &handled);
}

bool Db::save(const std::shared_ptr<DbObject>& record, HandledObjects* handled) {
  // An invalid record is rejected before the database is even opened.
  if (!record->isValid()) return false;
  openDb();
  const bool isNew = record->isNewWithDb(*this, handled);
  const ModelClass& cls = record->modelClass();
  const std::optional<std::string> identity = cls.identity();

  // An existing record whose non-identity properties are all null is not updated: the call returns
  // false before the timestamps are set or beforeSave runs.
  if (!isNew) {
    bool hasValue = false;
    for (const auto& [name, type] : record->properties()) {
      if (identity && name == *identity) continue;
      if (!record->valueForKey(name).isNull()) hasValue = true;
    }
    if (!hasValue) return false;  // nothing to update
  }

  // One timestamp serves lastModifiedDate, createdDate (new records only) and the change-log row.
  const Value now(Date::now());
  if (record->respondsTo("lastModifiedDate")) record->setValueForKey("lastModifiedDate", now);
  if (isNew && record->respondsTo("createdDate")) record->setValueForKey("createdDate", now);

  // A beforeSave veto ends the save. checkError first raises any pending database error, and only
  // otherwise does the call return false.
  if (!record->beforeSave()) {
    checkError();
    return false;
  }

  const bool identityIsPrimitive = identity && fieldIsPrimitiveInClass(*identity, cls);
  const bool respondsToIdentity = identity && record->respondsTo(*identity);
  // A new record whose identity is not primitive (such as a string) and is still null gets a UUID
  // before the SQL is built, so the insert already carries its key.
  if (isNew && identity && !identityIsPrimitive && respondsToIdentity && record->valueForKey(*identity).isNull()) {
    record->setValueForKey(*identity, Value(ja::createUUID()));
  }
  // This is the other case: a primitive identity that is still null. The database assigns the key,
  // and it is read back after the insert. The UUID step runs only for non-primitive identities, so
  // at most one of the two applies.
  const bool keyFromDatabase = isNew && identityIsPrimitive && respondsToIdentity &&
                               record->valueForKey(*identity).isNull();

  // A statement that fails is the save's failure: logged, then raised to the caller, so that
  // nothing below (row id, change-log row) runs for a row that was not written.
  Array params;
  std::string sql;
  try {
    sql = buildUpdateSql(record, isNew, params);
    execute(sql, params);
    checkError();
  } catch (const DBError& e) {
    storeLog("exception: " + sql + " " + e.reason());
    throw;
  }

  // The new row id becomes the identity, e.g. 17 after the seventeenth row of a fresh table.
  if (keyFromDatabase) record->setValueForKey(*identity, Value::int64(lastRowId()));

  // Every saved record except a Log itself adds a Log row naming its class, key and whether it was
  // created or updated.
  if (!dynamic_cast<Log*>(record.get())) {
    auto log = DbObject::create<Log>();
    log->target = Value(cls.name());
    log->identifier = record->identityValue();
    log->action = Value(isNew ? static_cast<int>(Log::Created) : static_cast<int>(Log::Updated));
    log->createdDate = now;
    log->updateRecursiveWithDb(*this, nullptr);
  }

  // afterSave decides the result; when it returns false, any pending database error is raised
  // first.
  bool after = record->afterSave();
  if (!after) checkError();
  return after;
}

std::string Db::buildUpdateSql(const std::shared_ptr<DbObject>& record, bool isNew, Array& params) {
  Dictionary columns = record->asDict();
  // A class without an identity column passes an empty column name to the generator.
  std::string identityColumn = record->modelClass().identityColumnName().value_or("");
  return SqlGenerator::buildInsertUpdate(record->tableName(), columns, identityColumn, isNew, params);
}

// --- deleting ---

bool Db::del(const std::shared_ptr<DbObject>& record) {
  openDb();
  // Same veto rule as saving: beforeDelete false ends the delete.
  if (!record->beforeDelete()) {
    checkError();
    return false;
  }
  Array params;
  std::string sql = buildDeleteSql(record, false, params);
  execute(sql, params);
  checkError();
  bool after = record->afterDelete();
  if (!after) checkError();
  return after;
}

std::string Db::buildDeleteSql(const std::shared_ptr<DbObject>& record, bool, Array& params) {
  // A record that is still new has no row, so asking to delete it raises DBError instead of
  // running a DELETE.
  if (record->isNewWithDb(*this)) DBError::raise("Try to delete a non-existant record");
  std::string column = *record->modelClass().identityColumnName();
  params.push_back(record->identityValue());
  // The one filter binds the record's identity, pushed into params above, to the identity column.
  std::vector<std::string> filters{column + " = :" + column};
  return SqlGenerator::buildDelete(record->tableName(), &filters);
}

// --- loading ---

int Db::typeForField(const std::string&, const std::string& type) {
  // Checks run in order, so a type equal to one of the named model types wins over the '@' prefix
  // rule. A code that matches nothing is treated as an integer (kind 1).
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

bool Db::fieldIsPrimitiveInClass(const std::string& name, const ModelClass& objectClass) {
  Dictionary properties = objectClass.properties();
  if (!properties.contains(name)) return false;
  int kind = typeForField(name, typeOf(properties, name));
  // Primitive means stored as a plain number: kinds 1, 2, 4 and 7. A property the class does not
  // declare is not primitive. Example: an identity of type "q" is kind 2, so save takes its key
  // from lastRowId.
  return kind == 1 || kind == 2 || kind == 4 || kind == 7;
}

Value Db::valueForField(SqlResultSet& rs, const std::string& name, const std::string& type,
                        const ModelClass& objectClass, const std::shared_ptr<DbObject>& dataObject,
                        HandledObjects* handled) {
  const std::string column = objectClass.columnNameForProperty(name);
  const int kind = typeForField(name, type);
  // Every kind except object references and collections is just this column's value.
  if (kind != 6 && kind != 8) return readColumn(rs, column, kind);

  if (kind == 6) {
    const std::string className = model_type::className(type);
    // An "NSData" property reads the column's raw bytes.
    if (className == "NSData") {
      auto bytes = rs.dataForColumn(column);
      return bytes ? Value(*bytes) : Value();
    }
    const ModelClass* related = ModelClass::named(className);
    // The reference is only followed when the related class is a DbObject subclass and the
    // property carries info; otherwise it reads as null.
    if (!related || !related->isSubclassOf(DbObject::staticModelClass())) return Value();
    Value annotation = objectClass.infoForProperty(name);
    if (annotation.isNull()) return Value();

    auto relatedIdentity = related->identity();
    std::string identityType = relatedIdentity ? typeOf(related->properties(), *relatedIdentity) : "";
    std::string keyColumn = column;
    // The key column is this property's column, unless the related class has info for a property
    // of that name, in which case that property's column name is used. The key is read with the
    // type of the related class's identity.
    if (!related->infoForProperty(column).isNull()) keyColumn = related->columnNameForProperty(column);
    Value key = readColumn(rs, keyColumn, typeForField(relatedIdentity.value_or(""), identityType));
    if (key.isNull()) return Value();
    // A record of the same class and key already loaded in this operation is reused. Two records
    // that refer to each other therefore end up as the same objects, instead of being loaded
    // again.
    if (handled) {
      for (const auto& record : *handled) {
        if (&record->modelClass() == related && record->identityValue() == key) return Value(record);
      }
    }
    // The property's autoRefresh flag decides whether the referenced record is filled or only
    // keyed.
    auto record = objectWithId(key, *related, annotation["autoRefresh"].boolValue(), handled);
    return record ? Value(record) : Value();
  }

  // A to-many relation keeps the object made with the record; it learns the owner's key here.
  if (auto identity = objectClass.identity(); identity && dataObject) {
    Value ownerKey = valueForField(rs, *identity, typeOf(objectClass.properties(), *identity), objectClass, nullptr,
                                   handled);
    if (auto collection = dataObject->valueForKey(name).asObject<ForeignCollections>()) {
      collection->setForeignIdentifier(ownerKey);
      // A refresh happens only when autoRefresh is set and a handled list exists.
      if (objectClass.infoForProperty(name)["autoRefresh"].boolValue() && handled) {
        collection->refreshWithDb(this, handled);
      }
    }
  }
  return Value();
}

std::shared_ptr<DbObject> Db::objectWithResultSet(SqlResultSet& rs, const ModelClass& objectClass, bool shouldFill,
                                                  HandledObjects* handled) {
  openDb();
  if (!objectClass.isSubclassOf(DbObject::staticModelClass())) return nullptr;
  const Dictionary properties = objectClass.properties();
  const std::optional<std::string> identity = objectClass.identity();
  Value key;
  if (identity) {
    std::string identityType = typeOf(properties, *identity);
    // A class whose identity is itself a collection yields no object.
    if (typeForField(*identity, identityType) == 8) return nullptr;
    key = valueForField(rs, *identity, identityType, objectClass, nullptr, handled);
    if (handled && !key.isNull()) {
      std::vector<std::shared_ptr<DbObject>> matches;
      for (const auto& record : *handled) {
        if (&record->modelClass() == &objectClass && record->identityValue() == key) matches.push_back(record);
      }
      // Reuse needs exactly one handled record of this class with this key. With none or several,
      // or a null key, a new object is made.
      if (matches.size() == 1) return matches.front();
    }
  }
  auto record = objectClass.create();
  if (identity) record->setValueForKey(*identity, key);
  // The new object is registered before its fields are read, so relations that lead back to it
  // find it instead of loading it again.
  if (handled) handled->push_back(record);
  // Without filling, only the identity is set.
  if (!shouldFill) return record;
  for (const auto& [name, type] : properties) {
    if (identity && name == *identity) continue;
    Value value = valueForField(rs, name, type.stringValue(), objectClass, record, handled);
    // Null column values leave the object's own defaults in place.
    if (!value.isNull()) record->setValueForKey(name, value);
  }
  return record;
}

void Db::fill(const std::shared_ptr<DbObject>& record, SqlResultSet& rs, HandledObjects* handled) {
  const ModelClass& cls = record->modelClass();
  const Dictionary properties = cls.properties();
  const std::optional<std::string> identity = cls.identity();
  // The identity is set first because the search of the handled list compares records with
  // isEqual.
  if (identity) {
    record->setValueForKey(*identity,
                           valueForField(rs, *identity, typeOf(properties, *identity), cls, nullptr, handled));
  }
  if (handled) {
    auto found = std::find_if(handled->begin(), handled->end(),
                              [&](const auto& item) { return isSameRecord(item, record); });
    // If an equal record was already loaded, its non-null values are copied over instead of
    // reading the columns again.
    if (found != handled->end()) {
      for (const auto& [name, type] : properties) {
        if (identity && name == *identity) continue;
        Value value = (*found)->valueForKey(name);
        if (!value.isNull()) record->setValueForKey(name, value);
      }
      return;
    }
    // The record is registered before its fields are read, for the same reason as in
    // objectWithResultSet.
    handled->push_back(record);
  }
  for (const auto& [name, type] : properties) {
    if (identity && name == *identity) continue;
    Value value = valueForField(rs, name, type.stringValue(), cls, record, handled);
    if (!value.isNull()) record->setValueForKey(name, value);
  }
}

void Db::fill(const std::shared_ptr<DbObject>& record, HandledObjects* handled) {
  const ModelClass& cls = record->modelClass();
  auto identity = cls.identity();
  // Nothing is loaded without an identity the record responds to, or with a null key.
  if (!identity || !record->respondsTo(*identity)) return;
  Value key = record->valueForKey(*identity);
  if (key.isNull()) return;
  std::string column = *cls.identityColumnName();
  // The key is bound to the identity column, and the table name is bracketed.
  auto rs = load("SELECT * FROM [" + cls.tableName() + "] WHERE " + column + " = :" + column, Array{key});
  if (!rs) return;
  // The first row is the one used to fill the record.
  rs->next();
  fill(record, *rs, handled);
  rs->close();
}

std::shared_ptr<DbObject> Db::objectWithId(const Value& identity, const ModelClass& objectClass) {
  HandledObjects handled;
  // The one-argument form always fills and gives the call a fresh handled list.
  return objectWithId(identity, objectClass, true, &handled);
}

std::shared_ptr<DbObject> Db::objectWithId(const Value& identity, const ModelClass& objectClass, bool shouldFill,
                                           HandledObjects* handled) {
  if (!objectClass.isSubclassOf(DbObject::staticModelClass())) return nullptr;
  auto column = objectClass.identityColumnName();
  if (!column) return nullptr;
  return loadByFieldAndValue(objectClass, *column, identity, shouldFill, handled);
}

std::shared_ptr<DbObject> Db::loadById(const ModelClass& objectClass, std::int64_t theId) {
  // No handled list is passed, so no loaded record is reused.
  return loadById(objectClass, theId, nullptr);
}

std::shared_ptr<DbObject> Db::loadById(const ModelClass& objectClass, std::int64_t theId, HandledObjects* handled) {
  return objectWithId(Value::int64(theId), objectClass, true, handled);
}

std::shared_ptr<DbObject> Db::loadByFieldAndValue(const ModelClass& objectClass, const std::string& fieldName,
                                                  bool shouldFill, const Value& value) {
  return loadByFieldAndValue(objectClass, fieldName, value, shouldFill, nullptr);
}

std::shared_ptr<DbObject> Db::loadByFieldAndValue(const ModelClass& objectClass, const std::string& fieldName,
                                                  const Value& value, bool shouldFill, HandledObjects* handled) {
  // fieldName is placed in the SQL text both as the column and as the parameter name.
  std::string sql = "SELECT * FROM [" + objectClass.tableName() + "] WHERE " + fieldName + " = :" + fieldName;
  auto records = loadAndFill(sql, objectClass, Array{value}, shouldFill, handled);
  // The lookup must match exactly one row: zero rows or several give nullptr.
  return records.size() == 1 ? records.front() : nullptr;
}

std::vector<std::shared_ptr<DbObject>> Db::loadAndFill(const std::string& sql, const Array& arguments,
                                                       bool shouldFill, const ModelClass& objectClass) {
  return loadAndFill(sql, objectClass, arguments, shouldFill, nullptr);
}

std::vector<std::shared_ptr<DbObject>> Db::loadAndFill(const std::string& sql, const ModelClass& objectClass,
                                                       const Array& arguments, bool shouldFill,
                                                       HandledObjects* handled) {
  openDb();
  std::vector<std::shared_ptr<DbObject>> records;
  auto rs = load(sql, arguments);
  if (!rs) return records;
  while (rs->next()) {
    // Rows that objectWithResultSet turns down are skipped, so the result can be shorter than the
    // row count.
    if (auto record = objectWithResultSet(*rs, objectClass, shouldFill, handled)) records.push_back(record);
  }
  rs->close();
  return records;
}
