#pragma once

#include <cstddef>
#include <string_view>

#include "platform/crypto/Digest.h"
#include "platform/foundation/Value.h"

namespace platform {

// HMAC of the message under the key (RFC 2104); any key length, the empty key included.
// Strings are taken as their UTF-8 bytes.
Data hmac(DigestAlgorithm algorithm, const void* key, std::size_t keyLength, const void* message,
          std::size_t messageLength);
Data hmac(DigestAlgorithm algorithm, const Data& key, const Data& message);
Data hmac(DigestAlgorithm algorithm, std::string_view key, std::string_view message);

Data hmacSha1(const Data& key, const Data& message);
Data hmacSha1(std::string_view key, std::string_view message);
Data hmacSha256(const Data& key, const Data& message);
Data hmacSha256(std::string_view key, std::string_view message);

}  // namespace platform
