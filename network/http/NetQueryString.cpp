/*
 * Builds URL query strings from parameter dictionaries. NetQueryStringWithParameters hands the
 * whole dictionary to NetQueryStringPairsForValue, which recurses depth-first through nested
 * dictionaries, arrays and sets and emits one flat pair per scalar leaf. Each NetQueryStringPair
 * then escapes and formats itself, and the results are joined with "&" in the order the flattening
 * produced them.
 */
#include "network/http/NetQueryString.h"

#include <algorithm>

using platform::Value;

namespace {

// RFC 2396 allows these in a URL, but inside a query component they would change its meaning.
constexpr const char* kLegalCharactersToBeEscaped = ":/?&=;+!@#$()~'";
// "[" and "]" stay literal so that the nested names built below, such as "user[name]" and "ids[]",
// reach the server as written.
constexpr const char* kCharactersToLeaveUnescaped = "[].";

}  // namespace

NetQueryStringPair::NetQueryStringPair(Value field, Value value) : field_(std::move(field)), value_(std::move(value)) {}

std::string NetQueryStringPair::URLEncodedStringValueWithEncoding(platform::StringEncoding encoding) const {
  std::string field = NetPercentEscapeQueryComponent(field_.description(), encoding);
  if (value_.isNull()) return field;
  return field + "=" + NetPercentEscapeQueryComponent(value_.description(), encoding);
}

std::string nethttp::NetPercentEscapeQueryComponent(const std::string& string, platform::StringEncoding encoding) {
  auto escaped =
      platform::percentEscapeInEncoding(string, kCharactersToLeaveUnescaped, kLegalCharactersToBeEscaped, encoding);
  // When the text cannot be escaped in the encoding, the component becomes "", so a pair can come
  // out as "=value" or as an empty field.
  return escaped ? *escaped : std::string();
}

std::vector<NetQueryStringPair> nethttp::NetQueryStringPairsForValue(const Value& field, const Value& value) {
  std::vector<NetQueryStringPair> pairs;
  if (const auto* dictionary = value.asDictionary()) {
    std::vector<const platform::Dictionary::Entry*> entries;
    for (const auto& entry : *dictionary) entries.push_back(&entry);
    // A stable sort keeps keys that compare equal case-insensitively, such as "a" and "A", in the
    // dictionary's own iteration order.
    std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
      return platform::caseInsensitiveCompare(a->first, b->first) < 0;
    });
    for (const auto* entry : entries) {
      // With field "user" and key "name", the nested field is "user[name]". At the top level the
      // field is null, so the key stands alone.
      Value subField = field.isNull() ? Value(entry->first) : Value(field.description() + "[" + entry->first + "]");
      auto sub = NetQueryStringPairsForValue(subField, entry->second);
      pairs.insert(pairs.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
    }
  } else if (const auto* array = value.asArray()) {
    // Every element shares one "field[]" name. For example, field "ids" holding [1, 2] gives the
    // pairs ids[]=1 and ids[]=2, in array order.
    Value subField(field.description() + "[]");
    for (const auto& element : *array) {
      auto sub = NetQueryStringPairsForValue(subField, element);
      pairs.insert(pairs.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
    }
  } else if (const auto* set = value.asSet()) {
    for (const auto& member : *set) {
      // Set members repeat the enclosing field unchanged, with no brackets added.
      auto sub = NetQueryStringPairsForValue(field, member);
      pairs.insert(pairs.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
    }
  } else {
    // Scalars and nulls end the recursion. A null value later prints as the bare field.
    pairs.emplace_back(field, value);
  }
  return pairs;
}

std::string nethttp::NetQueryStringWithParameters(const platform::Dictionary& parameters,
                                                  platform::StringEncoding encoding) {
  std::string result;
  bool first = true;
  // A null field marks the top level, so top-level keys carry no brackets. For example, {"b": 1,
  // "a": [2, 3]} becomes "a[]=2&a[]=3&b=1".
  for (const auto& pair : NetQueryStringPairsForValue(Value(), Value(parameters))) {
    if (!first) result += "&";
    first = false;
    result += pair.URLEncodedStringValueWithEncoding(encoding);
  }
  return result;
}
