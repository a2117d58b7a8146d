/*
 * Base64 helpers that delegate straight to the platform codec.
 */
#include "Datastore/Support/NSData+Additions.h"

#include "platform/crypto/Base64.h"

namespace datastore {

std::string base64Encoding(const platform::Data& bytes) { return platform::base64Encode(bytes); }

// A failed decode comes back as nullopt, so callers must check it before using the data.
std::optional<platform::Data> dataWithBase64EncodedString(std::string_view text) {
  return platform::base64Decode(text);
}

}  // namespace datastore
