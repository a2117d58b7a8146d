#pragma once

// Validators and null-tolerant converters for loosely typed values (JSON and the like), typed
// access to dictionaries and queue operations on arrays.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

class Validator {
 public:
  static Validator& sharedInstance();

  // The lower-cased text is one e-mail address (RFC 5322 address forms, quoted local parts and
  // bracketed domain literals included).
  static bool validateEmail(std::string_view text);
  // "" is valid; otherwise "http://" is put in front when the text has no "http" anywhere, and
  // the whole text must be an http(s) address.
  static bool validateUrl(std::string_view text);
  static std::string getString(std::int64_t value);

  // The value kSafeNumberMissing stands for "no number here".
  static constexpr std::int32_t kSafeNumberMissing = INT32_MIN;
  // A number as it is; a non-empty string read as int / float / bool; else kSafeNumberMissing.
  static platform::Value getSafeInt(const platform::Value& value);
  static platform::Value getSafeFloat(const platform::Value& value);
  static platform::Value getSafeBool(const platform::Value& value);
  // A string as it is; "" for null and dictionaries; the text form of anything else.
  static std::string getSafeString(const platform::Value& value);
  // null or the string "nil".
  static bool isNullOrNilObject(const platform::Value& value);
  static bool isValidObject(const platform::Value& value) { return !isNullOrNilObject(value); }

 private:
  Validator() = default;
};

// Typed reads of a dictionary: absent keys and values of another kind give NO, nil or 0.
bool boolForKey(const platform::Dictionary& dictionary, const std::string& key);
std::optional<std::string> stringForKey(const platform::Dictionary& dictionary, const std::string& key);
std::optional<platform::Number> numberForKey(const platform::Dictionary& dictionary, const std::string& key);
std::int64_t integerForKey(const platform::Dictionary& dictionary, const std::string& key);
float floatForKey(const platform::Dictionary& dictionary, const std::string& key);
double doubleForKey(const platform::Dictionary& dictionary, const std::string& key);
std::optional<platform::Array> arrayForKey(const platform::Dictionary& dictionary, const std::string& key);
// The value, or null (absent or null).
platform::Value myObjectForKey(const platform::Dictionary& dictionary, const std::string& key);

// Typed writes: numbers of the value's kind, arrays as they are.
void setBool(platform::Dictionary& dictionary, bool value, const std::string& key);
void setInteger(platform::Dictionary& dictionary, std::int64_t value, const std::string& key);
void setFloat(platform::Dictionary& dictionary, float value, const std::string& key);
void setDouble(platform::Dictionary& dictionary, double value, const std::string& key);
void setArray(platform::Dictionary& dictionary, platform::Array value, const std::string& key);

// A first-in first-out queue on an array.
void enqueue(platform::Array& queue, platform::Value value);
// The first element, removed from the array; nullopt when it is empty.
std::optional<platform::Value> dequeue(platform::Array& queue);
