#include <algorithm>
#include <cctype>

#include "Datastore/Database/SqlDatabase.h"
#include "Datastore/Database/SqlResultSet.h"

using platform::Array;

namespace {

std::string lowercased(std::string text) {
  // Characters go through unsigned char because std::tolower is undefined for negative values
  // other than EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Runs the query and reads column 0 of its first row, closing the cursor.
template <typename T, typename Read>
T firstValue(SqlDatabase& db, const std::string& sql, const Array& arguments, T empty, Read read) {
  auto rs = db.executeQuery(sql, arguments);
  // No cursor (a failed or refused query) or no row answers `empty`, e.g. 0 from intForQuery on an
  // empty table.
  if (!rs || !rs->next()) return empty;
  T value = read(*rs);
  rs->close();
  return value;
}

}  // namespace

std::optional<std::string> SqlDatabase::stringForQuery(const std::string& sql, const Array& arguments) {
  return firstValue<std::optional<std::string>>(*this, sql, arguments, std::nullopt,
                                                [](SqlResultSet& rs) { return rs.stringForColumnIndex(0); });
}

int SqlDatabase::intForQuery(const std::string& sql, const Array& arguments) {
  return firstValue<int>(*this, sql, arguments, 0, [](SqlResultSet& rs) { return rs.intForColumnIndex(0); });
}

std::int64_t SqlDatabase::longForQuery(const std::string& sql, const Array& arguments) {
  return firstValue<std::int64_t>(*this, sql, arguments, 0, [](SqlResultSet& rs) { return rs.longForColumnIndex(0); });
}

bool SqlDatabase::boolForQuery(const std::string& sql, const Array& arguments) {
  return firstValue<bool>(*this, sql, arguments, false, [](SqlResultSet& rs) { return rs.boolForColumnIndex(0); });
}

double SqlDatabase::doubleForQuery(const std::string& sql, const Array& arguments) {
  return firstValue<double>(*this, sql, arguments, 0.0, [](SqlResultSet& rs) { return rs.doubleForColumnIndex(0); });
}

std::optional<platform::Data> SqlDatabase::dataForQuery(const std::string& sql, const Array& arguments) {
  return firstValue<std::optional<platform::Data>>(*this, sql, arguments, std::nullopt,
                                                   [](SqlResultSet& rs) { return rs.dataForColumnIndex(0); });
}

std::optional<platform::Date> SqlDatabase::dateForQuery(const std::string& sql, const Array& arguments) {
  return firstValue<std::optional<platform::Date>>(*this, sql, arguments, std::nullopt,
                                                   [](SqlResultSet& rs) { return rs.dateForColumnIndex(0); });
}

bool SqlDatabase::tableExists(const std::string& tableName) {
  // Both sides are lowered, so "Users" finds a table stored as "USERS"; the name is bound, not
  // spliced into the SQL.
  auto rs = executeQuery("select [sql] from sqlite_master where [type] = 'table' and lower(name) = ?",
                         Array{lowercased(tableName)});
  if (!rs) return false;
  // One row is enough: any match means the table exists.
  bool found = rs->next();
  rs->close();
  return found;
}

std::shared_ptr<SqlResultSet> SqlDatabase::getSchema() {
  // Main and temporary schemas are merged; with type DESC, within one table name the 'table' row
  // comes before its 'index' rows.
  return executeQuery(
      "SELECT type, name, tbl_name, rootpage, sql FROM (SELECT * FROM sqlite_master UNION ALL SELECT * FROM "
      "sqlite_temp_master) WHERE type != 'meta' AND name NOT LIKE 'sqlite_%' ORDER BY tbl_name, type DESC, name");
}

std::shared_ptr<SqlResultSet> SqlDatabase::getTableSchema(const std::string& tableName) {
  // A table name cannot be bound; it goes in as a quoted identifier.
  std::string quoted = "\"";
  // Embedded double quotes are doubled: my"t becomes "my""t".
  for (char c : tableName) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return executeQuery("PRAGMA table_info(" + quoted + ")");
}

bool SqlDatabase::columnExists(const std::string& tableName, const std::string& columnName) {
  auto rs = getTableSchema(lowercased(tableName));
  // A null cursor, such as from a refused query, counts as no such column.
  if (!rs) return false;
  std::string wanted = lowercased(columnName);
  bool found = false;
  while (rs->next()) {
    auto name = rs->stringForColumn("name");
    // Column names are compared lowered on both sides; the scan stops at the first match.
    if (name && lowercased(*name) == wanted) {
      found = true;
      rs->close();
      break;
    }
  }
  return found;
}
