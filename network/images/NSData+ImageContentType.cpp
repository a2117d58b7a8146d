/*
 * Guesses an image's MIME type from its leading bytes: a single first byte selects JPEG, PNG, GIF
 * or TIFF, while a first byte of 0x52 also needs the RIFF and WEBP tags, and the unprefixed name
 * simply forwards.
 */
#include "network/images/NSData+ImageContentType.h"

#include <cstring>

std::optional<std::string> img_contentTypeForImageData(const platform::Data& data) {
  if (data.empty()) return std::nullopt;
  switch (data[0]) {
    case 0xFF: return "image/jpeg";
    case 0x89: return "image/png";
    case 0x47: return "image/gif";
    case 0x49:
    case 0x4D: return "image/tiff";
    case 0x52:
      // RIFF....WEBP: the container tag sits in bytes 8 to 11.
      if (data.size() >= 12 && std::memcmp(data.data(), "RIFF", 4) == 0 && std::memcmp(data.data() + 8, "WEBP", 4) == 0)
        return "image/webp";
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<std::string> contentTypeForImageData(const platform::Data& data) {
  return img_contentTypeForImageData(data);
}
