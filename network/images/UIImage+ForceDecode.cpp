#include "network/images/UIImage+ForceDecode.h"

#include "platform/graphics/CGContext.h"
#include "platform/graphics/CGImage.h"

using namespace platform;

std::shared_ptr<UIImage> decodedImageWithImage(const std::shared_ptr<UIImage>& image) {
  if (!image) return nullptr;
  if (!image->images().empty()) return image;
  const std::shared_ptr<CGImage>& bitmap = image->CGImage();
  if (!bitmap) return image;

  const std::size_t width = bitmap->width();
  const std::size_t height = bitmap->height();
  const CGColorSpace space = CGColorSpace::deviceRGB();
  CGBitmapInfo info = bitmap->bitmapInfo();
  const CGBitmapInfo alpha = info & kCGBitmapAlphaInfoMask;
  const std::size_t components = bitmap->colorSpace().numberOfComponents();
  if (alpha == kCGImageAlphaNone && components > 1) {
    info = (info & ~kCGBitmapAlphaInfoMask) | kCGImageAlphaNoneSkipFirst;
  } else if (alpha != kCGImageAlphaNone && alpha != kCGImageAlphaNoneSkipLast && alpha != kCGImageAlphaNoneSkipFirst &&
             components == 3) {
    info = (info & ~kCGBitmapAlphaInfoMask) | kCGImageAlphaPremultipliedFirst;
  }

  // The context would hold the very layout the bitmap already has (decoded, 8 bits per
  // component, RGB, these flags): drawing it there gives the same pixels, so the bitmap itself
  // is the display-ready one. Bitmaps are immutable, so it can be shared.
  if (info == bitmap->bitmapInfo() && bitmap->bitsPerComponent() == 8 && components == 3)
    return UIImage::imageWithCGImage(bitmap, image->scale(), image->imageOrientation());

  auto context = CGContext::createBitmap(width, height, bitmap->bitsPerComponent(), 0, space, info);
  if (!context) return image;
  context->drawImage(CGRectMake(0, 0, static_cast<CGFloat>(width), static_cast<CGFloat>(height)), *bitmap);
  auto redrawn = context->makeImage();
  if (!redrawn) return image;
  return UIImage::imageWithCGImage(std::move(redrawn), image->scale(), image->imageOrientation());
}
