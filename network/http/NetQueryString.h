#pragma once

// Turning parameter dictionaries into URL query strings and form bodies.

#include <string>
#include <vector>

#include "platform/foundation/Strings.h"
#include "platform/foundation/Value.h"

// One field/value pair of a query string. Both are written through their description; a null
// value means a field sent without a value.
class NetQueryStringPair {
 public:
  NetQueryStringPair(platform::Value field, platform::Value value);

  const platform::Value& field() const { return field_; }
  void setField(platform::Value field) { field_ = std::move(field); }
  const platform::Value& value() const { return value_; }
  void setValue(platform::Value value) { value_ = std::move(value); }

  // "field=value" with both escaped, or the escaped field alone when the value is null.
  std::string URLEncodedStringValueWithEncoding(platform::StringEncoding encoding) const;

 private:
  platform::Value field_;
  platform::Value value_;
};

namespace nethttp {

// Escapes every character except ASCII letters, digits and "-_.*,[]"; each byte of the text in
// `encoding` becomes "%XX". A space becomes "%20". Text the encoding cannot hold gives "".
std::string NetPercentEscapeQueryComponent(const std::string& string, platform::StringEncoding encoding);

// Flattens a value into pairs: dictionaries by key (sorted case-insensitively, nested keys as
// "field[key]"), arrays as "field[]" per element, sets per member under the same field.
// A null field stands for the top level.
std::vector<NetQueryStringPair> NetQueryStringPairsForValue(const platform::Value& field, const platform::Value& value);

// The query string of the parameters, pairs joined with "&", without a leading "?".
std::string NetQueryStringWithParameters(const platform::Dictionary& parameters, platform::StringEncoding encoding);

}  // namespace nethttp

// The global names stay for callers outside the layer.
using nethttp::NetPercentEscapeQueryComponent;
using nethttp::NetQueryStringPairsForValue;
using nethttp::NetQueryStringWithParameters;
