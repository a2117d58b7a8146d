#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace platform {

// Codes of property-list failures (domain kCocoaErrorDomain).
inline constexpr long long kPropertyListReadCorruptError = 3840;
inline constexpr long long kPropertyListReadUnknownVersionError = 3841;
inline constexpr long long kPropertyListWriteInvalidError = 3851;
// Detail text of an error, next to the localized description.
inline constexpr const char* kDebugDescriptionErrorKey = "NSDebugDescription";

enum class PropertyListFormat { XML, Binary };

// An object reference of a keyed archive (the binary format's UID type). It can sit in a Value
// as an Object; the XML format writes it as {"CF$UID": n} and reads that form back as a UID.
class PropertyListUID : public Object {
 public:
  explicit PropertyListUID(std::uint64_t value) : value_(value) {}
  std::uint64_t value() const { return value_; }
  std::string className() const override { return "__NSCFKeyedArchiverUID"; }
  std::string description() const override;
  bool isEqual(const Object& other) const override;
  std::size_t hashValue() const override { return static_cast<std::size_t>(value_); }

 private:
  std::uint64_t value_;
};

class PropertyListSerialization {
 public:
  // Parses XML ("<?xml ...><plist>") or binary ("bplist00") data; the detected format goes to
  // *format. Malformed data gives nullopt and an error (domain NSCocoaErrorDomain, code 3840).
  static std::optional<Value> propertyListWithData(const Data& data, PropertyListFormat* format = nullptr,
                                                   Error* error = nullptr);
  // Serialises strings, numbers (bool -> true/false, integers -> integer, float/double/decimal
  // -> real), data, dates, arrays and dictionaries. Null, sets and object references cannot be
  // written: nullopt and an error (code 3851). Neither can, in the XML format, strings or keys
  // that XML cannot carry (not UTF-8, control characters other than tab, line feed and return).
  static std::optional<Data> dataWithPropertyList(const Value& plist, PropertyListFormat format,
                                                  Error* error = nullptr);
  // Whether `plist` can be written in `format` (the check dataWithPropertyList makes first).
  static bool propertyListIsValidForFormat(const Value& plist, PropertyListFormat format);
};

// Reads and parses a property-list file (either format). A missing or unreadable file gives
// nullopt with the file error; bad contents the parse error.
std::optional<Value> readPropertyListFile(const std::string& path, Error* error = nullptr,
                                          PropertyListFormat* format = nullptr);
// Serialises and writes; atomically = a temporary file in the same folder renamed into place.
bool writePropertyListFile(const Value& plist, const std::string& path,
                           PropertyListFormat format = PropertyListFormat::XML, bool atomically = true,
                           Error* error = nullptr);

}  // namespace platform
