#pragma once

// An ordered list of HTTP header fields looked up case-insensitively (ASCII), the way the
// platform's requests and responses treat their header dictionaries.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/Value.h"

namespace platform {

class HTTPHeaderFields {
 public:
  using Field = std::pair<std::string, std::string>;

  HTTPHeaderFields() = default;
  HTTPHeaderFields(std::initializer_list<Field> fields);
  // String values as they are, other values through Value::stringValue().
  static HTTPHeaderFields fromDictionary(const Dictionary& dictionary);

  // The value of the field, whatever the case of its name; nullopt when absent.
  std::optional<std::string> value(std::string_view name) const;
  // The same without a copy: the stored value, or nullptr when absent.
  const std::string* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Replaces the value (the field keeps its place and the spelling first given); a new field
  // goes to the end.
  void set(std::string_view name, std::string value);
  // Appends to an existing value with the separator between ("," for requests, ", " for
  // responses); a new field goes to the end.
  void add(std::string_view name, std::string_view value, std::string_view separator = ",");
  bool remove(std::string_view name);
  void clear() { fields_.clear(); }
  void reserve(std::size_t fields) { fields_.reserve(fields); }

  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  // In insertion order, with the names as first spelled.
  const std::vector<Field>& fields() const { return fields_; }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  // An insertion-ordered dictionary of string values (for archiving and logging).
  Dictionary toDictionary() const;

  // Same fields (names compared case-insensitively) with the same values, in any order.
  friend bool operator==(const HTTPHeaderFields& a, const HTTPHeaderFields& b);
  friend bool operator!=(const HTTPHeaderFields& a, const HTTPHeaderFields& b) { return !(a == b); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality of header names.
bool headerNameEquals(std::string_view a, std::string_view b);

}  // namespace platform
