/*
 * Keeps the list and "Id"-column side of the object mapping: it saves or deletes lists of records
 * inside one transaction, deletes and writes rows by an "Id" column, and loads records by mapping
 * each property to the column of the same name. The list calls run the save and del of Db+JA.h for
 * each record and collect one error text per refusal or failure. Plain loads go through loadRows,
 * which creates a record per row and fills it through plainTypeForField and valueForField. Related
 * records are loaded by their integer id through a separately leased handle. loadByFieldAndValue
 * and loadFirst answer a record only when exactly one row comes back.
 */
#include "Datastore/Model/Db+Loading.h"

#include <algorithm>

#include "Datastore/Database/DBError.h"
#include "Datastore/Database/SqlResultSet.h"
#include "Datastore/Model/Db+JA.h"
#include "Datastore/Model/DbObject.h"
#include "Datastore/Support/NSDate+DateFunctions.h"
#include "Datastore/Model/SqlGenerator.h"

using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace datastore {

namespace {

// Runs `each` over the records in one transaction; answers the errors of the records it
// refused, and rolls all back when there are any. A record whose statement fails stops the
// list: everything is rolled back, and the answer names the failure so that it never reads
// as success.
template <class Each>
std::vector<std::string> inOneTransaction(Db& db, const std::vector<std::shared_ptr<DbObject>>& records, Each each) {
  std::vector<std::string> errors;
  db.beginTransaction();
  try {
    for (const auto& record : records) {
      // A refused record adds its own error text and the loop goes on, so one call reports every
      // refused record, not just the first.
      if (!each(record)) errors.push_back(record->errorsAsString());
    }
    // The rollback here runs only after a whole pass has ended with refusals. An empty list begins
    // and ends the transaction with no errors.
    if (!errors.empty()) db.rollbackTransaction();
  } catch (const DBError& e) {
    // A thrown statement ends the loop at once, so records after it are never tried. Its text
    // becomes the last entry, after any refusals already collected.
    errors.push_back(e.reason());
    db.rollbackTransaction();
  } catch (const std::exception& e) {
    errors.push_back(e.what());
    db.rollbackTransaction();
  }
  db.commitTransaction();
  return errors;
}

}  // namespace

// Answers an empty vector when every record saved. A non-empty answer means a rollback was issued.
std::vector<std::string> saveList(Db& db, const std::vector<std::shared_ptr<DbObject>>& records) {
  return inOneTransaction(db, records, [&db](const std::shared_ptr<DbObject>& r) { return save(db, r); });
}

std::vector<std::string> deleteList(Db& db, const std::vector<std::shared_ptr<DbObject>>& records) {
  return inOneTransaction(db, records, [&db](const std::shared_ptr<DbObject>& r) { return del(db, r); });
}

// Unlike del, the row is found by the "Id" column and record->Id(), not by the class's identity. A
// false afterDelete is answered without a further error check.
bool forceDel(Db& db, const std::shared_ptr<DbObject>& record) {
  db.openDb();
  if (!record->beforeDelete()) {
    db.checkError();
    return false;
  }
  Array params;
  std::string sql = buildPlainDeleteSql(record, true, params);
  db.execute(sql, params);
  db.checkError();
  return record->afterDelete();
}

// The trailing flag is not read. For example, a stored record with Id 42 binds 42 under the filter
// "Id = :Id". A new record raises DBError before any parameter is added.
std::string buildPlainDeleteSql(const std::shared_ptr<DbObject>& record, bool, Array& params) {
  if (record->isNew()) DBError::raise("Try to delete a non-existant record");
  params.push_back(Value::int64(record->Id()));
  std::vector<std::string> filters{"Id = :Id"};
  return SqlGenerator::buildDelete(record->tableName(), &filters);
}

std::string buildPlainUpdateSql(const std::shared_ptr<DbObject>& record, Array& params) {
  Dictionary columns = record->asDict();
  // A new record binds its Id column as null, so the statement carries no Id value of the record's
  // own.
  if (record->isNew()) columns.set("Id", Value());
  return SqlGenerator::buildInsertUpdate(record->tableName(), columns, params);
}

// --- the plain loading family ---

namespace {

std::vector<std::shared_ptr<DbObject>> loadRows(Db& db, const std::string& sql, const Array& arguments,
                                                const ModelClass& cls) {
  db.openDb();
  std::vector<std::shared_ptr<DbObject>> records;
  auto rs = db.load(sql, arguments);
  if (!rs) return records;
  while (rs->next()) {
    auto record = cls.create();
    // This fill maps every property, the identity included, to the column of its own name. There
    // is no handled list, so a key seen in two rows makes two records.
    fill(record, *rs);
    records.push_back(record);
  }
  rs->close();
  return records;
}

}  // namespace

std::vector<std::shared_ptr<DbObject>> loadAllFromClass(Db& db, const ModelClass& objectClass,
                                                        const std::optional<std::string>& orderByField,
                                                        bool isAscending) {
  std::string sql = "SELECT * FROM [" + objectClass.tableName() + "]";
  // The field name goes into the SQL text as given. With no field, the rows come back in no stated
  // order.
  if (orderByField) sql += " ORDER BY " + *orderByField + " " + (isAscending ? "asc" : "desc");
  return loadAndFill(db, sql, objectClass);
}

std::shared_ptr<DbObject> loadByFieldAndValue(Db& db, const ModelClass& objectClass, const std::string& fieldName,
                                              const Value& value) {
  // The value is bound, not quoted into the text.
  auto records = loadRows(db, "SELECT * FROM [" + objectClass.tableName() + "] WHERE " + fieldName + " = ?",
                          Array{value}, objectClass);
  // Zero rows and several rows both answer nullptr.
  return records.size() == 1 ? records.front() : nullptr;
}

std::shared_ptr<DbObject> loadFirst(Db& db, const std::string& sql, const ModelClass& objectClass) {
  // Answers a record only for exactly one row: two rows answer nullptr just as none do.
  auto records = loadAndFill(db, sql, objectClass);
  return records.size() == 1 ? records.front() : nullptr;
}

std::vector<std::shared_ptr<DbObject>> loadAndFill(Db& db, const std::string& sql, const ModelClass& objectClass) {
  return loadRows(db, sql, Array{}, objectClass);
}

std::vector<Dictionary> loadAndFillDict(Db& db, const std::string& sql, const std::vector<std::string>& fields,
                                        const ModelClass& objectClass) {
  db.openDb();
  std::vector<Dictionary> rows;
  auto rs = db.load(sql);
  if (!rs) return rows;
  const auto properties = objectClass.sharedProperties();
  while (rs->next()) {
    Dictionary row;
    for (const auto& [name, type] : *properties) {
      // Properties not named in fields are skipped, and names in fields that match no property are
      // ignored. A row with no non-null value still yields an empty dictionary.
      if (std::find(fields.begin(), fields.end(), name) == fields.end()) continue;
      Value value = valueForField(*rs, name, type.stringValue());
      if (!value.isNull()) row.set(name, value);
    }
    rows.push_back(std::move(row));
  }
  rs->close();
  return rows;
}

void fill(const std::shared_ptr<DbObject>& record, SqlResultSet& rs) {
  const auto properties = record->modelClass().sharedProperties();
  for (const auto& [name, type] : *properties) {
    Value value = valueForField(rs, name, type.stringValue());
    // A null column leaves the record's current value in place rather than clearing it.
    if (!value.isNull()) record->setValueForKey(name, value);
  }
}

Value valueForField(SqlResultSet& rs, const std::string& name, const std::string& type) {
  switch (plainTypeForField(name, type)) {
    case PlainKind::String: {
      auto text = rs.stringForColumn(name);
      return text ? Value(*text) : Value();
    }
    case PlainKind::Integer:
      if (rs.columnIsNull(name)) return Value();
      return Value::int64(rs.longLongIntForColumn(name));
    case PlainKind::Double:
      if (rs.columnIsNull(name)) return Value();
      return Value(rs.doubleForColumn(name));
    case PlainKind::Decimal: {
      if (rs.columnIsNull(name)) return Value();
      auto decimal = platform::Decimal::parse(rs.stringForColumn(name).value_or(""));
      return Value(decimal.value_or(platform::Decimal::notANumber()));
    }
    case PlainKind::Boolean: {
      auto text = rs.stringForColumn(name);
      if (!text) return Value();
      if (*text == "0") return Value(0);
      if (*text == "1") return Value(1);
      return Value(*text);
    }
    case PlainKind::Date: {
      auto text = rs.stringForColumn(name);
      if (!text) return Value();
      // Text that dateFromISOString cannot parse becomes null rather than a date.
      auto date = datastore::dateFromISOString(*text);
      return date ? Value(*date) : Value();
    }
    case PlainKind::Float:
      if (rs.columnIsNull(name)) return Value();
      return Value(static_cast<float>(rs.doubleForColumn(name)));
    case PlainKind::Relation: {
      const ModelClass* related = ModelClass::named(model_type::className(type));
      if (!related || !related->isSubclassOf(DbObject::staticModelClass())) return Value();
      // The related id is read from the column named by the related class's relationName. An id
      // below 1 gives a fresh, unsaved record of the related class instead of null.
      std::int64_t relatedId = rs.longLongIntForColumn(related->relationName());
      if (relatedId < 1) return Value(related->create());
      // The related record is read through a handle leased from the pool, not through db, and with
      // no handled list. So two rows naming id 7 load that record twice.
      DbLease lease(Db::availableDb());
      auto record = loadById(*lease, *related, relatedId);
      return record ? Value(record) : Value();
    }
  }
  return Value();
}

PlainKind plainTypeForField(const std::string& name, const std::string& type) {
  // The one-letter codes are tested before any '@' type. Any other text not starting with '@', the
  // empty text included, reads as Integer.
  if (type == "i" || type == "I" || type == "s" || type == "S" || type == "d") return PlainKind::Integer;
  if (type == "f") return PlainKind::Float;
  if (type == "B" || type == "c" || type == "C") return PlainKind::Boolean;
  if (type == "l" || type == "L" || type == "q" || type == "Q") return PlainKind::Double;
  if (type.empty() || type[0] != '@') return PlainKind::Integer;
  if (type == model_type::String) return PlainKind::String;
  if (type == model_type::Date) return PlainKind::Date;
  if (type == model_type::Integer) return PlainKind::Integer;
  if (type == model_type::Decimal) return PlainKind::Decimal;
  if (type == model_type::Number) return PlainKind::Double;
  // A class name left over here that starts with "NS" raises. For example, "NSData" raises here,
  // while Db+JA reads it as bytes.
  if (model_type::className(type).rfind("NS", 0) == 0) {
    DBError::raise("Err Can't get value for field %@ of type %@", {name, type});
  }
  return PlainKind::Relation;
}

}  // namespace datastore
