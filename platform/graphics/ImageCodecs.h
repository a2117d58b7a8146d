#pragma once

// Format codecs behind ImageSource and the image encoders. Internal to platform/graphics.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/graphics/CGImage.h"

namespace platform::codec {

using Bytes = std::vector<std::uint8_t>;

enum class Format { Unknown, PNG, JPEG, GIF, WebP };

// By signature; Unknown when the bytes are too few to tell.
Format sniff(const Bytes& data);

// What the first bytes of a file say. `known` once the dimensions have arrived.
struct Header {
  bool known = false;
  std::size_t width = 0;
  std::size_t height = 0;
  bool hasAlpha = false;
  std::optional<int> orientation;  // the file's orientation value (1...8), when stored
  bool animated = false;           // WebP animation flag
};

// A still decode. `final` says no more data will come: then anything short of a complete image
// fails. Otherwise what has arrived is decoded and the rest of the bitmap left transparent;
// nullptr until something can be shown.
Header pngHeader(const Bytes& data);
std::shared_ptr<CGImage> decodePNG(const Bytes& data, bool final);

Header jpegHeader(const Bytes& data);
std::shared_ptr<CGImage> decodeJPEG(const Bytes& data, bool final);

Header webpHeader(const Bytes& data);
std::shared_ptr<CGImage> decodeWebP(const Bytes& data, bool final);

// Animated formats: full-canvas frames in order, each with the delay the file states.
struct Frame {
  std::shared_ptr<CGImage> image;
  std::optional<double> delay;  // seconds as stored (no minimum applied)
};
struct Animation {
  Header header;
  std::vector<Frame> frames;
  bool complete = false;  // the whole file was read without error
  bool invalid = false;   // the data is not a readable file of the format
};
Animation decodeGIF(const Bytes& data, bool final);
Animation decodeAnimatedWebP(const Bytes& data, bool final);

std::optional<Bytes> encodePNG(const CGImage& image);
// quality in 0...1; a non-up orientation is written as an orientation tag (exifOrientation 1...8).
std::optional<Bytes> encodeJPEG(const CGImage& image, double quality, int exifOrientation);

}  // namespace platform::codec
