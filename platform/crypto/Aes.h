#pragma once

#include <optional>
#include <string_view>

#include "platform/foundation/Value.h"

namespace platform {

// AES-256 in CBC mode with PKCS#7 padding.
//
// The key is made the way the application's callers have always made it: a 32-byte buffer of
// zeros into which the given key bytes are copied, so a shorter key is padded with zero bytes
// and a longer one is cut after 32 bytes. A string key is taken as its UTF-8 bytes.
// The initialisation vector is 16 bytes; nullptr means all zeros.
//
// nullopt when the cipher fails: an IV that is not 16 bytes, and on decryption a length that
// is not a positive multiple of 16 or padding that does not check out (typically a wrong key).
std::optional<Data> aes256CbcEncrypt(const Data& plain, const Data& key, const Data* iv = nullptr);
std::optional<Data> aes256CbcEncrypt(const Data& plain, std::string_view key, const Data* iv = nullptr);
std::optional<Data> aes256CbcDecrypt(const Data& cipher, const Data& key, const Data* iv = nullptr);
std::optional<Data> aes256CbcDecrypt(const Data& cipher, std::string_view key, const Data* iv = nullptr);

}  // namespace platform
