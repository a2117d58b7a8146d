// PNG through libpng's progressive reader, so that data still arriving decodes as far as it goes.
#include <png.h>

#include <cairo.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include "platform/graphics/ImageCodecs.h"

namespace platform::codec {

namespace {

const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

constexpr std::size_t kMaxBitmapBytesPerDataByte = 1032 * 32;

struct PngRead {
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t stride = 0;
  bool hasAlpha = false;
  int passes = 1;
  bool infoDone = false;
  bool ended = false;
  std::size_t rowsSeen = 0;      // rows delivered in any pass
  std::size_t lastPassRows = 0;  // rows delivered in the last pass
  PixelBuffer pixels;            // host-order ARGB32 words, straight colour until finished
  std::vector<bool> touched;     // rows written at least once
};

void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void onWarning(png_structp, png_const_charp) {}

void onInfo(png_structp png, png_infop info) {
  auto* st = static_cast<PngRead*>(png_get_progressive_ptr(png));
  png_uint_32 w = 0, h = 0;
  int depth = 0, color = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &color, &interlace, nullptr, nullptr);
  if (!bitmapSizeAcceptable(w, h)) png_error(png, "image too large");
  bool alpha = (color & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  png_set_expand(png);
  png_set_strip_16(png);
  if ((color & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
    // Rows arrive as the bitmap's words: B G R A in memory on a little-endian host, A R G B on a
    // big-endian one.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  png_set_bgr(png);
  if (!alpha) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
#else
  if (alpha) png_set_swap_alpha(png);
  else png_set_filler(png, 0xFF, PNG_FILLER_BEFORE);
#endif
  st->passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t(w) * 4) png_error(png, "unexpected row layout");
  st->width = w;
  st->height = h;
  st->stride = static_cast<std::size_t>(cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, static_cast<int>(w)));
  st->hasAlpha = alpha;
  // The bitmap is made when the first row arrives: a header alone commits nothing. Not cleared:
  // rows are cleared as they are first touched, or at the end if never.
  st->touched.assign(h, false);
  st->infoDone = true;
}

void onRow(png_structp png, png_bytep row, png_uint_32 rowNum, int pass) {
  auto* st = static_cast<PngRead*>(png_get_progressive_ptr(png));
  if (rowNum >= st->height) return;
  if (pass == st->passes - 1) ++st->lastPassRows;
  if (row == nullptr) return;
  // The bitmap grows with the rows that arrive (doubling, up to the whole picture).
  const std::size_t needed = (std::size_t(rowNum) + 1) * st->stride;
  if (st->pixels.size() < needed)
    st->pixels.resize(std::min(st->stride * st->height, std::max(needed, st->pixels.size() * 2)));
  std::uint8_t* dst = st->pixels.data() + std::size_t(rowNum) * st->stride;
  if (!st->touched[rowNum]) {
    // An interlaced pass fills only some pixels of the row; the rest must not be garbage.
    if (st->passes > 1) std::memset(dst, 0, st->width * 4);
    st->touched[rowNum] = true;
  }
  png_progressive_combine_row(png, dst, row);
  ++st->rowsSeen;
}

void onEnd(png_structp png, png_infop) { static_cast<PngRead*>(png_get_progressive_ptr(png))->ended = true; }

// Straight to premultiplied colour, in place, skipping the opaque pixels.
void premultiply(PngRead& st) {
  for (std::size_t y = 0; y < st.height; ++y) {
    auto* px = reinterpret_cast<std::uint32_t*>(st.pixels.data() + y * st.stride);
    for (std::size_t x = 0; x < st.width; ++x) {
      const std::uint32_t w = px[x], a = w >> 24;
      if (a == 255) continue;
      if (a == 0) {
        px[x] = 0;
        continue;
      }
      const std::uint32_t r = (((w >> 16) & 0xFF) * a + 127) / 255, g = (((w >> 8) & 0xFF) * a + 127) / 255,
                          b = ((w & 0xFF) * a + 127) / 255;
      px[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
}

}  // namespace

Header pngHeader(const Bytes& data) {
  Header h;
  if (data.size() < 33 || std::memcmp(data.data(), kSignature, 8) != 0 || std::memcmp(data.data() + 12, "IHDR", 4) != 0)
    return h;
  h.width = be32(data.data() + 16);
  h.height = be32(data.data() + 20);
  std::uint8_t color = data[25];
  h.hasAlpha = (color & 4) != 0;
  // Transparency of palette and grey images comes in a tRNS chunk before the image data.
  std::size_t pos = 8;
  while (!h.hasAlpha && pos + 8 <= data.size()) {
    std::uint32_t len = be32(data.data() + pos);
    if (std::memcmp(data.data() + pos + 4, "IDAT", 4) == 0) break;
    if (std::memcmp(data.data() + pos + 4, "tRNS", 4) == 0) h.hasAlpha = true;
    if (len > data.size()) break;
    pos += std::size_t(len) + 12;
  }
  h.known = h.width > 0 && h.height > 0;
  return h;
}

std::shared_ptr<CGImage> decodePNG(const Bytes& data, bool final) {
  if (data.size() < 8 || std::memcmp(data.data(), kSignature, 8) != 0) return nullptr;
  PngRead st;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
  if (png == nullptr) return nullptr;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return nullptr;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return nullptr;
  }
  png_set_user_limits(png, kMaxBitmapSide, kMaxBitmapSide);
  png_set_progressive_read_fn(png, &st, onInfo, onRow, onEnd);
  png_process_data(png, info, const_cast<png_bytep>(data.data()), data.size());
  png_destroy_read_struct(&png, &info, nullptr);

  bool complete = st.infoDone && (st.ended || st.lastPassRows >= st.height);
  if (!complete && (final || !st.infoDone || st.rowsSeen == 0)) return nullptr;
  // A partial picture is as large as the whole one: made only once the data that arrived could
  // plausibly fill it (deflate expands at most about 1032 times, a one-bit pixel to four bytes).
  if (!complete && st.stride * st.height / kMaxBitmapBytesPerDataByte > data.size()) return nullptr;
  if (st.pixels.size() < st.stride * st.height) st.pixels.resize(st.stride * st.height);
  // Rows that have not arrived stay transparent.
  for (std::size_t y = 0; y < st.height; ++y)
    if (!st.touched[y]) std::memset(st.pixels.data() + y * st.stride, 0, st.width * 4);
  if (st.hasAlpha) premultiply(st);
  return CGImage::create(st.width, st.height, st.hasAlpha || !complete, std::move(st.pixels), st.stride);
}

std::optional<Bytes> encodePNG(const CGImage& image) {
  std::vector<std::uint8_t> rgba = image.copyRGBA();
  png_image out;
  std::memset(&out, 0, sizeof out);
  out.version = PNG_IMAGE_VERSION;
  out.width = static_cast<png_uint_32>(image.width());
  out.height = static_cast<png_uint_32>(image.height());
  std::vector<std::uint8_t> pixels;
  if (image.hasAlpha()) {
    out.format = PNG_FORMAT_RGBA;
    pixels = std::move(rgba);
  } else {
    out.format = PNG_FORMAT_RGB;
    pixels.resize(image.width() * image.height() * 3);
    for (std::size_t i = 0, n = image.width() * image.height(); i < n; ++i)
      std::memcpy(&pixels[i * 3], &rgba[i * 4], 3);
  }
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&out, nullptr, &size, 0, pixels.data(), 0, nullptr)) return std::nullopt;
  Bytes bytes(size);
  if (!png_image_write_to_memory(&out, bytes.data(), &size, 0, pixels.data(), 0, nullptr)) return std::nullopt;
  bytes.resize(size);
  return bytes;
}

}  // namespace platform::codec
