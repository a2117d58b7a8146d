/*
 * Keeps the process-wide token state split between two places: every read and write goes through
 * isSecretKey, which sends keys in kSecretKeys to the shared keychain and all others to the
 * standard user defaults. Token responses and resets run under one mutex that also raises a
 * generation counter. The counter lets the "IfGeneration" variants compare and write as a single
 * step. Plain setObject and setAccessTokenUsed write without that lock and leave the generation
 * alone.
 */
#include "Datastore/Store/RestStoreTokens.h"

#include <array>
#include <mutex>
#include <string_view>

#include "platform/crypto/Keychain.h"
#include "platform/foundation/UserDefaults.h"

using platform::Decimal;
using platform::Keychain;
using platform::UserDefaults;
using platform::Value;

namespace rest_token {

namespace {

// Only these members of a response are stored; kIsAccessTokenUsed and kCookie are absent, so a
// token response can never set them.
constexpr std::array<std::string_view, 9> kTokenResponseKeys = {
    kAccessToken, kTokenType, kExpiresIn, kRefreshToken, kScope, kIdToken, kKid, kMacKey, kMacAlgorithm};
// kCookie is secret but not a token response key, so it reaches the keychain only through
// setObject.
constexpr std::array<std::string_view, 5> kSecretKeys = {kAccessToken, kRefreshToken, kIdToken, kMacKey, kCookie};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& keys, const std::string& key) {
  // Exact, case-sensitive comparison of the whole key.
  for (std::string_view k : keys)
    if (k == key) return true;
  return false;
}

// The user defaults hold property-list values only: a decimal number from the JSON parser is
// kept as an integer when it is whole, else as a double.
Value propertyListValue(const Value& value) {
  if (auto decimal = value.asDecimal()) {
    // E.g. 3600 gives longLongValue 3600 and compares equal, so it is stored as the integer 3600;
    // 1.5 gives 1, which differs, so it is stored as the double 1.5.
    if (Decimal(decimal->longLongValue()) == *decimal) return Value(decimal->longLongValue());
    return Value(decimal->doubleValue());
  }
  return value;
}

void putObject(const Value& value, const std::string& key) {
  // A secret non-string value is stored as its description text, so stringForKey later returns
  // that text.
  if (isSecretKey(key)) {
    if (value.isNull()) Keychain::shared().remove(key);
    else Keychain::shared().set(key, value.isString() ? *value.asString() : value.description());
  } else {
    // No synchronize here; every public caller synchronises after its writes.
    UserDefaults::standardUserDefaults().setObject(propertyListValue(value), key);
  }
}

}  // namespace

namespace {

// Guards the generation together with the writes that change it, so that a check and its
// write are one step.
std::mutex& generationMutex() {
  // Allocated once and never deleted, so it is never destroyed while the process runs.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
// Read and written only while generationMutex is held.
std::uint64_t generation_ = 0;

// The caller must hold generationMutex; a null member removes its key.
void storeLocked(const platform::Dictionary& response) {
  for (const auto& [key, value] : response) {
    if (!isTokenResponseKey(key)) continue;
    // Collections have no place among the token keys.
    if (value.isArray() || value.isDictionary() || value.isSet() || value.isObject()) continue;
    putObject(value, key);
  }
  UserDefaults::standardUserDefaults().setBool(false, kIsAccessTokenUsed);
  UserDefaults::standardUserDefaults().synchronize();
  // Raised after all writes, so a waiting IfGeneration call sees the new value only once the new
  // token is in place.
  ++generation_;
}

void resetLocked() {
  // Only these three keys are dropped; id_token, mac_key, scope and the rest stay stored.
  putObject(Value(), kAccessToken);
  putObject(Value(), kTokenType);
  putObject(Value(), kRefreshToken);
  UserDefaults::standardUserDefaults().setBool(false, kIsAccessTokenUsed);
  UserDefaults::standardUserDefaults().synchronize();
  ++generation_;
}

}  // namespace

bool isTokenResponseKey(const std::string& key) { return contains(kTokenResponseKeys, key); }
bool isSecretKey(const std::string& key) { return contains(kSecretKeys, key); }

Value objectForKey(const std::string& key) {
  if (isSecretKey(key)) {
    auto value = Keychain::shared().get(key);
    // An absent keychain entry becomes a null Value.
    return value ? Value(*value) : Value();
  }
  return UserDefaults::standardUserDefaults().objectForKey(key);
}

std::optional<std::string> stringForKey(const std::string& key) {
  if (isSecretKey(key)) return Keychain::shared().get(key);
  return UserDefaults::standardUserDefaults().stringForKey(key);
}

void setObject(const Value& value, const std::string& key) {
  putObject(value, key);
  UserDefaults::standardUserDefaults().synchronize();
}

void removeObject(const std::string& key) { setObject(Value(), key); }

bool isAccessTokenUsed() { return UserDefaults::standardUserDefaults().boolForKey(kIsAccessTokenUsed); }

void setAccessTokenUsed(bool used) {
  UserDefaults::standardUserDefaults().setBool(used, kIsAccessTokenUsed);
  UserDefaults::standardUserDefaults().synchronize();
}

void storeTokenResponse(const platform::Dictionary& response) {
  std::lock_guard lock(generationMutex());
  storeLocked(response);
}

std::uint64_t loginGeneration() {
  std::lock_guard lock(generationMutex());
  return generation_;
}

bool storeTokenResponseIfGeneration(const platform::Dictionary& response, std::uint64_t generation) {
  std::lock_guard lock(generationMutex());
  // E.g. a refresh starts under generation 4, a reset moves it to 5, and the refresh's answer,
  // still carrying 4, is dropped.
  if (generation_ != generation) return false;
  storeLocked(response);
  return true;
}

void resetToken() {
  std::lock_guard lock(generationMutex());
  resetLocked();
}

bool resetTokenIfGeneration(std::uint64_t generation) {
  std::lock_guard lock(generationMutex());
  if (generation_ != generation) return false;
  resetLocked();
  return true;
}

}  // namespace rest_token
