#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

// Byte-buffer utilities of the persistence framework.
namespace datastore {

// Standard base64 without line breaks; "" for no bytes.
std::string base64Encoding(const platform::Data& bytes);
// Whitespace and "=" are skipped wherever they stand; any other character outside the
// alphabet, a lone last character or non-ASCII text gives nullopt; "" gives empty data.
std::optional<platform::Data> dataWithBase64EncodedString(std::string_view text);

}  // namespace datastore
