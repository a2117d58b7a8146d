#pragma once

// The object mapping of a database handle: saving, deleting and loading mapped records through
// one Db. The handle itself knows SQL only; these read and write records of model classes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Datastore/Database/Db.h"
#include "Datastore/Model/HandledObjects.h"
#include "platform/foundation/Value.h"

class DbObject;
class ModelClass;
class SqlResultSet;

namespace datastore {

// Saving and deleting. A failing statement is raised as DBError after it is logged.
bool save(Db& db, const std::shared_ptr<DbObject>& record);
bool save(Db& db, const std::shared_ptr<DbObject>& record, HandledObjects* handled);
std::string buildUpdateSql(const std::shared_ptr<DbObject>& record, bool isNew, platform::Array& params);
bool del(Db& db, const std::shared_ptr<DbObject>& record);
// "DELETE FROM [table] WHERE (column = :column)" by the identity; raises for a new record.
std::string buildDeleteSql(Db& db, const std::shared_ptr<DbObject>& record, bool forceDelete, platform::Array& params);

// Loading.
std::shared_ptr<DbObject> objectWithResultSet(Db& db, SqlResultSet& resultSet, const ModelClass& objectClass,
                                              bool shouldFill, HandledObjects* handled);
void fill(Db& db, const std::shared_ptr<DbObject>& record, SqlResultSet& resultSet, HandledObjects* handled);
void fill(Db& db, const std::shared_ptr<DbObject>& record, HandledObjects* handled);
// Does every mapped property of `objectClass` read straight from a column (no relations)?
bool rowsAreFlat(SqlResultSet& resultSet, const ModelClass& objectClass);
// Value kind of a property by its type text: 0 text, 1 integer, 2 number, 3 decimal,
// 4 boolean, 5 date, 6 related record or data, 7 floating point, 8 to-many relation.
int typeForField(const std::string& name, const std::string& type);
platform::Value valueForField(Db& db, SqlResultSet& resultSet, const std::string& name, const std::string& type,
                              const ModelClass& objectClass, const std::shared_ptr<DbObject>& dataObject,
                              HandledObjects* handled);
bool fieldIsPrimitiveInClass(const std::string& name, const ModelClass& objectClass);
std::shared_ptr<DbObject> objectWithId(Db& db, const platform::Value& identity, const ModelClass& objectClass);
std::shared_ptr<DbObject> objectWithId(Db& db, const platform::Value& identity, const ModelClass& objectClass,
                                       bool shouldFill, HandledObjects* handled);
std::shared_ptr<DbObject> loadById(Db& db, const ModelClass& objectClass, std::int64_t theId);
std::shared_ptr<DbObject> loadById(Db& db, const ModelClass& objectClass, std::int64_t theId, HandledObjects* handled);
std::shared_ptr<DbObject> loadByFieldAndValue(Db& db, const ModelClass& objectClass, const std::string& fieldName,
                                              bool shouldFill, const platform::Value& value);
std::shared_ptr<DbObject> loadByFieldAndValue(Db& db, const ModelClass& objectClass, const std::string& fieldName,
                                              const platform::Value& value, bool shouldFill, HandledObjects* handled);
std::vector<std::shared_ptr<DbObject>> loadAndFill(Db& db, const std::string& sql, const platform::Array& arguments,
                                                   bool shouldFill, const ModelClass& objectClass);
std::vector<std::shared_ptr<DbObject>> loadAndFill(Db& db, const std::string& sql, const ModelClass& objectClass,
                                                   const platform::Array& arguments, bool shouldFill,
                                                   HandledObjects* handled);

}  // namespace datastore
