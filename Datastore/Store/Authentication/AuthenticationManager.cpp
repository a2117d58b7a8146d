/*
 * Picks the authentication manager for a store by the store's run-time type and gives the base
 * class empty operations. create tries RestStore first, then SQLiteStore, and returns nullptr when
 * neither cast matches. The base methods ignore their arguments and never call the callback.
 */
#include "Datastore/Store/Authentication/AuthenticationManager.h"

#include "Datastore/Store/Authentication/RestAuthenticationManager.h"
#include "Datastore/Store/RestStore.h"
#include "Datastore/Store/Authentication/SQLiteAuthenticationManager.h"
#include "Datastore/Store/SQLiteStore.h"

AuthenticationManager::AuthenticationManager(std::shared_ptr<Store> store, std::optional<std::string> schema)
    : store_(std::move(store)), schema_(std::move(schema)) {}

std::shared_ptr<AuthenticationManager> AuthenticationManager::create(const std::shared_ptr<Store>& store,
                                                                     std::optional<std::string> schema) {
  // dynamic_pointer_cast of a null store yields null, so no store at all falls through to nullptr,
  // like an unknown store type.
  if (std::dynamic_pointer_cast<RestStore>(store))
    return std::make_shared<RestAuthenticationManager>(store, std::move(schema));
  if (std::dynamic_pointer_cast<SQLiteStore>(store))
    return std::make_shared<SQLiteAuthenticationManager>(store, std::move(schema));
  return nullptr;
}

// Each of these bodies is empty and drops the callback unanswered, so only an override such as
// RestAuthenticationManager's produces a result.
void AuthenticationManager::registerWithUsername(const std::string&, const std::string&, const std::string&,
                                                 const std::string&, AuthenticationCallback) {}
void AuthenticationManager::loginWithUsername(const std::string&, const std::string&, const std::string&,
                                              const std::string&, AuthenticationCallback) {}
void AuthenticationManager::logoutWithUsername(const std::string&, const std::string&, AuthenticationCallback) {}
void AuthenticationManager::resetPasswordWithUsername(const std::string&, const std::string&,
                                                      const std::optional<std::string>&,
                                                      const std::optional<std::string>&, const std::string&,
                                                      AuthenticationCallback) {}
void AuthenticationManager::reAuthenticateWithRefreshToken(const std::optional<std::string>&, AuthenticationCallback) {}
