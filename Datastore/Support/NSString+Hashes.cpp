/*
 * Each function hashes the text's bytes with the named digest and hex-encodes the result; sha256,
 * for example, yields 64 characters.
 */
#include "Datastore/Support/NSString+Hashes.h"

#include "platform/crypto/Digest.h"

namespace datastore {

std::string md5(std::string_view text) { return platform::hexString(platform::md5(text)); }
std::string sha1(std::string_view text) { return platform::hexString(platform::sha1(text)); }
std::string sha256(std::string_view text) { return platform::hexString(platform::sha256(text)); }
std::string sha512(std::string_view text) { return platform::hexString(platform::sha512(text)); }

}  // namespace datastore
