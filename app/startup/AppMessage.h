#pragma once

// A start-up message of the configuration document ("messages") and its conditions on the
// platform and the application version.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/Value.h"

// Prefix of the user default that counts how often a message was shown; the message's
// creation date in the platform's date text follows.
inline constexpr char kAppMessageCounterKeyPrefix[] = "app-upgrade-message-";
// The platform name the "platform" condition compares with.
inline constexpr char kAppMessagePlatformName[] = "ios";

// One condition: "paramName" ("platform" or "version"), "condition" ("<", "<=", "=", ">", ">=")
// and "paramValue".
class AppMessageCondition {
 public:
  explicit AppMessageCondition(const platform::Value& dictionary);

  const std::optional<std::string>& paramName() const { return paramName_; }
  const std::optional<std::string>& operatorStr() const { return operatorStr_; }
  const platform::Value& value() const { return value_; }

  // The comparison the operator names; an unknown operator (or none) is false.
  bool isTrue() const;

  // By parameter name: "platform" or "version"; any other name is false.
  static bool paramsIsLessThan(const std::optional<std::string>& name, const platform::Value& value);
  static bool paramsIsLessThanEqual(const std::optional<std::string>& name, const platform::Value& value);
  static bool paramsIsEqual(const std::optional<std::string>& name, const platform::Value& value);
  static bool paramsIsGreaterThan(const std::optional<std::string>& name, const platform::Value& value);
  static bool paramsIsGreaterThanEqual(const std::optional<std::string>& name, const platform::Value& value);

  // The platform only ever equals "ios" (exact case); it is never less or greater.
  static bool platformIsEqual(const platform::Value& value);
  // The application version ("<short version>.<build>") against the value, by the first three
  // dotted components as integers; false when the value is not text.
  static bool versionIsLessThan(const platform::Value& value);
  static bool versionIsLessThanEqual(const platform::Value& value);
  static bool versionIsEqual(const platform::Value& value);
  static bool versionIsGreaterThan(const platform::Value& value);
  static bool versionIsGreaterThanEqual(const platform::Value& value);

  // The value split at "."; nullopt when it is not text.
  static std::optional<std::vector<std::string>> versionComponentsFromArgument(const platform::Value& value);
  // The integer value of component 0, 1 or 2; 0 when there is no such component.
  static std::int64_t majorVersionFromVersionComponent(const std::optional<std::vector<std::string>>& components);
  static std::int64_t minorVersionFromVersionComponent(const std::optional<std::vector<std::string>>& components);
  static std::int64_t buildNumberFromVersionComponent(const std::optional<std::vector<std::string>>& components);
  // "<CFBundleShortVersionString>.<CFBundleVersion>" of the main bundle.
  static std::string applicationVersion();

 private:
  // -1, 0 or 1 for the application version against the value; nullopt when not comparable.
  static std::optional<int> compareVersion(const platform::Value& value);

  std::optional<std::string> paramName_;
  std::optional<std::string> operatorStr_;
  platform::Value value_;
};

class AppMessage {
 public:
  explicit AppMessage(const platform::Value& dictionary);

  // "createddate" (seconds since 1970): the message's identity for its counter and sort key.
  const std::optional<platform::Date>& createdDate() const { return createdDate_; }
  const std::optional<std::string>& headerText() const { return headerText_; }
  const std::optional<std::string>& messageText() const { return messageText_; }
  const std::optional<std::string>& alertButtonText() const { return alertButtonText_; }
  const std::optional<std::string>& cancelButtonText() const { return cancelButtonText_; }
  const std::optional<std::string>& openUrlString() const { return openUrlString_; }
  // 1: a dismiss button; 0: only the confirm button; anything else: not shown.
  std::int32_t allowDismiss() const { return allowDismiss_; }
  // How often it may be shown: -1 never, other negative values every time, missing 0.
  std::int32_t repeatCount() const { return repeatCount_; }
  const std::vector<AppMessageCondition>& conditionsArray() const { return conditionsArray_; }
  const platform::Value& messagesDictionary() const { return messagesDictionary_; }

  // Every condition holds (evaluated in order up to the first false one).
  bool shouldShowMessage() const;
  // The user default counting the message's showings: the prefix and the creation date's text.
  std::string counterKey() const;

 private:
  std::optional<platform::Date> createdDate_;
  std::optional<std::string> headerText_;
  std::optional<std::string> messageText_;
  std::optional<std::string> alertButtonText_;
  std::optional<std::string> cancelButtonText_;
  std::optional<std::string> openUrlString_;
  std::int32_t allowDismiss_ = 0;
  std::int32_t repeatCount_ = 0;
  std::vector<AppMessageCondition> conditionsArray_;
  platform::Value messagesDictionary_;
};
