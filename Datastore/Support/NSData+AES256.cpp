/*
 * Thin wrappers that pass bytes and a string key to the platform AES-256-CBC routines.
 */
#include "Datastore/Support/NSData+AES256.h"

#include "platform/crypto/Aes.h"

namespace datastore {

std::optional<platform::Data> AES256EncryptWithKey(const platform::Data& bytes, const std::string& key) {
  // The key goes in as a view of the string; a nullopt from the cipher comes back unchanged.
  return platform::aes256CbcEncrypt(bytes, std::string_view(key));
}

std::optional<platform::Data> AES256DecryptWithKey(const platform::Data& bytes, const std::string& key) {
  return platform::aes256CbcDecrypt(bytes, std::string_view(key));
}

}  // namespace datastore
