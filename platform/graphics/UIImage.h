#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/graphics/CGImage.h"
#include "platform/graphics/Geometry.h"

namespace platform {

class CGContext;

// The platform's orientation values.
enum class UIImageOrientation : int {
  Up = 0,
  Down = 1,
  Left = 2,
  Right = 3,
  UpMirrored = 4,
  DownMirrored = 5,
  LeftMirrored = 6,
  RightMirrored = 7,
};

// How the middle of a resizable image fills a larger area.
enum class UIImageResizingMode : int { Tile = 0, Stretch = 1 };

// An immutable image: a bitmap shown at a scale (pixels per point) and an orientation, or an
// animated image (frames shown one after another, the duration divided evenly over them).
// Safe to share between threads.
class UIImage : public Object {
 public:
  // Decodes PNG, JPEG, GIF (the first frame) or WebP; the orientation stored in the file
  // becomes imageOrientation(). nullptr for data no decoder accepts (incomplete data too).
  static std::shared_ptr<UIImage> imageWithData(const Data& data, CGFloat scale = 1.0);
  // A file's image; scale 2 when the file's name (before the extension) ends in "@2x".
  static std::shared_ptr<UIImage> imageWithContentsOfFile(const std::string& path);
  // A resource of the main bundle. Without an extension the name means a ".png". On a screen
  // of scale 2 (or more) "<name>@2x" is preferred and gives an image of scale 2; otherwise, or
  // when there is none, "<name>" itself at scale 1. nullptr when neither exists.
  static std::shared_ptr<UIImage> imageNamed(const std::string& name);
  // An image over the bitmap (no copy). nullptr for a null bitmap.
  static std::shared_ptr<UIImage> imageWithCGImage(std::shared_ptr<platform::CGImage> image, CGFloat scale = 1.0,
                                                   UIImageOrientation orientation = UIImageOrientation::Up);
  // An animated image of the frames (in order) with the total duration in seconds; its
  // bitmap, size and scale are those of the first frame. nullptr without frames.
  static std::shared_ptr<UIImage> animatedImageWithImages(std::vector<std::shared_ptr<UIImage>> images,
                                                          double duration);

  // In points: the bitmap's pixels divided by the scale, width and height swapped for the
  // left and right orientations (mirrored ones included).
  CGSize size() const;
  CGFloat scale() const { return scale_; }
  UIImageOrientation imageOrientation() const { return orientation_; }
  // The bitmap (the first frame's for an animated image).
  const std::shared_ptr<platform::CGImage>& CGImage() const { return cgImage_; }
  // The frames of an animated image; empty for a still image.
  const std::vector<std::shared_ptr<UIImage>>& images() const { return images_; }
  // Total duration of an animated image; 0 for a still image.
  double duration() const { return duration_; }

  // Draws into the current context (see UIGraphics.h) upright and in its orientation, scaled
  // to fill the rectangle (in the context's top-left user space). No current context: nothing.
  void drawInRect(const CGRect& rect) const;
  // The same with the context's alpha set to `alpha` for this drawing.
  void drawInRect(const CGRect& rect, CGFloat alpha) const;
  void drawAtPoint(CGPoint point) const;

  // Resizable images: the caps (in points) keep their size when the image is drawn larger;
  // the parts between them are tiled or stretched. Insets that leave no middle are reduced.
  std::shared_ptr<UIImage> resizableImageWithCapInsets(UIEdgeInsets insets,
                                                       UIImageResizingMode mode = UIImageResizingMode::Tile) const;
  // The older form: one stretchable column and row after the caps (0: no cap on that axis).
  std::shared_ptr<UIImage> stretchableImageWithLeftCapWidth(long leftCapWidth, long topCapHeight) const;
  const UIEdgeInsets& capInsets() const { return capInsets_; }
  UIImageResizingMode resizingMode() const { return resizingMode_; }

  std::string className() const override { return "UIImage"; }
  std::string description() const override;

  UIImage(std::shared_ptr<platform::CGImage> image, CGFloat scale, UIImageOrientation orientation);

 private:
  std::shared_ptr<platform::CGImage> cgImage_;
  CGFloat scale_;
  UIImageOrientation orientation_;
  std::vector<std::shared_ptr<UIImage>> images_;
  double duration_ = 0;
  UIEdgeInsets capInsets_;
  UIImageResizingMode resizingMode_ = UIImageResizingMode::Stretch;
  void drawNineParts(CGContext& context, const CGRect& rect) const;
};

// PNG bytes of the image's bitmap (its orientation is not applied); nullopt when encoding fails.
std::optional<Data> UIImagePNGRepresentation(const UIImage& image);
// JPEG bytes at quality 0 (smallest) ... 1 (best); a non-up orientation is stored in the file.
// Transparent parts come out black.
std::optional<Data> UIImageJPEGRepresentation(const UIImage& image, CGFloat compressionQuality);

}  // namespace platform
