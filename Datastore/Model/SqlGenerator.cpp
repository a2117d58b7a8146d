/*
 * Builds SQL text for the object mapping: select and delete statements with parenthesised AND
 * filters, quoted literals, a LIKE-free prefix match, and insert-or-update statements. The
 * builders that take values append to the caller's params array in the order of the placeholders
 * they emit, converting dates to whole seconds. They may also change the given dictionary by
 * setting timestamp entries and, in one case, Id.
 */
#include "Datastore/Model/SqlGenerator.h"

#include <cmath>

#include "Datastore/Model/DbObject.h"
#include "Datastore/Support/NSDate+DateFunctions.h"
#include "platform/foundation/Strings.h"

using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

// The separator goes only between parts, so one part gives no separator and no parts give an empty
// string.
std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// Matches "timestamp" in any letter case, such as "TimeStamp".
bool isTimestampColumn(const std::string& column) { return platform::lowercase(column) == "timestamp"; }

// Dates travel as whole seconds since 1970.
Value boundForm(const Value& value) {
  // std::trunc rounds toward zero: 1.9 s gives 1, and -1.5 s gives -1.
  if (auto date = value.asDate())
    return Value::int64(static_cast<std::int64_t>(std::trunc(date->timeIntervalSince1970)));
  return value;
}

}  // namespace

std::string SqlGenerator::buildSelect(const std::string& table, const std::vector<std::string>* fields,
                                      const std::vector<std::string>* filters, const std::vector<std::string>* orders) {
  std::string sql = "SELECT ";
  sql += fields ? join(*fields, ", ") : "*";
  sql += " FROM [" + table + "]";
  if (filters) sql += buildFilterCriteria(*filters);
  if (orders) sql += " ORDER BY " + join(*orders, ", ");
  return sql;
}

std::string SqlGenerator::buildDelete(const std::string& table, const std::vector<std::string>* filters) {
  std::string sql = "DELETE FROM [" + table + "]";
  if (filters) sql += buildFilterCriteria(*filters);
  return sql;
}

std::string SqlGenerator::buildFilterCriteria(const std::vector<std::string>& filters) {
  std::string sql = " WHERE ";
  for (std::size_t i = 0; i < filters.size(); ++i) {
    // Each filter is parenthesised so an OR inside it cannot bind across the AND that joins the
    // filters.
    sql += "(" + filters[i] + ")";
    if (i + 1 < filters.size()) sql += " AND ";
  }
  return sql;
}

std::string SqlGenerator::quoteValue(const Value& value) {
  if (value.isNull()) return "NULL";
  if (const auto* text = value.asString()) {
    // Single quotes are doubled: it's becomes 'it''s'.
    return "'" + platform::replaceOccurrences(*text, "'", "''") + "'";
  }
  if (auto date = value.asDate()) return "'" + datastore::formatAsISODate(*date) + "'";
  if (auto record = value.asObject<DbObject>()) return std::to_string(record->Id());
  return value.description();
}

std::string SqlGenerator::optimizeLike(const std::string& column, const std::string& value,
                                       const std::optional<std::string>& indexColumn, Array& params) {
  std::string sql;
  if (indexColumn) {
    // The index column is matched against the value's first character in upper case, for example
    // "A" for "apple".
    std::string first = platform::substringToIndex(value, 1);
    sql += "(" + *indexColumn + " = ?)";
    params.push_back(Value(platform::uppercase(first)));
    if (platform::utf16Length(value) != 1) sql += " AND ";
  }
  // For value "ab" the binds are "ab", "ab~", "ab": the range picks strings sorting after "ab" and
  // before "ab~", and the equality catches "ab" itself.
  sql += "(" + column + " > ? AND " + column + " < ?) OR " + column + " = ?";
  params.push_back(Value(value));
  params.push_back(Value(value + "~"));
  params.push_back(Value(value));
  return sql;
}

std::string SqlGenerator::buildInsertUpdate(const std::string& table, Dictionary& fieldsAndValues, Array& params) {
  const Value* uuid = fieldsAndValues.find("uuid");
  bool hasUuid = !(uuid && uuid->isNull());  // an absent key counts as present
  Value now(platform::Date::now());
  // The insert branch needs an "Id" key whose value is null; a missing key or a set Id goes to the
  // update branch.
  if (fieldsAndValues.get("Id").isNull() && fieldsAndValues.contains("Id")) {
    if (hasUuid) fieldsAndValues.set("Id", Value(1));
    for (auto& [key, value] : fieldsAndValues) {
      // Each timestamp column is overwritten with the same current date before binding.
      if (isTimestampColumn(key)) value = now;
    }
    std::vector<std::string> keys = fieldsAndValues.keys();
    std::vector<std::string> placeholders;
    for (const auto& [key, value] : fieldsAndValues) {
      placeholders.push_back("?");
      params.push_back(boundForm(value));
    }
    return "INSERT OR REPLACE INTO [" + table + "] (" + join(keys, ", ") + ") VALUES (" + join(placeholders, ", ") +
           ")";
  }
  for (auto& [key, value] : fieldsAndValues) {
    if (isTimestampColumn(key)) value = now;
  }
  std::string set;
  bool first = true;
  for (const auto& [key, value] : fieldsAndValues) {
    set += (first ? "" : ",") + key + " = ?";
    first = false;
    params.push_back(boundForm(value));
  }
  // Unless uuid is explicitly null, the row is found by uuid, and an absent uuid key binds null.
  if (hasUuid) {
    params.push_back(uuid ? *uuid : Value());
    return "UPDATE " + table + " set " + set + " where uuid = ?";
  }
  // Only an explicitly null uuid leads to finding the row by Id.
  params.push_back(fieldsAndValues.get("Id"));
  return "UPDATE " + table + " set " + set + " where Id = ?";
}

std::string SqlGenerator::buildInsertUpdate(const std::string& table, Dictionary& fieldsAndValues,
                                            const std::string& identity, bool isNew, Array& params) {
  std::vector<std::string> columns;
  std::vector<std::string> placeholders;
  // The current time as whole seconds, the same form boundForm gives dates.
  Value now = Value::int64(static_cast<std::int64_t>(std::trunc(platform::Date::now().timeIntervalSince1970)));
  for (const auto& [column, value] : fieldsAndValues) {
    columns.push_back(column);
    placeholders.push_back(":" + column);
    // Only updates overwrite timestamp columns with now; an insert binds the dictionary's value.
    params.push_back(!isNew && isTimestampColumn(column) ? now : boundForm(value));
  }
  if (isNew) {
    return "INSERT OR REPLACE INTO [" + table + "] (" + join(columns, ", ") + ") VALUES (" + join(placeholders, ", ") +
           ")";
  }
  std::string set;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // For columns a and b this gives "a = :a,b = :b".
    set += (i ? "," : "") + columns[i] + " = " + placeholders[i];
  }
  // The row is found by the identity's own parameter; when the identity is no column of the
  // dictionary its value (none) gets a parameter of its own.
  if (!fieldsAndValues.contains(identity)) params.push_back(Value());
  return "UPDATE " + table + " SET " + set + " WHERE " + identity + " = :" + identity;
}
