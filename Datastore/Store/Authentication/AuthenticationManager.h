#pragma once

// Signs a user in and out against a store. Made on a RestStore it is a
// RestAuthenticationManager (OAuth-style tokens from the service's token endpoint, kept where
// the REST store signs with them); made on a SQLiteStore it is a SQLiteAuthenticationManager
// (accounts in a local table). Managers are made per operation and hold no state between
// operations.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

class Store;

// A success flag and one object: the raw token-response body (data) for a granted token, an
// element for requests that go through a store, null for revocation, a message string or an
// error (platform::toValue) on failure.
using AuthenticationCallback = std::function<void(bool success, const platform::Value& object)>;

class AuthenticationManager : public std::enable_shared_from_this<AuthenticationManager> {
 public:
  // The member of the cluster for the store: a RestAuthenticationManager for a RestStore, a
  // SQLiteAuthenticationManager for a SQLiteStore, nullptr for any other store or none.
  static std::shared_ptr<AuthenticationManager> create(const std::shared_ptr<Store>& store,
                                                       std::optional<std::string> schema);

  virtual ~AuthenticationManager() = default;
  AuthenticationManager(const AuthenticationManager&) = delete;
  AuthenticationManager& operator=(const AuthenticationManager&) = delete;

  const std::shared_ptr<Store>& store() const { return store_; }
  // The schema (resource or model class) of the user records; may be absent for token
  // operations.
  const std::optional<std::string>& schema() const { return schema_; }

  // Each does nothing here.
  virtual void registerWithUsername(const std::string& username, const std::string& usernameField,
                                    const std::string& password, const std::string& passwordField,
                                    AuthenticationCallback callback);
  virtual void loginWithUsername(const std::string& username, const std::string& usernameField,
                                 const std::string& password, const std::string& passwordField,
                                 AuthenticationCallback callback);
  virtual void logoutWithUsername(const std::string& username, const std::string& usernameField,
                                  AuthenticationCallback callback);
  virtual void resetPasswordWithUsername(const std::string& username, const std::string& usernameField,
                                         const std::optional<std::string>& existingPassword,
                                         const std::optional<std::string>& newPassword,
                                         const std::string& passwordField, AuthenticationCallback callback);
  virtual void reAuthenticateWithRefreshToken(const std::optional<std::string>& refreshToken,
                                              AuthenticationCallback callback);

 protected:
  AuthenticationManager(std::shared_ptr<Store> store, std::optional<std::string> schema);

  template <typename T>
  std::shared_ptr<T> sharedSelf() {
    return std::static_pointer_cast<T>(shared_from_this());
  }

 private:
  std::shared_ptr<Store> store_;
  std::optional<std::string> schema_;
};
