/*
 * Makes random salts and iterated, salted digests from the platform's secure random source and
 * digest functions, and compares texts without stopping early. Both hashing functions digest once,
 * then hand the result to iterate for the remaining rounds. Each puts the salt in front of its
 * result so it can be read back.
 */
#include "Datastore/Store/Authentication/Crypto.h"

#include "platform/crypto/Digest.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/foundation/Strings.h"

using platform::Data;
using platform::DigestAlgorithm;

namespace {

constexpr std::size_t kSaltBytes = 16;
// Hex text of kSaltBytes, at two characters per byte, so a salt from randomSalt is exactly the
// length hashPassword requires.
constexpr std::size_t kSaltCharacters = 32;

std::optional<DigestAlgorithm> digestAlgorithm(std::int32_t algorithm) {
  switch (algorithm) {
    case kCryptoAlgorithmSHA1: return DigestAlgorithm::SHA1;
    case kCryptoAlgorithmSHA256: return DigestAlgorithm::SHA256;
    case kCryptoAlgorithmSHA512: return DigestAlgorithm::SHA512;
    case kCryptoAlgorithmMD5: return DigestAlgorithm::MD5;
    default: return std::nullopt;
  }
}

Data iterate(DigestAlgorithm algorithm, Data digest, std::int64_t iterations) {
  // The caller has already done the first round, so only iterations - 1 more run: 1 returns the
  // input unchanged, and 3 digests it twice more.
  for (std::int64_t i = 1; i < iterations; ++i) digest = platform::digest(algorithm, digest);
  return digest;
}

}  // namespace

std::optional<std::string> Crypto::randomSalt() {
  Data bytes;
  if (!platform::secureRandomBytes(kSaltBytes, bytes)) return std::nullopt;
  return platform::hexString(bytes);
}

std::optional<std::string> Crypto::hashPassword(std::string_view password, std::string_view salt,
                                                std::int64_t iterations, std::int32_t algorithm) {
  auto digest = digestAlgorithm(algorithm);
  if (iterations < 1 || !digest) return std::nullopt;
  // Length counts UTF-16 units. With a 32-character salt and SHA-256, the result is 32 + 64 = 96
  // characters.
  if (platform::utf16Length(salt) < kSaltCharacters) return std::nullopt;
  std::string message = platform::substringWithRange(salt, platform::Range{0, kSaltCharacters});
  message.append(password);
  Data result = iterate(*digest, platform::digest(*digest, message), iterations);
  return std::string(salt) + platform::hexString(result);
}

std::optional<Data> Crypto::digestWithMessage(const Data& message, const Data& salt, std::int64_t iterations,
                                              std::int32_t algorithm) {
  auto digest = digestAlgorithm(algorithm);
  if (iterations < 1 || !digest) return std::nullopt;
  // Salt bytes come before the message in the first digest.
  Data input = salt;
  input.insert(input.end(), message.begin(), message.end());
  Data result = iterate(*digest, platform::digest(*digest, input), iterations);
  Data output = salt;
  output.insert(output.end(), result.begin(), result.end());
  return output;
}

bool Crypto::constantTimeEquals(std::string_view a, std::string_view b) {
  // Every byte of the longer text is visited whatever the contents.
  std::size_t length = a.size() > b.size() ? a.size() : b.size();
  // A length mismatch starts as unequal. The shorter text is padded with zero bytes and could
  // otherwise match, as "ab" against "ab\0".
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < length; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned char>(x ^ y);
  }
  return difference == 0;
}
