#pragma once

#include <string>
#include <string_view>

namespace datastore {

// Digests of the UTF-8 bytes in lower-case hexadecimal.
std::string md5(std::string_view text);
std::string sha1(std::string_view text);
std::string sha256(std::string_view text);
std::string sha512(std::string_view text);

}  // namespace datastore
