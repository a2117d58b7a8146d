/*
 * Turns the dictionaries of the configuration document's messages into AppMessage objects, each
 * holding the AppMessageCondition list parsed from "checkingParameters". A condition dispatches
 * first on its operator, then on its parameter name, and version tests compare the main bundle's
 * "<short version>.<build>" with the given text component by component. A message applies only
 * when every one of its conditions holds. Its creation date names the user default that counts its
 * showings.
 */
#include "app/startup/AppMessage.h"

#include "platform/foundation/Bundle.h"

using platform::Value;

namespace {

// Only text is taken: a number or a missing key under this name gives nullopt.
std::optional<std::string> text(const Value& dictionary, const char* key) {
  if (const std::string* s = dictionary[key].asString()) return *s;
  return std::nullopt;
}

// Text passes as well, so a "createddate" sent as a string is still read through doubleValue.
bool isNumeric(const Value& v) { return v.isNumber() || v.isDecimal() || v.isString(); }

// Empty parts are kept: "1..2" gives "1", "" and "2", and "" gives a single empty part.
std::vector<std::string> split(const std::string& s, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(separator, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// A missing component reads as 0, so "3.1" compares exactly like "3.1.0".
std::int64_t component(const std::optional<std::vector<std::string>>& components, std::size_t i) {
  if (!components || components->size() <= i) return 0;
  return Value((*components)[i]).longLongValue();
}

}  // namespace

// ---- conditions

AppMessageCondition::AppMessageCondition(const Value& dictionary)
    : paramName_(text(dictionary, "paramName")),
      operatorStr_(text(dictionary, "condition")),
      value_(dictionary["paramValue"]) {}

bool AppMessageCondition::isTrue() const {
  // A condition without a "condition" entry never holds, which keeps its message from being shown.
  if (!operatorStr_) return false;
  const std::string& op = *operatorStr_;
  if (op == "<") return paramsIsLessThan(paramName_, value_);
  if (op == "<=") return paramsIsLessThanEqual(paramName_, value_);
  if (op == "=") return paramsIsEqual(paramName_, value_);
  if (op == ">") return paramsIsGreaterThan(paramName_, value_);
  if (op == ">=") return paramsIsGreaterThanEqual(paramName_, value_);
  return false;
}

namespace {
enum class Param { Platform, Version, Other };
// A missing name compares unequal to both literals and so falls to Other.
Param paramOf(const std::optional<std::string>& name) {
  if (name == "platform") return Param::Platform;
  if (name == "version") return Param::Version;
  return Param::Other;
}
}  // namespace

bool AppMessageCondition::paramsIsLessThan(const std::optional<std::string>& name, const Value& value) {
  return paramOf(name) == Param::Version && versionIsLessThan(value);  // a platform is never less
}

bool AppMessageCondition::paramsIsLessThanEqual(const std::optional<std::string>& name, const Value& value) {
  return paramOf(name) == Param::Version && versionIsLessThanEqual(value);
}

bool AppMessageCondition::paramsIsEqual(const std::optional<std::string>& name, const Value& value) {
  switch (paramOf(name)) {
    case Param::Platform: return platformIsEqual(value);
    case Param::Version: return versionIsEqual(value);
    default: return false;
  }
}

bool AppMessageCondition::paramsIsGreaterThan(const std::optional<std::string>& name, const Value& value) {
  return paramOf(name) == Param::Version && versionIsGreaterThan(value);
}

bool AppMessageCondition::paramsIsGreaterThanEqual(const std::optional<std::string>& name, const Value& value) {
  return paramOf(name) == Param::Version && versionIsGreaterThanEqual(value);
}

bool AppMessageCondition::platformIsEqual(const Value& value) {
  const std::string* s = value.asString();
  return s && *s == kAppMessagePlatformName;
}

// A missing key puts "(null)" in its place. Short version "2.3" and build "41" give "2.3.41". A
// short version of three parts, such as "2.3.1", pushes the build out of the three compared
// components.
std::string AppMessageCondition::applicationVersion() {
  auto info = [](const char* key) {
    const Value v = platform::Bundle::mainBundle().objectForInfoDictionaryKey(key);
    return v.isNull() ? std::string("(null)") : v.stringValue();
  };
  return info("CFBundleShortVersionString") + "." + info("CFBundleVersion");
}

std::optional<std::vector<std::string>> AppMessageCondition::versionComponentsFromArgument(const Value& value) {
  const std::string* s = value.asString();
  if (!s) return std::nullopt;
  return split(*s, '.');
}

std::int64_t AppMessageCondition::majorVersionFromVersionComponent(const std::optional<std::vector<std::string>>& c) {
  return component(c, 0);
}

std::int64_t AppMessageCondition::minorVersionFromVersionComponent(const std::optional<std::vector<std::string>>& c) {
  return component(c, 1);
}

std::int64_t AppMessageCondition::buildNumberFromVersionComponent(const std::optional<std::vector<std::string>>& c) {
  return component(c, 2);
}

// The result is the application's version measured against the value. For example, "2.3.41"
// against "2.4" compares (2,3,41) with (2,4,0), first differs at the minor part and gives -1, so a
// "<" condition holds.
std::optional<int> AppMessageCondition::compareVersion(const Value& value) {
  const auto mine = versionComponentsFromArgument(Value(applicationVersion()));
  const auto theirs = versionComponentsFromArgument(value);
  // The application's own text always splits, so nullopt here comes only from a value that is not
  // text.
  if (!mine || !theirs) return std::nullopt;
  const std::int64_t a[] = {majorVersionFromVersionComponent(mine), minorVersionFromVersionComponent(mine),
                            buildNumberFromVersionComponent(mine)};
  const std::int64_t v[] = {majorVersionFromVersionComponent(theirs), minorVersionFromVersionComponent(theirs),
                            buildNumberFromVersionComponent(theirs)};
  for (int i = 0; i < 3; ++i)
    if (a[i] != v[i]) return a[i] < v[i] ? -1 : 1;
  return 0;
}

bool AppMessageCondition::versionIsLessThan(const Value& value) {
  auto c = compareVersion(value);
  return c && *c < 0;
}

bool AppMessageCondition::versionIsLessThanEqual(const Value& value) {
  auto c = compareVersion(value);
  return c && *c <= 0;
}

bool AppMessageCondition::versionIsEqual(const Value& value) {
  auto c = compareVersion(value);
  return c && *c == 0;
}

bool AppMessageCondition::versionIsGreaterThan(const Value& value) {
  auto c = compareVersion(value);
  return c && *c > 0;
}

bool AppMessageCondition::versionIsGreaterThanEqual(const Value& value) {
  auto c = compareVersion(value);
  return c && *c >= 0;
}

// ---- messages

AppMessage::AppMessage(const Value& dictionary)
    : headerText_(text(dictionary, "header")),
      messageText_(text(dictionary, "content")),
      alertButtonText_(text(dictionary, "confirmButtonText")),
      cancelButtonText_(text(dictionary, "cancelButtonText")),
      openUrlString_(text(dictionary, "URL")),
      allowDismiss_(dictionary["allow_dismiss"].intValue()),
      repeatCount_(dictionary["repeatCount"].intValue()),
      messagesDictionary_(dictionary) {
  // Without a numeric date the message keeps none. Its counter key then ends in "(null)", so every
  // such message shares one counter.
  if (const Value& created = dictionary["createddate"]; isNumeric(created))
    createdDate_ = platform::Date{created.doubleValue()};
  // When "checkingParameters" is not an array there are no conditions at all, and the message
  // applies everywhere.
  if (const platform::Array* conditions = dictionary["checkingParameters"].asArray())
    for (const Value& c : *conditions) conditionsArray_.emplace_back(c);
}

bool AppMessage::shouldShowMessage() const {
  // The check stops at the first false condition, and an empty list holds.
  for (const auto& condition : conditionsArray_)
    if (!condition.isTrue()) return false;
  return true;
}

std::string AppMessage::counterKey() const {
  // Messages with different creation dates get different keys, since the date's description text
  // follows the prefix.
  return std::string(kAppMessageCounterKeyPrefix) + (createdDate_ ? Value(*createdDate_).description() : "(null)");
}
