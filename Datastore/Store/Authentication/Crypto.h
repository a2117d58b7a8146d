#pragma once

// Salts and iterated digests for stored passwords.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

// Digest algorithm numbers.
enum CryptoAlgorithm : std::int32_t {
  kCryptoAlgorithmSHA1 = 0,
  kCryptoAlgorithmSHA256 = 1,
  kCryptoAlgorithmSHA512 = 2,
  kCryptoAlgorithmMD5 = 3,
};

class Crypto {
 public:
  // 16 bytes of the system's secure random generator as 32 lower-case hexadecimal characters;
  // nullopt when the generator fails.
  static std::optional<std::string> randomSalt();
  // The salt followed by the lower-case hexadecimal digest of the salt's first 32 characters and
  // the password, digested again iterations - 1 times. nullopt for fewer than 1 iteration, an
  // unknown algorithm or a salt shorter than 32 characters.
  static std::optional<std::string> hashPassword(std::string_view password, std::string_view salt,
                                                 std::int64_t iterations, std::int32_t algorithm);
  // The salt bytes followed by the digest of salt and message, digested again iterations - 1
  // times; nullopt for fewer than 1 iteration or an unknown algorithm.
  static std::optional<platform::Data> digestWithMessage(const platform::Data& message, const platform::Data& salt,
                                                         std::int64_t iterations, std::int32_t algorithm);
  // Whether two texts are equal, in a time that does not depend on where they differ.
  static bool constantTimeEquals(std::string_view a, std::string_view b);
};
