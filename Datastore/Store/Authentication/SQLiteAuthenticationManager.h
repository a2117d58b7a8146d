#pragma once

// The authentication manager of a SQLiteStore: user accounts as records of the model class the
// schema names, with salted, iterated password digests (Crypto). Each operation needs its
// callback; errors of the store are reported by their localized description.

#include <memory>
#include <optional>
#include <string>

#include "Datastore/Store/Authentication/AuthenticationManager.h"

class SQLiteStore;

// Digest settings of stored passwords.
inline constexpr std::int64_t kPasswordHashIterations = 5000;
inline constexpr std::int32_t kPasswordHashAlgorithm = 1;  // SHA-256

class SQLiteAuthenticationManager : public AuthenticationManager {
 public:
  SQLiteAuthenticationManager(std::shared_ptr<Store> store, std::optional<std::string> schema);

  // Creates a record with the user name and the digest of the password under a new salt:
  // (YES, the created element) or (NO, the store's message).
  void registerWithUsername(const std::string& username, const std::string& usernameField, const std::string& password,
                            const std::string& passwordField, AuthenticationCallback callback) override;
  // (YES, the user's element) when exactly one user has that name and the password's digest
  // matches; (NO, null) otherwise; (NO, the store's message) when the query fails.
  void loginWithUsername(const std::string& username, const std::string& usernameField, const std::string& password,
                         const std::string& passwordField, AuthenticationCallback callback) override;
  // Looks the user up and changes nothing.
  void logoutWithUsername(const std::string& username, const std::string& usernameField,
                          AuthenticationCallback callback) override;
  // Logs in with the existing password, then stores the digest of the new one.
  void resetPasswordWithUsername(const std::string& username, const std::string& usernameField,
                                 const std::optional<std::string>& existingPassword,
                                 const std::optional<std::string>& newPassword, const std::string& passwordField,
                                 AuthenticationCallback callback) override;
  // Local accounts have no tokens: does nothing.
  void reAuthenticateWithRefreshToken(const std::optional<std::string>& refreshToken,
                                      AuthenticationCallback callback) override;

 private:
  std::shared_ptr<SQLiteStore> sqliteStore() const;
};
