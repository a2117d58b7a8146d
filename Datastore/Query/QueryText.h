#pragma once

// Small text helpers shared by the query classes and the stores (internal to Datastore).

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace datastore::query_text {

// "a/b/c" -> {"a","b","c"}; an empty text gives one empty step.
inline std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> steps;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    steps.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return steps;
}

// "table.field[.more]": the table and the field after the first dot. False without a dot.
inline bool splitJoinedField(const std::string& field, std::string& tableName, std::string& outputField) {
  const std::size_t dot = field.find('.');
  if (dot == std::string::npos) return false;
  tableName = field.substr(0, dot);
  const std::size_t next = field.find('.', dot + 1);
  outputField = field.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1);
  return true;
}

// " LIMIT :limit[ OFFSET :offset]" for a {"low","high"} range, binding its values; "" without "high".
inline std::string limitClause(const std::optional<platform::Dictionary>& range, platform::Array& arguments) {
  if (!range || !range->contains("high")) return "";
  std::string sql = " LIMIT :limit";
  arguments.push_back(range->get("high"));
  if (range->contains("low")) {
    sql += " OFFSET :offset";
    arguments.push_back(range->get("low"));
  }
  return sql;
}

}  // namespace datastore::query_text
