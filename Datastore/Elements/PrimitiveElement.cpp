/*
 * Wraps one scalar Value in a leaf element. The kind-checked factories answer nullptr for a value
 * of the wrong kind, while the typed factories build the Value directly. Numeric readers accept
 * numbers and decimals only and answer 0 or false otherwise. Dates go out as a 64-bit integer and
 * are read back from a number by dividing it by 1000.
 */
#include "Datastore/Elements/PrimitiveElement.h"

#include "Datastore/Support/NSDate+Additions.h"
#include "Datastore/Support/NSObject+Additions.h"

using platform::Value;

namespace {
std::shared_ptr<PrimitiveElement> make(Value v) { return std::make_shared<PrimitiveElement>(std::move(v)); }

}  // namespace

std::shared_ptr<PrimitiveElement> PrimitiveElement::elementWithObject(const Value& value) {
  // datastore::isPrimitive decides which values are accepted, so any kind it rejects yields
  // nullptr.
  return datastore::isPrimitive(value) ? make(value) : nullptr;
}
std::shared_ptr<PrimitiveElement> PrimitiveElement::withString(const Value& value) {
  return value.isString() ? make(value) : nullptr;
}
std::shared_ptr<PrimitiveElement> PrimitiveElement::withNumber(const Value& value) {
  // A decimal counts as a number here, so withNumber also accepts every value that withDecimal
  // accepts.
  return value.isNumber() || value.isDecimal() ? make(value) : nullptr;
}
std::shared_ptr<PrimitiveElement> PrimitiveElement::withDate(const Value& value) {
  return value.isDate() ? make(value) : nullptr;
}
std::shared_ptr<PrimitiveElement> PrimitiveElement::withDecimal(const Value& value) {
  return value.isDecimal() ? make(value) : nullptr;
}
std::shared_ptr<PrimitiveElement> PrimitiveElement::withBool(bool value) { return make(Value(value)); }
std::shared_ptr<PrimitiveElement> PrimitiveElement::withInteger(std::int64_t value) {
  return make(Value::int64(value));
}
std::shared_ptr<PrimitiveElement> PrimitiveElement::withFloat(double value) {
  // Narrowed to float before storage, so the extra double precision is lost: 0.1 is stored as
  // about 0.100000001.
  return make(Value(static_cast<float>(value)));
}
std::shared_ptr<PrimitiveElement> PrimitiveElement::withDouble(double value) { return make(Value(value)); }
std::shared_ptr<PrimitiveElement> PrimitiveElement::withLong(std::int64_t value) { return make(Value::int64(value)); }
std::shared_ptr<PrimitiveElement> PrimitiveElement::withUnsignedLong(std::uint64_t value) {
  // Built as unsigned long long, so values above INT64_MAX keep their value; the signed factories
  // store through Value::int64.
  return make(Value(static_cast<unsigned long long>(value)));
}
std::shared_ptr<PrimitiveElement> PrimitiveElement::withLongLong(std::int64_t value) {
  return make(Value::int64(value));
}
std::shared_ptr<PrimitiveElement> PrimitiveElement::withUnsignedLongLong(std::uint64_t value) {
  return make(Value(static_cast<unsigned long long>(value)));
}

std::optional<std::string> PrimitiveElement::valueAsString() const {
  if (const std::string* s = value_.asString()) return *s;
  return std::nullopt;
}

std::optional<Value> PrimitiveElement::valueAsNumber() const {
  if (isNumeric()) return value_;
  return std::nullopt;
}

std::optional<platform::Decimal> PrimitiveElement::valueAsDecimalNumber() const { return value_.asDecimal(); }

std::int64_t PrimitiveElement::valueAsInteger() const { return isNumeric() ? value_.longLongValue() : 0; }

std::optional<platform::Date> PrimitiveElement::valueAsDate() const {
  if (auto date = value_.asDate()) return date;
  // The number goes through longLongValue before the division: 1500.7 becomes 1500, and 1500 /
  // 1000.0 gives 1.5.
  if (isNumeric()) return platform::Date{static_cast<double>(value_.longLongValue()) / 1000.0};
  return std::nullopt;
}

// A string such as "true" reads as false, because only numbers and decimals are passed to
// boolValue.
bool PrimitiveElement::valueAsBool() const { return isNumeric() && value_.boolValue(); }
double PrimitiveElement::valueAsFloat() const {
  // Rounded through float, so the value matches what withFloat would have stored.
  return isNumeric() ? static_cast<double>(static_cast<float>(value_.doubleValue())) : 0;
}
double PrimitiveElement::valueAsDouble() const { return isNumeric() ? value_.doubleValue() : 0; }
std::int64_t PrimitiveElement::valueAsLong() const { return isNumeric() ? value_.longLongValue() : 0; }
std::uint64_t PrimitiveElement::valueAsUnsignedLong() const { return isNumeric() ? value_.unsignedLongLongValue() : 0; }
std::int64_t PrimitiveElement::valueAsLongLong() const { return isNumeric() ? value_.longLongValue() : 0; }
std::uint64_t PrimitiveElement::valueAsUnsignedLongLong() const {
  return isNumeric() ? value_.unsignedLongLongValue() : 0;
}

std::optional<Value> PrimitiveElement::proxyForJson() const {
  // The integer comes from datastore::longLongValue of the date; valueAsDate reverses it by
  // dividing a number by 1000.
  if (auto date = value_.asDate()) return Value::int64(datastore::longLongValue(*date));
  return value_;
}
