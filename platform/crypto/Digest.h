#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace platform {

enum class DigestAlgorithm { MD5, SHA1, SHA256, SHA512 };

// 16, 20, 32 or 64.
std::size_t digestLength(DigestAlgorithm algorithm);

// The digest of the bytes (a string is digested as its UTF-8 bytes, NULs included).
Data digest(DigestAlgorithm algorithm, const void* bytes, std::size_t length);
Data digest(DigestAlgorithm algorithm, const Data& bytes);
Data digest(DigestAlgorithm algorithm, std::string_view text);

Data md5(const Data& bytes);
Data md5(std::string_view text);
Data sha1(const Data& bytes);
Data sha1(std::string_view text);
Data sha256(const Data& bytes);
Data sha256(std::string_view text);
Data sha512(const Data& bytes);
Data sha512(std::string_view text);

// Two hexadecimal digits per byte ("%02x", or "%02X" when upperCase).
std::string hexString(const Data& bytes, bool upperCase = false);

}  // namespace platform
