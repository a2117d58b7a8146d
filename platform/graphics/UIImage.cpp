/*
 * Implements UIImage: loading from bytes, files and the app bundle, drawing into the current
 * UIGraphics context, and encoding to PNG or JPEG. Loading goes through ImageSource, which
 * supplies the first frame and the file's orientation value. The image keeps that orientation and
 * a scale, and both size() and drawing apply them. Named images are cached by bundle path, screen
 * scale and name. Resizable images are copies that carry cap insets; drawing an up-oriented one
 * splits it into nine parts instead of drawing it whole.
 */
#include "platform/graphics/UIImage.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "platform/foundation/Bundle.h"
#include "platform/graphics/ImageCodecs.h"
#include "platform/graphics/ImageSource.h"
#include "platform/graphics/Screen.h"
#include "platform/graphics/UIGraphics.h"

namespace platform {

namespace {

// File orientation value (1...8) -> orientation; anything else is up.
UIImageOrientation fromFileOrientation(int value) {
  switch (value) {
    case 2: return UIImageOrientation::UpMirrored;
    case 3: return UIImageOrientation::Down;
    case 4: return UIImageOrientation::DownMirrored;
    case 5: return UIImageOrientation::LeftMirrored;
    case 6: return UIImageOrientation::Right;
    case 7: return UIImageOrientation::RightMirrored;
    case 8: return UIImageOrientation::Left;
    default: return UIImageOrientation::Up;
  }
}

// This is the inverse of fromFileOrientation, used to tag JPEG output.
int toFileOrientation(UIImageOrientation o) {
  switch (o) {
    case UIImageOrientation::Up: return 1;
    case UIImageOrientation::UpMirrored: return 2;
    case UIImageOrientation::Down: return 3;
    case UIImageOrientation::DownMirrored: return 4;
    case UIImageOrientation::LeftMirrored: return 5;
    case UIImageOrientation::Right: return 6;
    case UIImageOrientation::RightMirrored: return 7;
    case UIImageOrientation::Left: return 8;
  }
  return 1;
}

// These four orientations show the bitmap turned a quarter, so size() swaps its width and height.
bool isSideways(UIImageOrientation o) {
  return o == UIImageOrientation::Left || o == UIImageOrientation::Right || o == UIImageOrientation::LeftMirrored ||
         o == UIImageOrientation::RightMirrored;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The whole file is read into memory; a path that cannot be opened gives nullopt.
std::optional<Data> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Maps the bitmap's pixel grid (x right, y down) onto a w x h rectangle at the origin of a
// y-down space, turned and mirrored as the orientation says.
CGAffineTransform orientationTransform(UIImageOrientation o, double pw, double ph, double w, double h) {
  // The sideways factors use rx = w / ph because, in those cases, the pixel y axis runs along the
  // target's width.
  double sx = w / pw, sy = h / ph;  // upright
  double rx = w / ph, ry = h / pw;  // sideways: rows run across
  switch (o) {
    case UIImageOrientation::Up: return {sx, 0, 0, sy, 0, 0};
    // Down is a half turn: both axes flip, and the translation brings the result back into [0, w]
    // x [0, h].
    case UIImageOrientation::Down: return {-sx, 0, 0, -sy, w, h};
    case UIImageOrientation::UpMirrored: return {-sx, 0, 0, sy, w, 0};
    case UIImageOrientation::DownMirrored: return {sx, 0, 0, -sy, 0, h};
    // First row on the left, first column at the bottom.
    case UIImageOrientation::Left: return {0, -ry, rx, 0, 0, h};
    // First row on the right, first column at the top.
    case UIImageOrientation::Right: return {0, ry, -rx, 0, w, 0};
    // LeftMirrored is a plain swap of axes: pixel (x, y) lands at (y·rx, x·ry), so it needs no
    // translation.
    case UIImageOrientation::LeftMirrored: return {0, ry, rx, 0, 0, 0};
    case UIImageOrientation::RightMirrored: return {0, -ry, -rx, 0, w, h};
  }
  return {sx, 0, 0, sy, 0, 0};
}

}  // namespace

// A non-positive or NaN scale is stored as 1, so size() never divides by zero.
UIImage::UIImage(std::shared_ptr<platform::CGImage> image, CGFloat scale, UIImageOrientation orientation)
    : cgImage_(std::move(image)), scale_(scale > 0 ? scale : 1), orientation_(orientation) {}

std::shared_ptr<UIImage> UIImage::imageWithCGImage(std::shared_ptr<platform::CGImage> image, CGFloat scale,
                                                   UIImageOrientation orientation) {
  if (!image) return nullptr;
  return std::make_shared<UIImage>(std::move(image), scale, orientation);
}

std::shared_ptr<UIImage> UIImage::imageWithData(const Data& data, CGFloat scale) {
  // Empty data and data with no readable first image both give nullptr. Only the first image of a
  // multi-frame file is used.
  if (data.empty()) return nullptr;
  auto source = ImageSource::createWithData(data);
  if (source->count() == 0) return nullptr;
  auto image = source->createImageAtIndex(0);
  if (!image) return nullptr;
  UIImageOrientation orientation = UIImageOrientation::Up;
  // Only a stored orientation value changes the result; files without one come out up.
  if (auto props = source->propertiesAtIndex(0); props && props->orientation)
    orientation = fromFileOrientation(*props->orientation);
  return imageWithCGImage(std::move(image), scale, orientation);
}

std::shared_ptr<UIImage> UIImage::imageWithContentsOfFile(const std::string& path) {
  std::optional<Data> data = readFile(path);
  if (!data) return nullptr;
  std::string stem = std::filesystem::path(path).stem().string();
  return imageWithData(*data, endsWith(stem, "@2x") ? 2.0 : 1.0);
}

namespace {

// Bundle images by bundle, scale and name: layout files and screens ask for the same icons and
// masks again and again, and an image never changes once made.
std::shared_ptr<UIImage> loadImageNamed(const std::string& name);

}  // namespace

std::shared_ptr<UIImage> UIImage::imageNamed(const std::string& name) {
  if (name.empty()) return nullptr;
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<UIImage>> named;
  // The key includes the current screen scale, so after a test changes the scale the image is
  // loaded again rather than reusing the copy made for the old scale.
  std::string key = Bundle::mainBundle().bundlePath();
  key += '\n';
  key += std::to_string(UIScreen::mainScreen().scale());
  key += '\n';
  key += name;
  {
    std::lock_guard guard(lock);
    // The lock is released while loading. Two threads may load the same image, and emplace keeps
    // whichever copy was stored first.
    if (auto it = named.find(key); it != named.end()) return it->second;
  }
  auto image = loadImageNamed(name);
  if (!image) return nullptr;  // a missing image is looked for again next time
  std::lock_guard guard(lock);
  return named.emplace(key, image).first->second;
}

namespace {

std::shared_ptr<UIImage> loadImageNamed(const std::string& name) {
  std::filesystem::path path(name);
  std::string directory = path.parent_path().string();
  std::string base = path.filename().string();
  std::string type = "png";
  static const std::array<std::string, 5> kTypes = {"png", "jpg", "jpeg", "gif", "webp"};
  std::string ext = path.extension().string();
  // Only known image extensions are split off. A name like "a.b" keeps its dot in the base and is
  // looked up as a png.
  if (!ext.empty()) {
    std::string lower = ext.substr(1);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::find(kTypes.begin(), kTypes.end(), lower) != kTypes.end()) {
      // The extension is matched without regard to case but kept as written, so "Icon.PNG" is
      // looked up with type "PNG".
      type = ext.substr(1);
      base = path.stem().string();
    }
  }
  const Bundle& bundle = Bundle::mainBundle();
  // On a screen with scale above 1, the @2x variant is tried first. If it is found but fails to
  // decode, the lookup falls back to the plain name.
  if (UIScreen::mainScreen().scale() > 1 && !endsWith(base, "@2x")) {
    if (auto found = bundle.pathForResource(base + "@2x", type, directory)) {
      if (auto image = UIImage::imageWithContentsOfFile(*found)) return image;
    }
  }
  // The plain file's scale comes from its own name, so a name given explicitly with @2x still
  // loads at scale 2.
  if (auto found = bundle.pathForResource(base, type, directory)) return UIImage::imageWithContentsOfFile(*found);
  return nullptr;
}

}  // namespace

std::shared_ptr<UIImage> UIImage::animatedImageWithImages(std::vector<std::shared_ptr<UIImage>> images,
                                                          double duration) {
  // Null frames are dropped. The result takes the first remaining frame's bitmap, scale and
  // orientation as its own.
  images.erase(std::remove(images.begin(), images.end(), nullptr), images.end());
  if (images.empty()) return nullptr;
  const UIImage& first = *images.front();
  auto image = std::make_shared<UIImage>(first.cgImage_, first.scale_, first.orientation_);
  image->images_ = std::move(images);
  image->duration_ = duration;
  return image;
}

CGSize UIImage::size() const {
  if (!cgImage_) return CGSizeZero;
  // Example: a 200 x 100-pixel bitmap at scale 2 is 100 x 50 points, or 50 x 100 when sideways.
  CGSize s{static_cast<CGFloat>(cgImage_->width()) / scale_, static_cast<CGFloat>(cgImage_->height()) / scale_};
  if (isSideways(orientation_)) std::swap(s.width, s.height);
  return s;
}

void UIImage::drawInRect(const CGRect& rect) const {
  std::shared_ptr<CGContext> context = UIGraphicsGetCurrentContext();
  if (!context || !cgImage_) return;
  CGRect r = CGRectStandardize(rect);
  if (CGRectIsEmpty(r)) return;
  // Nine-part drawing applies only to up-oriented images. A resizable image with any other
  // orientation is drawn whole through the orientation transform.
  if (!(capInsets_ == UIEdgeInsets{}) && orientation_ == UIImageOrientation::Up) {
    drawNineParts(*context, r);
    return;
  }
  CGAffineTransform t = orientationTransform(orientation_, static_cast<double>(cgImage_->width()),
                                             static_cast<double>(cgImage_->height()), r.size.width, r.size.height);
  // The orientation transform targets a rectangle at the origin; adding the rectangle's origin
  // here moves the drawing into place.
  t.tx += r.origin.x;
  t.ty += r.origin.y;
  context->drawImageWithTransform(*cgImage_, t);
}

void UIImage::drawInRect(const CGRect& rect, CGFloat alpha) const {
  std::shared_ptr<CGContext> context = UIGraphicsGetCurrentContext();
  if (!context) return;
  // Saving and restoring the graphics state keeps the alpha from affecting later drawing.
  context->saveGState();
  context->setAlpha(alpha);
  drawInRect(rect);
  context->restoreGState();
}

void UIImage::drawAtPoint(CGPoint point) const {
  CGSize s = size();
  drawInRect(CGRectMake(point.x, point.y, s.width, s.height));
}

std::shared_ptr<UIImage> UIImage::resizableImageWithCapInsets(UIEdgeInsets insets, UIImageResizingMode mode) const {
  // Copies every field, frames included, then replaces the insets and mode; the original keeps its
  // own.
  auto copy = std::make_shared<UIImage>(*this);
  CGSize s = size();
  auto fit = [](CGFloat& a, CGFloat& b, CGFloat length) {
    a = std::max<CGFloat>(0, a);
    b = std::max<CGFloat>(0, b);
    // Example: on a 10-point width, insets 8 and 4 add up to 12 and are scaled by 10/12 to about
    // 6.67 and 3.33. Negative insets are clamped to 0 first.
    if (a + b > length) {  // no middle left: share the length in proportion
      CGFloat k = (a + b) > 0 ? length / (a + b) : 0;
      a *= k;
      b *= k;
    }
  };
  fit(insets.left, insets.right, s.width);
  fit(insets.top, insets.bottom, s.height);
  copy->capInsets_ = insets;
  copy->resizingMode_ = mode;
  return copy;
}

std::shared_ptr<UIImage> UIImage::stretchableImageWithLeftCapWidth(long left, long top) const {
  CGSize s = size();
  UIEdgeInsets i;
  if (left > 0) {
    i.left = static_cast<CGFloat>(left);
    // The right cap leaves a one-point middle: on a 30-point width, a left cap of 10 gives a right
    // cap of 19.
    i.right = std::max<CGFloat>(0, s.width - i.left - 1);
  }
  if (top > 0) {
    i.top = static_cast<CGFloat>(top);
    i.bottom = std::max<CGFloat>(0, s.height - i.top - 1);
  }
  return resizableImageWithCapInsets(i, UIImageResizingMode::Stretch);
}

// Nine parts: corners at their size, edges and middle stretched or tiled to fill the rest.
void UIImage::drawNineParts(CGContext& context, const CGRect& r) const {
  const UIEdgeInsets& in = capInsets_;
  CGSize s = size();
  // These are the cut lines in the source's points: the outer edges and the two cap edges between
  // them.
  CGFloat srcX[4] = {0, in.left, s.width - in.right, s.width};
  CGFloat srcY[4] = {0, in.top, s.height - in.bottom, s.height};
  // Caps shrink in proportion when the target is smaller than they are.
  CGFloat kx = in.left + in.right > r.size.width ? r.size.width / (in.left + in.right) : 1;
  // Example: top and bottom caps of 10 each, drawn into a 15-point height, scale by 0.75 to 7.5
  // each, leaving no middle row.
  CGFloat ky = in.top + in.bottom > r.size.height ? r.size.height / (in.top + in.bottom) : 1;
  CGFloat dstX[4] = {r.origin.x, r.origin.x + in.left * kx, CGRectGetMaxX(r) - in.right * kx, CGRectGetMaxX(r)};
  CGFloat dstY[4] = {r.origin.y, r.origin.y + in.top * ky, CGRectGetMaxY(r) - in.bottom * ky, CGRectGetMaxY(r)};
  // Each part is drawn from its own pixels, so that filtering never pulls in its neighbours.
  std::vector<std::uint8_t> rgba = cgImage_->copyRGBA();
  std::size_t width = cgImage_->width(), height = cgImage_->height();
  auto part = [&](const CGRect& src) -> std::shared_ptr<platform::CGImage> {
    // Point edges are multiplied by the scale, rounded to pixels and clamped to the bitmap's size.
    std::size_t x0 = std::min(width, static_cast<std::size_t>(std::lround(src.origin.x * scale_)));
    std::size_t y0 = std::min(height, static_cast<std::size_t>(std::lround(src.origin.y * scale_)));
    std::size_t x1 = std::min(width, static_cast<std::size_t>(std::lround(CGRectGetMaxX(src) * scale_)));
    std::size_t y1 = std::min(height, static_cast<std::size_t>(std::lround(CGRectGetMaxY(src) * scale_)));
    if (x1 <= x0 || y1 <= y0) return nullptr;
    // Each part starts at its top-left pixel in the copied buffer and steps by the full bitmap's
    // row length.
    return platform::CGImage::createFromRGBA(x1 - x0, y1 - y0, cgImage_->hasAlpha(),
                                             rgba.data() + (y0 * width + x0) * 4, width * 4);
  };
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      CGRect src = CGRectMake(srcX[col], srcY[row], srcX[col + 1] - srcX[col], srcY[row + 1] - srcY[row]);
      CGRect dst = CGRectMake(dstX[col], dstY[row], dstX[col + 1] - dstX[col], dstY[row + 1] - dstY[row]);
      // Zero-size parts are skipped, such as the whole left column when the left inset is 0.
      if (src.size.width <= 0 || src.size.height <= 0 || dst.size.width <= 0 || dst.size.height <= 0) continue;
      auto pixels = part(src);
      if (!pixels) continue;
      CGFloat pw = static_cast<CGFloat>(pixels->width()), ph = static_cast<CGFloat>(pixels->height());
      // Only edge and middle parts tile; corners always draw once at their scaled size.
      bool tile = resizingMode_ == UIImageResizingMode::Tile && (row == 1 || col == 1);
      // A tile keeps the source size along the axis being tiled and the target size along the
      // other, so the top edge repeats across but stretches to the cap height.
      CGSize step =
          tile ? CGSizeMake(col == 1 ? src.size.width : dst.size.width, row == 1 ? src.size.height : dst.size.height)
               : dst.size;
      // The epsilon stops float error from adding a sliver: 30 points tiled by 10 gives exactly
      // three tiles.
      for (CGFloat y = dst.origin.y; y < CGRectGetMaxY(dst) - 1e-9; y += step.height) {
        for (CGFloat x = dst.origin.x; x < CGRectGetMaxX(dst) - 1e-9; x += step.width) {
          CGRect piece = CGRectMake(x, y, step.width, step.height);
          context.saveGState();
          // The last tile can run past the part's target, so it is clipped to that rectangle.
          context.clipToRect(CGRectIntersection(piece, dst));
          CGAffineTransform t = CGAffineTransformMake(piece.size.width / pw, 0, 0, piece.size.height / ph, x, y);
          context.drawImageWithTransform(*pixels, t);
          context.restoreGState();
        }
      }
    }
  }
}

std::string UIImage::description() const {
  CGSize s = size();
  char buf[128];
  std::snprintf(buf, sizeof buf, "<UIImage: %p>, {%g, %g}", static_cast<const void*>(this), s.width, s.height);
  return buf;
}

std::optional<Data> UIImagePNGRepresentation(const UIImage& image) {
  if (!image.CGImage()) return std::nullopt;
  // Only the bitmap goes to the encoder; the image's scale and orientation are not written.
  return codec::encodePNG(*image.CGImage());
}

std::optional<Data> UIImageJPEGRepresentation(const UIImage& image, CGFloat compressionQuality) {
  if (!image.CGImage()) return std::nullopt;
  // Pixels are written unrotated, and the orientation is passed on as the file value from
  // toFileOrientation.
  return codec::encodeJPEG(*image.CGImage(), compressionQuality, toFileOrientation(image.imageOrientation()));
}

}  // namespace platform
