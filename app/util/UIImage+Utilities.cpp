/*
 * Implements the image helpers declared in the header on top of the platform's image context and
 * bitmap types. Drawn results go through `drawn`, which opens an image context, draws, takes the
 * image and closes the context. Cut results go through `cutBitmap`, which copies rows of four-byte
 * pixels into a new packed bitmap. The fill and fit helpers and the thumbnail take their draw
 * rectangle from `proportionalDrawRect`. The file helpers pass every subfolder through
 * `folderPath` and every name through FileUtil::safeFileName before writing or reading.
 */
#include "app/util/UIImage+Utilities.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/util/FileUtil.h"
#include "platform/foundation/FileManager.h"
#include "platform/graphics/Device.h"
#include "platform/graphics/Screen.h"
#include "platform/graphics/UIGraphics.h"
#include "platform/uikit/UIGeometry.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UILog.h"

using namespace platform;

namespace {

// Draws the image into `rect` of a new image context of `size` at `scale` (0: the screen's).
std::shared_ptr<UIImage> drawn(const UIImage& image, CGSize size, const CGRect& rect, CGFloat scale) {
  // Parts of the drawing that fall outside the canvas are lost, which is how the fill mode trims
  // its overflow; begin and end are always paired, even when no image comes back.
  UIGraphicsBeginImageContextWithOptions(size, false, scale);
  image.drawInRect(rect);
  // The image is read while the context is still current; after UIGraphicsEndImageContext there is
  // no context left to read from.
  auto out = UIGraphicsGetImageFromCurrentImageContext();
  UIGraphicsEndImageContext();
  return out;
}

// Hands the image on unchanged and only logs when drawing gave nullptr.
std::shared_ptr<UIImage> scaledOrLogged(std::shared_ptr<UIImage> image) {
  if (!image) UIKitLog("could not scale image");
  return image;
}

// The bitmap's pixels inside the rectangle (made whole and held to the bitmap), as a new bitmap.
std::shared_ptr<CGImage> cutBitmap(const CGImage& bitmap, const CGRect& rect) {
  // Standardize makes negative sizes positive, Integral widens to whole pixels, and the
  // intersection keeps the result in the bitmap: (-10, 5.5, 50, 20) on a 30 x 30 bitmap becomes
  // (-10, 5, 50, 21), then (0, 5, 30, 21).
  CGRect whole = CGRectMake(0, 0, CGFloat(bitmap.width()), CGFloat(bitmap.height()));
  CGRect r = CGRectIntersection(CGRectIntegral(CGRectStandardize(rect)), whole);
  // A rectangle wholly outside the bitmap gives the null rectangle, and one that only touches an
  // edge gives an empty one; both return nullptr.
  if (CGRectIsNull(r) || CGRectIsEmpty(r)) return nullptr;
  auto x0 = static_cast<std::size_t>(r.origin.x), y0 = static_cast<std::size_t>(r.origin.y);
  auto w = static_cast<std::size_t>(r.size.width), h = static_cast<std::size_t>(r.size.height);
  // The new rows are packed at w * 4 bytes, but source rows lie bytesPerRow apart, which can
  // exceed width * 4, so the copy goes one row at a time.
  PixelBuffer pixels(w * 4 * h);
  for (std::size_t y = 0; y < h; ++y)
    std::memcpy(pixels.data() + y * w * 4, bitmap.bytes() + (y0 + y) * bitmap.bytesPerRow() + x0 * 4, w * 4);
  return CGImage::create(w, h, bitmap.hasAlpha(), std::move(pixels), w * 4);
}

std::shared_ptr<UIImage> cut(const UIImage& image, const CGRect& rect) {
  if (!image.CGImage()) return nullptr;
  // The cut always has scale 1, so its point size equals its pixel size even when the source had
  // the device's scale.
  return UIImage::imageWithCGImage(cutBitmap(*image.CGImage(), rect), 1.0);
}

std::shared_ptr<UIImage> proportional(const UIImage& image, CGSize target, bool fill) {
  // The canvas is exactly `target` and is not opaque, so with fill the overhang is clipped and
  // with fit the margins stay transparent.
  CGRect r = proportionalDrawRect(image.size(), target, fill);
  return scaledOrLogged(drawn(image, target, r, 1.0));
}

// No folder means the temporary folder itself; an absolute path or any ".." component gives
// nullopt, which both file helpers treat as a refusal.
std::optional<std::string> folderPath(const std::optional<std::string>& folder) {
  std::filesystem::path dir = FileUtil::temporaryDirectory();
  if (folder) {
    std::filesystem::path sub(*folder);
    // The folder stays inside the temporary folder.
    if (sub.is_absolute()) return std::nullopt;
    for (const auto& part : sub)
      if (part == "..") return std::nullopt;
    dir /= sub;
  }
  return dir.string();
}

}  // namespace

// Example: a 400 x 200 source into 100 x 100 gives fw 0.25 and fh 0.5. Fill takes 0.5, so the
// drawing is 200 x 100 at x = (100 - 200) / 2 = -50. Fit takes 0.25, so it is 100 x 50 at y = (100
// - 50) / 2 = 25.
CGRect proportionalDrawRect(CGSize source, CGSize target, bool fill) {
  if (source.width == target.width && source.height == target.height)
    return CGRectMake(0, 0, target.width, target.height);
  // A zero, negative or NaN source side would make the factors meaningless, so the image is
  // stretched over the whole canvas instead.
  if (!(source.width > 0) || !(source.height > 0)) return CGRectMake(0, 0, target.width, target.height);
  double fw = target.width / source.width, fh = target.height / source.height;
  double factor = fill ? std::max(fw, fh) : std::min(fw, fh);
  CGSize drawn = CGSizeMake(source.width * factor, source.height * factor);
  CGPoint origin = CGPointZero;
  // Equal factors keep the origin at zero, because the drawing then has the target's aspect and
  // covers it exactly.
  if (fw > fh)
    origin.y = fill ? (target.height - drawn.height) / 2 : 0, origin.x = fill ? 0 : (target.width - drawn.width) / 2;
  else if (fw < fh)
    origin.x = fill ? (target.width - drawn.width) / 2 : 0, origin.y = fill ? 0 : (target.height - drawn.height) / 2;
  return CGRect{origin, drawn};
}

// --- UIImage(Utilities)

std::shared_ptr<UIImage> scaleToSize(const UIImage& image, CGSize size) {
  // On a 2x screen a 100 x 100 size gives a 200 x 200 pixel bitmap.
  return drawn(image, size, CGRectMake(0, 0, size.width, size.height), 0);
}

std::shared_ptr<UIImage> cropImageWithRect(const std::shared_ptr<UIImage>& image, CGRect rect) {
  if (!image) return nullptr;
  return cut(*image, rect);
}

std::shared_ptr<UIImage> cropImageWithSize(const std::shared_ptr<UIImage>& image, CGSize size) {
  if (!image) return nullptr;
  CGSize src = image->size();
  if (!(src.width > 0) || !(src.height > 0) || !(size.width > 0) || !(size.height > 0)) return nullptr;
  double newWidth, newHeight;
  // Example: 400 x 200 into 100 x 100 compares 4 with 2, so the height is matched: newWidth 200,
  // newHeight 100, and the ratio passed on is 200 / 400 = 0.5.
  if (src.width / size.width > src.height / size.height) {
    newWidth = src.width * (size.height / src.height);
    newHeight = size.height;
  } else {
    newHeight = src.height * (size.width / src.width);
    newWidth = size.width;
  }
  auto resized = resizedImage(image, newWidth / src.width);
  if (!resized) return nullptr;
  // The cut is given in points; the resized bitmap has the device's scale.
  CGFloat s = resized->scale();
  // On a 2x screen that example cuts (100, 0, 200, 200) in pixels from the 400 x 200 pixel bitmap,
  // which is the centred 100-point square.
  CGRect r = CGRectMake((newWidth / 2 - size.width / 2) * s, (newHeight / 2 - size.height / 2) * s, size.width * s,
                        size.height * s);
  return cut(*resized, r);
}

std::shared_ptr<UIImage> resizedImage(const std::shared_ptr<UIImage>& image, double ratio) {
  if (!image) return nullptr;
  CGSize s = image->size();
  return scaleToSize(*image, CGSizeMake(s.width * ratio, s.height * ratio));
}

bool saveFile(const std::string& file, const std::optional<std::string>& folder, const UIImage& image) {
  auto dir = folderPath(folder);
  auto name = FileUtil::safeFileName(file);
  if (!dir || !name) {
    // A refused folder or name is reported as EINVAL, and so is an image that gives no PNG data.
    UIKitLog("Error was code: " + std::to_string(EINVAL) + " - message: " + std::strerror(EINVAL));
    return false;
  }
  std::error_code ec;
  // A failure here is only recorded in `ec`; it then shows up as the write failing.
  std::filesystem::create_directories(*dir, ec);
  auto png = UIImagePNGRepresentation(image);
  if (!png) {
    UIKitLog("Error was code: " + std::to_string(EINVAL) + " - message: " + std::strerror(EINVAL));
    return false;
  }
  // errno is cleared first so that a value left over from an earlier call is not reported; when
  // the write sets none, EIO is reported instead.
  errno = 0;
  if (!FileManager::defaultManager().writeDataToFile(*png, (std::filesystem::path(*dir) / *name).string())) {
    int code = errno ? errno : EIO;
    UIKitLog("Error was code: " + std::to_string(code) + " - message: " + std::strerror(code));
    return false;
  }
  return true;
}

// Builds the same folder and sanitised name that saveFile writes to, so equal arguments find the
// saved file; a refusal or a missing file gives nullptr.
std::shared_ptr<UIImage> checkImageDownloadedWithImageName(const std::optional<std::string>& name,
                                                           const std::optional<std::string>& folder) {
  if (!name) return nullptr;
  auto dir = folderPath(folder);
  auto safe = FileUtil::safeFileName(*name);
  if (!dir || !safe) return nullptr;
  std::string path = (std::filesystem::path(*dir) / *safe).string();
  if (!FileManager::defaultManager().fileExistsAtPath(path)) return nullptr;
  return UIImage::imageWithContentsOfFile(path);
}

// --- UIImage(UIImageExtension)

std::shared_ptr<UIImage> imageAtRect(const UIImage& image, CGRect rect) { return cut(image, rect); }

std::shared_ptr<UIImage> imageByScalingProportionallyToMinimumSize(const UIImage& image, CGSize size) {
  return proportional(image, size, true);
}

std::shared_ptr<UIImage> imageByScalingProportionallyToSize(const UIImage& image, CGSize size) {
  return proportional(image, size, false);
}

std::shared_ptr<UIImage> imageByScalingAndCroppingForSize(const UIImage& image, CGSize size) {
  return proportional(image, size, true);
}

std::shared_ptr<UIImage> imageByScalingToSize(const UIImage& image, CGSize size) {
  // The same drawing as imageWithImage, but a failure is logged.
  return scaledOrLogged(drawn(image, size, CGRectMake(0, 0, size.width, size.height), 1.0));
}

// The same as scaleToSize: device scale, no logging.
std::shared_ptr<UIImage> scaledToSize(const UIImage& image, CGSize size) {
  return drawn(image, size, CGRectMake(0, 0, size.width, size.height), 0);
}

std::shared_ptr<UIImage> imageRotatedByRadians(const UIImage& image, double radians) {
  // Converts to degrees only for imageRotatedByDegrees to convert back to radians.
  return imageRotatedByDegrees(image, radians * 180 / M_PI);
}

std::shared_ptr<UIImage> imageRotatedByDegrees(const UIImage& image, double degrees) {
  if (!image.CGImage()) return nullptr;
  double angle = degrees * M_PI / 180;
  CGSize s = image.size();
  // The canvas is the bounding box of the turned rectangle; at 45 degrees a 300 x 200 image needs
  // about 353.6 x 353.6.
  CGRect turned = CGRectApplyAffineTransform(CGRectMake(0, 0, s.width, s.height), CGAffineTransformMakeRotation(angle));
  // Snap away the rounding noise of sin and cos (a quarter turn of 300 x 200 is 200 x 300).
  CGSize canvas = CGSizeMake(std::round(turned.size.width * 1e6) / 1e6, std::round(turned.size.height * 1e6) / 1e6);
  UIGraphicsBeginImageContextWithOptions(canvas, false, 1.0);
  auto ctx = UIGraphicsGetCurrentContext();
  std::shared_ptr<UIImage> out;
  if (ctx) {
    // The origin moves to the canvas centre and the rotation turns about it; the y flip before
    // drawImage makes the bitmap, drawn centred at (-w/2, -h/2), come out upright.
    ctx->translateCTM(canvas.width / 2, canvas.height / 2);
    ctx->rotateCTM(angle);
    ctx->scaleCTM(1, -1);
    ctx->drawImage(CGRectMake(-s.width / 2, -s.height / 2, s.width, s.height), *image.CGImage());
    out = UIGraphicsGetImageFromCurrentImageContext();
  }
  UIGraphicsEndImageContext();
  return out;
}

std::shared_ptr<UIImage> squareImage(const UIImage& image) {
  // Sizes are truncated to whole points and halved with integer division: 301 x 200 gives a 200 x
  // 200 cut at x = 150 - 100 = 50.
  auto w = static_cast<long>(image.size().width), h = static_cast<long>(image.size().height);
  CGRect r = w > h ? CGRectMake(double(w / 2 - h / 2), 0, double(h), double(h))
                   : CGRectMake(0, double(h / 2 - w / 2), double(w), double(w));
  return cut(image, r);
}

std::shared_ptr<UIImage> round(const std::shared_ptr<UIImage>& image, float radius,
                               const std::shared_ptr<UIColor>& borderColor, double borderWidth) {
  if (!image) return nullptr;
  // The image is wrapped in an image view so that its layer's corner mask and border can be
  // rendered; the canvas is the view's bounds at scale 1.
  auto view = UIImageView::createWithImage(image);
  CGSize size = view->bounds().size;
  auto layer = view->layer();
  layer->setMasksToBounds(true);
  layer->setCornerRadius(radius);
  // A null colour passes nullopt, so the border gets no colour.
  layer->setBorderColor(borderColor ? std::optional<CGColor>(borderColor->CGColor()) : std::nullopt);
  layer->setBorderWidth(borderWidth);
  UIGraphicsBeginImageContextWithOptions(size, false, 1.0);
  auto ctx = UIGraphicsGetCurrentContext();
  std::shared_ptr<UIImage> out;
  if (ctx) {
    layer->renderInContext(*ctx);
    out = UIGraphicsGetImageFromCurrentImageContext();
  }
  UIGraphicsEndImageContext();
  return out;
}

std::shared_ptr<UIImage> imageWithImage(const UIImage& image, CGSize size) {
  return drawn(image, size, CGRectMake(0, 0, size.width, size.height), 1.0);
}

std::shared_ptr<UIImage> convertImageToGrayScale(const UIImage& image) {
  if (!image.CGImage()) return nullptr;
  // Negative sizes clamp to zero, and sizes are truncated to whole points with one pixel per
  // point.
  auto w = static_cast<std::size_t>(std::max(0.0, image.size().width));
  auto h = static_cast<std::size_t>(std::max(0.0, image.size().height));
  // An RGB bitmap without alpha takes the drawing; its pixels then become their luminance.
  auto ctx = CGContext::createBitmap(w, h, 8, 0, CGColorSpace::deviceRGB(), kCGImageAlphaNoneSkipFirst);
  if (!ctx) return nullptr;
  ctx->drawImage(CGRectMake(0, 0, double(w), double(h)), *image.CGImage());
  auto rgb = ctx->makeImage();
  if (!rgb) return nullptr;
  auto bytes = rgb->copyRGBA();
  // Each RGBA pixel becomes 0.299 R + 0.587 G + 0.114 B, rounded (pure red 255 gives 76), and
  // alpha is set to 255.
  for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
    auto grey = static_cast<std::uint8_t>(std::lround(0.299 * bytes[i] + 0.587 * bytes[i + 1] + 0.114 * bytes[i + 2]));
    bytes[i] = bytes[i + 1] = bytes[i + 2] = grey;
    bytes[i + 3] = 255;
  }
  // The bitmap is made without alpha, which matches the 255 written above; rows are packed at w *
  // 4 bytes.
  return UIImage::imageWithCGImage(CGImage::createFromRGBA(w, h, false, bytes.data(), w * 4), 1.0);
}

std::shared_ptr<UIImage> resizableImage(const UIImage& image) {
  CGSize s = image.size();
  // atof reads only the leading number, so "6.1.3" reads as 6.1; the value chooses between the
  // three stretching calls.
  double v = std::atof(UIDevice::currentDevice().systemVersion().c_str());
  // The caps leave one middle row and column to stretch: a 21 x 11 image gets 5 at top and bottom
  // and 10 at left and right.
  double top = (s.height - 1) / 2, left = (s.width - 1) / 2;
  if (v >= 6.0)
    return image.resizableImageWithCapInsets(UIEdgeInsetsMake(top, left, top, left), UIImageResizingMode::Stretch);
  if (v >= 5.0) return image.resizableImageWithCapInsets(UIEdgeInsetsMake(top, left, top, left));
  // The older call takes whole cap widths, so the halves are truncated.
  return image.stretchableImageWithLeftCapWidth(static_cast<long>(left), static_cast<long>(top));
}

// --- UIImage(TKUtilities)

std::shared_ptr<UIImage> thumbnailImage(const UIImage& image, CGSize size) {
  // The target is in pixels: 50 x 50 points on a 2x screen gives a 100 x 100 canvas at scale 1.
  CGFloat scale = UIScreen::mainScreen().scale();
  CGSize target = CGSizeMake(size.width * scale, size.height * scale);
  CGSize src = image.size();
  // The source is compared with the point size, not the pixel target; when they are equal it is
  // stretched over the whole canvas.
  CGRect r = (src.width == size.width && src.height == size.height) ? CGRectMake(0, 0, target.width, target.height)
                                                                    : proportionalDrawRect(src, target, true);
  return scaledOrLogged(drawn(image, target, r, 1.0));
}
