#pragma once

// A handle's own record forms: lists saved or deleted in one transaction, the Id-keyed delete
// and update texts, and the plain loading family (records filled from whole table rows by each
// property's type).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Datastore/Database/Db.h"
#include "platform/foundation/Value.h"

class DbObject;
class ModelClass;
class SqlResultSet;

namespace datastore {

// Lists: inside one transaction; answers the errorsAsString of every record that failed.
std::vector<std::string> saveList(Db& db, const std::vector<std::shared_ptr<DbObject>>& records);
std::vector<std::string> deleteList(Db& db, const std::vector<std::shared_ptr<DbObject>>& records);
bool forceDel(Db& db, const std::shared_ptr<DbObject>& record);
// "DELETE FROM [table] WHERE (Id = :Id)" for the record's Id; raises for a never-saved record.
std::string buildPlainDeleteSql(const std::shared_ptr<DbObject>& record, bool forceDelete, platform::Array& params);
// Insert-or-update of the record's columns keyed by "Id"/"uuid" (SqlGenerator::buildInsertUpdate).
std::string buildPlainUpdateSql(const std::shared_ptr<DbObject>& record, platform::Array& params);

enum class PlainKind { String, Integer, Double, Decimal, Boolean, Date, Float, Relation };
std::vector<std::shared_ptr<DbObject>> loadAllFromClass(Db& db, const ModelClass& objectClass,
                                                        const std::optional<std::string>& orderByField,
                                                        bool isAscending);
std::shared_ptr<DbObject> loadByFieldAndValue(Db& db, const ModelClass& objectClass, const std::string& fieldName,
                                              const platform::Value& value);
std::shared_ptr<DbObject> loadFirst(Db& db, const std::string& sql, const ModelClass& objectClass);
std::vector<std::shared_ptr<DbObject>> loadAndFill(Db& db, const std::string& sql, const ModelClass& objectClass);
std::vector<platform::Dictionary> loadAndFillDict(Db& db, const std::string& sql,
                                                  const std::vector<std::string>& fields,
                                                  const ModelClass& objectClass);
void fill(const std::shared_ptr<DbObject>& record, SqlResultSet& resultSet);
platform::Value valueForField(SqlResultSet& resultSet, const std::string& name, const std::string& type);
PlainKind plainTypeForField(const std::string& name, const std::string& type);

}  // namespace datastore
