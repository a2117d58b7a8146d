#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

// SQL text builders of the object mapping. Values always travel as bound parameters: the
// builders that take values hand back the parameter list to bind by position.
class SqlGenerator {
 public:
  // "SELECT a, b FROM [table] WHERE (f1) AND (f2) ORDER BY o1, o2"
  static std::string buildSelect(const std::string& table, const std::vector<std::string>* fields,
                                 const std::vector<std::string>* filters, const std::vector<std::string>* orders);
  // "DELETE FROM [table]" and the filter criteria when filters are given.
  static std::string buildDelete(const std::string& table, const std::vector<std::string>* filters);
  // " WHERE (f1) AND (f2)"
  static std::string buildFilterCriteria(const std::vector<std::string>& filters);
  // SQL literal text: NULL, 'text' with quotes doubled, a date as 'yyyy-MM-dd HH:mm:ss' (GMT),
  // a record as its Id, anything else as its description.
  static std::string quoteValue(const platform::Value& value);
  // A starts-with condition without LIKE; the value (and its first character, upper-cased, for
  // the index column) is bound through `params`.
  static std::string optimizeLike(const std::string& column, const std::string& value,
                                  const std::optional<std::string>& indexColumn, platform::Array& params);
  // Insert-or-update keyed by the columns "Id" and "uuid" ("timestamp" set to now).
  static std::string buildInsertUpdate(const std::string& table, platform::Dictionary& fieldsAndValues,
                                       platform::Array& params);
  // Insert-or-update with named parameters ":column", bound by position in the dictionary's
  // key order; dates as whole seconds since 1970. An update finds the row by the identity
  // column's parameter.
  static std::string buildInsertUpdate(const std::string& table, platform::Dictionary& fieldsAndValues,
                                       const std::string& identity, bool isNew, platform::Array& params);
};
