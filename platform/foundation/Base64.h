#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace platform {

// Standard base64 (RFC 4648 alphabet "A-Z a-z 0-9 + /"), padded with "=" to a multiple of
// four characters. With lineLength > 0 a carriage return and line feed separate lines of
// that many characters (64 and 76 are the usual widths); no line break follows the last
// line. The empty input gives "".
std::string base64Encode(const void* bytes, std::size_t length, std::size_t lineLength = 0);
std::string base64Encode(const Data& bytes, std::size_t lineLength = 0);
std::string base64Encode(std::string_view text, std::size_t lineLength = 0);

// Decodes standard base64 text:
// - whitespace (space, tab, CR, LF, VT, FF) is skipped wherever it stands;
// - "=" is skipped wherever it stands (padding is optional);
// - any other character outside the alphabet (also every non-ASCII byte) gives nullopt;
// - every 4 characters give 3 bytes; a final group of 3 characters gives 2 bytes, of 2
//   characters 1 byte; a final lone character gives nullopt.
// "" (or only whitespace and "=") gives empty data.
std::optional<Data> base64Decode(std::string_view text);

}  // namespace platform
