/*
 * Storage and conversion for CGImage bitmaps. createImageSurface puts bitmap-sized Cairo surfaces
 * into large blocks and ties each block's release to the surface's lifetime through Cairo user
 * data. bitmapSizeAcceptable is the size gate shared by contexts and both image factories. create
 * normalises the row stride to Cairo's ARGB32 stride so that createCairoSurface can wrap the
 * pixels directly. createFromRGBA premultiplies straight input, while pixelAt and copyRGBA undo
 * that.
 */
#include "platform/graphics/CGImage.h"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

// Keeps the byte count because freeLargeBlock needs it along with the pointer.
struct SurfaceBlock {
  void* block;
  std::size_t bytes;
};

// Cairo identifies user data by this object's address.
const cairo_user_data_key_t kSurfaceBlockKey{};

// Cairo calls this when the surface is destroyed.
void freeSurfaceBlock(void* data) {
  auto* b = static_cast<SurfaceBlock*>(data);
  freeLargeBlock(b->block, b->bytes);
  delete b;
}

}  // namespace

cairo_surface_t* createImageSurface(cairo_format_t format, int width, int height) {
  // Gives -1 for non-positive sizes or for a width Cairo refuses; that case falls through to
  // cairo_image_surface_create, whose status the caller checks.
  const int stride = width > 0 && height > 0 ? cairo_format_stride_for_width(format, width) : -1;
  // Surfaces under kLargeBlockBytes keep Cairo's own allocation.
  if (stride <= 0 || std::size_t(stride) * std::size_t(height) < kLargeBlockBytes)
    return cairo_image_surface_create(format, width, height);
  const std::size_t bytes = std::size_t(stride) * std::size_t(height);
  void* block = allocateLargeBlock(bytes, true);
  // If the large block cannot be had, Cairo's own allocation is used instead.
  if (!block) return cairo_image_surface_create(format, width, height);
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(static_cast<unsigned char*>(block), format, width, height, stride);
  auto* owner = new SurfaceBlock{block, bytes};
  // Until the user data is attached, the surface does not own the block. On either failure the
  // surface is destroyed and the block freed by hand, and then Cairo's own allocation is tried.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_set_user_data(surface, &kSurfaceBlockKey, owner, freeSurfaceBlock) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    freeSurfaceBlock(owner);
    return cairo_image_surface_create(format, width, height);
  }
  return surface;
}

bool bitmapSizeAcceptable(std::size_t width, std::size_t height) {
  // The side limits are checked first, so the product is at most 32767 squared and cannot
  // overflow. Example: 8192 x 8192 is exactly 64 Mi pixels and passes, while 8193 x 8192 fails.
  return width > 0 && height > 0 && width <= kMaxBitmapSide && height <= kMaxBitmapSide &&
         width * height <= kMaxBitmapPixels;
}

CGImage::CGImage(std::size_t width, std::size_t height, bool hasAlpha, PixelBuffer pixels, std::size_t stride)
    : width_(width), height_(height), hasAlpha_(hasAlpha), pixels_(std::move(pixels)), stride_(stride) {}

std::shared_ptr<CGImage> CGImage::create(std::size_t width, std::size_t height, bool hasAlpha,
                                         const std::vector<std::uint8_t>& pixels, std::size_t bytesPerRow) {
  // Copies the bytes into a PixelBuffer, then applies the same checks.
  return create(width, height, hasAlpha, PixelBuffer(pixels.begin(), pixels.end()), bytesPerRow);
}

std::shared_ptr<CGImage> CGImage::create(std::size_t width, std::size_t height, bool hasAlpha, PixelBuffer pixels,
                                         std::size_t bytesPerRow) {
  if (!bitmapSizeAcceptable(width, height)) return nullptr;
  // Each row must hold width words and the buffer must hold all height rows; a bytesPerRow that is
  // not a multiple of 4 is refused.
  if (bytesPerRow < width * 4 || bytesPerRow % 4 != 0 || pixels.size() < bytesPerRow * height) return nullptr;
  // Cairo wants its own stride alignment; repack when the caller's differs.
  int cairoStride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, static_cast<int>(width));
  if (cairoStride < 0) return nullptr;
  auto stride = static_cast<std::size_t>(cairoStride);
  // Example: with width 10, bytesPerRow 48 and a Cairo stride of 40, the first 40 bytes of each
  // row are copied and 8 bytes of padding are dropped.
  if (stride != bytesPerRow) {
    PixelBuffer packed(stride * height);
    for (std::size_t y = 0; y < height; ++y)
      std::memcpy(packed.data() + y * stride, pixels.data() + y * bytesPerRow, width * 4);
    pixels = std::move(packed);
  } else {
    // The size check above guarantees at least stride * height bytes, so this resize only trims
    // trailing extra bytes.
    pixels.resize(stride * height);
  }
  return std::make_shared<CGImage>(width, height, hasAlpha, std::move(pixels), stride);
}

std::shared_ptr<CGImage> CGImage::createFromRGBA(std::size_t width, std::size_t height, bool hasAlpha,
                                                 const std::uint8_t* rgba, std::size_t stride) {
  if (!bitmapSizeAcceptable(width, height) || rgba == nullptr || stride < width * 4) return nullptr;
  auto outStride =
      static_cast<std::size_t>(cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, static_cast<int>(width)));
  PixelBuffer out(outStride * height);
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* src = rgba + y * stride;
    auto* dst = reinterpret_cast<std::uint32_t*>(out.data() + y * outStride);
    for (std::size_t x = 0; x < width; ++x, src += 4) {
      // Without alpha, the fourth input byte is ignored and every pixel becomes opaque.
      std::uint32_t a = hasAlpha ? src[3] : 255;
      std::uint32_t r = src[0], g = src[1], b = src[2];
      if (a != 255) {
        // Rounded premultiply: red 200 at alpha 128 gives (25600 + 127) / 255 = 100.
        r = (r * a + 127) / 255;
        g = (g * a + 127) / 255;
        b = (b * a + 127) / 255;
      }
      // Stored as a native 32-bit word, so the byte order follows the host, as in Cairo's ARGB32.
      dst[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  return std::make_shared<CGImage>(width, height, hasAlpha, std::move(out), outStride);
}

CGImageAlphaInfo CGImage::alphaInfo() const {
  return hasAlpha_ ? kCGImageAlphaPremultipliedFirst : kCGImageAlphaNoneSkipFirst;
}

CGBitmapInfo CGImage::bitmapInfo() const { return alphaInfo() | kCGBitmapByteOrder32Host; }

PixelRGBA CGImage::pixelAt(std::size_t x, std::size_t y) const {
  if (x >= width_ || y >= height_) return {};
  std::uint32_t w;
  std::memcpy(&w, pixels_.data() + y * stride_ + x * 4, 4);
  std::uint32_t a = hasAlpha_ ? (w >> 24) : 255;
  std::uint32_t r = (w >> 16) & 0xFF, g = (w >> 8) & 0xFF, b = w & 0xFF;
  // Fully transparent pixels have no recoverable colour and come back as all zero.
  if (a == 0) return {0, 0, 0, 0};
  if (a != 255) {
    // Rounded un-premultiply, clamped because a stored colour above its alpha would exceed 255.
    // Example: 100 at alpha 128 gives (25500 + 64) / 128 = 199, so a straight 200 round-trips to
    // 199.
    r = std::min<std::uint32_t>(255, (r * 255 + a / 2) / a);
    g = std::min<std::uint32_t>(255, (g * 255 + a / 2) / a);
    b = std::min<std::uint32_t>(255, (b * 255 + a / 2) / a);
  }
  return {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b),
          static_cast<std::uint8_t>(a)};
}

std::vector<std::uint8_t> CGImage::copyRGBA() const {
  // Output rows are packed at width * 4 bytes, without the image's stride padding.
  std::vector<std::uint8_t> out(width_ * height_ * 4);
  std::uint8_t* p = out.data();
  for (std::size_t y = 0; y < height_; ++y) {
    for (std::size_t x = 0; x < width_; ++x, p += 4) {
      PixelRGBA px = pixelAt(x, y);
      p[0] = px.r;
      p[1] = px.g;
      p[2] = px.b;
      p[3] = px.a;
    }
  }
  return out;
}

// RGB24 makes Cairo ignore the alpha byte of images without alpha. The stride passed on is the one
// both factories take from cairo_format_stride_for_width.
cairo_surface_t* CGImage::createCairoSurface() const {
  // Cairo only reads a source surface; the const_cast never leads to a write.
  return cairo_image_surface_create_for_data(
      const_cast<unsigned char*>(pixels_.data()), hasAlpha_ ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24,
      static_cast<int>(width_), static_cast<int>(height_), static_cast<int>(stride_));
}

}  // namespace platform
