#pragma once

// The token state that the REST store and the authentication managers share. It belongs to no
// object: every store and manager of the process reads and writes it here, so a replaced store
// keeps the login. Secrets (the access, refresh and identity tokens, the MAC key, the session
// cookie) live in the keychain; the rest in the standard user defaults. Both keep the same key
// names.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace rest_token {

inline constexpr char kAccessToken[] = "access_token";
inline constexpr char kTokenType[] = "token_type";
inline constexpr char kExpiresIn[] = "expires_in";
inline constexpr char kRefreshToken[] = "refresh_token";
inline constexpr char kScope[] = "scope";
inline constexpr char kIdToken[] = "id_token";
inline constexpr char kKid[] = "kid";
inline constexpr char kMacKey[] = "mac_key";
inline constexpr char kMacAlgorithm[] = "mac_algorithm";
inline constexpr char kIsAccessTokenUsed[] = "is_access_token_used";
inline constexpr char kCookie[] = "cookie";

// Whether the key names one of the token members that a token response may store.
bool isTokenResponseKey(const std::string& key);
// Whether the key's value is kept in the keychain rather than in the user defaults.
bool isSecretKey(const std::string& key);

// The stored value as text (numbers in the defaults as their text); nullopt when absent.
std::optional<std::string> stringForKey(const std::string& key);
// The stored value (null when absent).
platform::Value objectForKey(const std::string& key);
// Stores the value (text for a secret key); null removes the key. The defaults are
// synchronised after every write.
void setObject(const platform::Value& value, const std::string& key);
void removeObject(const std::string& key);

bool isAccessTokenUsed();
void setAccessTokenUsed(bool used);

// Stores the members of a token response that are token keys (null removes), ignores any
// other member, then marks the access token unused. Starts a new login generation.
void storeTokenResponse(const platform::Dictionary& response);

// Every stored grant and every reset starts a new login generation (process-wide, like the
// token itself): a request signed under an older generation met a token that has since been
// replaced or dropped, so its refusal says nothing about the current one.
std::uint64_t loginGeneration();
// storeTokenResponse, but only while the generation is still `generation` (a refresh started
// under it); false, storing nothing, when the login was replaced or ended meanwhile.
bool storeTokenResponseIfGeneration(const platform::Dictionary& response, std::uint64_t generation);
// Removes "access_token", "token_type" and "refresh_token" and marks the access token unused
// (a new generation).
void resetToken();
// resetToken, but only while the generation is still `generation`; false when it changed.
bool resetTokenIfGeneration(std::uint64_t generation);

}  // namespace rest_token
