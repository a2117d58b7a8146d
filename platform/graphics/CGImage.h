#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "platform/foundation/Heap.h"

namespace platform {

// Alpha part of a bitmap's layout flags (the low five bits).
enum CGImageAlphaInfo : std::uint32_t {
  kCGImageAlphaNone = 0,
  kCGImageAlphaPremultipliedLast = 1,
  kCGImageAlphaPremultipliedFirst = 2,
  kCGImageAlphaLast = 3,
  kCGImageAlphaFirst = 4,
  kCGImageAlphaNoneSkipLast = 5,
  kCGImageAlphaNoneSkipFirst = 6,
  kCGImageAlphaOnly = 7,
};

using CGBitmapInfo = std::uint32_t;
inline constexpr CGBitmapInfo kCGBitmapAlphaInfoMask = 0x1F;
inline constexpr CGBitmapInfo kCGBitmapByteOrderMask = 0x7000;
inline constexpr CGBitmapInfo kCGBitmapByteOrderDefault = 0;
inline constexpr CGBitmapInfo kCGBitmapByteOrder16Little = 1u << 12;
inline constexpr CGBitmapInfo kCGBitmapByteOrder32Little = 2u << 12;
inline constexpr CGBitmapInfo kCGBitmapByteOrder16Big = 3u << 12;
inline constexpr CGBitmapInfo kCGBitmapByteOrder32Big = 4u << 12;
inline constexpr CGBitmapInfo kCGBitmapByteOrder32Host =
    (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) ? kCGBitmapByteOrder32Little : kCGBitmapByteOrder32Big;

enum class CGColorSpaceModel { Monochrome = 0, RGB = 1 };

struct CGColorSpace {
  CGColorSpaceModel model = CGColorSpaceModel::RGB;
  std::size_t numberOfComponents() const { return model == CGColorSpaceModel::RGB ? 3 : 1; }
  static CGColorSpace deviceRGB() { return {CGColorSpaceModel::RGB}; }
  static CGColorSpace deviceGray() { return {CGColorSpaceModel::Monochrome}; }
};

// Byte storage whose new elements are left uninitialised: decoders write every byte of a bitmap
// anyway, and clearing a large buffer first costs a full extra pass over it. Bitmap-sized
// buffers are large blocks (see Heap.h).
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() noexcept = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n < kLargeBlockBytes / sizeof(T)) return std::allocator<T>::allocate(n);
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    void* block = allocateLargeBlock(n * sizeof(T), false);
    if (!block) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n < kLargeBlockBytes / sizeof(T)) std::allocator<T>::deallocate(p, n);
    else freeLargeBlock(p, n * sizeof(T));
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) ::new (static_cast<void*>(p)) U;
    else ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using PixelBuffer = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

// cairo_image_surface_create, with a bitmap-sized surface's pixels in a large block (zeroed, as
// cairo's own are). Check the result with cairo_surface_status as cairo's.
cairo_surface_t* createImageSurface(cairo_format_t format, int width, int height);

// One pixel with straight (not premultiplied) colour.
struct PixelRGBA {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const PixelRGBA&, const PixelRGBA&) = default;
};

// An immutable decoded bitmap. Pixels are rows of bytesPerRow() bytes, each pixel one
// native-endian 32-bit word 0xAARRGGBB with premultiplied colour (Cairo's ARGB32); a bitmap
// without alpha keeps 0xFF in the alpha byte. Safe to share between threads: nothing ever
// writes to the pixels after creation.
class CGImage {
 public:
  // Takes premultiplied ARGB32 words as described above; nullptr when the sizes do not fit.
  static std::shared_ptr<CGImage> create(std::size_t width, std::size_t height, bool hasAlpha, PixelBuffer pixels,
                                         std::size_t bytesPerRow);
  static std::shared_ptr<CGImage> create(std::size_t width, std::size_t height, bool hasAlpha,
                                         const std::vector<std::uint8_t>& pixels, std::size_t bytesPerRow);
  // From straight RGBA bytes (4 per pixel, rows of `stride` bytes).
  static std::shared_ptr<CGImage> createFromRGBA(std::size_t width, std::size_t height, bool hasAlpha,
                                                 const std::uint8_t* rgba, std::size_t stride);

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  std::size_t bitsPerComponent() const { return 8; }
  std::size_t bitsPerPixel() const { return 32; }
  std::size_t bytesPerRow() const { return stride_; }
  bool hasAlpha() const { return hasAlpha_; }
  // Premultiplied-first with alpha, none-skip-first without, in the host's 32-bit byte order.
  CGImageAlphaInfo alphaInfo() const;
  CGBitmapInfo bitmapInfo() const;
  CGColorSpace colorSpace() const { return CGColorSpace::deviceRGB(); }

  const std::uint8_t* bytes() const { return pixels_.data(); }
  // Straight colour of one pixel; zero outside the bitmap.
  PixelRGBA pixelAt(std::size_t x, std::size_t y) const;
  // Straight RGBA, 4 bytes per pixel, rows packed.
  std::vector<std::uint8_t> copyRGBA() const;

  // A Cairo surface over the pixels, to be used as a drawing source only (never drawn into).
  // The caller destroys it; it must not outlive this image.
  cairo_surface_t* createCairoSurface() const;

  CGImage(std::size_t width, std::size_t height, bool hasAlpha, PixelBuffer pixels, std::size_t stride);

 private:
  std::size_t width_;
  std::size_t height_;
  bool hasAlpha_;
  PixelBuffer pixels_;
  std::size_t stride_;
};

// Largest bitmap the decoders and contexts accept (Cairo's side limit and a pixel budget that
// keeps a hostile header from asking for gigabytes).
inline constexpr std::size_t kMaxBitmapSide = 32767;
inline constexpr std::size_t kMaxBitmapPixels = std::size_t(64) * 1024 * 1024;
bool bitmapSizeAcceptable(std::size_t width, std::size_t height);

}  // namespace platform
