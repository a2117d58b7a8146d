#pragma once

// The desktop's Secret Service (org.freedesktop.secrets) through libsecret, as the keychain uses
// it: items of one schema whose attributes are "service", "account" and "store". Calls block
// on the session bus; errors come back as text (never holding a secret).

#include <map>
#include <optional>
#include <string>

namespace platform::secret_service {

// nullopt when a Secret Service answers on the session bus; else why not.
std::optional<std::string> unreachableReason();

// Every item of the service and store, account -> secret (unlocking the collection if needed).
bool loadAll(const std::string& service, const std::string& store, std::map<std::string, std::string>& items,
             std::string& error);
// Stores (or replaces) one item in the default collection.
bool storeItem(const std::string& service, const std::string& store, const std::string& account,
               const std::string& secret, std::string& error);
// Removes the account's item, or with no account every item of the store. Nothing to remove is
// no error.
bool clearItems(const std::string& service, const std::string& store, const std::string* account, std::string& error);

}  // namespace platform::secret_service
