#pragma once

// The authentication manager of a RestStore: token grants at the service's token endpoint
// (password, refresh token, client credentials), revocation, logout and the password requests.
// A grant stores the token keys of the answer where the store signs with them.

#include <memory>
#include <cstdint>
#include <optional>
#include <string>

#include "Datastore/Store/Authentication/AuthenticationManager.h"

class RestStore;

// Settings naming the fallback OAuth client used when a store has none: bundle information
// keys, overridden by the environment variables. (The app's own client is a separate setting.)
inline constexpr char kOAuthClientIdInfoKey[] = "Default OAuth client id";
inline constexpr char kOAuthClientSecretInfoKey[] = "Default OAuth client secret";
inline constexpr char kOAuthClientIdEnvironment[] = "TOLLIVANCE_DEFAULT_OAUTH_CLIENT_ID";
inline constexpr char kOAuthClientSecretEnvironment[] = "TOLLIVANCE_DEFAULT_OAUTH_CLIENT_SECRET";

// Failure messages handed to callbacks.
inline constexpr char kAuthNoInternetMessage[] = "No internet connection";
inline constexpr char kAuthNotDataMessage[] = "Response Object is not NSData";
inline constexpr char kAuthParseErrorMessage[] = "Parse OAuth response error";
inline constexpr char kAuthLoginChangedMessage[] = "The login changed while the token was refreshed";
inline constexpr char kAuthNilRefreshTokenMessage[] = "Refresh Token cannot be nil";
inline constexpr char kAuthNotImplementedMessage[] = "This operation is not yet implemented";

class RestAuthenticationManager : public AuthenticationManager {
 public:
  RestAuthenticationManager(std::shared_ptr<Store> store, std::optional<std::string> schema);

  // The client used when the store names none, from the settings ("" when unset).
  static std::string builtInClientId();
  static std::string builtInClientSecret();

  // Password grant.
  void loginWithUsername(const std::string& username, const std::string& usernameField, const std::string& password,
                         const std::string& passwordField, AuthenticationCallback callback) override;
  // Password grant, or refresh-token grant when a refresh token is given.
  void loginWithUsername(const std::string& username, const std::string& usernameField, const std::string& password,
                         const std::string& passwordField, const std::optional<std::string>& refreshToken,
                         AuthenticationCallback callback);
  // A missing refresh token calls back (NO, "Refresh Token cannot be nil") and sends nothing.
  void reAuthenticateWithRefreshToken(const std::optional<std::string>& refreshToken,
                                      AuthenticationCallback callback) override;
  void requestClientCredentialsGrantTypeTokenWithCallback(AuthenticationCallback callback);
  // Posts a grant form to the token endpoint and stores the token keys of the answer.
  void requestTokenWithParams(const platform::Dictionary& parameters, AuthenticationCallback callback);
  // Revokes the stored access token and forgets it; the callback may be empty.
  void revokeToken(AuthenticationCallback callback);
  // Ends the server-side login with the stored session cookie and forgets the cookie.
  void logoutWithUsername(const std::string& username, const std::string& usernameField,
                          AuthenticationCallback callback) override;
  void forgetPasswordWithUsername(const std::string& username, const std::string& usernameField,
                                  AuthenticationCallback callback);
  void resetPasswordWithUsername(const std::string& username, const std::string& usernameField,
                                 const std::optional<std::string>& existingPassword,
                                 const std::optional<std::string>& newPassword, const std::string& passwordField,
                                 AuthenticationCallback callback) override;
  // Not offered: calls back (NO, "This operation is not yet implemented").
  void registerWithUsername(const std::string& username, const std::string& usernameField, const std::string& password,
                            const std::string& passwordField, AuthenticationCallback callback) override;

  bool hasConnection() const;

  // When set, a granted token is stored only while the login generation is still this one
  // (a refresh started for it); a login that was replaced or ended meanwhile keeps its state
  // and the grant calls back NO with kAuthLoginChangedMessage.
  void setRequiredLoginGeneration(std::optional<std::uint64_t> generation) { requiredGeneration_ = generation; }

  // The URL a form goes to: the base itself when its text contains the step, else the base
  // with the step appended as further path components.
  static std::string endpointPath(const std::string& absoluteURL, const std::string& step);
  // "scheme://host" and ":port" when the URL names one.
  static std::string audienceForURL(const std::string& absoluteURL);

 private:
  std::shared_ptr<RestStore> restStore() const;

  std::optional<std::uint64_t> requiredGeneration_;
};
