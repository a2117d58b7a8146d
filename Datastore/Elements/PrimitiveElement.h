#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Datastore/Elements/DataElement.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Decimal.h"

// A scalar leaf: a string, number, decimal number, date or data value. The readers are
// strict: a value of another kind reads as null, 0 or false (no conversion from text).
class PrimitiveElement : public DataElement {
 public:
  explicit PrimitiveElement(platform::Value value) : value_(std::move(value)) {}

  std::string className() const override { return "PrimitiveElement"; }
  std::string description() const override { return value_.description(); }

  // Each answers nullptr when the value is of the wrong kind.
  static std::shared_ptr<PrimitiveElement> elementWithObject(const platform::Value& value);  // any primitive
  static std::shared_ptr<PrimitiveElement> withString(const platform::Value& value);
  static std::shared_ptr<PrimitiveElement> withNumber(const platform::Value& value);  // decimals included
  static std::shared_ptr<PrimitiveElement> withDate(const platform::Value& value);
  static std::shared_ptr<PrimitiveElement> withDecimal(const platform::Value& value);
  static std::shared_ptr<PrimitiveElement> withBool(bool value);
  static std::shared_ptr<PrimitiveElement> withInteger(std::int64_t value);  // kept as a 64-bit integer
  static std::shared_ptr<PrimitiveElement> withFloat(double value);          // stored as a 32-bit float
  static std::shared_ptr<PrimitiveElement> withDouble(double value);
  static std::shared_ptr<PrimitiveElement> withLong(std::int64_t value);
  static std::shared_ptr<PrimitiveElement> withUnsignedLong(std::uint64_t value);
  static std::shared_ptr<PrimitiveElement> withLongLong(std::int64_t value);
  static std::shared_ptr<PrimitiveElement> withUnsignedLongLong(std::uint64_t value);

  const platform::Value& valueAsObject() const { return value_; }
  std::optional<std::string> valueAsString() const;
  // A number or decimal number, else nullopt.
  std::optional<platform::Value> valueAsNumber() const;
  std::optional<platform::Decimal> valueAsDecimalNumber() const;
  // A number's 64-bit integer value (fraction dropped); 0 for anything else.
  std::int64_t valueAsInteger() const;
  // A date, or a number read as milliseconds since 1970 (fraction dropped).
  std::optional<platform::Date> valueAsDate() const;
  bool valueAsBool() const;
  double valueAsFloat() const;  // the 32-bit float value, widened
  double valueAsDouble() const;
  std::int64_t valueAsLong() const;
  std::uint64_t valueAsUnsignedLong() const;
  std::int64_t valueAsLongLong() const;
  std::uint64_t valueAsUnsignedLongLong() const;

  // The value; a date becomes its whole seconds since 1970 times 1000.
  std::optional<platform::Value> proxyForJson() const override;

 private:
  bool isNumeric() const { return value_.isNumber() || value_.isDecimal(); }

  platform::Value value_;
};
