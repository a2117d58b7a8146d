/*
 * Checks e-mail and URL text against two regular expressions built once, and reads loosely typed
 * platform values and dictionary entries with fixed fallbacks. The Validator singleton holds no
 * state, and its methods only call the file-local helpers. The dictionary readers return nullopt,
 * zero or false when a key is absent or its value has the wrong type. The setters and queue
 * helpers write plain values into dictionaries and arrays.
 */
#include "app/util/Validator.h"

#include "platform/foundation/Regex.h"
#include "platform/foundation/Strings.h"

namespace {

const platform::RegularExpression& emailExpression() {
  // Built on first use; the result of create is dereferenced, so the pattern must compile.
  static const platform::RegularExpression expression = *platform::RegularExpression::create(
      R"((?:[a-z0-9!#$%&'*+/=?^_`{|}~-]+(?:\.[a-z0-9!#$%&'*+/=?^_`{|}~-]+)*|")"
      R"((?:[\x01-\x08\x0b\x0c\x0e-\x1f\x21\x23-\x5b\x5d-\x7f]|\\[\x01-\x09\x0b\x0c\x0e-\x7f])*"))"
      R"(@(?:(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?|)"
      R"(\[(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?|)"
      R"([a-z0-9-]*[a-z0-9]:(?:[\x01-\x08\x0b\x0c\x0e-\x1f\x21-\x5a\x53-\x7f]|\\[\x01-\x09\x0b\x0c\x0e-\x7f])+)\]))");
  return expression;
}

const platform::RegularExpression& urlExpression() {
  static const platform::RegularExpression expression = *platform::RegularExpression::create(
      R"(^(http(?:s)?\:\/\/[a-zA-Z0-9\-]+(?:\.[a-zA-Z0-9\-]+)*\.[a-zA-Z]{2,6}(?:\/?|(?:\/[\w\-]+)*))"
      R"((?:\/?|\/\w+\.[a-zA-Z]{2,4}(?:\?[\w]+\=[\w\-]+)?)?(?:\&[\w]+\=[\w\-]+)*)$)");
  return expression;
}

}  // namespace

Validator& Validator::sharedInstance() {
  static Validator instance;
  return instance;
}

bool Validator::validateEmail(std::string_view text) {
  // The text is lowercased first because the pattern's letter classes list only lowercase letters.
  return emailExpression().matchesEntireString(platform::lowercase(text));
}

bool Validator::validateUrl(std::string_view text) {
  // Empty text counts as a valid URL.
  if (text.empty()) return true;
  std::string url(text);
  // Text with no "http" anywhere gets the prefix, so a bare host name is checked as an http
  // address; text that contains "http" anywhere is checked as it is.
  if (!platform::containsString(url, "http")) url = "http://" + url;
  return urlExpression().matchesEntireString(url);
}

std::string Validator::getString(std::int64_t value) {
  return platform::Value(static_cast<long long>(value)).stringValue();
}

namespace {

enum class SafeKind { Int, Float, Bool };

platform::Value safeNumber(const platform::Value& value, SafeKind kind) {
  // Numbers and decimals come back unchanged, and a non-empty string is converted to the kind
  // asked for; anything else, the empty string included, gives kSafeNumberMissing.
  if (value.isNumber() || value.isDecimal()) return value;
  if (const std::string* s = value.asString(); s != nullptr && !s->empty()) {
    switch (kind) {
      // The Int result is always a 32-bit value, whatever number the string holds.
      case SafeKind::Int: return platform::Value::int32(value.intValue());
      case SafeKind::Float: return platform::Value(value.floatValue());
      case SafeKind::Bool: return platform::Value(value.boolValue());
    }
  }
  return platform::Value::int32(Validator::kSafeNumberMissing);
}

}  // namespace

platform::Value Validator::getSafeInt(const platform::Value& value) { return safeNumber(value, SafeKind::Int); }
platform::Value Validator::getSafeFloat(const platform::Value& value) { return safeNumber(value, SafeKind::Float); }
platform::Value Validator::getSafeBool(const platform::Value& value) { return safeNumber(value, SafeKind::Bool); }

std::string Validator::getSafeString(const platform::Value& value) {
  // Strings come back as they are, null and dictionaries give the empty string, and any other
  // value gives its stringValue.
  if (const std::string* s = value.asString()) return *s;
  if (value.isNull() || value.isDictionary()) return "";
  return value.stringValue();
}

bool Validator::isNullOrNilObject(const platform::Value& value) {
  if (value.isNull()) return true;
  const std::string* s = value.asString();
  // The literal string "nil" also counts as null.
  return s != nullptr && *s == "nil";
}

namespace {

// Numbers, decimals and strings answer the platform's number readers; nothing else does.
bool readsAsNumber(const platform::Value* v) {
  return v != nullptr && (v->isNumber() || v->isDecimal() || v->isString());
}

}  // namespace

bool boolForKey(const platform::Dictionary& dictionary, const std::string& key) {
  const platform::Value* v = dictionary.find(key);
  // Absent keys, arrays and dictionaries read as false.
  return readsAsNumber(v) && v->boolValue();
}

std::optional<std::string> stringForKey(const platform::Dictionary& dictionary, const std::string& key) {
  const platform::Value* v = dictionary.find(key);
  // Only a string value qualifies; unlike getSafeString, numbers are not turned into text here.
  if (v == nullptr || !v->isString()) return std::nullopt;
  return *v->asString();
}

std::optional<platform::Number> numberForKey(const platform::Dictionary& dictionary, const std::string& key) {
  const platform::Value* v = dictionary.find(key);
  // Only a number value qualifies; unlike integerForKey, decimals and numeric strings give
  // nullopt.
  if (v == nullptr || !v->isNumber()) return std::nullopt;
  return *v->asNumber();
}

std::int64_t integerForKey(const platform::Dictionary& dictionary, const std::string& key) {
  const platform::Value* v = dictionary.find(key);
  // Numeric strings are read as well; an absent key or any other value gives 0.
  return readsAsNumber(v) ? v->longLongValue() : 0;
}

float floatForKey(const platform::Dictionary& dictionary, const std::string& key) {
  const platform::Value* v = dictionary.find(key);
  return readsAsNumber(v) ? v->floatValue() : 0.0f;
}

double doubleForKey(const platform::Dictionary& dictionary, const std::string& key) {
  const platform::Value* v = dictionary.find(key);
  return readsAsNumber(v) ? v->doubleValue() : 0.0;
}

std::optional<platform::Array> arrayForKey(const platform::Dictionary& dictionary, const std::string& key) {
  const platform::Value* v = dictionary.find(key);
  if (v == nullptr || !v->isArray()) return std::nullopt;
  return *v->asArray();
}

platform::Value myObjectForKey(const platform::Dictionary& dictionary, const std::string& key) {
  return dictionary.get(key);
}

void setBool(platform::Dictionary& dictionary, bool value, const std::string& key) { dictionary.set(key, value); }
void setInteger(platform::Dictionary& dictionary, std::int64_t value, const std::string& key) {
  // Stored as a 64-bit integer value, so the full range of the argument is kept.
  dictionary.set(key, platform::Value::int64(value));
}
void setFloat(platform::Dictionary& dictionary, float value, const std::string& key) { dictionary.set(key, value); }
void setDouble(platform::Dictionary& dictionary, double value, const std::string& key) { dictionary.set(key, value); }
void setArray(platform::Dictionary& dictionary, platform::Array value, const std::string& key) {
  dictionary.set(key, std::move(value));
}

void enqueue(platform::Array& queue, platform::Value value) { queue.push_back(std::move(value)); }

// Takes from the front and gives nullopt on an empty queue; erasing the first element shifts the
// rest, so each dequeue takes time linear in the queue's length.
std::optional<platform::Value> dequeue(platform::Array& queue) {
  if (queue.empty()) return std::nullopt;
  platform::Value first = std::move(queue.front());
  queue.erase(queue.begin());
  return first;
}
