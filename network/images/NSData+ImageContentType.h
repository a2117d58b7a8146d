#pragma once

// Image content type of raw bytes, read from their first bytes.

#include <optional>
#include <string>

#include "platform/foundation/Value.h"

// "image/jpeg", "image/png", "image/gif", "image/tiff" or "image/webp"; nullopt for empty data
// and anything else.
std::optional<std::string> img_contentTypeForImageData(const platform::Data& data);

// Older name of the same function.
std::optional<std::string> contentTypeForImageData(const platform::Data& data);
