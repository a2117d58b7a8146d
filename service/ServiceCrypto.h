#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace service {

// Stored password form: "pbkdf2-sha256$<iterations>$<base64 salt>$<base64 hash>".
std::string hashPassword(std::string_view password, int iterations = 20000);
// Constant-time check of a password against a stored form; false for malformed forms.
bool verifyPassword(std::string_view password, std::string_view stored);

// Comparison whose time does not depend on where the texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

// URL-safe base64 without padding.
std::string base64UrlEncode(const platform::Data& bytes);
std::string base64UrlEncode(std::string_view text);

// A fresh secret of n random bytes as URL-safe base64 (tokens, MAC keys).
std::string randomToken(std::size_t bytes = 32);

// SHA-256 of the text, lower-case hex: tokens are stored by digest only.
std::string tokenDigest(std::string_view token);

// HMAC of `message` under `key`, with SHA-256 or else SHA-1: what platform::hmacSha256 and
// hmacSha1 answer. Each thread keeps the keyed state of the last few dozen keys, so a signed
// request costs the hashing of its own text only.
platform::Data requestMac(bool sha256, std::string_view key, std::string_view message);
// The same into `out` (at least kMaxRequestMacLength bytes); answers the length written.
inline constexpr std::size_t kMaxRequestMacLength = 32;
std::size_t requestMac(bool sha256, std::string_view key, std::string_view message, unsigned char* out);

// Compact JSON Web Token signed with HMAC-SHA-256 ({"alg":"HS256","typ":"JWT"}).
std::string makeJwtHS256(std::string_view payloadJson, std::string_view secret);

}  // namespace service
