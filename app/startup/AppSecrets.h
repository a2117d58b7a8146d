#pragma once

// The credentials the login keeps for later queries live in the keychain stand-in under the
// names the rest of the app knows them by, never in the user defaults.

#include <optional>
#include <string>

// The password of the login form (kept only while "rememberPassword" is set).
inline constexpr char kPasswordSecretKey[] = "password";
// The password of the last successful login, sent again with the pay-slip query.
inline constexpr char kSecretPasswordKey[] = "secretPassword";

class AppSecrets {
 public:
  static std::optional<std::string> secretForKey(const std::string& key);
  // false when the keychain could not be written.
  static bool setSecret(const std::string& value, const std::string& key);
  static void removeSecret(const std::string& key);
};
