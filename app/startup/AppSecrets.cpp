/*
 * Reads, writes and removes named secrets through the shared platform keychain; setSecret takes
 * the value first but hands the keychain the key first.
 */
#include "app/startup/AppSecrets.h"

#include "platform/crypto/Keychain.h"

std::optional<std::string> AppSecrets::secretForKey(const std::string& key) {
  return platform::Keychain::shared().get(key);
}

bool AppSecrets::setSecret(const std::string& value, const std::string& key) {
  return platform::Keychain::shared().set(key, value);
}

void AppSecrets::removeSecret(const std::string& key) { platform::Keychain::shared().remove(key); }
