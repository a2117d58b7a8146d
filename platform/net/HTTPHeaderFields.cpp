/*
 * Keeps header fields in a vector of name/value pairs and finds them by a linear scan that
 * compares names ASCII-case-insensitively. Fields enter only through set and add, and both update
 * an existing match in place, so no two stored names differ only in case; find, remove and
 * operator== rely on that.
 */
#include "platform/net/HTTPHeaderFields.h"

#include "platform/net/HTTPText.h"

namespace platform {

namespace {
using net_internal::asciiLower;
}  // namespace

// Folds only A–Z before comparing, so "Content-Type" equals "content-TYPE" while non-ASCII bytes
// must match exactly; the length check rejects early.
bool headerNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

HTTPHeaderFields::HTTPHeaderFields(std::initializer_list<Field> fields) {
  for (const auto& f : fields) set(f.first, f.second);
}

// Keys that differ only in case collapse into one field through set, which keeps the first
// spelling and the value iterated last.
HTTPHeaderFields HTTPHeaderFields::fromDictionary(const Dictionary& dictionary) {
  HTTPHeaderFields out;
  for (const auto& [key, value] : dictionary) out.set(key, value.stringValue());
  return out;
}

std::optional<std::string> HTTPHeaderFields::value(std::string_view name) const {
  if (const std::string* found = find(name)) return *found;
  return std::nullopt;
}

const std::string* HTTPHeaderFields::find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (headerNameEquals(f.first, name)) return &f.second;
  }
  return nullptr;
}

void HTTPHeaderFields::set(std::string_view name, std::string value) {
  for (auto& f : fields_) {
    if (headerNameEquals(f.first, name)) {
      f.second = std::move(value);
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::move(value));
}

// With separator ", ", adding "b=2" to an existing "Set-Cookie" holding "a=1" gives "a=1, b=2".
void HTTPHeaderFields::add(std::string_view name, std::string_view value, std::string_view separator) {
  for (auto& f : fields_) {
    if (headerNameEquals(f.first, name)) {
      f.second.append(separator);
      f.second.append(value);
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::string(value));
}

bool HTTPHeaderFields::remove(std::string_view name) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (headerNameEquals(it->first, name)) {
      fields_.erase(it);
      return true;
    }
  }
  return false;
}

Dictionary HTTPHeaderFields::toDictionary() const {
  Dictionary d;
  for (const auto& f : fields_) d.set(f.first, Value(f.second));
  return d;
}

// Because names are unique, equal sizes plus every field of a found in b with the same value mean
// the same set; {"Accept": "x"} equals {"accept": "x"}.
bool operator==(const HTTPHeaderFields& a, const HTTPHeaderFields& b) {
  if (a.size() != b.size()) return false;
  for (const auto& f : a.fields_) {
    auto v = b.value(f.first);
    if (!v || *v != f.second) return false;
  }
  return true;
}

}  // namespace platform
