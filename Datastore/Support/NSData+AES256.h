#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace datastore {

// AES-256-CBC with PKCS#7 padding and an all-zero IV; the key is the string's UTF-8 bytes in a
// 32-byte zero-filled buffer. nullopt when the cipher fails. Keys come from the caller only.
std::optional<platform::Data> AES256EncryptWithKey(const platform::Data& bytes, const std::string& key);
std::optional<platform::Data> AES256DecryptWithKey(const platform::Data& bytes, const std::string& key);

}  // namespace datastore
