/*
 * Draws the placeholder PNGs the content points at. imageForPath maps a folder and file name to a
 * numeric seed, and drawPicture turns that seed into two colours and a gradient. The image is
 * encoded as unfiltered RGB rows deflated with zlib and wrapped in IHDR, IDAT and IEND chunks,
 * each carrying its length and CRC-32. The same path therefore always yields the same bytes.
 */
#include "service/ServiceImages.h"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace service {

namespace {

constexpr unsigned kWidth = 320;
constexpr unsigned kHeight = 200;
constexpr unsigned kMaxNumber = 100000;

void put32(std::string& out, std::uint32_t v) {
  out += static_cast<char>((v >> 24) & 0xFF);
  out += static_cast<char>((v >> 16) & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  put32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// "12" -> 12; nullopt for anything but 1 to 6 digits.
std::optional<unsigned> number(const std::string& text) {
  // Six digits at most keeps the accumulation within unsigned range before the 100000 cap is
  // checked.
  if (text.empty() || text.size() > 6) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > kMaxNumber) return std::nullopt;
  return value;
}

}  // namespace

std::string drawPicture(unsigned width, unsigned height, unsigned seed) {
  // Two colours from the seed; a diagonal gradient between them with soft horizontal bands.
  const std::array<std::uint8_t, 3> a = {static_cast<std::uint8_t>(60 + (seed * 67) % 160),
                                         static_cast<std::uint8_t>(60 + (seed * 131) % 160),
                                         static_cast<std::uint8_t>(60 + (seed * 197) % 160)};
  const std::array<std::uint8_t, 3> b = {static_cast<std::uint8_t>(255 - a[1] / 2),
                                         static_cast<std::uint8_t>(255 - a[2] / 2),
                                         static_cast<std::uint8_t>(255 - a[0] / 2)};
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (1 + width * 3));
  for (unsigned y = 0; y < height; ++y) {
    raw += '\0';  // filter: none
    // Rows alternate in 25-pixel bands, shifted by the seed, and the bands are darkened to 92%.
    const bool band = ((y + seed * 7) / 25) % 2 == 0;
    for (unsigned x = 0; x < width; ++x) {
      // t runs from 0 at the top-left to just under 1 at the bottom-right, blending a into b
      // diagonally.
      const double t = (static_cast<double>(x) / width + static_cast<double>(y) / height) / 2.0;
      for (int c = 0; c < 3; ++c) {
        double v = a[c] + (b[c] - a[c]) * t;
        if (band) v *= 0.92;
        raw += static_cast<char>(static_cast<std::uint8_t>(v));
      }
    }
  }
  uLongf size = compressBound(raw.size());
  std::string compressed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                raw.size(), Z_DEFAULT_COMPRESSION) != Z_OK)
    throw std::runtime_error("picture compression failed");
  compressed.resize(size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put32(header, width);
  put32(header, height);
  header += static_cast<char>(8);  // bit depth
  header += static_cast<char>(2);  // colour type: RGB
  header += std::string(3, '\0');  // compression, filter, interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", compressed);
  chunk(png, "IEND", "");
  return png;
}

std::optional<std::string> imageForPath(const std::vector<std::string>& steps) {
  if (steps.size() != 2) return std::nullopt;
  const std::string& folder = steps[0];
  unsigned base = 0;
  if (folder == "articles") base = 0;
  else if (folder == "channels") base = 1000;
  else if (folder == "samples") base = 2000;
  else return std::nullopt;
  const std::string& file = steps[1];
  if (file.size() < 5 || file.compare(file.size() - 4, 4, ".png") != 0) return std::nullopt;
  std::string stem = file.substr(0, file.size() - 4);
  unsigned part = 0;
  // Only article files may carry a "-<k>" suffix. For example, "articles/12-3.png" gives seed
  // 12*10+3 = 123, and "channels/5.png" gives 1000+50 = 1050. A dash in any other folder leaves
  // the stem non-numeric, so the result is nullopt.
  if (std::size_t dash = stem.find('-'); dash != std::string::npos && folder == "articles") {
    auto k = number(stem.substr(dash + 1));
    if (!k) return std::nullopt;
    part = *k;
    stem = stem.substr(0, dash);
  }
  auto n = number(stem);
  if (!n) return std::nullopt;
  return drawPicture(kWidth, kHeight, base + *n * 10 + part);
}

}  // namespace service
